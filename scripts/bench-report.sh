#!/usr/bin/env bash
# Runs every benchmark in one go against one local stack and prints a Markdown report (medians; each
# benchmark program measures its own baseline in the same run). Release build in build-release/.
# Usage: bash scripts/bench-report.sh [OUT.md]      (BENCH_FILTER=regex limits the programs run)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="${1:-$root/build-release/bench-report.md}"
build="$root/build-release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=$(ls bench/*/CMakeLists.txt | grep -v '^bench/common/' | sed 's|bench/\([^/]*\)/CMakeLists.txt|bench_\1|')
cmake --build "$build" -j2 --target $targets tabfill gateway_standin tabfill-api-standin

source scripts/stack/for-bench.sh
stack_for_bench "$build/bench-stack" "$build"

mkdir -p "$build/bench-results"
for t in $targets; do
  name=${t#bench_}
  if [ -n "${BENCH_FILTER:-}" ] && ! [[ "$name" =~ $BENCH_FILTER ]]; then continue; fi
  echo "== $name" >&2
  "$build/bench/$name/$t" --benchmark_format=console --benchmark_out_format=json \
    --benchmark_out="$build/bench-results/$name.json" >&2 || echo "$name failed" >&2
done
node tools/bench/report.js "$build/bench-results" > "$out"
echo "report: $out" >&2
cat "$out"
