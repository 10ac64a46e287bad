# RabbitMQ: one node on loopback with its own Erlang port mapper, a user whose password holds "@" and "/".
_rabbitmq_sbin() { ls -d /usr/lib/rabbitmq/lib/rabbitmq_server-*/sbin 2>/dev/null | sort -V | tail -1; }

# _rabbitmq_env DIR: the environment every rabbitmq command of this node runs with.
_rabbitmq_env() {
  local d="$1"
  # shellcheck disable=SC1091
  source "$d/node.env"
  export HOME="$d/home" RABBITMQ_NODENAME RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT \
    RABBITMQ_DIST_PORT RABBITMQ_MNESIA_BASE="$d/mnesia" RABBITMQ_LOG_BASE="$d/log" \
    RABBITMQ_PID_FILE="$d/rabbit.pid" RABBITMQ_CONFIG_FILE="$d/rabbitmq.conf" \
    RABBITMQ_ENABLED_PLUGINS_FILE="$d/enabled_plugins" RABBITMQ_PLUGINS_EXPAND_DIR="$d/plugins" \
    RABBITMQ_ADVANCED_CONFIG_FILE="$d/advanced.config" RABBITMQ_CONF_ENV_FILE="$d/rabbitmq-env.conf" \
    ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT
}

rabbitmq_up() {
  local s="$1" d sbin port dist epmd_port user=stackuser pass='st@ck/pass'
  d="$s/rabbitmq"
  sbin="$(_rabbitmq_sbin)"
  [ -n "$sbin" ] || { echo "rabbitmq-server is not installed" >&2; return 1; }
  mkdir -p "$d/home" "$d/mnesia" "$d/log" "$d/plugins"
  port=$(free_port); dist=$(free_port); epmd_port=$(free_port)
  cat > "$d/node.env" <<ENV
RABBITMQ_NODENAME=tabfill$port@localhost
RABBITMQ_NODE_PORT=$port
RABBITMQ_DIST_PORT=$dist
ERL_EPMD_PORT=$epmd_port
ENV
  cat > "$d/rabbitmq.conf" <<CONF
default_user = $user
default_pass = $pass
loopback_users = none
listeners.tcp.default = 127.0.0.1:$port
CONF
  echo '[].' > "$d/enabled_plugins"
  echo '[].' > "$d/advanced.config"
  : > "$d/rabbitmq-env.conf"
  (
    _rabbitmq_env "$d"
    # A port mapper of our own on its own port, so it can be stopped without touching other nodes.
    epmd -address 127.0.0.1 -port "$ERL_EPMD_PORT" < /dev/null > "$d/epmd.log" 2>&1 &
    echo $! > "$d/epmd.pid"
    wait_for 10 epmd -port "$ERL_EPMD_PORT" -names || exit 1
    # Nothing here may read standard input: down.sh feeds the list of services through it.
    "$sbin/rabbitmq-server" < /dev/null > "$d/server.log" 2>&1 &
    echo $! > "$d/server.pid"
    "$sbin/rabbitmqctl" -n "$RABBITMQ_NODENAME" wait --timeout 60 "$RABBITMQ_PID_FILE" < /dev/null > "$d/wait.log" 2>&1
  ) || return 1
  stack_env "$s" RABBITMQ_HOST 127.0.0.1
  stack_env "$s" RABBITMQ_PORT "$port"
  stack_env "$s" RABBITMQ_USER "$user"
  stack_env "$s" RABBITMQ_PASSWORD "$pass"
} < /dev/null

rabbitmq_down() {
  local s="$1" d sbin
  d="$s/rabbitmq"
  [ -d "$d" ] || return 0
  # A throwaway node that keeps nothing: its Erlang VM is ended at once (a clean shutdown takes about
  # 20 s), then the start script and the port mapper.
  [ -f "$d/rabbit.pid" ] && kill_pidfile_now "$d/rabbit.pid"
  [ -f "$d/server.pid" ] && kill_pidfile_now "$d/server.pid"
  [ -f "$d/epmd.pid" ] && kill_pidfile "$d/epmd.pid"
  rm -rf "$d"
} < /dev/null
