#!/usr/bin/env bash
# Replays the seeds of tools/soak/seeds.txt (a seed and N per line, then what it found): the
# single-node pass of scripts/soak.sh with SOAK_SEED, each seed's table in $SOAK_OUT/seed-<n>.
# Exit status: the worst of the runs (0 only when every replay passed).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${SOAK_OUT:-${BUILD_DIR:-build}/soak-seeds}"
worst=0
while read -r seed n _; do
  case "$seed" in '' | '#'*) continue ;; esac
  echo "soak-seeds: SOAK_SEED=$seed, $n jobs"
  set +e
  SOAK_SEED="$seed" SOAK_REDIS=single SOAK_OUT="$out/seed-$seed" bash scripts/soak.sh "$n"
  status=$?
  set -e
  if [ "$status" -gt "$worst" ]; then worst=$status; fi
done < tools/soak/seeds.txt
exit "$worst"
