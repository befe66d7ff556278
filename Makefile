# The two set-up commands of the README, and a few more for developers.
#   make run    install what building and running needs, build a release build, start the service
#   make test   also install what the tests need, build with ASan+UBSan, run every test
#   make bench  also install what the benchmarks need, build them and run them
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 8

.PHONY: deps deps-test deps-bench build run test test-unit fuzz-build fuzz-smoke fuzz tsan bench clean

# What is installed grows with the target: the service alone, then the test
# tool-chain and peers, then the load generator.
deps:
	@bash scripts/install-deps

deps-test:
	@bash scripts/install-deps --test

deps-bench:
	@bash scripts/install-deps --bench

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTROVIK_TESTS=OFF >/dev/null
	cmake --build build --target strovik -j $(JOBS)

run: build
	./build/strovik

# Order-only: configuring needs the packages, which must not make it rerun.
build-asan/build.ninja: CMakeLists.txt | deps-test
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DSTROVIK_SANITIZE=ON >/dev/null

test-unit: deps-test build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

build-fuzz/build.ninja: CMakeLists.txt | deps-test
	CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DSTROVIK_FUZZ=ON -DSTROVIK_TESTS=OFF >/dev/null

fuzz-build: deps-test build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS)

# Replays the corpus and runs every fuzz target briefly.
fuzz-smoke: fuzz-build
	bash scripts/fuzz-run $(FUZZ_SECONDS)

# A long campaign: make fuzz FUZZ_SECONDS=600, or make fuzz FUZZ_RUNS=10000000
fuzz: fuzz-build
	FUZZ_RUNS=$(FUZZ_RUNS) bash scripts/fuzz-run $(FUZZ_SECONDS) --keep

test: test-unit fuzz-smoke

tsan: deps-test
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DSTROVIK_TSAN=ON >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1" ctest --output-on-failure -L 'service|proxy|icons'

bench: deps-bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTROVIK_TESTS=OFF -DSTROVIK_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench

clean:
	rm -rf build build-asan build-fuzz build-tsan build-bench
