import subprocess
import sys
import sysconfig

import pytest

import Marvek
from conftest import check_module_definition


def test_attributes():
    assert Marvek.__version__ == "0.2.7"
    assert Marvek.__doc__ == "Module containing submodules for low-level tracing."
    own = {name for name in vars(Marvek) if not name.startswith("__")}
    assert own == set()
    assert {name for name in vars(Marvek)} <= {
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__version__"}


def test_reimport_gives_the_same_module():
    first = Marvek
    del sys.modules["Marvek"]
    import Marvek as again
    assert again is first
    assert sys.modules["Marvek"] is first


@pytest.mark.parametrize("first, second", [("Marvek", "Tracer"), ("Tracer", "Marvek")])
def test_modules_are_independent(first, second):
    code = (f"import sys, {first}; assert {second!r} not in sys.modules; "
            f"import {second}; print({first}.__name__, {second}.__name__)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == [first, second]


def test_module_definition():
    check_module_definition(Marvek)


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded interpreter")
def test_import_turns_the_gil_on():
    code = "import sys; assert not sys._is_gil_enabled(); import Marvek; print(sys._is_gil_enabled())"
    out = subprocess.run([sys.executable, "-W", "ignore", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"
