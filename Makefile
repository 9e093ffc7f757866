# Everything a fresh machine needs is set up by these targets.
VENV    := .venv
PYTHON  := $(VENV)/bin/python
# A free-threaded CPython 3.14, when one is at hand: its own venv runs the Python tests again.
PYTHON_FT ?= $(shell command -v python3.14t 2>/dev/null)
VENV_FT := .venv-ft
# A hung scenario fails its run instead of freezing the build.
GUARD   := timeout -k 10 600
CMAKE_NATIVE = cmake -S . -G Ninja -DTRACER_TESTS=ON

.PHONY: all venv install native asan tsan python-test python-ft-test fuzz fuzz-smoke stress stress-short leaks bench test demo clean

all: install

# The interpreter, provisioned when the machine has none (scripts/provision.sh), and a venv on it.
venv:
	@py=$$(bash scripts/provision.sh) || exit 1; \
	if [ ! -x $(PYTHON) ] || [ "$$($(PYTHON) -c 'import sys; print(sys._base_executable)')" != "$$py" ]; then \
	  echo "make: creating $(VENV) on $$py"; rm -rf $(VENV); \
	  "$$py" -m venv --without-pip --system-site-packages $(VENV) || exit 1; \
	fi

# Installs the project from the working tree into the venv, as a user's `pip install .` would.
install: venv
	$(PYTHON) -m pip install --quiet --no-build-isolation --no-index --no-deps --force-reinstall \
	  -C build-dir=build/wheel .

native: venv
	$(CMAKE_NATIVE) -B build/native -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build/native
	ctest --test-dir build/native --output-on-failure

asan: venv
	$(CMAKE_NATIVE) -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTRACER_SANITIZE=address,undefined >/dev/null
	cmake --build build/asan
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure

tsan: venv
	$(CMAKE_NATIVE) -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DTRACER_SANITIZE=thread >/dev/null
	cmake --build build/tsan
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure

python-test: install
	$(GUARD) $(PYTHON) -P -m pytest -q tests/python

# The Python tests on the free-threaded build (the modules turn the GIL on when imported), and
# the short stress run with the GIL forced off, where nothing but the tracers serialises threads.
python-ft-test: install
	@if [ -z "$(PYTHON_FT)" ]; then \
	  echo "make: no free-threaded CPython 3.14 (set PYTHON_FT or put python3.14t on the PATH): its run is skipped"; \
	else \
	  set -e; bash scripts/venv_ft.sh "$(PYTHON_FT)" $(VENV_FT) $(PYTHON); \
	  echo "make: Python tests on $$($(VENV_FT)/bin/python -c 'import sys; print(sys.version)')"; \
	  $(GUARD) $(VENV_FT)/bin/python -P -m pytest -q tests/python; \
	  PYTHON_GIL=0 $(GUARD) $(VENV_FT)/bin/python tests/stress/stress.py --short; \
	fi

FUZZ_SECONDS ?= 60

# Each fuzz target for FUZZ_SECONDS (a minute by default); fuzz-smoke keeps them building and running.
fuzz: venv
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

fuzz-smoke: venv
	bash scripts/fuzz.sh 3

# Stress and fault scenarios through the Python module. (Leaks are checked by the ASan build
# of the native suite in make test; `make leaks` runs it under valgrind's memcheck as well.)
stress: install
	$(GUARD) $(PYTHON) tests/stress/stress.py
	@if [ -n "$(PYTHON_FT)" ]; then \
	  bash scripts/venv_ft.sh "$(PYTHON_FT)" $(VENV_FT) $(PYTHON) && \
	  PYTHON_GIL=0 $(GUARD) $(VENV_FT)/bin/python tests/stress/stress.py; \
	fi

stress-short: install
	$(GUARD) $(PYTHON) tests/stress/stress.py --short

leaks: native
	valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=1 -q \
	  build/native/tests/native/native_tests --gtest_brief=1

# Release build of the benchmark tools, then one table of figures against their references.
bench: install
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRACER_BENCH=ON >/dev/null
	cmake --build build/bench
	$(PYTHON) bench/bench.py --tools build/bench/bench

test: native asan tsan python-test fuzz-smoke stress-short python-ft-test

# The monitor on a simulated device: its own trace, and answers to what is sent.
demo: install
	$(VENV)/bin/tracer-monitor --simulate --seconds 3 --send 0102ff --send "68 65 6c 6c 6f" $(ARGS)

clean:
	rm -rf build
