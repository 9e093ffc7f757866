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
