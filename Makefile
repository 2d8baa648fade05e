# The README's commands. Each installs what is missing, configures and builds.
JOBS ?= $(shell nproc)
TEST_BUILD := build/test
RUN_BUILD := build/run
BENCH_BUILD := build/bench
FUZZ_BUILD := build/fuzz
# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 30

# The build users run and the build the benchmarks time are one: Release (-O3), its debug info kept
# apart from the executables (Tavrine.app/.debug/). Each bundle's build.json says which build it is.
RELEASE_BUILD_FLAGS := -DCMAKE_BUILD_TYPE=Release -DTAVRINE_SEPARATE_DEBUG_INFO=ON

.PHONY: all deps run test build bench fuzz clean format

all: build

deps:
	@scripts/install-deps

# Configured every time, so that a build folder made with other settings gets these.
build: deps
	cmake -S . -B $(RUN_BUILD) -G Ninja $(RELEASE_BUILD_FLAGS) -DTAVRINE_BUILD_TESTS=OFF -DTAVRINE_BUILD_BENCH=OFF
	cmake --build $(RUN_BUILD) -j $(JOBS)

# Installs the build into the Applications folder (scripts/install-app) and starts that copy in
# the foreground; Ctrl+C or the tray menu's Quit ends it.
run: build
	@app=$$(scripts/install-app $(RUN_BUILD)/Tavrine.app) && \
	  echo "make run: starting $$app (Ctrl+C or the tray menu's Quit ends it)" && exec "$$app"

test: deps
	@scripts/run-tests

# Also installs the programs the latency benchmark compares with (scripts/bench-packages).
bench: deps
	@scripts/install-deps --bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja $(RELEASE_BUILD_FLAGS) -DTAVRINE_BUILD_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@scripts/run-benchmarks $(BENCH_BUILD)

# Builds the fuzz targets with clang and libFuzzer and runs each for FUZZ_SECONDS on a copy of
# its corpus; a finding is written to $(FUZZ_BUILD)/findings/<target>/ and fails the run.
fuzz: deps
	@scripts/install-deps --fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTAVRINE_FUZZ=ON -DTAVRINE_BUILD_TESTS=OFF -DTAVRINE_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(patsubst fuzz/%_fuzz.cpp,fuzz_%,$(wildcard fuzz/*_fuzz.cpp))
	@scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

format:
	find src tests bench fuzz tools -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
