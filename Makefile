# Front door: `make run` builds and starts the controller, `make test` builds and runs every test.
# JOBS limits the compilers run at once, and sets the processors the tests share (`make run
# JOBS=2`; every core by default).
JOBS ?= $(shell nproc)
STATE ?= var
ARGS ?=

.PHONY: all run test build build-test bench clean

all: build

build:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIGNFW_NO_TESTS=ON >/dev/null
	cmake --build build --target signfw -j $(JOBS)

run: build
	./build/signfw --state $(STATE) $(ARGS)

# Line tables (-g1) are all the sanitizers and failing tests need, and keep the link short. The
# firmware and the platform are optimised a little (-O1, as AddressSanitizer advises): the tests
# spend most of their processor time running them, and that work takes a third of its time
# unoptimised, for an eighth more compile time; the tests' own code stays at -O0
# (tests/CMakeLists.txt). The firmware and the platform are also compiled eight files to a unit
# (SIGNFW_UNITY), as the tests are: that halves their compile.
# The test build is compiled by clang (its warnings are errors there), the program the README runs
# by the system's g++: the code is read by both compilers. clang's UndefinedBehaviorSanitizer also
# checks loads of enumerations (a value outside an enumeration's range), and keeps its per-check
# records out of AddressSanitizer's watched globals (1.7 MB of initialised data in signfw, 11.6 MB
# with g++): the build takes a third less processor time (602 s against 878 s on 4 cores), the
# tests a twelfth less.
# A folder configured by another compiler is configured afresh: CMake would otherwise drop this
# command's other settings (the sanitizers among them) when it notices the new compiler.
build-test:
	@if [ -f build-test/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++$$' build-test/CMakeCache.txt; \
	  then rm -rf build-test/CMakeCache.txt build-test/CMakeFiles; fi
	cmake -S . -B build-test -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DSIGNFW_SANITIZE=ON -DSIGNFW_WERROR=ON \
	  -DSIGNFW_UNITY=ON >/dev/null
	cmake --build build-test -j $(JOBS)

# The black-box tests (peers in host time) take one of JOBS and a half "realtime" lanes; the
# tests in virtual time run beside them at the lowest priority, JOBS at a time more, each limited
# by the processor time it uses (tests/CMakeLists.txt gives every test its limits). A controller
# a test starts reads only the input its test gives it, never the terminal or pipe make runs from
# (a console input left open is a peer the controller's clock waits for). The tests' scratch
# files go to the folder scripts/test-scratch gives (a RAM file system where there is one with
# room), removed after the run.
LANES = $(shell echo $$(( $(JOBS) + ($(JOBS) + 1) / 2 )))
test: build-test
	printf '{"version": {"major": 1, "minor": 0}, "local": [{"realtime": [{"id": "0", "slots": %d}]}]}\n' \
	  $(LANES) > build-test/lanes.json
	scratch=$$(scripts/test-scratch) && trap 'rm -rf "$$scratch"' EXIT && trap 'exit 130' INT TERM HUP && \
	  cd build-test && \
	  TMPDIR=$$scratch ctest -j$$(( $(LANES) + $(JOBS) )) --resource-spec-file lanes.json --output-on-failure </dev/null

bench:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSIGNFW_NO_TESTS=ON >/dev/null
	cmake --build build-bench -j $(JOBS)
	./build-bench/bench/bench_kernel

clean:
	rm -rf build build-test build-bench
