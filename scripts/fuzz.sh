#!/usr/bin/env bash
# Runs every fuzz target for SECONDS_PER_TARGET seconds (default 60), one after another, starting from
# the seed corpus in tests/fuzz/corpus/<target> plus what earlier runs kept, and prints executions and
# findings per target. Exits non-zero when any target found something; the inputs that did are kept
# in BUILD_DIR/fuzz-findings/<target>/.
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET]
#
# Environment: BUILD_DIR (default build-fuzz; configured and built here when it holds no fuzzers),
# FUZZ_TARGETS (names to run, default all), FUZZ_JOBS_NICE (default 15), FUZZ_RSS_MB (default 2048),
# FUZZ_MAX_EXECS (stop a target after this many executions; default none), FUZZ_SEED (the mutations' seed;
# default a new one each run).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${BUILD_DIR:-build-fuzz}
niceness=${FUZZ_JOBS_NICE:-15}

if [ ! -f "$build/fuzz-targets.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
    -DCMAKE_CXX_COMPILER=clang++-16 -DTABFILL_FUZZ=ON -DTABFILL_BENCH=OFF
  cmake --build "$build" -j2 --target fuzzers
fi

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  mapfile -t targets < <(sed 's/^fuzz_//' "$build/fuzz-targets.txt" | grep -v '^$')
fi

# The script engine is never started by the targets; keep leak checks and stop at the first error.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

printf '%-12s %10s %12s %9s %s\n' target seconds executions findings "first finding"
failed=0
for t in "${targets[@]}"; do
  bin="$build/tests/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "missing $bin (build the 'fuzzers' target)" >&2; exit 2; }
  work="$build/fuzz-corpus/$t"
  findings="$build/fuzz-findings/$t"
  mkdir -p "$work" "$findings"
  log="$build/fuzz-logs/$t.log"
  mkdir -p "$(dirname "$log")"
  extra=()
  [ -n "${FUZZ_MAX_EXECS:-}" ] && extra+=(-runs="$FUZZ_MAX_EXECS")
  [ -n "${FUZZ_SEED:-}" ] && extra+=(-seed="$FUZZ_SEED")
  marker="$findings/.run-start"
  touch "$marker"
  start=$(date +%s)
  set +e
  nice -n "$niceness" "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb="${FUZZ_RSS_MB:-2048}" \
    -print_final_stats=1 -artifact_prefix="$findings/" "${extra[@]}" "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  elapsed=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  count=$(find "$findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) \
    -newer "$marker" 2>/dev/null | wc -l)
  first=""
  if [ "$rc" -ne 0 ]; then
    failed=1
    first=$(grep -m1 -E 'ERROR: |runtime error|property violated|deadly signal' "$log" || echo "exit status $rc")
    [ "$count" -eq 0 ] && count=1
  fi
  printf '%-12s %10s %12s %9s %s\n' "$t" "$elapsed" "${execs:-?}" "$count" "$first"
done
exit $failed
