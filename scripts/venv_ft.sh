#!/usr/bin/env bash
# Makes a venv on a free-threaded CPython 3.14 and installs the project into it.
#   usage: venv_ft.sh FT_PYTHON VENV DEFAULT_PYTHON
# The free-threaded interpreter may have no pip, so the venv is made without it and sees the
# pure-Python packages of the default interpreter's toolchain (pip, pytest, pybind11,
# scikit-build-core) through a .pth file.
set -euo pipefail
ft=$1 venv=$2 default=$3
"$ft" - <<'PY' || { echo "venv_ft: $ft is not a free-threaded CPython 3.14" >&2; exit 1; }
import sys, sysconfig
assert sys.version_info[:2] == (3, 14) and sysconfig.get_config_var("Py_GIL_DISABLED")
PY
if [ ! -x "$venv/bin/python" ] ||
   [ "$("$venv/bin/python" -c 'import sys; print(sys._base_executable)')" != "$("$ft" -c 'import sys; print(sys.executable)')" ]; then
  echo "venv_ft: creating $venv on $ft"
  rm -rf "$venv"
  "$ft" -m venv --without-pip "$venv"
fi
packages=$("$default" -c 'import os, pytest; print(os.path.dirname(os.path.dirname(pytest.__file__)))')
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$packages" > "$site/toolchain.pth"
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-index --no-deps --force-reinstall \
  -C build-dir=build/wheel-ft .
