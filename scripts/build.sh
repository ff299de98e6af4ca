#!/usr/bin/env bash
# Configures (once) and builds.
#   BUILD_DIR   where (default build)
#   BUILD_TYPE  CMake build type of a plain build (default RelWithDebInfo)
#   SANITIZE    address or thread: a clang sanitizer build (see
#               cmake/Sanitizers.cmake) instead of the optimised one
#   TARGET      what to build, one or more targets (default every target)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
SANITIZE=${SANITIZE:-}
TARGET=${TARGET:-all}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths relative to the checkout so a fresh clone in another folder hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
if [ -n "$SANITIZE" ]; then
  # clang's sanitizers cost a fraction of GCC's to compile.
  config=(-DCMAKE_BUILD_TYPE=Debug -DKORVALIN_SANITIZE="$SANITIZE"
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)
else
  config=(-DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DKORVALIN_SANITIZE=)
fi
# Configure every time: a component directory that appeared since the last
# run is only picked up by a new configure.
cmake -S . -B "$BUILD_DIR" -G Ninja "${config[@]}" >/dev/null
read -r -a targets <<<"$TARGET"
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]}"
