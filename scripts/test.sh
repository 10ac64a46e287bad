#!/usr/bin/env bash
# Runs every test: installs what is missing, configures and builds into build/, then runs CTest.
# Extra arguments go to ctest (for example: -L unit, -L redisdb, -R json).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TABFILL_CMAKE_ARGS:-}
cmake --build build -j2
ctest --test-dir build --output-on-failure -j2 --timeout 900 "$@"
