# Workflow gateway stand-in (our gateway protocol on gRPC, control interface on HTTP).
# The program is built with the tests; TABFILL_GATEWAY_STANDIN names it when it is elsewhere.
gateway_standin_path() {
  local s="$1" c
  for c in "${TABFILL_GATEWAY_STANDIN:-}" "$s/../tests/standins/gateway/gateway_standin"; do
    [ -n "$c" ] && [ -x "$c" ] && { echo "$c"; return 0; }
  done
  return 1
}

gateway_up() {
  local s="$1" bin
  mkdir -p "$s/gateway"
  if ! bin=$(gateway_standin_path "$s"); then
    echo "stack: gateway stand-in not built (target gateway_standin); GATEWAY_ADDR left unset" >&2
    return 0
  fi
  rm -f "$s/gateway/ports"
  "$bin" --ports-file "$s/gateway/ports" > "$s/gateway/gateway.log" 2>&1 &
  echo $! > "$s/gateway/gateway.pid"
  wait_for 10 test -s "$s/gateway/ports" || return 1
  local grpc_port http_port
  grpc_port=$(sed -n 's/^GRPC_PORT=//p' "$s/gateway/ports")
  http_port=$(sed -n 's/^HTTP_PORT=//p' "$s/gateway/ports")
  stack_env "$s" GATEWAY_ADDR "127.0.0.1:$grpc_port"
  stack_env "$s" GATEWAY_CONTROL "http://127.0.0.1:$http_port"
}

gateway_down() {
  local s="$1"
  kill_pidfile "$s/gateway/gateway.pid"
  rm -rf "$s/gateway"
}
