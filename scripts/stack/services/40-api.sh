# Platform API stand-in (tests/standins/api, a built program). It is looked up as $TABFILL_API_STANDIN,
# then in the build tree that holds the state dir (BUILD/stack), then in the newest build*/ of the repo.
# Writes API_ADDR (host:port), API_TOKEN (an Authorization value accepted for every project) and
# API_STANDIN (the program). Without a built stand-in it writes nothing and leaves the rest running.
api_standin_path() {
  local s="$1" repo c
  repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
  for c in "${TABFILL_API_STANDIN:-}" "$s/../tests/standins/api/tabfill-api-standin"; do
    [ -n "$c" ] && [ -x "$c" ] && { echo "$c"; return 0; }
  done
  c=$(ls -t "$repo"/build*/tests/standins/api/tabfill-api-standin 2>/dev/null | head -1)
  [ -n "$c" ] && [ -x "$c" ] && { echo "$c"; return 0; }
  return 1
}

api_up() {
  local s="$1" bin token
  mkdir -p "$s/api"
  if ! bin=$(api_standin_path "$s"); then
    echo "stack: api stand-in not built (target tabfill-api-standin); API_ADDR not set" >&2
    return 0
  fi
  token="Bearer stack-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  rm -f "$s/api/port"
  "$bin" --port-file "$s/api/port" --token "$token" > "$s/api/standin.log" 2>&1 &
  echo $! > "$s/api/standin.pid"
  wait_for 10 test -s "$s/api/port" || return 1
  stack_env "$s" API_ADDR "127.0.0.1:$(cat "$s/api/port")"
  stack_env "$s" API_TOKEN "$token"
  stack_env "$s" API_STANDIN "$bin"
}

api_down() {
  local s="$1"
  kill_pidfile "$s/api/standin.pid"
  rm -rf "$s/api"
}
