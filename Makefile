# Set-up and checks for velmorad.delay.  `make help` lists every target.
#
# Public targets are written `name: prerequisites ## what it does`, so that
# `make help` finds them.  Test output is one line per suite; VERBOSE=1 shows
# everything as it runs.

SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python
SUITE := tools/run-suite
CPP_BUILD := build/cpp-tests

# CPython 3.12: from the PATH if it really runs (a pyenv shim may not), else
# the newest 3.12 under pyenv.
PYTHON312 ?= $(shell for p in "$$(command -v python3.12)" \
	$$(ls -d $$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)/versions/3.12*/bin/python3.12 2>/dev/null | sort -rV); do \
	[ -n "$$p" ] && "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null && { echo "$$p"; break; }; done)

NUMPY1_VENV := build/venv-numpy1
WHEEL_DIR := build/wheel

.DEFAULT_GOAL := help
.PHONY: help venv install demo examples plant sweep stability test cpp-test py-test numpy1-test bench clean

help: ## list the targets with what they do
	@echo "make TARGET, with TARGET one of:"
	@grep -hE '^[A-Za-z0-9_.-]+:.*## ' $(MAKEFILE_LIST) \
	  | awk 'BEGIN { FS = ":.*## " } { printf "  %-16s %s\n", $$1, $$2 }'

# The build tools, then every optional extra of pyproject.toml (plots, tests,
# typing, the sweep's engines), read from the file itself.
$(VENV)/.ready: pyproject.toml
	@test -n "$(PYTHON312)" || { echo "CPython 3.12 not found: put python3.12 on the PATH or install it under pyenv"; exit 1; }
	@$(SUITE) "set up $(VENV)" -- bash -c 'set -f; \
	  $(PYTHON312) -m venv $(VENV) && \
	  $(PY) -m pip install -q --upgrade pip && \
	  $(PY) -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" $$($(PY) tools/extras.py)'
	@touch $@

venv: $(VENV)/.ready ## create .venv with CPython 3.12 and every development dependency

install: venv ## build the module and install it into .venv
	@$(SUITE) "build and install" -- $(PY) -m pip install -q --no-build-isolation .

demo: install ## run examples/diurnal_step.py (prints, writes examples/output/diurnal_step.png)
	$(PY) examples/diurnal_step.py

plant: install ## run examples/plant_section.py: four blocks in series, dry weather and a storm
	$(PY) examples/plant_section.py

sweep: install ## run examples/scenario_sweep.py on all three engines, checkpointed, bits compared
	$(PY) examples/scenario_sweep.py

stability: install ## run examples/stability.py: the dt / T rule of the explicit step, with a plot
	$(PY) examples/stability.py

examples: demo plant stability sweep ## run every example

cpp-test: ## build and run the C++ unit tests (GoogleTest, CTest)
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    echo "installing GoogleTest (libgtest-dev)"; \
	    (apt-get install -y -qq libgtest-dev >/dev/null 2>&1 || \
	     { apt-get update -qq >/dev/null && apt-get install -y -qq libgtest-dev >/dev/null; }); \
	  else \
	    echo "GoogleTest is missing: install libgtest-dev (Debian/Ubuntu) or googletest"; exit 1; \
	  fi; \
	fi
	@$(SUITE) "C++ unit tests" -- bash -c '\
	  cmake -S tests/cpp -B $(CPP_BUILD) -DCMAKE_BUILD_TYPE=Release && \
	  cmake --build $(CPP_BUILD) -j 4 && \
	  ctest --test-dir $(CPP_BUILD) --output-on-failure'

py-test: install ## run pytest against the NumPy 2 of .venv
	@$(SUITE) "pytest (NumPy $$($(PY) -c 'import numpy; print(numpy.__version__)'))" -- $(PY) -m pytest -q

# The same build, run against NumPy 1.x: the module is built against NumPy 2
# headers for the C-API level of NumPy 1.23.
numpy1-test: venv ## run pytest with the same wheel against NumPy 1.x
	@$(SUITE) "set up NumPy 1.x env" -- bash -c '\
	  rm -rf $(WHEEL_DIR) && $(PY) -m pip wheel -q --no-build-isolation --no-deps -w $(WHEEL_DIR) . && \
	  { test -x $(NUMPY1_VENV)/bin/python || $(PYTHON312) -m venv $(NUMPY1_VENV); } && \
	  $(NUMPY1_VENV)/bin/python -m pip install -q "numpy>=1.23,<2" pytest && \
	  $(NUMPY1_VENV)/bin/python -m pip install -q --no-deps --force-reinstall $(WHEEL_DIR)/velmorad-*.whl'
	@cd build && ../$(SUITE) "pytest (NumPy $$(../$(NUMPY1_VENV)/bin/python -c 'import numpy; print(numpy.__version__)'))" -- \
	  ../$(NUMPY1_VENV)/bin/python -m pytest -q -p no:cacheprovider ../tests

test: cpp-test py-test numpy1-test ## every test suite: C++, pytest, pytest against NumPy 1.x

bench: install ## time step against plain NumPy, what blocks cost besides a step, the calling paths
	$(PY) bench/step.py
	$(PY) bench/costs.py
	$(PY) bench/calls.py

KERNEL_BENCH_BUILD := build/bench-kernel
.PHONY: bench-kernel
bench-kernel: ## time delay_kernel alone in C++: every vector variant, the selected one and the divisions' floor
	cmake -S bench -B $(KERNEL_BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(KERNEL_BENCH_BUILD) -j 4
	$(KERNEL_BENCH_BUILD)/kernel_bench

clean: ## remove build/ and .venv
	rm -rf build $(CPP_BUILD) $(VENV)
