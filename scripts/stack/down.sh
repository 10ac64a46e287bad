#!/usr/bin/env bash
# Stops what up.sh started in STATE_DIR, newest first. Safe to run twice.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
state="${1:?state dir}"
[ -d "$state" ] || exit 0
state="$(cd "$state" && pwd)"
source "$here/lib.sh"
if [ -f "$state/started" ]; then
  tac "$state/started" | while read -r name; do
    f=$(ls "$here"/services/*"$name".sh 2>/dev/null | head -1)
    [ -n "$f" ] || continue
    source "$f"
    "${name//-/_}_down" "$state" || true
  done
  : > "$state/started"
fi
# Anything whose pid file is still there (a service left out of "started" by an interrupted run).
find "$state" -name '*.pid' -type f 2>/dev/null | while read -r f; do kill_pidfile "$f"; done
