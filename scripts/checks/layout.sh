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

# Protobuf types stop at the gateway client: its public header and everything else in the product use
# the plain Job, so only the package's own sources include the generated protocol code.
if hits=$(grep -rnE '^\s*#\s*include\s*[<"][^">]*gateway(\.grpc)?\.pb\.h' service internal cmd |
  grep -vE '^service/init/zeebe/(zeebe\.cpp|worker\.cpp|client_impl\.h):'); then
  echo "only service/init/zeebe's own sources may include the gateway protocol code:"
  echo "$hits"
  exit 1
fi
echo "layout: the gateway protocol code stays in service/init/zeebe"
