#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential g++-12 cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev
  libsqlite3-dev sqlite3 libpq-dev postgresql-15
  libsodium-dev libssl-dev libcrypt-dev libmacaroons-dev
  libvips-dev libyaml-cpp-dev libspdlog-dev libfmt-dev
  prometheus-cpp-dev libc-ares-dev librdkafka-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgoogle-perftools-dev
  clang-14 libclang-rt-14-dev clang-format-14
  python3 python3-matrix-nio python3-nacl python3-olm nodejs
  iproute2 util-linux procps tcpdump
  wrk curl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Some builds of nodejs bring npm along; Debian's does not.
if ! command -v npm >/dev/null; then
  $SUDO apt-get install -y -q --no-install-recommends npm
fi

# The npm packages of the real application-service test, as the lock file
# pins them, whenever the lock file is newer than what is installed.
cd "$(dirname "$0")/../tests/appservice"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "install-deps: npm ci in tests/appservice"
  npm ci --no-audit --no-fund --loglevel=error
fi
