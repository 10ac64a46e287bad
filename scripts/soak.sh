#!/usr/bin/env bash
# The soak: N jobs (default 10000) through two tabfill processes while each dependency of the local
# stack is broken in turn and restored. Checks that nothing is lost or stored twice, that jobs flow
# again within 5 s of each return, and that memory and threads stay bounded; writes a table and a
# picture (gnuplot) to $SOAK_OUT (default BUILD/soak-out). Two passes: the whole fault schedule
# with a single Redis node (soak.md, soak.png), then a Redis cluster whose master is killed
# (soak-cluster.md, soak-cluster.png). Exit status 0 only when every check of both held.
# See docs/soak.md. Usage: scripts/soak.sh [N]
# Environment: BUILD_DIR (default build), SOAK_OUT, SOAK_REDIS (single, cluster or both, the
# default: the passes to run), SOAK_RATE (jobs/s at most; default half the throughput measured at
# the start), SOAK_FAULTS (e.g. "1,3": only those faults of the single-node schedule), SOAK_SEED (a
# number: the single-node pass runs a random schedule of overlapping faults drawn from it instead of
# the fixed one; the same seed and N replay the same faults at the same job counts).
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
passes="${SOAK_REDIS:-both}"
case "$passes" in
  both) passes="single cluster" ;;
  single | cluster) ;;
  *) echo "soak: SOAK_REDIS is single, cluster or both" >&2; exit 2 ;;
esac
out="${SOAK_OUT:-$build/soak-out}"
state=""
node_pid=""
cleanup() {
  trap - INT TERM EXIT
  if [ -n "$node_pid" ] && kill -0 "$node_pid" 2>/dev/null; then
    kill -TERM "$node_pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$node_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$node_pid" 2>/dev/null || true
  fi
  if [ -n "$state" ]; then bash scripts/stack/down.sh "$state" >/dev/null 2>&1 || true; fi
  if [ -n "$state" ]; then unmount_log_disk "$state"; fi
}
# The log disk the soak mounts for its first worker (a killed soak leaves it mounted).
unmount_log_disk() {
  if mountpoint -q "$1/soak/logdisk" 2>/dev/null; then umount -l "$1/soak/logdisk" 2>/dev/null || true; fi
}
trap cleanup INT TERM EXIT

if [ -n "${SOAK_SEED:-}" ]; then
  echo "soak: SOAK_SEED=$SOAK_SEED (the single-node pass draws its faults from it)"
else
  echo "soak: the fixed schedule"
fi
worst=0
for pass in $passes; do
  state="$build/soak-stack"
  services="redis mongo api mosquitto"
  if [ "$pass" = cluster ]; then
    # the cluster pass starts its own cluster (3 masters, 3 replicas)
    state="$build/soak-stack-cluster"
    services="mongo api mosquitto"
  fi
  unmount_log_disk "$state"
  rm -rf "$state"
  echo "soak: the $pass pass ($n jobs)"
  # No gateway from the stack: the soak starts its own stand-in, with a state file, to restart it.
  # shellcheck disable=SC2086
  TABFILL_API_STANDIN="$build/tests/standins/api/tabfill-api-standin" \
    bash scripts/stack/up.sh "$state" $services >/dev/null
  set +e
  node tools/soak/soak.js --n "$n" --state "$state" --build "$build" --out "$out" --redis "$pass" &
  node_pid=$!
  wait "$node_pid"
  status=$?
  set -e
  node_pid=""
  bash scripts/stack/down.sh "$state" >/dev/null 2>&1 || true
  state=""
  echo "soak: the $pass pass: exit status $status"
  if [ "$status" -eq 2 ] || { [ "$status" -ne 0 ] && [ "$worst" -ne 2 ]; }; then worst=$status; fi
done
exit "$worst"
