"""What type checkers see of the installed distribution: the modules' stubs match the built
modules, a user's script is checked with no configuration, and the monitor is strictly typed."""

import os
import re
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
                       reason="mypy here is compiled for the default build; the default run checks the types"),
    pytest.mark.skipif(mypy is None, reason="no mypy for this interpreter"),
]


def run_mypy(*args: str, cwd: str) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    return subprocess.run([sys.executable, "-P", "-m", "mypy", "--no-incremental", *args],
                          capture_output=True, text=True, cwd=cwd, env=env)


@pytest.fixture(scope="module")
def wheel_only(tmp_path_factory):
    """A venv holding the built wheel and nothing else."""
    folder = tmp_path_factory.mktemp("wheel-only")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--quiet", "--no-build-isolation", "--no-index",
                    "--no-deps", "-C", f"build-dir={ROOT}/build/wheel", "-w", str(folder), ROOT], check=True)
    venv = folder / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    wheels = [str(p) for p in folder.glob("*.whl")]
    subprocess.run([sys.executable, "-m", "pip", "--python", python, "install", "--quiet", "--no-index",
                    "--no-deps", *wheels], check=True)
    return python


def test_a_user_script_is_checked_against_the_installed_wheel(wheel_only, tmp_path):
    good = run_mypy("--strict", "--python-executable", wheel_only, os.path.join(TYPES, "user_script.py"), cwd=tmp_path)
    assert good.returncode == 0, good.stdout
    wrong = run_mypy("--python-executable", wheel_only, os.path.join(TYPES, "wrong_usage.py"), cwd=tmp_path)
    assert wrong.returncode == 1
    with open(os.path.join(TYPES, "wrong_usage.py")) as f:
        expected = {n: line.split("# E: ")[1].strip() for n, line in enumerate(f, start=1) if "# E: " in line}
    reported = {}
    for line in wrong.stdout.splitlines():
        if m := re.match(r".*wrong_usage\.py:(\d+): error: (.*)", line):
            reported.setdefault(int(m[1]), []).append(m[2])
    assert set(reported) == set(expected), wrong.stdout
    for n, text in expected.items():
        assert any(r.startswith(text) for r in reported[n]), (n, reported[n])


def test_stubs_match_the_built_modules(tmp_path):
    result = subprocess.run([sys.executable, "-P", "-m", "mypy.stubtest", "Tracer", "Marvek", "--allowlist",
                             os.path.join(TYPES, "stubtest_allowlist.txt")], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_monitor_is_strictly_typed(tmp_path):
    result = run_mypy("--strict", "--python-executable", sys.executable, "-p", "tracer_monitor", cwd=tmp_path)
    assert result.returncode == 0, result.stdout
