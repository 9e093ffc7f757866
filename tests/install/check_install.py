"""The user's path: the release wheel installed into a clean venv, and a smoke check there.

  python check_install.py --python INTERPRETER --dist DIR
  python check_install.py --arm64 ARM64 --dist DIR

DIR holds what `make wheels` made: the sdist and, built from it alone, a manylinux wheel for each
interpreter, repaired by auditwheel. The wheel must be portable as its tag says: no module needs a
C library symbol version above the tag's, nor the system's C++ runtime (it is linked in), nor an
ISA level above the x86-64 baseline (an Arm one: its modules are Arm code), auditwheel finds no
older policy it meets, and each module exports its entry point alone. Then it goes, binary only, into a new venv with nothing else in it
(it needs nothing else: no `serial` package comes along), and there: both modules import, a tracer on a
pseudo-terminal exchanges a message both ways, `tracer-monitor --simulate --count 1` prints a
line, `tracer-monitor --list --json` lists this machine's serial devices, and mypy checks a user's script against the installed stubs. Run by the project's own venv
(which holds auditwheel), whose installed build (from the working tree) the wheel must match file
for file.

ARM64 is the folder `scripts/provision.sh --arm64` printed: the Arm wheel is checked with its arm64
CPython 3.14 under user-mode emulation. No binfmt handler is registered, so the new venv's
`python` is a script that runs the Arm interpreter through ARM64/qemu-aarch64, naming itself as
the program (so that the venv is found, and children started with sys.executable and the venv's
scripts run emulated too); everything else is as on an Arm machine.
"""

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from importlib import metadata

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TYPES = os.path.join(ROOT, "tests", "types")

SMOKE = r"""
import os, tty, select, warnings
warnings.simplefilter("ignore", RuntimeWarning)  # a free-threaded interpreter turns the GIL on
import Marvek, Tracer
from tracer_monitor.device.frames import decode, encode
from tracer_monitor.speeds import CODES
assert Marvek.__version__ == "0.2.7"
master, slave = os.openpty()
tty.setraw(master)
tracer = Tracer.Tracer(os.ttyname(slave), CODES[115200])
assert tracer.start()
tracer.write_message(b"ping")
frame = b""
while not frame.endswith(encode(b"ping")[-1:]) and select.select([master], [], [], 5)[0]:
    frame += os.read(master, 64)
assert decode(frame) == b"ping", frame
os.write(master, encode(b"pong"))
got = []
for _ in range(500):
    got += tracer.get_messages()
    if got:
        break
    select.select([], [], [], 0.01)
tracer.stop()
assert got == [list(b"pong")], got
print("exchange ok")
"""


def run(*args: str, **kwargs) -> subprocess.CompletedProcess:
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if done.returncode != 0 and kwargs.get("check", True):
        sys.exit(f"check_install: {' '.join(args)} failed\n{done.stdout}{done.stderr}")
    return done


def same_files(wheel: str, abi: str) -> None:
    """The wheel holds what the working tree's build installed into this venv, byte for byte
    (the compiled modules by name: they were built for their own interpreter)."""
    dist = metadata.distribution("marvek-tracer")
    tree = {str(f): f for f in dist.files if ".dist-info/" not in str(f) and "__pycache__" not in str(f)
            and not str(f).startswith("../")}
    with zipfile.ZipFile(wheel) as archive:
        # auditwheel's rewrite adds entries for the folders
        names = {n for n in archive.namelist() if ".dist-info/" not in n and not n.endswith("/")}
        suffix = re.compile(r"cpython-314t?-[a-z0-9_]+-linux-gnu")
        assert {suffix.sub("", n) for n in names} == {suffix.sub("", n) for n in tree}, (names, set(tree))
        for name in names:
            if not name.endswith(".so"):
                assert archive.read(name) == tree[name].read_binary(), f"{name} differs from the working tree's"
        assert any(n.startswith(f"Tracer.cpython-314{'t' if abi.endswith('t') else ''}-") for n in names)


# What each machine's modules are inspected with: the cross binutils read Arm code.
TOOLS = {"x86_64": ("objdump", "nm"), "aarch64": ("aarch64-linux-gnu-objdump", "aarch64-linux-gnu-nm")}
ELF_MACHINE = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}


def portable(wheel: str, machine: str) -> list[str]:
    """What the wheel's tag promises holds for its modules; returns what was found."""
    tags = os.path.basename(wheel)[:-len(".whl")].split("-")[-1].split(".")
    # the C library versions it claims (legacy aliases, if any, say one of them again)
    manylinux = re.compile(rf"manylinux_(\d+)_(\d+)_{machine}")
    claims = {(int(m[1]), int(m[2])): m[0] for tag in tags if (m := manylinux.fullmatch(tag))}
    floor = min(claims)
    shown = json.loads(run(sys.executable, "-m", "auditwheel", "show", "--json", wheel).stdout)
    assert shown["overall_tag"] == claims[floor] and not shown["external_libs"], (tags, shown)
    assert not shown["unsupported_isa"], shown
    found = [f"tagged {'.'.join(tags)}, the oldest policy auditwheel finds it meets"]
    with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(wheel) as archive:
        for name in sorted(n for n in archive.namelist() if n.endswith(".so")):
            path = archive.extract(name, tmp)
            module = name.split(".")[0]
            needs: dict[str, tuple[int, ...]] = {}  # the highest symbol version of each library
            objdump, nm = TOOLS[machine]
            for family, version in re.findall(r"\*UND\*\s+\S+\s+\(([A-Z]+)_([\d.]+)\)", run(objdump, "-T", path).stdout):
                needs[family] = max(needs.get(family, ()), tuple(map(int, version.split("."))))
            assert needs["GLIBC"][:2] <= floor, f"{name} needs {needs}, above {claims[floor]}"
            assert not {"GLIBCXX", "CXXABI"} & set(needs), f"{name} needs the system's C++ runtime: {needs}"
            exported = run(nm, "-D", "--defined-only", "--format=just-symbols", path).stdout.split()
            assert exported == [f"PyInit_{module}"], f"{name} exports {exported}"
            elf = re.search(r"Machine:\s+(.*)", run("readelf", "-h", path).stdout)
            assert elf and elf[1].strip() == ELF_MACHINE[machine], f"{name} is code for {elf and elf[1]}"
            versions = ", ".join(f"{f}_{'.'.join(map(str, v))}" for f, v in sorted(needs.items()))
            if machine == "x86_64":
                isa = re.findall(r"x86 ISA needed: (.*)", run("readelf", "-n", path).stdout)
                assert isa == ["x86-64-baseline"], f"{name} needs the x86 ISA levels {isa}"
                runs_on = "runs on any x86-64"
            else:
                runs_on = f"is {ELF_MACHINE[machine]} code"
            found.append(f"{module} needs at most {versions}, {runs_on}, exports PyInit_{module} alone")
    return found


def emulated(venv: str, arm64: str) -> None:
    """Makes the venv's interpreter run through the emulator, as if the kernel ran Arm code."""
    qemu, root = os.path.join(arm64, "qemu-aarch64"), os.path.join(arm64, "root")
    real = os.path.join(root, "usr", "bin", "python3.14")
    for link in ("python", "python3", "python3.14"):
        path = os.path.join(venv, "bin", link)
        os.remove(path)
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\nexec "{qemu}" -L "{root}" -0 "$0" "{real}" "$@"\n')
        os.chmod(path, 0o755)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    which = parser.add_mutually_exclusive_group(required=True)
    which.add_argument("--python", help="the interpreter to install for")
    which.add_argument("--arm64", help="the folder of the emulated arm64 interpreter (provision.sh --arm64)")
    parser.add_argument("--dist", required=True, help="the folder python -m build wrote")
    args = parser.parse_args()
    args.dist = os.path.abspath(args.dist)
    if args.arm64:
        args.python = os.path.join(os.path.abspath(args.arm64), "python3.14")
    machine = run(args.python, "-c", "import platform; print(platform.machine())").stdout.strip()
    free_threaded = run(args.python, "-c", "import sysconfig; print(sysconfig.get_config_var('Py_GIL_DISABLED') or 0)"
                        ).stdout.strip() == "1"
    abi = "cp314t" if free_threaded else "cp314"
    name = abi if machine == "x86_64" else f"{abi}-{machine}"
    say = lambda text: print(f"install-check: {name}: {text}", flush=True)  # noqa: E731

    venv = os.path.join(args.dist, f"venv-{name}")
    shutil.rmtree(venv, ignore_errors=True)
    run(args.python, "-m", "venv", "--without-pip", venv)
    python = os.path.join(venv, "bin", "python")
    if args.arm64:
        emulated(venv, os.path.abspath(args.arm64))
    pip = (sys.executable, "-m", "pip", "--python", python)
    assert run(*pip, "list", "--format=freeze").stdout.strip() == "", "the new venv is not empty"

    (sdist,) = glob.glob(os.path.join(args.dist, "*.tar.gz"))
    (wheel,) = glob.glob(os.path.join(args.dist, f"*-cp314-{abi}-manylinux_*_{machine}.whl"))
    same_files(wheel, abi)
    say(f"{os.path.basename(wheel)} built from {os.path.basename(sdist)}, the same files as the working tree's build")
    for line in portable(wheel, machine):
        say(line)

    run(*pip, "install", "--quiet", "--only-binary", ":all:", wheel)
    installed = sorted(line for line in run(*pip, "list", "--format=freeze").stdout.split())
    say(f"installed into a clean venv: {', '.join(installed)}")
    assert [line.split("==")[0] for line in installed] == ["marvek-tracer"], installed
    found = run(python, "-c", "import importlib.util; print(importlib.util.find_spec('serial'))", cwd=args.dist)
    assert found.stdout.strip() == "None", found.stdout
    say("nothing else came along: no serial package")

    smoke = run(python, "-c", SMOKE, cwd=args.dist, timeout=60)
    assert smoke.stdout.splitlines()[-1] == "exchange ok", smoke.stdout
    say("both modules import; a tracer on a pseudo-terminal sent and received a message")

    monitor = run(os.path.join(venv, "bin", "tracer-monitor"), "--simulate", "--count", "1", timeout=60)
    lines = monitor.stdout.splitlines()
    assert len(lines) == 1 and " rx " in lines[0], monitor.stdout
    say(f"tracer-monitor --simulate --count 1 printed: {lines[0]}")

    listing = run(os.path.join(venv, "bin", "tracer-monitor"), "--list", "--json", timeout=60)
    devices = [json.loads(line)["device"] for line in listing.stdout.splitlines()]
    say(f"tracer-monitor --list --json listed {len(devices)} serial devices: {' '.join(devices) or 'none'}")

    mypy = (sys.executable, "-m", "mypy", "--no-incremental", "--python-executable", python)
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    run(*mypy, "--strict", os.path.join(TYPES, "user_script.py"), cwd=args.dist, env=env)
    wrong = run(*mypy, os.path.join(TYPES, "wrong_usage.py"), cwd=args.dist, env=env, check=False)
    with open(os.path.join(TYPES, "wrong_usage.py")) as f:
        expected = {n: line.split("# E: ")[1].strip() for n, line in enumerate(f, start=1) if "# E: " in line}
    reported: dict[int, list[str]] = {}
    for line in wrong.stdout.splitlines():
        if m := re.match(r".*wrong_usage\.py:(\d+): error: (.*)", line):
            reported.setdefault(int(m[1]), []).append(m[2])
    assert wrong.returncode == 1 and set(reported) == set(expected), wrong.stdout
    for n, text in expected.items():
        assert any(r.startswith(text) for r in reported[n]), (n, reported[n])
    say(f"mypy found the installed stubs: a user's script passes --strict, {len(expected)} mistakes are reported")
    return 0


if __name__ == "__main__":
    sys.exit(main())
