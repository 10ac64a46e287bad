# Sourced by the benchmark scripts (from the repository's top folder).
# stack_for_bench STATE BUILD_DIR [SERVICE...]: brings the local stack up in STATE, takes it down when the
# script ends, and points the benchmark programs at it and at BUILD_DIR.
stack_for_bench() {
  local state="$1" build="$2"
  shift 2
  _stack_for_bench_state="$state"
  trap 'bash scripts/stack/down.sh "$_stack_for_bench_state" >/dev/null 2>&1 || true' EXIT INT TERM
  bash scripts/stack/up.sh "$state" "$@" >&2
  export TABFILL_STACK_ENV="$state/stack.env" TABFILL_BINARY_DIR="$build" TABFILL_SOURCE_DIR="$PWD"
}
