# Mosquitto: one broker open to anonymous clients and one that requires a user and password.
mosquitto_up() {
  local s="$1" p ap user=stackuser pass=stackpass
  mkdir -p "$s/mosquitto"
  p=$(free_port)
  cat > "$s/mosquitto/anon.conf" <<CONF
listener $p 127.0.0.1
allow_anonymous true
persistence false
set_tcp_nodelay true
log_dest stderr
CONF
  mosquitto -c "$s/mosquitto/anon.conf" < /dev/null > "$s/mosquitto/anon.log" 2>&1 &
  echo $! > "$s/mosquitto/anon.pid"
  wait_for 10 mosquitto_pub -h 127.0.0.1 -p "$p" -t stack/ping -m x || return 1
  stack_env "$s" MQTT_ADDR "127.0.0.1:$p"

  ap=$(free_port)
  # As root, mosquitto drops to its own user before it reads the password file, so the file must be
  # reachable by that user: the state directory may sit below one only its owner can enter.
  local pwdir="$s/mosquitto"
  if [ "$(id -u)" = 0 ] && id mosquitto >/dev/null 2>&1; then
    pwdir=$(mktemp -d "${TMPDIR:-/tmp}/tabfill-mosquitto.XXXXXX") || return 1
    chmod 711 "$pwdir"
    echo "$pwdir" > "$s/mosquitto/pwdir"
  fi
  mosquitto_passwd -b -c "$pwdir/passwd" "$user" "$pass" || return 1
  if [ "$pwdir" != "$s/mosquitto" ]; then chown mosquitto:mosquitto "$pwdir/passwd"; fi
  chmod 600 "$pwdir/passwd"
  cat > "$s/mosquitto/auth.conf" <<CONF
listener $ap 127.0.0.1
allow_anonymous false
password_file $pwdir/passwd
persistence false
set_tcp_nodelay true
log_dest stderr
CONF
  mosquitto -c "$s/mosquitto/auth.conf" < /dev/null > "$s/mosquitto/auth.log" 2>&1 &
  echo $! > "$s/mosquitto/auth.pid"
  wait_for 10 mosquitto_pub -h 127.0.0.1 -p "$ap" -u "$user" -P "$pass" -t stack/ping -m x || return 1
  stack_env "$s" MQTT_AUTH_ADDR "127.0.0.1:$ap"
  stack_env "$s" MQTT_AUTH_USER "$user"
  stack_env "$s" MQTT_AUTH_PASSWORD "$pass"
} < /dev/null

mosquitto_down() {
  local s="$1" f
  for f in "$s"/mosquitto/*.pid; do [ -e "$f" ] && kill_pidfile_now "$f"; done
  if [ -f "$s/mosquitto/pwdir" ]; then
    local pwdir
    pwdir=$(cat "$s/mosquitto/pwdir")
    case "$pwdir" in */tabfill-mosquitto.*) rm -rf "$pwdir" ;; esac
  fi
  rm -rf "$s/mosquitto"
} < /dev/null
