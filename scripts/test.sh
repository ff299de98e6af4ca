#!/usr/bin/env bash
# Builds everything and runs the whole suite, with a throw-away PostgreSQL
# cluster for the store tests.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

scripts/build.sh

pgdir=$(mktemp -d /tmp/korvalin-pg-XXXXXX)
if [ "$(id -u)" -eq 0 ]; then chmod 755 "$pgdir"; fi
trap 'scripts/pg-test-cluster.sh stop "$pgdir"' EXIT
KORVALIN_TEST_POSTGRES=$(scripts/pg-test-cluster.sh start "$pgdir")
export KORVALIN_TEST_POSTGRES

ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@"
