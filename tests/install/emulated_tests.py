"""The Python tests on the Arm wheel, run by its arm64 CPython 3.14 under user-mode emulation.

  python emulated_tests.py --venv VENV [--all]

VENV is the install check's venv of the Arm wheel (check_install.py --arm64), whose `python` runs
the Arm interpreter through qemu-aarch64. The test tools (pure Python, pinned by constraints.txt)
go into it beside the wheel, and the tests of tests/python import the installed modules from
there, as a user's Arm machine would. Run by the project's venv, whose pip installs the tools.

Emulation runs Python some ten times slower than the machine does, so `make test` runs the part
named in MAKE_TEST (the module's own behaviour on a line, waiting, fork, line control: what an
Arm build could get wrong) and `--all` (`make arm64-test-all`) everything that can run emulated.
What cannot is in NOT_EMULATED with the reason; those tests run on x86-64 in `make test`.
"""

import argparse
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The emulator knows no TIOCVHANGUP (it answers ENOTTY), which is how the tests unplug an adapter.
HANG_UP = "plays an unplugged adapter with TIOCVHANGUP, which the emulator does not pass on"

NOT_EMULATED = {
    "tests/python/test_layout.py": "reads the source tree, not the installed modules",
    "tests/python/test_types.py": "runs mypy on the installed stubs, as the install check already does under emulation",
    "tests/python/test_modules.py::test_installed_distribution":
        "checks the working tree's own build; the install check checks the release wheel's tag and files",
    "tests/python/test_modules.py::test_another_interpreter_version_is_refused":
        "the CPython 3.15 at hand is an x86-64 one, which loads no Arm module at all",
}

MAKE_TEST = [
    "tests/python/test_tracer.py",
    "tests/python/test_waiting.py",
    "tests/python/test_process_events.py",
    "tests/python/test_marvek.py",
    "tests/python/test_modules.py",
    "tests/python/test_line_control.py",
]

TOOLS = ["pytest", "pyserial", "python-pcapng"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--venv", required=True, help="the install check's venv of the Arm wheel")
    parser.add_argument("--all", action="store_true", help="every test that can run under emulation")
    args = parser.parse_args()
    python = os.path.join(os.path.abspath(args.venv), "bin", "python")

    start = time.monotonic()
    subprocess.run([sys.executable, "-m", "pip", "--python", python, "install", "--quiet", *TOOLS],
                   check=True, cwd=ROOT)
    print(f"emulated-tests: {', '.join(TOOLS)} installed beside the wheel in {time.monotonic() - start:.0f} s",
          flush=True)

    selection = ["tests/python"] if args.all else MAKE_TEST
    excluded = []
    for node, reason in NOT_EMULATED.items():
        path = node.split("::")[0]
        if any(path == s or path.startswith(s.rstrip("/") + "/") for s in selection):
            print(f"emulated-tests: not run: {node}: {reason}")
            excluded += ["--deselect", node] if "::" in node else ["--ignore", node]
    if not args.all:
        print("emulated-tests: the rest of tests/python runs emulated in make arm64-test-all")
    command = [python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rs", *excluded, *selection]
    start = time.monotonic()
    done = subprocess.run(command, cwd=ROOT)
    print(f"emulated-tests: {'passed' if done.returncode == 0 else 'FAILED'} in {time.monotonic() - start:.0f} s "
          f"on {subprocess.run([python, '-c', 'import platform; print(platform.machine())'], capture_output=True, text=True).stdout.strip()}",
          flush=True)
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
