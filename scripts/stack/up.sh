#!/usr/bin/env bash
# Brings the local stack up on free loopback ports: every scripts/stack/services/*.sh in name order.
# Usage: up.sh STATE_DIR [service...]   (no services named: all of them)
# Writes STATE_DIR/stack.env (KEY=VALUE lines) for tests, the demo and benchmarks.
# On any failure, what was started is stopped again and the script exits 1.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
state="$(mkdir -p "$1" && cd "$1" && pwd)"; shift
source "$here/lib.sh"

"$here/down.sh" "$state" >/dev/null 2>&1 || true
mkdir -p "$state"
: > "$state/stack.env"
: > "$state/started"

wanted=("$@")
for f in "$here"/services/*.sh; do
  name="$(basename "$f" .sh)"; name="${name#[0-9][0-9]-}"
  if ((${#wanted[@]})) && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  source "$f"
  echo "$name" >> "$state/started"
  # A second try on new ports: a port picked as free can be taken by another process before use.
  cp "$state/stack.env" "$state/stack.env.before"
  for attempt in 1 2; do
    if "${name//-/_}_up" "$state"; then break; fi
    echo "stack: $name failed to start (attempt $attempt); its logs:" >&2
    find "$state/$name" -name '*.log' -print -exec tail -n 20 {} \; >&2 2>/dev/null || true
    if [ "$attempt" = 2 ]; then
      "$here/down.sh" "$state" || true
      exit 1
    fi
    "${name//-/_}_down" "$state" || true
    cp "$state/stack.env.before" "$state/stack.env"  # drop what the failed attempt recorded
  done
done
rm -f "$state/stack.env.before"
echo "stack up: $state/stack.env"
