include(GoogleTest)

# add_subdirectory for each listed directory that has a CMakeLists.txt.
function(korvalin_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Shared precompiled header target: Boost.JSON/Asio headers are the bulk of
# every translation unit, so they are compiled once and reused.
add_library(korvalin_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(korvalin_pch PUBLIC Boost::headers Boost::json fmt::fmt)
target_compile_options(korvalin_pch PUBLIC -Wall -Wextra -Wno-unused-parameter)
target_precompile_headers(korvalin_pch PUBLIC ${PROJECT_SOURCE_DIR}/cmake/pch.h)

# korvalin_library(NAME SOURCES ... [DEPS ...])
# One static library per component directory; headers are included from the
# project root ("roomserver/api/api.h").
function(korvalin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC korvalin_pch ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM korvalin_pch)
endfunction()

# Every test executable, and so everything a test links: scripts/test.sh
# builds this target alone.
add_custom_target(korvalin_tests)

# korvalin_test(NAME SOURCES ... [DEPS ...] [TIMEOUT s] [NO_TSAN])
# One GoogleTest executable, registered with CTest as one test, so that ctest
# -j runs executables in parallel. Where the build leaves the directory's
# tests out (korvalin_test_scope), or NO_TSAN leaves this one out of the
# ThreadSanitizer build, the target is defined but neither built nor run.
function(korvalin_test name)
  cmake_parse_arguments(ARG "NO_TSAN" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  korvalin_test_scope(in_scope)
  if(ARG_NO_TSAN AND KORVALIN_SANITIZE STREQUAL "thread")
    set(in_scope FALSE)
  endif()
  if(in_scope)
    add_executable(${name} ${ARG_SOURCES})
    add_dependencies(korvalin_tests ${name})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE korvalin_pch ${ARG_DEPS} korvalin_testutil GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM korvalin_pch)
  if(NOT in_scope)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# korvalin_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark binary.
function(korvalin_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/bench/benchdir.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE korvalin_pch ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_precompile_headers(${name} REUSE_FROM korvalin_pch)
  add_dependencies(korvalin_benchmarks ${name})
endfunction()

add_custom_target(korvalin_benchmarks)
