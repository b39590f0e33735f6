# The two commands that matter: `make demo` and `make test`. Both set up
# everything they need on a fresh machine.
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
CPP_BUILD := build/cpp

.PHONY: demo test test-cpp test-python install setup clean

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

test-python: install
	@echo "==> Python tests"
	@$(PY) -m pytest -q tests/python

test: test-cpp test-python

clean:
	rm -rf build
