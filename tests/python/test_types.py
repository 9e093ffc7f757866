"""What type checkers see of the installed distribution: the modules' stubs match the built
modules and the monitor is strictly typed. (That a user's script is checked against the stubs of
the installed wheel, with no configuration, is part of the install check: tests/install.)"""

import os
import subprocess
import sys
import sysconfig

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TYPES = os.path.join(ROOT, "tests", "types")

try:
    import mypy  # noqa: F401
except ImportError:
    mypy = None

pytestmark = [
    pytest.mark.skipif(bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
                       reason="mypy is a tool of the default venv; the default run checks the types"),
    pytest.mark.skipif(mypy is None, reason="no mypy for this interpreter"),
]


def run_mypy(*args: str, cwd: str) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", *args],
                          capture_output=True, text=True, cwd=cwd, env=env)


def test_stubs_match_the_built_modules(tmp_path):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "Tracer", "Marvek", "--allowlist",
                             os.path.join(TYPES, "stubtest_allowlist.txt")], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_monitor_is_strictly_typed(tmp_path):
    result = run_mypy("--strict", "--python-executable", sys.executable, "-p", "tracer_monitor", cwd=tmp_path)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize("package", ["tracer_pytest", "tracer_labgrid"])
def test_the_plugins_are_strictly_typed(tmp_path, package):
    if package == "tracer_labgrid":
        pytest.importorskip("labgrid", reason="labgrid comes with the dev group")
    result = run_mypy("--strict", "--python-executable", sys.executable, "-p", package, cwd=tmp_path)
    assert result.returncode == 0, result.stdout
