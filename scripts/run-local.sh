#!/usr/bin/env bash
# Runs tabfill on its local stack: installs what is missing (as root), builds, brings up Redis, the
# document-store, gateway and platform API stand-ins and an MQTT broker on free loopback ports, starts
# tabfill with a configuration made from the shipped example, creates sample jobs, prints what
# happened to each and the records the API received, and stops everything at the end or on Ctrl-C.
# KEEP_RUNNING=1 leaves the service up until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TABFILL_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j2 --target tabfill gateway_standin tabfill-api-standin

state="$(cd "$build" && pwd)/demo-stack"
pid=""
cleanup() {
  trap - INT TERM EXIT
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  bash scripts/stack/down.sh "$state" >/dev/null 2>&1 || true
  echo "local stack stopped"
}
trap cleanup INT TERM EXIT

bash scripts/stack/up.sh "$state" redis mongo gateway api mosquitto
while IFS== read -r k v; do [ -n "$k" ] && export "$k=$v"; done < "$state/stack.env"

project="demo"
# the platform's services keep a token per project in Redis; the API stand-in accepts $API_TOKEN
redis-cli -p "${REDIS_ADDR##*:}" HSET authToken "$project" \
  "{\"tokenType\":\"Bearer\",\"accessToken\":\"${API_TOKEN#Bearer }\",\"expiresAt\":4102444800}" >/dev/null

# the shipped example configuration with the stack's addresses
node -e '
  const fs = require("fs");
  const c = JSON.parse(fs.readFileSync("configs/tabfill.json", "utf8"));
  const e = process.env;
  c.Mongo.Addr = e.MONGO_URI; c.Redis.Addrs = [e.REDIS_ADDR];
  c.MQTT.Host = "127.0.0.1"; c.MQTT.Port = Number(e.MQTT_ADDR.split(":")[1]);
  c.API.Host = e.API_ADDR; c.Zeebe.GatewayAddress = e.GATEWAY_ADDR; c.Zeebe.UsePlaintextConnection = true;
  c.Metrics = { Address: "127.0.0.1:" + (e.METRICS_PORT || "0") };  // 0: a free port, written in the log
  c.Log.Output = "file"; c.Log.OutputFile = process.argv[1] + "/logs/tabfill.log"; c.Log.RotationTime = 60;
  fs.writeFileSync(process.argv[1] + "/tabfill.json", JSON.stringify(c, null, 1));
' "$state"

"$build/cmd/tabfill/tabfill" -c "$state/tabfill.json" >"$state/tabfill.stdout" 2>"$state/tabfill.stderr" &
pid=$!
echo "tabfill started (pid $pid); logs in $state/logs, configuration $state/tabfill.json"
node tools/demo/demo.js "$state/stack.env" "$project"

if [ "${KEEP_RUNNING:-0}" = 1 ]; then
  echo "tabfill keeps running; press Ctrl-C to stop"
  wait "$pid" || true
fi
