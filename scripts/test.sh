#!/usr/bin/env bash
# Builds the tests and runs the whole suite, with a throw-away PostgreSQL
# cluster for the store tests.
#   SANITIZERS  the builds to test, in order (default "address thread"):
#                 address  every test under AddressSanitizer, LeakSanitizer
#                          and UndefinedBehaviorSanitizer ($ASAN_BUILD_DIR,
#                          default build-asan)
#                 thread   the concurrency core's tests under ThreadSanitizer
#                          ($TSAN_BUILD_DIR, default build-tsan)
#                 none     every test in the optimised build ($BUILD_DIR,
#                          default build): the quick loop while developing
# Extra arguments go to ctest (e.g. -R http_test).
# A sanitizer report anywhere fails the run: in a test, in a process a test
# starts, or in one whose exit status hides it.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-$(nproc)}
SANITIZERS=${SANITIZERS:-address thread}

dir_of() {
  case "$1" in
    address) echo "${ASAN_BUILD_DIR:-build-asan}" ;;
    thread) echo "${TSAN_BUILD_DIR:-build-tsan}" ;;
    none) echo "${BUILD_DIR:-build}" ;;
    *) echo "test.sh: unknown sanitizer '$1' (address, thread or none)" >&2; exit 2 ;;
  esac
}

# Cheap, so before any build: no include crosses the layer order, and
# every C++ file is as .clang-format writes it.
scripts/check-layers.sh
scripts/check-format.sh

# The tests (with the fuzz targets, which fuzz or replay their corpus as
# tests), and every benchmark target so that none stops building; the
# benchmarks are not run. The ThreadSanitizer build has only its tests.
for s in $SANITIZERS; do
  san=$s
  [ "$s" = none ] && san=
  targets=korvalin_tests
  [ "$s" = thread ] || targets="korvalin_tests korvalin_benchmarks"
  BUILD_DIR=$(dir_of "$s") SANITIZE=$san TARGET="$targets" scripts/build.sh
done

work=$(mktemp -d /tmp/korvalin-test-XXXXXX)
pgdir=$work/pg
if [ "$(id -u)" -eq 0 ]; then chmod 755 "$work"; fi
trap 'scripts/pg-test-cluster.sh stop "$pgdir"; rm -rf "$work"' EXIT
KORVALIN_TEST_POSTGRES=$(scripts/pg-test-cluster.sh start "$pgdir")
export KORVALIN_TEST_POSTGRES

supp=$PWD/tests/sanitizers
status=0
for s in $SANITIZERS; do
  dir=$(dir_of "$s")
  reports=$work/reports-$s
  mkdir -p "$reports"
  # Reports go to files named after the process, so that one in a child
  # process, or in a test that exits 0 all the same, is seen.
  common=halt_on_error=1:log_path=$reports/report
  echo "== tests: ${s} ($dir)"
  rc=0
  ASAN_OPTIONS=$common:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
    LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0 \
    UBSAN_OPTIONS=$common:print_stacktrace=1 \
    TSAN_OPTIONS=$common:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0 \
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@" || rc=$?
  if compgen -G "$reports/report*" >/dev/null; then
    for f in "$reports"/report*; do
      echo "== sanitizer report $(basename "$f")"
      cat "$f"
    done
    echo "test.sh: the ${s} build's tests gave sanitizer reports (above)" >&2
    rc=1
  fi
  [ $rc -eq 0 ] || status=1
done
exit $status
