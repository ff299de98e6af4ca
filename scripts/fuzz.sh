#!/usr/bin/env bash
# `make fuzz`: builds the fuzz targets (fuzz/) with clang, AddressSanitizer
# and libFuzzer's coverage in every library, and fuzzes each over its seed
# corpus. `make test` builds them too and fuzzes each for a few seconds.
#   FUZZ_SECONDS   time per target (default 60)
#   FUZZ_BUILD_DIR the build (default build-fuzz); new inputs and crashes
#                  stay in its fuzz/ directory
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVALIN_SANITIZE=address -DKORVALIN_FUZZ_COVERAGE=ON \
  -DKORVALIN_FUZZ_SECONDS="$SECONDS_PER_TARGET" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$OUT" -j "$JOBS" --target korvalin_fuzz
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$OUT" -L fuzz --output-on-failure -j "$JOBS"
