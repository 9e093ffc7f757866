#!/usr/bin/env bash
# Makes a venv on a free-threaded CPython 3.14 and installs the project into it.
#   usage: venv_ft.sh FT_PYTHON VENV DEFAULT_PYTHON
# The free-threaded interpreter may have no pip, so the venv is made without it and the default
# venv's pip installs into it through --python: the pinned test tools (see constraints.txt, which
# PIP_CONSTRAINT names), then the project, built with them.
set -euo pipefail
ft=$1 venv=$2 default=$3
"$ft" - <<'PY' || { echo "venv_ft: $ft is not a free-threaded CPython 3.14" >&2; exit 1; }
import sys, sysconfig
assert sys.version_info[:2] == (3, 14) and sysconfig.get_config_var("Py_GIL_DISABLED")
PY
pip=("$default" -m pip --python "$venv/bin/python")
want=$(cat constraints.txt pyproject.toml | sha256sum)
# Made anew when the interpreter or the pins change, so that nothing stale shadows a pinned tool.
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$venv/.pins" 2>/dev/null)" != "$want" ] ||
   [ "$("$venv/bin/python" -c 'import sys; print(sys._base_executable)')" != "$("$ft" -c 'import sys; print(sys.executable)')" ]; then
  echo "venv_ft: creating $venv on $ft"
  rm -rf "$venv"
  "$ft" -m venv --without-pip "$venv"
  "${pip[@]}" install --quiet --group test --group pyserial
  echo "$want" > "$venv/.pins"
fi
env -u PIP_BUILD_CONSTRAINT "${pip[@]}" install --quiet --no-build-isolation --no-deps --force-reinstall -C build-dir=build/wheel-ft .
