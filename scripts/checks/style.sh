#!/usr/bin/env bash
# Style checks.
#   style.sh format          every tracked C++ file is formatted as .clang-format says
#   style.sh tidy BUILD_DIR  clang-tidy (.clang-tidy) over the production sources (service/, internal/, cmd/),
#                            with BUILD_DIR's compile_commands.json; the tree must be built (generated headers).
# Either fails on the first report. STYLE_JOBS sets the parallel clang-tidy runs (default 2).
set -euo pipefail
cd "$(dirname "$0")/../.."

cxx_files() { git ls-files -- "$@" | grep -E '\.(cpp|cc|h|hpp)$'; }

case "${1:-}" in
  format)
    cxx_files . | xargs -r clang-format-16 --dry-run --Werror
    echo "format: every tracked C++ file is formatted"
    ;;
  tidy)
    build=${2:?usage: style.sh tidy BUILD_DIR}
    [ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json"; exit 1; }
    # Only the sources the build compiles (the compile database has no entry for the others).
    mapfile -t files < <(cxx_files service internal cmd | grep -E '\.(cpp|cc)$' |
      grep -Fxf <(sed -n 's|^ *"file": "'"$PWD"'/\(.*\)",\{0,1\}$|\1|p' "$build/compile_commands.json"))
    echo "tidy: ${#files[@]} sources"
    # Each file's report is printed whole; any report fails the run.
    printf '%s\n' "${files[@]}" | xargs -r -P "${STYLE_JOBS:-2}" -I{} \
      sh -c 'out=$(clang-tidy-16 -p "$0" --quiet "$1" 2>&1) || { printf "%s\n" "$out"; exit 1; }' "$build" {}
    echo "tidy: no reports"
    ;;
  *)
    echo "usage: style.sh format | style.sh tidy BUILD_DIR" >&2
    exit 2
    ;;
esac
