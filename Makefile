# make run: install what is missing, build, and tour the module.
# make test: install what is missing, build, and run every suite (GoogleTest and pytest via CTest).
# make test-versions: build and import the module with every other CPython 3.8+ on the machine.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_SECONDS ?= 60
PYTHON ?= /usr/bin/python3
JOBS ?= $(shell nproc)
# Suites run at once by CTest: most wait on their peers far more than they compute, so a machine
# with few cores may run more of them than it has cores (.ci/run does).
CTEST_JOBS ?= $(JOBS)
CMAKE_FLAGS ?=

.PHONY: all deps build configure-asan build-asan run test test-versions test-asan test-asan-python fuzz bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DPython3_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/prepare-basedir.sh $(BUILD)/basedir $(PYTHON)
	@PELKBASEDIR=$(abspath $(BUILD))/basedir RZ_BUILD_DIR=$(abspath $(BUILD)) $(PYTHON) examples/tour.py

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(CTEST_JOBS) -LE smoke

# The interpreter matrix: the Python faces built again for each interpreter (on this build's plain
# C++ libraries), so it stays out of `make test`.
test-versions: build
	@cd $(BUILD) && ctest --output-on-failure -L smoke

# The build under AddressSanitizer and UndefinedBehaviorSanitizer, made by clang, which both
# sanitized stages and the fuzz targets run. Its configuration is one target of its own, so that a
# make given several of them configures the folder once.
configure-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DPython3_EXECUTABLE=$(PYTHON) -DRZ_SANITIZE=ON -DRZ_BUILD_FUZZERS=ON $(CMAKE_FLAGS) >/dev/null

build-asan: configure-asan
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# The C++ suites again under the sanitizers.
test-asan: build-asan
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(abspath tests/lsan.supp) ctest --output-on-failure -j $(CTEST_JOBS) -L cpp

# The pytest suites against the sanitized build of test-asan, in interpreters preloaded with the
# sanitizers' runtime (see tests/CMakeLists.txt).
test-asan-python: build-asan
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(CTEST_JOBS) -L python

# Every libFuzzer target of tests/fuzz, from the sanitized build (only the libraries they link are
# built here), each run for FUZZ_SECONDS from its seed corpus (tests/fuzz/corpus/<name>), half as
# many at once as there are cores; new inputs stay in the build folder.
fuzz: configure-asan
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzzers
	@scripts/run-fuzzers.sh $(ASAN_BUILD) $(FUZZ_SECONDS) tests/fuzz/corpus

bench: build
	@scripts/prepare-basedir.sh $(BUILD)/basedir $(PYTHON)
	@PELKBASEDIR=$(abspath $(BUILD))/basedir RZ_BUILD_DIR=$(abspath $(BUILD)) BENCH=$(BENCH) $(PYTHON) bench/run.py

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
