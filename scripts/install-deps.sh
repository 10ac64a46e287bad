#!/usr/bin/env bash
# Installs every build, test and run dependency of tabfill. Idempotent; run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build pkg-config g++ git curl ca-certificates openssl
  clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16
  # llvm-symbolizer-16: the sanitizers name the functions in their reports, which some suppressions match
  llvm-16
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nodejs npm
  redis-server redis-tools mosquitto mosquitto-clients rabbitmq-server apache2-utils
  libmongoc-dev libbson-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libhiredis-dev
  libpaho-mqttpp-dev libpaho-mqtt-dev librabbitmq-dev
  nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev
  libfmt-dev libre2-dev libcpp-httplib-dev libmozjs-102-dev libsystemd-dev
  prometheus lintian
  # systemd-analyze (the unit's hardening check) and deb-systemd-helper (the package's scripts)
  systemd init-system-helpers
  # gnuplot-nox: the soak's picture of completions per second (scripts/soak.sh)
  gnuplot-nox
  tzdata
)

missing=()
for p in "${PACKAGES[@]}"; do
  # node/npm may come from elsewhere on the image; only install when the command is absent
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -o DPkg::Lock::Timeout=120
  apt-get install -y -o DPkg::Lock::Timeout=120 --no-install-recommends "${missing[@]}"
fi

# rabbitmq/redis/mosquitto packages may start system services; tests start their own on free ports.
# Only services that are actually running are stopped (stopping an idle rabbitmq-server would start epmd).
for svc in redis-server mosquitto rabbitmq-server prometheus; do
  pattern=$svc; [ "$svc" = rabbitmq-server ] && pattern='beam.*rabbit'
  if pgrep -f "$pattern" >/dev/null 2>&1 && command -v service >/dev/null 2>&1; then
    service "$svc" stop >/dev/null 2>&1 || true
  fi
done

# The document-store driver and bson of package.json (the stand-ins, the soak) need Node.js 20.19 or
# later; Debian 12's own nodejs is 18.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "install-deps: Node.js $(node -v 2>/dev/null || echo missing) is too old: the stand-ins and the soak need 20.19 or later" >&2
fi

# npm packages (script libraries and the test stand-ins), exact versions from the lock file
if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
  fi
fi
