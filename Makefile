# The two set-up commands of the README, and a few more for developers.
#   make run    install what is missing, build a release build, start the service
#   make test   install what is missing, build with ASan+UBSan, run every test
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 8

.PHONY: deps build run test test-unit fuzz-smoke fuzz tsan bench clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTROVIK_TESTS=OFF >/dev/null
	cmake --build build --target strovik -j $(JOBS)

run: build
	./build/strovik

build-asan/build.ninja: CMakeLists.txt
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DSTROVIK_SANITIZE=ON >/dev/null

test-unit: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

build-fuzz/build.ninja: CMakeLists.txt
	CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DSTROVIK_FUZZ=ON -DSTROVIK_TESTS=OFF >/dev/null

fuzz-build: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS)

# Replays the corpus and runs every fuzz target briefly.
fuzz-smoke: fuzz-build
	bash scripts/fuzz-run $(FUZZ_SECONDS)

# A long campaign: make fuzz FUZZ_SECONDS=600, or make fuzz FUZZ_RUNS=10000000
fuzz: fuzz-build
	FUZZ_RUNS=$(FUZZ_RUNS) bash scripts/fuzz-run $(FUZZ_SECONDS) --keep

test: test-unit fuzz-smoke

tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DSTROVIK_TSAN=ON >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1" ctest --output-on-failure -L 'service|proxy|icons'

bench:
	bash scripts/install-deps --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTROVIK_TESTS=OFF -DSTROVIK_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench

clean:
	rm -rf build build-asan build-fuzz build-tsan build-bench
