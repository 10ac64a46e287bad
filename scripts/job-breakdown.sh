#!/usr/bin/env bash
# The instructions of one plain job by step: runs the plain burst of bench_service (300 jobs, three
# times) under callgrind against the local stack and prints the table of tools/bench/breakdown.js.
# Needs valgrind and a Release tree with bench_service (scripts/bench-report.sh builds one).
# Usage: bash scripts/job-breakdown.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${1:-$root/build-release}"
source scripts/stack/for-bench.sh
stack_for_bench "$build/breakdown-stack" "$build" redis mongo
out="$build/breakdown.callgrind"
BENCH_SERVICE_JOBS=300 valgrind --tool=callgrind --callgrind-out-file="$out" \
  "$build/bench/service/bench_service" --benchmark_filter='^BM_PlainWithDate' >&2
node tools/bench/breakdown.js "$out" 900
