# The sanitizer builds of the test suite (scripts/test.sh configures them
# with clang):
#   KORVALIN_SANITIZE=address  AddressSanitizer, LeakSanitizer and
#                              UndefinedBehaviorSanitizer, over every test
#   KORVALIN_SANITIZE=thread   ThreadSanitizer, over the tests of the
#                              concurrency core (KORVALIN_TSAN_DIRS)
# Every report is fatal: the runtime options scripts/test.sh sets halt on the
# first one, and nothing recovers from an undefined-behaviour check.
set(KORVALIN_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or empty")
set_property(CACHE KORVALIN_SANITIZE PROPERTY STRINGS "" address thread)
# The top-level directories whose tests the ThreadSanitizer build runs.
set(KORVALIN_TSAN_DIRS internal tolvane roomserver syncapi eduserver)

if(KORVALIN_SANITIZE STREQUAL "address")
  set(KORVALIN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(KORVALIN_SANITIZE STREQUAL "thread")
  set(KORVALIN_SANITIZER_FLAGS -fsanitize=thread)
elseif(NOT KORVALIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KORVALIN_SANITIZE must be address, thread or empty, not '${KORVALIN_SANITIZE}'")
endif()

# `make fuzz` (scripts/fuzz.sh): every library carries libFuzzer's coverage
# counters, so fuzzing is guided by all the code an input reaches rather
# than by the target's own file alone. clang only.
option(KORVALIN_FUZZ_COVERAGE "Instrument every library for libFuzzer (clang)" OFF)
if(KORVALIN_FUZZ_COVERAGE)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(KORVALIN_SANITIZER_FLAGS)
  # -O1 keeps the instrumented tests quick without the compile cost of -O2.
  add_compile_options(${KORVALIN_SANITIZER_FLAGS} -O1 -fno-omit-frame-pointer)
  add_link_options(${KORVALIN_SANITIZER_FLAGS})
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang's precompiled headers hold absolute paths (and CMake hands them
  # over behind -Xclang, which ccache leaves alone), so a clone in another
  # folder would miss the cache on every file: compile without them.
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/fuzz/compat.h>")
  endif()
endif()

# korvalin_test_scope(VAR): whether the tests of the current directory belong
# to this build (the ThreadSanitizer build runs only the concurrency core's).
function(korvalin_test_scope var)
  set(in TRUE)
  if(KORVALIN_SANITIZE STREQUAL "thread")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REGEX REPLACE "/.*" "" top "${rel}")
    if(NOT top IN_LIST KORVALIN_TSAN_DIRS)
      set(in FALSE)
    endif()
  endif()
  set(${var} ${in} PARENT_SCOPE)
endfunction()
