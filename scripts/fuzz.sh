#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang and runs each for a
# bounded time. Not part of the test suite: `make fuzz`.
#   FUZZ_SECONDS   time per target (default 60)
#   FUZZ_BUILD_DIR where objects and binaries go (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=${FUZZ_CXX:-clang++-14}
OUT=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-4}
mkdir -p "$OUT/obj"
FLAGS=(-std=c++20 -O1 -g -include fuzz/compat.h -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -I.)
# libvips, for the image path of thumbnails.
read -r -a VIPS_CFLAGS <<<"$(pkg-config --cflags vips-cpp)"
read -r -a VIPS_LIBS <<<"$(pkg-config --libs vips-cpp)"
FLAGS+=("${VIPS_CFLAGS[@]}")
LIBS=(-lboost_json -lfmt -lspdlog -lsodium -lssl -lcrypto -pthread "${VIPS_LIBS[@]}")
SOURCES=(
  internal/context.cpp internal/crypto.cpp internal/goformat.cpp internal/log.cpp internal/task.cpp
  hollowmere/identifiers.cpp hollowmere/roomversion.cpp hollowmere/canonicaljson.cpp hollowmere/signing.cpp
  hollowmere/content.cpp hollowmere/event.cpp
  internal/http/body.cpp internal/http/message.cpp internal/http/stream.cpp internal/http/tcp.cpp
  internal/http/tls.cpp internal/http/server.cpp internal/http/router.cpp
  mediaapi/thumbnailer/image.cpp
)
# What a target needs beyond the shared sources and libraries.
declare -A TARGET_SOURCES TARGET_LIBS
TARGET_SOURCES[send_fuzz]="
  federationapi/routing/send.cpp federationapi/routing/send_edus.cpp federationapi/routing/send_events.cpp
  federationapi/routing/missingstate.cpp federationapi/routing/missingevents.cpp federationapi/routing/responses.cpp
  federationapi/routing/jsonread.cpp eduserver/api/api.cpp eduserver/api/output.cpp
  roomserver/api/wrappers.cpp roomserver/api/records.cpp roomserver/api/api.cpp roomserver/api/output.cpp
  hollowmere/federationtypes.cpp hollowmere/devicetypes.cpp hollowmere/auth.cpp hollowmere/stateres.cpp
  hollowmere/keys.cpp hollowmere/clientevent.cpp hollowmere/request.cpp hollowmere/xmatrix.cpp
  internal/transactions/mutexbyroom.cpp internal/metrics/metrics.cpp internal/json/json.cpp
  util/json.cpp util/util.cpp"
TARGET_LIBS[send_fuzz]="-lprometheus-cpp-core"
object() { echo "$OUT/obj/$(echo "$1" | tr '/' '_').o"; }
compile_all() {
  for src in "$@"; do
    obj=$(object "$src")
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ]; then
      echo "compile $src"
      "$CXX" "${FLAGS[@]}" -c "$src" -o "$obj" &
      while [ "$(jobs -r | wc -l)" -ge "$JOBS" ]; do wait -n; done
    fi
  done
  wait
}
objs=()
for src in "${SOURCES[@]}"; do objs+=("$(object "$src")"); done
extra_sources=()
for target in fuzz/*_fuzz.cpp; do
  for src in ${TARGET_SOURCES[$(basename "$target" .cpp)]:-}; do extra_sources+=("$src"); done
done
compile_all "${SOURCES[@]}" "${extra_sources[@]}"
for target in fuzz/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  extra=()
  for src in ${TARGET_SOURCES[$name]:-}; do extra+=("$(object "$src")"); done
  echo "build $name"
  # shellcheck disable=SC2086
  "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "$target" "${objs[@]}" "${extra[@]}" "${LIBS[@]}" ${TARGET_LIBS[$name]:-} \
    -o "$OUT/$name"
done
for target in fuzz/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  corpus="fuzz/corpus/${name%_fuzz}"
  work="$OUT/corpus-$name"
  mkdir -p "$work"
  echo "run $name for ${SECONDS_PER_TARGET}s"
  "$OUT/$name" -max_total_time="$SECONDS_PER_TARGET" -max_len=70000 -timeout=10 -print_final_stats=1 \
    "$work" $( [ -d "$corpus" ] && echo "$corpus" )
done
