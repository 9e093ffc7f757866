import ctypes
import fcntl
import os
import select
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

SUPPORT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, SUPPORT)

from harness import PtyPair  # noqa: E402

# Speed codes of the C library the modules are built with (Linux's classic codes). The
# interpreter's own termios may come from a newer C library whose B* values are plain rates.
B9600 = 13
B115200 = 4098

# The kernel's struct termios2 (flags, line discipline, 19 control characters, input and output
# rates) and the request that reads it (x86-64): the rates in bits per second, whatever set them.
TERMIOS2 = struct.Struct("=4IB19s2I")
TCGETS2 = 0x802C542A


def line_rates(fd: int) -> tuple[int, int]:
    """A terminal's input and output rates in bits per second."""
    *_, ispeed, ospeed = TERMIOS2.unpack(fcntl.ioctl(fd, TCGETS2, bytes(TERMIOS2.size)))
    return ispeed, ospeed


def line_flags(fd: int) -> tuple[int, int, int, int]:
    """A terminal's input, output, control and local flags as the kernel holds them, whatever C
    library the interpreter has."""
    iflag, oflag, cflag, lflag, *_ = TERMIOS2.unpack(fcntl.ioctl(fd, TCGETS2, bytes(TERMIOS2.size)))
    return iflag, oflag, cflag, lflag


class Device(PtyPair):
    """The device side of a pseudo-terminal pair: the Tracer opens `path`, tests use `master`."""

    def __init__(self):
        super().__init__()
        os.set_blocking(self.master, False)

    def read(self, count: int, timeout: float = 2.0) -> bytes:
        """Reads until `count` bytes have come or `timeout` has passed."""
        data = bytearray()
        deadline = time.monotonic() + timeout
        while len(data) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                break
            try:
                data += os.read(self.master, count - len(data))
            except BlockingIOError:
                continue
        return bytes(data)

    def write(self, data: bytes):
        os.set_blocking(self.master, True)
        try:
            os.write(self.master, data)
        finally:
            os.set_blocking(self.master, False)



@pytest.fixture
def device():
    d = Device()
    yield d
    d.close()


@pytest.fixture
def running(device):
    """A started Tracer on the device."""
    import Tracer
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()
    yield tracer
    tracer.stop()


def descriptors_of(path: str) -> int:
    """How many descriptors of this process name `path`."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == path
        except OSError:
            pass
    return count


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


# Module definition slots, as the interpreter sees them.
SLOT_NAMES = {1: "create", 2: "exec", 3: "multiple_interpreters", 4: "gil"}


def module_def_slots(module) -> tuple[dict, list]:
    """Calls the module's init function and reads back its module definition."""
    lib = ctypes.PyDLL(module.__file__)
    init = getattr(lib, f"PyInit_{module.__name__}")
    init.restype = ctypes.c_void_p
    definition = init()
    assert definition
    head = object.__basicsize__ + 3 * ctypes.sizeof(ctypes.c_void_p)  # PyModuleDef_Base
    ptr = ctypes.sizeof(ctypes.c_void_p)
    read_ptr = lambda at: ctypes.c_void_p.from_address(definition + at).value  # noqa: E731
    fields = {
        "doc": read_ptr(head + ptr),
        "size": ctypes.c_ssize_t.from_address(definition + head + 2 * ptr).value,
        "methods": read_ptr(head + 3 * ptr),
    }
    slots = []
    at = read_ptr(head + 4 * ptr)
    while True:
        kind = ctypes.c_int.from_address(at).value
        if kind == 0:
            break
        slots.append((SLOT_NAMES.get(kind, kind), ctypes.c_void_p.from_address(at + ptr).value))
        at += 2 * ptr
    return fields, slots


def check_module_definition(module):
    fields, slots = module_def_slots(module)
    assert fields == {"doc": None, "size": 0, "methods": fields["methods"]}
    assert [name for name, _ in slots] == ["create", "exec", "multiple_interpreters"]
    # The value 0 declares that sub-interpreters are not supported; no slot declares GIL-free use.
    assert slots[2][1] is None


def run_isolated(code: str, timeout: float, env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs Python code in a child process in a session of its own. On timeout the whole
    process group is killed (forked grandchildren included) and the test fails, so that a hang
    fails one test instead of freezing the run."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([SUPPORT, os.path.dirname(__file__)]))
    environment.update(env or {})
    # Each printed line goes out in one write, also under PYTHONUNBUFFERED, so that a native
    # reader's own "Read loop" line never lands inside one.
    code = "import sys\nsys.stdout.reconfigure(line_buffering=True, write_through=False)\n" + textwrap.dedent(code)
    child = subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", code],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True, env=environment)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        pytest.fail(f"hung for {timeout} s and was killed\nstdout:\n{out}\nstderr:\n{err}")
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


NOBODY, SOMEONE_ELSE = 65534, 65533  # users with no rights of their own


def as_user(uid: int):
    """A preexec_fn that runs the child as `uid` (its group the same number), with no other groups."""
    def drop():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return drop


class Interpreter:
    """How to run this interpreter, with the installed modules, as another user: `argv` starts it,
    `env` is the environment to give it (`monitor` runs the tracer-monitor command)."""

    def __init__(self, argv: list[str], env: dict[str, str]) -> None:
        self.argv, self.env = argv, env
        self.monitor = [*argv, "-m", "tracer_monitor"]

    def works_for(self, uid: int) -> bool:
        try:
            probe = subprocess.run([*self.argv, "-c", "import Tracer, serial, tracer_monitor.cli"], env=self.env,
                                   capture_output=True, timeout=60, preexec_fn=as_user(uid), cwd="/")
        except OSError:  # not even started: the interpreter lies where that user may not go
            return False
        return probe.returncode == 0


def elf_interpreter(path: str) -> str | None:
    """The program interpreter (the dynamic loader) an ELF executable names, if it names one."""
    with open(path, "rb") as file:
        head = file.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2:
            return None
        phoff, = struct.unpack_from("<Q", head, 0x20)
        entry_size, count = struct.unpack_from("<HH", head, 0x36)
        for index in range(count):
            file.seek(phoff + index * entry_size)
            kind, _, offset, _, _, size = struct.unpack("<IIQQQQ", file.read(40))
            if kind == 3:  # PT_INTERP
                file.seek(offset)
                return file.read(size).rstrip(b"\0").decode()
    return None


def _copy_installed(into: str) -> str:
    """The modules another user's interpreter needs, copied where anyone may read them."""
    import importlib.util
    import shutil
    site = os.path.join(into, "site")
    os.makedirs(site)
    for name in ("Tracer", "Marvek", "serial", "tracer_monitor"):
        found = importlib.util.find_spec(name)
        assert found is not None and found.origin is not None, name
        if found.submodule_search_locations:
            shutil.copytree(list(found.submodule_search_locations)[0], os.path.join(site, name),
                            ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy2(found.origin, site)
    return site


def _copy_interpreter(into: str) -> Interpreter | None:
    """This interpreter's installation copied where anyone may read it, started through its own
    root's loader when the binary names a loader elsewhere (a private root unpacked in another
    folder, which another user may not reach)."""
    import shutil
    import sysconfig
    prefix = sys.base_prefix
    binary = os.path.realpath(getattr(sys, "_base_executable", sys.executable))
    if not binary.startswith(prefix + os.sep):
        return None
    home = os.path.join(into, "home")
    stdlib = sysconfig.get_path("stdlib")
    shutil.copytree(stdlib, os.path.join(home, os.path.relpath(stdlib, prefix)), symlinks=True,
                    ignore=shutil.ignore_patterns("__pycache__", "test", "site-packages", "dist-packages"))
    copied = os.path.join(home, os.path.relpath(binary, prefix))
    os.makedirs(os.path.dirname(copied), exist_ok=True)
    shutil.copy2(binary, copied)
    argv = [copied]
    loader = elf_interpreter(binary)
    libraries = os.path.join(prefix, "lib", sysconfig.get_config_var("MULTIARCH") or "")
    own = os.path.join(libraries, os.path.basename(loader or "none"))
    if loader is not None and os.path.exists(own) and os.path.realpath(loader) != os.path.realpath(own):
        target = os.path.join(home, os.path.relpath(libraries, prefix))
        shutil.copytree(libraries, target, symlinks=True, dirs_exist_ok=True)
        argv = [os.path.join(target, os.path.basename(loader)), "--library-path", target, copied]
    return Interpreter(argv, {"PYTHONHOME": home})


@pytest.fixture(scope="session")
def other_user_python(tmp_path_factory):
    """The installed modules and an interpreter that another user can run, for tests of what an
    ordinary user meets. The clone (with its venv and private root) may lie in a folder that only
    root can enter: then what is needed is copied to a folder anyone may read. Skipped, with the
    reason, only when no way works."""
    import shutil
    import tempfile
    here = Interpreter([sys.executable], dict(os.environ))
    if here.works_for(NOBODY):
        yield here
        return
    folder = tempfile.mkdtemp(prefix="tracer-other-user-", dir="/tmp")
    os.chmod(folder, 0o755)
    try:
        site = _copy_installed(folder)
        base = Interpreter([os.path.realpath(getattr(sys, "_base_executable", sys.executable))], {})
        for interpreter in (base, None):  # the base interpreter as it is, else a copy of it
            interpreter = interpreter or _copy_interpreter(folder)
            if interpreter is None:
                break
            interpreter.env = dict(os.environ, PYTHONPATH=site, **interpreter.env)
            if interpreter.works_for(NOBODY):
                yield interpreter
                return
        pytest.skip("no interpreter with the installed modules can be run by another user here")
    finally:
        shutil.rmtree(folder, ignore_errors=True)

