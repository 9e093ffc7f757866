# Everything a fresh machine needs is set up by these targets.
VENV    := .venv
PYTHON  := $(VENV)/bin/python
PIP     := $(PYTHON) -m pip
# A free-threaded CPython 3.14, when one is at hand: its own venv runs the Python tests again.
PYTHON_FT ?= $(shell command -v python3.14t 2>/dev/null)
VENV_FT := .venv-ft
# Every pip call, and every isolated build environment, takes the pinned releases.
export PIP_CONSTRAINT       := $(CURDIR)/constraints.txt
export PIP_BUILD_CONSTRAINT := $(CURDIR)/constraints.txt
export PIP_DISABLE_PIP_VERSION_CHECK := 1
# A hung scenario fails its run instead of freezing the build.
GUARD   := timeout -k 10 600
CMAKE_NATIVE = cmake -S . -G Ninja -DTRACER_TESTS=ON
DIST    := build/dist

.PHONY: all venv venv-ft install wheels install-check arm64-test arm64-test-all native asan tsan python-test python-ft-test \
        fuzz fuzz-smoke stress stress-short soak leaks bench-tools bench test demo clean

all: install

# The interpreter, provisioned when the machine has none (scripts/provision.sh), and a venv on it
# holding the pinned test tools from the package index (made anew when the pins change).
venv:
	@py=$$(bash scripts/provision.sh) || exit 1; \
	if [ ! -x $(PYTHON) ] || [ "$$($(PYTHON) -c 'import sys; print(sys._base_executable)')" != "$$py" ] || \
	   ! grep -qx "include-system-site-packages = false" $(VENV)/pyvenv.cfg; then \
	  echo "make: creating $(VENV) on $$py"; rm -rf $(VENV); \
	  "$$py" -m venv --without-pip $(VENV) || exit 1; \
	fi; \
	want=$$(cat constraints.txt pyproject.toml | sha256sum); \
	if [ "$$(cat $(VENV)/.pins 2>/dev/null)" != "$$want" ]; then \
	  echo "make: installing the pinned tools into $(VENV)"; \
	  "$$py" -m pip --python $(PYTHON) install --quiet pip && \
	  $(PIP) install --quiet --group dev --group wheels && echo "$$want" > $(VENV)/.pins || exit 1; \
	fi

# The free-threaded venv: no pip of its own, so the default venv's pip installs into it.
venv-ft: venv
	bash scripts/venv_ft.sh "$(PYTHON_FT)" $(VENV_FT) $(PYTHON)

# Installs the project from the working tree into the venv, as `pip install .` would, but with
# the venv's pinned build tools and a build folder kept between runs (build constraints are
# for isolated builds only, which pip then refuses).
install: venv
	env -u PIP_BUILD_CONSTRAINT $(PIP) install --quiet --no-build-isolation --no-deps --force-reinstall -C build-dir=build/wheel .

# The release: the sdist, then from it alone a wheel for each interpreter, made portable by
# auditwheel (scripts/wheels.sh). Its C library floor is the one the README promises: a module that
# needs more fails the repair; one that needs less gets the older tag as well.
# The 64-bit Arm wheel (cp314 only: no free-threaded arm64 interpreter is to be had) is cross-built
# with what `scripts/provision.sh --arm64` unpacks into .toolchain/arm64/, and held to its own floor.
MANYLINUX := manylinux_2_34_x86_64
MANYLINUX_ARM64 := manylinux_2_34_aarch64

wheels: venv
	@arm64=$$(bash scripts/provision.sh --arm64) || exit 1; \
	bash scripts/wheels.sh $(PYTHON) $(MANYLINUX) $(DIST) "$(PYTHON_FT)" "$$arm64" $(MANYLINUX_ARM64)

# The user's path: each wheel into a clean venv of its interpreter, then a smoke check there.
install-check: wheels install
	$(GUARD) $(PYTHON) tests/install/check_install.py --python "$$(bash scripts/provision.sh)" --dist $(DIST)
	@if [ -z "$(PYTHON_FT)" ]; then \
	  echo "make: no free-threaded CPython 3.14 (set PYTHON_FT or put python3.14t on the PATH): its install check is skipped"; \
	else \
	  $(GUARD) $(PYTHON) tests/install/check_install.py --python "$(PYTHON_FT)" --dist $(DIST); \
	fi
	$(GUARD) $(PYTHON) tests/install/check_install.py --arm64 "$$(bash scripts/provision.sh --arm64)" --dist $(DIST)

# The Python tests on the Arm wheel, in the install check's venv under emulation: a chosen part in
# make test, everything that can run there in arm64-test-all (tests/install/emulated_tests.py
# says what runs and why the rest does not).
arm64-test: install-check
	$(GUARD) $(PYTHON) tests/install/emulated_tests.py --venv $(DIST)/venv-cp314-aarch64

arm64-test-all: install-check
	timeout -k 10 2400 $(PYTHON) tests/install/emulated_tests.py --venv $(DIST)/venv-cp314-aarch64 --all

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
	$(GUARD) $(PYTHON) -m pytest -q tests/python

# The Python tests on the free-threaded build (the modules turn the GIL on when imported), and
# the short stress run with the GIL forced off, where nothing but the tracers serialises threads.
python-ft-test: install
	@if [ -z "$(PYTHON_FT)" ]; then \
	  echo "make: no free-threaded CPython 3.14 (set PYTHON_FT or put python3.14t on the PATH): its run is skipped"; \
	else \
	  set -e; $(MAKE) --no-print-directory venv-ft; \
	  echo "make: Python tests on $$($(VENV_FT)/bin/python -c 'import sys; print(sys.version)')"; \
	  $(GUARD) $(VENV_FT)/bin/python -m pytest -q tests/python; \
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
	  $(MAKE) --no-print-directory venv-ft && \
	  PYTHON_GIL=0 $(GUARD) $(VENV_FT)/bin/python tests/stress/stress.py; \
	fi

stress-short: install
	$(GUARD) $(PYTHON) tests/stress/stress.py --short

SOAK_SECONDS ?= 600
SOAK_ARGS ?=

# Hours, not minutes: 16 lines at a USB adapter's pace for SOAK_SECONDS, devices hung up and
# unplugged every few seconds, consumers that poll (and stall past the queue's bound), block in
# wait() and await in asyncio, stops and starts, a tracer-monitor beside them; memory, descriptors,
# threads and CPU sampled every 10 s (tests/stress/soak.py). Not part of make test.
# SOAK_ARGS=--shared puts the tracers on one shared reader.
soak: install bench-tools
	timeout -k 10 $$(( $(SOAK_SECONDS) + 300 )) $(PYTHON) tests/stress/soak.py --tools build/bench/bench \
	  --seconds $(SOAK_SECONDS) $(SOAK_ARGS)

leaks: native
	valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=1 -q \
	  build/native/tests/native/native_tests --gtest_brief=1

# Release build of the benchmark tools, then one table of figures against their references.
bench-tools: venv
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRACER_BENCH=ON >/dev/null
	cmake --build build/bench

# With a free-threaded interpreter, some rows run there too, with the GIL off.
bench: install bench-tools
	$(PIP) install --quiet --group bench
	@if [ -n "$(PYTHON_FT)" ]; then $(MAKE) --no-print-directory venv-ft; fi
	BENCH_PYTHON_FT=$(if $(PYTHON_FT),$(VENV_FT)/bin/python) $(PYTHON) bench/bench.py --tools build/bench/bench

test: native asan tsan python-test fuzz-smoke stress-short python-ft-test install-check arm64-test

# The monitor on a simulated device: its own trace, and answers to what is sent.
demo: install
	$(VENV)/bin/tracer-monitor --simulate --seconds 3 --send 0102ff --send "68 65 6c 6c 6f" $(ARGS)

clean:
	rm -rf build
