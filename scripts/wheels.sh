#!/usr/bin/env bash
# The release: an sdist, then from it alone a wheel for each interpreter (isolated builds, the
# build backend and pybind11 from the package index), which auditwheel makes portable and tags.
#   usage: wheels.sh VENV_PYTHON PLATFORM OUT [FT_PYTHON [ARM64 ARM64_PLATFORM]]
# VENV_PYTHON is the project's venv, which holds build, auditwheel and the index's patchelf (put
# first on the PATH, so that auditwheel never picks an older system one). FT_PYTHON, a
# free-threaded 3.14t, needs no pip of its own: the venv's pip builds its wheel through --python.
# PLATFORM is the policy promised to users: the repair fails when the modules need more, and
# auditwheel adds the tag of any older policy the wheel also meets. OUT ends up holding the
# sdist and the repaired wheels; the wheels as built stay in OUT/built.
# ARM64, the folder `provision.sh --arm64` prints, adds the cp314 wheel for 64-bit Arm Linux,
# cross-built from the same sdist (cmake/aarch64-linux-gnu.cmake) and held to ARM64_PLATFORM.
set -euo pipefail
py=$1 plat=$2 out=$3 ft=${4:-} arm64=${5:-} arm64_plat=${6:-}
top=$(cd "$(dirname "$0")/.." && pwd)
venv_bin=$(dirname "$py")
export PATH="$venv_bin:$PATH"
[ "$(command -v patchelf)" = "$venv_bin/patchelf" ] || { echo "wheels: no patchelf in $venv_bin" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out/built"
log=$out/build.log
step() { "$@" >>"$log" 2>&1 || { tail -n 30 "$log"; echo "wheels: $* failed (see $log)" >&2; exit 1; }; }

step "$py" -m build --sdist --outdir "$out" .
sdist=$(echo "$out"/*.tar.gz)
interpreters=("$py")
if [ -n "$ft" ]; then
  interpreters+=("$ft")
else
  echo "wheels: no free-threaded CPython 3.14 (set PYTHON_FT or put python3.14t on the PATH): no cp314t wheel"
fi
for interpreter in "${interpreters[@]}"; do
  step "$py" -m pip --python "$interpreter" wheel --no-deps --wheel-dir "$out/built" "$sdist"
done
for wheel in "$out"/built/*.whl; do
  step auditwheel repair --plat "$plat" --wheel-dir "$out" "$wheel"
done
if [ -n "$arm64" ]; then
  # The build backend runs on the host's interpreter: the toolchain file gives it the Arm one (no
  # hints of the host's), and _PYTHON_HOST_PLATFORM the wheel's platform.
  start=$SECONDS
  mkdir -p "$out/built-arm64"
  TRACER_ARM64=$arm64 _PYTHON_HOST_PLATFORM=linux-aarch64 \
    step "$py" -m pip wheel --no-deps --wheel-dir "$out/built-arm64" \
      -C cmake.toolchain-file="$top/cmake/aarch64-linux-gnu.cmake" -C cmake.python-hints=false "$sdist"
  # auditwheel takes only its own machine's policy names, so it chooses the policy here (the
  # oldest the modules meet), and the choice is held to the promise: no newer than ARM64_PLATFORM.
  step auditwheel repair --plat auto --wheel-dir "$out" "$out"/built-arm64/*.whl
  arm_wheel=$(ls "$out"/*_aarch64.whl)
  glibc() { grep -oE 'manylinux_[0-9]+_[0-9]+_aarch64' | awk -F_ '{print $2 * 1000 + $3}' | sort -n | head -n 1; }
  if [ "$(basename "$arm_wheel" | glibc)" -gt "$(echo "$arm64_plat" | glibc)" ]; then
    echo "wheels: $(basename "$arm_wheel"): the modules need a newer C library than $arm64_plat" >&2; exit 1
  fi
  echo "wheels: the aarch64 wheel cross-built and repaired in $((SECONDS - start)) s"
fi
ls "$out"/*.whl "$sdist"
