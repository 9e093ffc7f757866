"""What both extension modules share: their definition, caching and effect on the GIL."""

import importlib
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

from conftest import check_module_definition

MODULES = ["Tracer", "Marvek"]


@pytest.mark.parametrize("name", MODULES)
def test_reimport_gives_the_same_module(name):
    first = importlib.import_module(name)
    del sys.modules[name]
    again = importlib.import_module(name)
    assert again is first and sys.modules[name] is first


@pytest.mark.parametrize("first, second", [MODULES, MODULES[::-1]])
def test_modules_are_independent(first, second):
    code = (f"import sys, {first}; assert {second!r} not in sys.modules; "
            f"import {second}; print({first}.__name__, {second}.__name__)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == [first, second]


@pytest.mark.parametrize("name", MODULES)
def test_module_definition(name):
    check_module_definition(importlib.import_module(name))


FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
@pytest.mark.parametrize("name", MODULES)
def test_import_turns_the_gil_on(name):
    code = (f"import sys, importlib; assert not sys._is_gil_enabled(); import {name}; "
            f"del sys.modules[{name!r}]; import {name}; print(sys._is_gil_enabled())")
    # Whatever the caller's environment says about the GIL, this is about the default.
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    out = subprocess.run([sys.executable, "-W", "always", "-c", code], capture_output=True, text=True,
                         check=True, env=env)
    assert out.stdout.strip() == "True"
    warning = (f"RuntimeWarning: The global interpreter lock (GIL) has been enabled to load module '{name}', "
               "which has not declared that it can run safely without the GIL.")
    assert out.stderr.count(warning) == 1, out.stderr


def other_interpreter() -> str | None:
    """A CPython 3.15: the toolchain's (scripts/provision.sh), else one on the PATH."""
    here = os.path.dirname(os.path.abspath(__file__))
    provisioned = os.path.join(here, "..", "..", ".toolchain", "root", "usr", "bin", "python3.15")
    return provisioned if os.access(provisioned, os.X_OK) else shutil.which("python3.15")


@pytest.mark.skipif(FREE_THREADED, reason="a cp314t module needs a free-threaded 3.15 to load, and there is none")
@pytest.mark.skipif(other_interpreter() is None, reason="no CPython 3.15 here")
@pytest.mark.parametrize("name", MODULES)
def test_another_interpreter_version_is_refused(name, tmp_path):
    python = other_interpreter()
    suffix, version = subprocess.run(
        [python, "-c", "import sys, sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX')); print(sys.version)"],
        capture_output=True, text=True, check=True).stdout.splitlines()
    shutil.copy(importlib.import_module(name).__file__, tmp_path / f"{name}{suffix}")
    out = subprocess.run([python, "-c", f"import {name}"], capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 1
    assert out.stderr.splitlines()[-1] == (
        "ImportError: Python version mismatch: module was compiled for Python 3.14, "
        f"but the interpreter version is incompatible: {version}.")


def test_installed_distribution():
    """The wheel is tagged for this interpreter's build, with the stubs and the monitor in it."""
    from importlib import metadata
    dist = metadata.distribution("marvek-tracer")
    abi = "cp314t" if FREE_THREADED else "cp314"
    assert f"Tag: cp314-{abi}-linux_x86_64" in dist.read_text("WHEEL")
    files = {str(f) for f in dist.files}
    assert {"Tracer-stubs/__init__.pyi", "Marvek-stubs/__init__.pyi", "tracer_monitor/py.typed",
            "tracer_monitor/speeds.py", "tracer_pytest/py.typed", "tracer_labgrid/py.typed"} <= files
    assert any(f.startswith(f"Tracer.cpython-314{'t' if FREE_THREADED else ''}-") for f in files)
    assert sorted((e.group, e.name, e.value) for e in dist.entry_points) == [
        ("console_scripts", "tracer-monitor", "tracer_monitor.cli:main"), ("pytest11", "tracer", "tracer_pytest.plugin")]
