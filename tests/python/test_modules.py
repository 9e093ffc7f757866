"""What both extension modules share: their definition, caching and effect on the GIL."""

import importlib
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


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded interpreter")
@pytest.mark.parametrize("name", MODULES)
def test_import_turns_the_gil_on(name):
    code = f"import sys; assert not sys._is_gil_enabled(); import {name}; print(sys._is_gil_enabled())"
    out = subprocess.run([sys.executable, "-W", "ignore", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"
