#!/usr/bin/env bash
# Where the CPU of a plain job goes, by library: runs one kind of bench_service's bursts (three bursts
# of 2000 jobs) under `perf record` against the local stack and prints the table of
# tools/bench/profile_split.js. Needs linux-perf (and perf_event_paranoid at 2 or lower) and a Release
# tree with bench_service (scripts/bench-report.sh builds one).
# Usage: bash scripts/job-profile.sh [BUILD_DIR] [BENCHMARK_FILTER]
#   BENCHMARK_FILTER: '^BM_PlainKeepAlive/' (the default) or '^BM_PlainWithDate/'.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${1:-$root/build-release}"
filter="${2:-^BM_PlainKeepAlive/}"
freq=4000
source scripts/stack/for-bench.sh
stack_for_bench "$build/profile-stack" "$build" redis mongo
out="$build/job-profile.data"
BENCH_SERVICE_JOBS=2000 perf record -q -F "$freq" -o "$out" -- \
  "$build/bench/service/bench_service" --benchmark_filter="$filter" >&2
perf script -i "$out" -F comm,pid,ip,sym,dso 2>/dev/null >"$out.txt"
node tools/bench/profile_split.js "$out.txt" "$freq" 6000
