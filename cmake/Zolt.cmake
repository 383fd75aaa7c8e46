# Helpers shared by every library folder.
#
#   zolt_library(NAME SOURCES ... [DEPS ...] [UNITY n] [ALONE file.cpp ...])
#                                               a static library with include/ as its public headers;
#                                               its files compiled n at a time
#   zolt_test(NAME SOURCES ... [DEPS ...] [ONE_PROCESS | SHARDS n | PER_CASE] [LOAD q] [COST s]
#             [UNITY n] [ALONE file.cpp ...])
#                                               a GoogleTest binary; CTest runs each case on its
#                                               own (ONE_PROCESS, or a test server among the DEPS
#                                               (its launcher or the client's integration support):
#                                               the binary as one test, so the server it shares
#                                               starts once; SHARDS n: as n tests, each running
#                                               every n-th case with a server of its own; PER_CASE:
#                                               each case on its own all the same, for cases long
#                                               beside a server's start); its files compiled n at
#                                               a time
#   zolt_test_load(q TESTS ...)                 tests added with add_test that keep q quarters of a
#                                               core busy (see below)
#   zolt_bench(NAME SOURCES ... [DEPS ...] [ALONE file.cpp ...])
#                                               a Google Benchmark binary, built with ZOLT_BENCH
#                                               and with the tests, which run it once; its files
#                                               compiled as a test binary's
#   zolt_fuzz(NAME SOURCES ... [DEPS ...])      a libFuzzer binary, built with ZOLT_FUZZ

# The files of a library or test binary are compiled a few at a time in one unit (CMake's own
# unity build): most of a file's cost is what it shares with its neighbours (the standard library,
# the records and their inline code, GoogleTest in tests), paid once per unit instead of once per
# file. A target whose files are each heavy names a smaller unit (UNITY 2), and a file heavy enough
# on its own is named in ALONE, to keep every compile within about 45 s and 1.5 GB. Files of one
# unit share one scope: their file-local names must differ. ZOLT_LIBRARY_UNITY=1 and
# ZOLT_TEST_UNITY=1 compile each file on its own.
#
# Units written by hand, including their files by paths relative to the build tree, were meant to
# let ccache hit across checkouts. Measured (the state tests and every library below them, Debug
# with the sanitizers, -j 4, a warm ccache, one run each), they gave nothing: a clean build in a
# checkout of its own cost 582 s of CPU (261 s wall) with them and 492 s (243 s) with CMake's
# units; one library file changed, 23 s either way. Debug builds carry debug information, so
# ccache keys each compile on its working folder, which differs between checkouts whatever the
# units hold.
set(ZOLT_LIBRARY_UNITY 8 CACHE STRING "Library files compiled together in one unit (1: each on its own)")
set(ZOLT_TEST_UNITY 8 CACHE STRING "Test files compiled together in one unit (1: each on its own)")

# Compiles the target's files in units of at most `size` (and at most `limit`) files. Files named in
# `alone` and generated files are compiled on their own.
function(zolt_unity target size limit alone)
  if(limit LESS size)
    set(size ${limit})
  endif()
  if(NOT size GREATER 1)
    return()
  endif()
  set(names)
  foreach(src IN LISTS ARGN)
    get_filename_component(file ${src} NAME)
    list(APPEND names ${file})
    get_source_file_property(generated ${src} GENERATED)
    if(file IN_LIST alone OR generated)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  foreach(file IN LISTS alone)
    if(NOT file IN_LIST names)
      message(FATAL_ERROR "${target}: ALONE names ${file}, which is none of its sources")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${size})
  # A file's types (test fixtures among them) live in its anonymous namespace, which is no longer
  # the main file's.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The outside headers nearly every file parses (the standard library, nlohmann::json), precompiled
# once for the libraries (and once more with GoogleTest for the tests, testing/CMakeLists.txt)
# instead of parsed again in each unit: about 1 to 3 s of CPU a unit under the sanitizers. Only
# outside headers belong here: a header of the tree would reach the layers below it and hide a
# missing dependency.
option(ZOLT_PCH "Precompile the outside headers every file parses" ON)
set(ZOLT_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view> <thread>
  <unordered_map> <variant> <vector> <nlohmann/json.hpp>)
# A target that only builds precompiled headers for others to reuse (REUSE_FROM); DEPS bring the
# include folders and defines they are built with.
function(zolt_precompiled_headers name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp CONTENT "// Builds the precompiled headers of ${name}.\n")
  add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()
# Debug builds optimise the libraries below the client lightly (-Og keeps them debuggable): the
# protocol's arithmetic, hashing, trees and parsing are where the tests spend their CPU, about a
# fifth less of it so. The client's layers, the program and the tests' own files stay unoptimised:
# they are most of the compiling, and -Og about doubles a unit's compile (measured with clang 19
# under the sanitizers: a unit of the client's state 22 s at -Og, 10.5 s at -O0).
set(ZOLT_DEBUG_OPTIMISED_LIBRARIES
  crypto jsonrec bip39 pqkem hpke merkle mls zolt_proto zolt_core zolt_core_error zolt_kt zolt_drop
  CACHE STRING "Libraries compiled with -Og in Debug builds (the rest at -O0)")
set(ZOLT_LIBRARY_DEBUG_OPT $<$<CONFIG:Debug>:-Og>)
if(ZOLT_PCH)
  find_package(nlohmann_json 3 REQUIRED)
  zolt_precompiled_headers(zolt_library_headers HEADERS ${ZOLT_PCH_HEADERS} DEPS nlohmann_json::nlohmann_json)
  target_compile_options(zolt_library_headers PRIVATE ${ZOLT_LIBRARY_DEBUG_OPT})
  # A precompiled header is used only at the optimisation level it was built at: Debug builds make
  # a second for the unoptimised libraries.
  set(ZOLT_PLAIN_LIBRARY_HEADERS zolt_library_headers)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    zolt_precompiled_headers(zolt_library_headers_plain HEADERS ${ZOLT_PCH_HEADERS} DEPS nlohmann_json::nlohmann_json)
    set(ZOLT_PLAIN_LIBRARY_HEADERS zolt_library_headers_plain)
  endif()
endif()

function(zolt_library name)
  cmake_parse_arguments(ARG "" "UNITY" "SOURCES;DEPS;PRIVATE_DEPS;ALONE" ${ARGN})
  if(NOT ARG_UNITY)
    set(ARG_UNITY ${ZOLT_LIBRARY_UNITY})
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  zolt_unity(${name} ${ARG_UNITY} ${ZOLT_LIBRARY_UNITY} "${ARG_ALONE}" ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set(headers ${ZOLT_PLAIN_LIBRARY_HEADERS})
  if(name IN_LIST ZOLT_DEBUG_OPTIMISED_LIBRARIES)
    target_compile_options(${name} PRIVATE ${ZOLT_LIBRARY_DEBUG_OPT})
    set(headers zolt_library_headers)
  endif()
  if(ZOLT_PCH)
    target_precompile_headers(${name} REUSE_FROM ${headers})
  endif()
endfunction()

include(GoogleTest)

# What a test keeps busy, for `make test`, which gives CTest four `cpu` slots a core (its slots
# file, test-slots.json) and four times as many tests at once: LOAD, in quarters of a core, is the test's CPU time over its wall time
# as a run of the whole suite measures it, so tests that mostly wait (on a stall, a server, a
# browser) run side by side beyond the core count while busy ones take a core each. A test says
# nothing when it keeps a core busy (4, the most a test takes). A plain `ctest` without the slots'
# file runs by its -j alone.
set(ZOLT_TEST_FULL_LOAD 4)
function(zolt_check_load q)
  if(NOT q MATCHES "^[1-4]$")
    message(FATAL_ERROR "a test's LOAD is 1 to 4 quarters of a core, not '${q}'")
  endif()
endfunction()
# The tests of the directory added with add_test (a program each, or a whole GoogleTest binary)
# and given no load keep a core busy; given no COST, they start ahead of the single cases of
# GoogleTest binaries whose binary gives none, whose short runs then fill the end.
# Run once, when the directory's file ends.
function(zolt_test_defaults)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} RESOURCE_GROUPS groups)
    if(NOT groups)
      set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS cpu:${ZOLT_TEST_FULL_LOAD})
    endif()
    get_test_property(${test} COST cost)
    if(NOT cost)
      set_tests_properties(${test} PROPERTIES COST 1)
    endif()
  endforeach()
endfunction()
function(zolt_defer_test_defaults)
  get_property(deferred DIRECTORY PROPERTY ZOLT_TEST_DEFAULTS_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY ZOLT_TEST_DEFAULTS_DEFERRED ON)
    cmake_language(DEFER CALL zolt_test_defaults)
  endif()
endfunction()
function(zolt_test_load q)
  cmake_parse_arguments(ARG "" "" "TESTS" ${ARGN})
  zolt_check_load(${q})
  set_tests_properties(${ARG_TESTS} PROPERTIES RESOURCE_GROUPS cpu:${q})
  zolt_defer_test_defaults()
endfunction()

# A test of one process (or a shard, or a case run on its own) may give COST, its usual seconds: a
# fresh build's run, which has no timings of its own yet, then starts the longest first instead of
# ending on one of them alone.
function(zolt_test name)
  cmake_parse_arguments(ARG "ONE_PROCESS;PER_CASE" "UNITY;COST;SHARDS;LOAD" "SOURCES;DEPS;ALONE" ${ARGN})
  if(NOT ZOLT_TESTS)
    return()
  endif()
  if(NOT ARG_UNITY)
    set(ARG_UNITY ${ZOLT_TEST_UNITY})
  endif()
  if(NOT ARG_LOAD)
    set(ARG_LOAD ${ZOLT_TEST_FULL_LOAD})
  endif()
  zolt_check_load(${ARG_LOAD})
  zolt_defer_test_defaults()
  add_executable(${name} ${ARG_SOURCES})
  zolt_unity(${name} ${ARG_UNITY} ${ZOLT_TEST_UNITY} "${ARG_ALONE}" ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zolt_testing zolt_lock_rule_check GTest::gtest GTest::gmock
                        GTest::gtest_main)
  # A sanitizer build's test binary is a few hundred MB, a third of it the dynamic relocations of a
  # position-independent executable; a test is never loaded at a random address on purpose, and none
  # links Qt (which needs position-independent executables).
  target_link_options(${name} PRIVATE -no-pie)
  if(ZOLT_PCH)
    target_precompile_headers(${name} REUSE_FROM zolt_test_headers)
  endif()
  set(properties RESOURCE_GROUPS cpu:${ARG_LOAD})
  if(ARG_COST)
    list(APPEND properties COST ${ARG_COST})
  endif()
  set(environment "ZOLT_VECTORS_DIR=${ZOLT_VECTORS_DIR};ZOLT_REFERENCE_DIR=${ZOLT_REFERENCE_DIR}")
  if(ARG_SHARDS)
    # GoogleTest's own sharding: shard i of n runs the cases whose index is i modulo n.
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}.shard${i} COMMAND ${name})
      set_tests_properties(${name}.shard${i} PROPERTIES ${properties} ENVIRONMENT
                           "${environment};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}")
    endforeach()
  elseif(NOT ARG_PER_CASE AND (ARG_ONE_PROCESS OR zolt_testserver_launcher IN_LIST ARG_DEPS OR
                               zolt_client_integration_support IN_LIST ARG_DEPS))
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${properties} ENVIRONMENT "${environment}")
  else()
    # Cases are listed when CTest runs, so the build never runs a test binary.
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${properties})
  endif()
endfunction()

# A benchmark is built with the tests too, and runs there once at its smallest size
# (scripts/bench-once, with ZOLT_BENCH_ONCE set: zolt_bench/once.hpp), so a broken one fails the
# tests; `make bench` times it.
function(zolt_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ALONE" ${ARGN})
  if(NOT ZOLT_BENCH AND NOT ZOLT_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Its files compiled together and the outside headers precompiled, as a test binary's are.
  zolt_unity(${name} ${ZOLT_TEST_UNITY} ${ZOLT_TEST_UNITY} "${ARG_ALONE}" ${ARG_SOURCES})
  if(ZOLT_PCH)
    target_precompile_headers(${name} REUSE_FROM ${ZOLT_PLAIN_LIBRARY_HEADERS})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zolt_bench_once benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY ZOLT_BENCHES ${name})
  if(ZOLT_TESTS)
    target_link_options(${name} PRIVATE -no-pie)
    add_test(NAME ${name} COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/bench-once $<TARGET_FILE:${name}>)
    zolt_defer_test_defaults()
  endif()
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
