# MongoDB: the project's wire-compatible stand-in on a free port, or the server named by an
# externally given MONGO_URI (then nothing is started).
mongo_up() {
  local s="$1" root
  if [ -n "${MONGO_URI:-}" ]; then
    stack_env "$s" MONGO_URI "$MONGO_URI"
    return 0
  fi
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
  mkdir -p "$s/mongo"
  rm -f "$s/mongo/port"
  node "$root/tests/standins/mongo/server.js" --port 0 --port-file "$s/mongo/port" \
    < /dev/null > "$s/mongo/server.log" 2>&1 &
  echo $! > "$s/mongo/server.pid"
  wait_for 20 test -s "$s/mongo/port" || return 1
  stack_env "$s" MONGO_URI "mongodb://127.0.0.1:$(cat "$s/mongo/port")"
}

mongo_down() {
  local s="$1"
  kill_pidfile "$s/mongo/server.pid"
  rm -rf "$s/mongo"
}
