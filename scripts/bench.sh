#!/usr/bin/env bash
# Builds everything and runs every benchmark binary under $BUILD_DIR/bench.
# Extra arguments go to each binary (e.g. --benchmark_min_time=2).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR=$BUILD_DIR scripts/build.sh
status=0
while IFS= read -r bin; do
  echo "== $bin"
  "$bin" "$@" || status=1
done < <(find "$BUILD_DIR/bench" -path '*/CMakeFiles' -prune -o -type f -executable -print | sort)
exit $status
