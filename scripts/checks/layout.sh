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

# service/util has two layers around service/errors: the base (ascii, formatx, objectid, process,
# stderrline, thread) includes nothing else of ours; service/errors builds on the base only; json and timex build
# on both.
base='ascii|formatx|objectid|process|stderrline|thread'
if hits=$(grep -rnE '^\s*#\s*include\s*"(service|internal|cmd)/' service/util/{ascii,formatx,objectid,process,stderrline,thread} |
  grep -vE "#\s*include\s*\"service/util/($base)/"); then
  echo "the base of service/util ($base) must include nothing else of ours:"
  echo "$hits"
  exit 1
fi
if hits=$(grep -rnE '^\s*#\s*include\s*"(service|internal|cmd)/' service/errors |
  grep -vE "#\s*include\s*\"service/(errors|util/($base))/"); then
  echo "service/errors may include only the base of service/util:"
  echo "$hits"
  exit 1
fi
if [ "$(ls service/util)" != "$(printf '%s\n' ascii formatx json objectid process stderrline thread timex)" ]; then
  echo "service/util has a folder the layering above does not place: $(ls service/util | tr '\n' ' ')"
  exit 1
fi
echo "layout: service/util's base, then service/errors, then json and timex"
