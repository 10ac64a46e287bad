#!/usr/bin/env bash
# The shared service library stands on its own: nothing under service/ includes internal/ or cmd/.
set -euo pipefail
cd "$(dirname "$0")/../.."
if hits=$(grep -rnE '^\s*#\s*include\s*[<"](internal|cmd)/' service); then
  echo "service/ must not include internal/ or cmd/:"
  echo "$hits"
  exit 1
fi
echo "layout: service/ includes nothing of internal/ or cmd/"
