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

# korvalin_test(NAME SOURCES ... [DEPS ...])
# One GoogleTest executable, registered with CTest as one test, so that ctest
# -j runs executables in parallel.
function(korvalin_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE korvalin_pch ${ARG_DEPS} korvalin_testutil GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM korvalin_pch)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# korvalin_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark binary.
function(korvalin_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE korvalin_pch ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_precompile_headers(${name} REUSE_FROM korvalin_pch)
  add_dependencies(korvalin_benchmarks ${name})
endfunction()

add_custom_target(korvalin_benchmarks)
