# The two commands that matter: `make demo` and `make test`. Both set up
# everything they need on a fresh machine.
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
CPP_BUILD := build/cpp
SANITIZE_BUILD := build/sanitize
FUZZ_BUILD := build/fuzz
# Optimisation of the sanitizer and fuzz builds: line tables are all that a
# sanitizer's report needs to name the place, and the full debug information
# of the test files (GoogleTest's templates) only costs compile time.
SANITIZED_FLAGS := -O2 -gline-tables-only -DNDEBUG
# Prefix of the builds and fuzzing that run beside other work (see test).
NICE ?=
# Seconds per fuzz target for `make fuzz`; the targets run side by side.
FUZZ_SECONDS ?= 1800

.PHONY: demo test test-cpp test-python test-sanitize fuzz-build fuzz-short fuzz install setup clean bench \
  lint lint-cpp format-cpp lint-python

setup:
	@scripts/bootstrap.sh

# Builds the extension with scikit-build-core and installs it into .venv.
# The build directory persists under build/, so rebuilds are incremental.
install: setup
	@echo "==> building and installing quillmere"
	@$(PY) -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps .

demo: install
	@$(PY) demo/demo.py

test-cpp: setup
	@echo "==> C++ tests"
	@$(CMAKE) -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DQUILLMERE_TESTS=ON -DQUILLMERE_PYTHON=OFF -DQUILLMERE_WERROR=ON >/dev/null
	@$(CMAKE) --build $(CPP_BUILD)
	@cd $(CPP_BUILD) && $(abspath $(VENV))/bin/ctest --output-on-failure

# Lint and format check of every Python source (configuration in
# pyproject.toml, [tool.ruff]). `$(VENV)/bin/ruff format $(PY_SOURCES)` and
# `$(VENV)/bin/ruff check --fix $(PY_SOURCES)` repair most of what it reports.
PY_SOURCES := python tests bench demo $(wildcard fuzz/*.py)
lint-python: setup
	@echo "==> ruff"
	@$(VENV)/bin/ruff check --quiet $(PY_SOURCES)
	@$(VENV)/bin/ruff format --quiet --check $(PY_SOURCES)

PYTHON_TESTS := $(PY) -m pytest -q tests/python
test-python: install
	@echo "==> Python tests"
	@$(PYTHON_TESTS)

# The C++ tests and the replay of the committed fuzz corpus, built with clang
# under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: setup
	@echo "==> C++ tests and fuzz corpus under ASan and UBSan"
	@$(CMAKE) -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SANITIZED_FLAGS)" -DQUILLMERE_SANITIZE=ON \
	  -DQUILLMERE_TESTS=ON -DQUILLMERE_PYTHON=OFF -DQUILLMERE_WERROR=ON >/dev/null
	@$(NICE) $(CMAKE) --build $(SANITIZE_BUILD)
	@cd $(SANITIZE_BUILD) && $(abspath $(VENV))/bin/ctest --output-on-failure

# libFuzzer targets (fuzz/README.md). fuzz-short runs each for a minute, as
# `make test` does; `make fuzz` is the long campaign (FUZZ_SECONDS each).
fuzz-build: setup
	@$(CMAKE) -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SANITIZED_FLAGS)" -DQUILLMERE_FUZZ=ON \
	  -DQUILLMERE_PYTHON=OFF -DQUILLMERE_WERROR=ON >/dev/null
	@$(NICE) $(CMAKE) --build $(FUZZ_BUILD)

fuzz-short: fuzz-build
	@$(NICE) fuzz/run.sh $(FUZZ_BUILD) 60

fuzz: fuzz-build
	@fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every C++ source of the project, checked against .clang-format by the
# clang-format pinned in requirements-dev.txt.
CPP_SOURCES = $(sort $(wildcard core/include/quillmere/*.hpp core/src/*.cpp python/*.cpp python/*.hpp \
  tests/cpp/*.cpp tests/cpp/*.hpp fuzz/*.cpp fuzz/*.hpp))

lint-cpp: setup
	@echo "==> clang-format"
	@$(VENV)/bin/clang-format --dry-run --Werror $(CPP_SOURCES)

format-cpp: setup
	@$(VENV)/bin/clang-format -i $(CPP_SOURCES)

lint: lint-python lint-cpp

# The Python tests spend much of their time waiting for what they start (the
# command line, Dask and Spark clusters), so the sanitizer build and the
# fuzzing run beside them, niced so that the tests keep the CPU they ask
# for; their output is shown once the tests are over, and either failing
# fails the whole.
test: lint test-cpp install
	@beside_log=$$(mktemp); \
	  $(MAKE) --no-print-directory NICE="nice -n 10" test-sanitize fuzz-short >"$$beside_log" 2>&1 & \
	  beside=$$!; \
	  echo "==> Python tests"; $(PYTHON_TESTS); python_status=$$?; \
	  wait $$beside; beside_status=$$?; \
	  cat "$$beside_log"; rm -f "$$beside_log"; \
	  [ $$python_status = 0 ] && [ $$beside_status = 0 ]

# Side-by-side benchmark against peer libraries, in its own environment
# (.venv-bench); writes bench/results/. BENCH_ARGS=--quick (or BENCH_QUICK=1)
# for a smoke run at 10^4 and 10^5 points, BENCH_SIZES=10000,1000000 to choose.
bench:
	@bench/setup.sh
	@.venv-bench/bin/python bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build
