# Set-up and checks for velmorad.delay.
#   make demo   create .venv (CPython 3.12), install the package, run the example
#   make test   build and run the C++ unit tests, then pytest (also against NumPy 1.x)
#   make bench  time DelayBlock.step against plain NumPy

SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python
CPP_BUILD := build/cpp-tests

# CPython 3.12: from the PATH if it really runs (a pyenv shim may not), else
# the newest 3.12 under pyenv.
PYTHON312 ?= $(shell for p in "$$(command -v python3.12)" \
	$$(ls -d $$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)/versions/3.12*/bin/python3.12 2>/dev/null | sort -rV); do \
	[ -n "$$p" ] && "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null && { echo "$$p"; break; }; done)

NUMPY1_VENV := build/venv-numpy1
WHEEL_DIR := build/wheel

.PHONY: venv install demo test cpp-test py-test numpy1-test bench clean

$(VENV)/.ready: pyproject.toml
	@test -n "$(PYTHON312)" || { echo "CPython 3.12 not found: put python3.12 on the PATH or install it under pyenv"; exit 1; }
	$(PYTHON312) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" pytest matplotlib
	touch $@

venv: $(VENV)/.ready

install: venv
	$(PY) -m pip install -q --no-build-isolation .

demo: install
	$(PY) examples/diurnal_step.py

cpp-test:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    echo "installing GoogleTest (libgtest-dev)"; \
	    (apt-get install -y -qq libgtest-dev >/dev/null 2>&1 || \
	     { apt-get update -qq >/dev/null && apt-get install -y -qq libgtest-dev >/dev/null; }); \
	  else \
	    echo "GoogleTest is missing: install libgtest-dev (Debian/Ubuntu) or googletest"; exit 1; \
	  fi; \
	fi
	cmake -S tests/cpp -B $(CPP_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(CPP_BUILD) -j 4
	ctest --test-dir $(CPP_BUILD) --output-on-failure

py-test: install
	$(PY) -m pytest -q

# The same build, run against NumPy 1.x: the module is built against NumPy 2
# headers for the C-API level of NumPy 1.23.
numpy1-test: venv
	rm -rf $(WHEEL_DIR) && $(PY) -m pip wheel -q --no-build-isolation --no-deps -w $(WHEEL_DIR) .
	test -x $(NUMPY1_VENV)/bin/python || $(PYTHON312) -m venv $(NUMPY1_VENV)
	$(NUMPY1_VENV)/bin/python -m pip install -q "numpy>=1.23,<2" pytest
	$(NUMPY1_VENV)/bin/python -m pip install -q --no-deps --force-reinstall $(WHEEL_DIR)/velmorad-*.whl
	$(NUMPY1_VENV)/bin/python -c "import numpy; print('tests against NumPy', numpy.__version__)"
	cd build && ../$(NUMPY1_VENV)/bin/python -m pytest -q -p no:cacheprovider ../tests

test: cpp-test py-test numpy1-test

bench: install
	$(PY) bench/step.py
	$(PY) bench/costs.py
	$(PY) bench/calls.py

KERNEL_BENCH_BUILD := build/bench-kernel
.PHONY: bench-kernel
bench-kernel: ## time delay_kernel alone in C++: every vector variant, the selected one and the divisions' floor
	cmake -S bench -B $(KERNEL_BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(KERNEL_BENCH_BUILD) -j 4
	$(KERNEL_BENCH_BUILD)/kernel_bench

clean:
	rm -rf build $(CPP_BUILD) $(VENV)
