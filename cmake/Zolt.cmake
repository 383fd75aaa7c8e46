# Helpers shared by every library folder.
#
#   zolt_library(NAME SOURCES ... [DEPS ...])   a static library with include/ as its public headers
#   zolt_test(NAME SOURCES ... [DEPS ...] [ONE_PROCESS])
#                                               a GoogleTest binary; CTest runs each case on its
#                                               own (ONE_PROCESS, or a test server among the DEPS
#                                               (its launcher or the client's integration support):
#                                               the binary as one test, so the server it shares
#                                               starts once)
#   zolt_bench(NAME SOURCES ... [DEPS ...])     a Google Benchmark binary, built with ZOLT_BENCH
#   zolt_fuzz(NAME SOURCES ... [DEPS ...])      a libFuzzer binary, built with ZOLT_FUZZ

function(zolt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

include(GoogleTest)

function(zolt_test name)
  cmake_parse_arguments(ARG "ONE_PROCESS" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZOLT_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zolt_testing GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_ONE_PROCESS OR zolt_testserver_launcher IN_LIST ARG_DEPS OR zolt_client_integration_support IN_LIST ARG_DEPS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "ZOLT_VECTORS_DIR=${ZOLT_VECTORS_DIR};ZOLT_REFERENCE_DIR=${ZOLT_REFERENCE_DIR}")
  else()
    # Cases are listed when CTest runs, so the build never runs a test binary.
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

function(zolt_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZOLT_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY ZOLT_BENCHES ${name})
endfunction()

function(zolt_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZOLT_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
