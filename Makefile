# Thin wrapper over CMake. `make test` and `make run` do all the set-up a fresh machine needs.
JOBS ?= $(shell nproc)
BUILD ?= build
RELEASE ?= build-release
# `make run`'s program: optimised, without the sanitizers, in a folder of its own.
RUN_BUILD ?= build-run
# ON makes every warning of the tree's own code an error, as CI builds it.
WERROR ?= OFF
# The formatter the tree is held to, installed by scripts/setup.
FORMAT ?= clang-format-14
# The sanitizer build (`make test`, CI) compiles with clang 19: under the sanitizers it takes about
# half of g++'s CPU for the same tree. The program and the benchmarks build with g++.
TEST_CC ?= clang-19
TEST_CXX ?= clang++-19

.PHONY: setup configure build test bench fuzz run run-clean format format-check clean

setup:
	@scripts/setup

configure: setup
	@# A build folder made by another compiler starts afresh: CMake's own restart would drop the settings below.
	@if [ -f $(BUILD)/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=\(.*/\)\?$(TEST_CXX)$$' $(BUILD)/CMakeCache.txt; then \
	  rm -rf $(BUILD)/CMakeCache.txt $(BUILD)/CMakeFiles; fi
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_C_COMPILER=$(TEST_CC) -DCMAKE_CXX_COMPILER=$(TEST_CXX) \
	  -DCMAKE_BUILD_TYPE=Debug -DZOLT_SANITIZE=ON -DZOLT_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# CTest's slots: four a core, each test taking the quarters of a core it keeps busy (its LOAD,
# cmake/Zolt.cmake), so tests that mostly wait run beside busy ones beyond the core count.
test: build
	@printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}]}]}\n' \
	  $$(( $(JOBS) * 4 )) > $(BUILD)/test-slots.json
	@cd $(BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $$(( $(JOBS) * 4 )) --resource-spec-file test-slots.json \
	  || { $(CURDIR)/scripts/failed-cases . ; exit 1; }

bench:
	@scripts/setup --bench
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOLT_TESTS=OFF -DZOLT_BENCH=ON >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)
	@scripts/run-benches $(RELEASE)

fuzz:
	@scripts/setup
	@CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOLT_TESTS=OFF -DZOLT_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@echo "fuzz targets are in build-fuzz/ (run one with: build-fuzz/<dir>/<target> -max_total_time=60)"

run: setup
	@JOBS=$(JOBS) RUN_BUILD=$(RUN_BUILD) scripts/run

# The same with the test server's and both windows' data erased first.
run-clean: setup
	@JOBS=$(JOBS) RUN_BUILD=$(RUN_BUILD) scripts/run --clean

format: setup
	@git ls-files '*.cpp' '*.hpp' | xargs $(FORMAT) -i

# Names each file that differs from .clang-format and fails; changes nothing.
format-check: setup
	@FORMAT=$(FORMAT) scripts/format-check

clean:
	rm -rf $(BUILD) $(RELEASE) $(RUN_BUILD) build-fuzz
