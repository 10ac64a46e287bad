#!/usr/bin/env bash
# The soak: N jobs (default 10000) through two tabfill processes while each dependency of the local
# stack is broken in turn and restored. Checks that nothing is lost or stored twice, that jobs flow
# again within 5 s of each return, and that memory and threads stay bounded; writes a table and a
# picture (gnuplot) to $SOAK_OUT (default BUILD/soak-out). Exit status 0 only when every check held.
# See docs/soak.md. Usage: scripts/soak.sh [N]
# Environment: BUILD_DIR (default build), SOAK_OUT, SOAK_RATE (jobs/s at most; default half the
# throughput measured at the start), SOAK_FAULTS (e.g. "1,3": only those faults of the schedule).
set -euo pipefail
cd "$(dirname "$0")/.."
n="${1:-10000}"
build="$(cd "${BUILD_DIR:-build}" && pwd)"
for bin in cmd/tabfill/tabfill tests/standins/gateway/gateway_standin tests/standins/api/tabfill-api-standin; do
  if [ ! -x "$build/$bin" ]; then
    echo "soak: $build/$bin is not built (cmake --build $build --target tabfill gateway_standin tabfill-api-standin)" >&2
    exit 2
  fi
done
state="$build/soak-stack"
out="${SOAK_OUT:-$build/soak-out}"
node_pid=""
cleanup() {
  trap - INT TERM EXIT
  if [ -n "$node_pid" ] && kill -0 "$node_pid" 2>/dev/null; then
    kill -TERM "$node_pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$node_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$node_pid" 2>/dev/null || true
  fi
  bash scripts/stack/down.sh "$state" >/dev/null 2>&1 || true
}
trap cleanup INT TERM EXIT

rm -rf "$state"
# No gateway from the stack: the soak starts its own stand-in, with a state file, to restart it.
TABFILL_API_STANDIN="$build/tests/standins/api/tabfill-api-standin" \
  bash scripts/stack/up.sh "$state" redis mongo api mosquitto >/dev/null
set +e
node tools/soak/soak.js --n "$n" --state "$state" --build "$build" --out "$out" &
node_pid=$!
wait "$node_pid"
status=$?
set -e
node_pid=""
exit "$status"
