# Thin wrapper over CMake: `make demo` runs the brake study, `make test` the tests.
# `make docs` builds the C++ and Python API references; `make fuzz` runs each fuzz target for FUZZ_SECONDS.
BUILD ?= build
SAN_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
JOBS ?= $(shell nproc)

.PHONY: all deps build demo test docs sanitize fuzz bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	scripts/demo.sh $(BUILD)/tessara

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

docs: build
	cmake --build $(BUILD) -j $(JOBS) --target docs

sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTESSARA_SANITIZE=ON -DTESSARA_BUILD_BENCHMARKS=OFF
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

FUZZ_TARGETS = fuzz_settings fuzz_params fuzz_map_options fuzz_model_files fuzz_readers

# The targets run side by side, JOBS at a time, each for FUZZ_SECONDS; each one's report is printed whole.
fuzz:
	@scripts/install-deps.sh clang libclang-rt-14-dev libomp-14-dev
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARA_FUZZ=ON \
		-DTESSARA_BUILD_TESTS=OFF -DTESSARA_BUILD_BENCHMARKS=OFF -DTESSARA_BUILD_EXAMPLES=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	$(MAKE) --no-print-directory -k -j $(JOBS) --output-sync=target $(addprefix fuzz-run-,$(FUZZ_TARGETS))

fuzz-run-%:
	fuzz/run.sh $(FUZZ_BUILD)/fuzz/$* $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do case $$b in *_baseline) ;; *) $$b ;; esac; done
	@if [ -d $(BUILD)/python/tessara ]; then \
		PYTHONPATH=$(BUILD)/python /usr/bin/python3 bench/bench_python.py $(BUILD)/bench/bench_python_baseline; fi

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) out
