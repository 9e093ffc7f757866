"""A device that goes away and comes back while a Tracer runs: an adapter unplugged and plugged
in again, a board that re-enumerates, a line hung up. The tracer says so once each way, lets go
of the dead descriptor at once and reads the device again under the same path: that device, and
no other that gets its name meanwhile. Bounds on time are generous (a loaded machine); how
quickly a gap is noticed is a benchmark's business."""

import array
import fcntl
import os
import resource
import select
import termios
import threading
import time

import sysconfig

import pytest

import Tracer
from conftest import B115200, Device, run_isolated
from harness import until, wait_for_messages
from seven_bit import encode

TIOCVHANGUP = 0x5437
SLACK = 5.0  # how long a condition may take on a loaded machine
# Threads at the tracer with nothing but the tracer to serialise them, where the build allows.
NO_GIL = {"PYTHON_GIL": "0"} if sysconfig.get_config_var("Py_GIL_DISABLED") else {}


class Adapter:
    """A device behind a link, as /dev/serial/by-id names are. Unplugging closes its master (the
    pseudo-terminal ends, never to come back), hangs its line up as the kernel does to a USB
    adapter's tty (the path stays), or does that and takes its name away too; plugging it back
    puts its name back. Another pseudo-terminal under the link is another adapter."""

    def __init__(self, folder):
        self.link = str(folder / "usb-adapter-if00")
        self.device = Device()
        self.present = True  # a closed device's numbers may belong to another by now
        os.symlink(self.device.path, self.link)

    def unplug(self, how: str) -> None:
        if how == "unplugged":
            os.unlink(self.link)
        if how in ("hung up", "unplugged"):
            fcntl.ioctl(self.device.slave, TIOCVHANGUP)
        else:
            self.close()

    def plug(self) -> None:
        """The same adapter back, after it was "unplugged"."""
        os.symlink(self.device.path, self.link)

    def replace(self) -> None:
        """Another adapter under the link."""
        self.close()
        self.device, self.present = Device(), True
        os.symlink(self.device.path, self.link + ".new")
        os.replace(self.link + ".new", self.link)

    def drained(self) -> bool:
        """Whether the tracer has read everything written to the line."""
        probe = os.open(self.device.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            waiting = array.array("i", [0])
            fcntl.ioctl(probe, termios.FIONREAD, waiting)
            return waiting[0] == 0
        finally:
            os.close(probe)

    def close(self) -> None:
        if self.present:
            self.device.close()
        self.present = False


@pytest.fixture
def adapter(tmp_path):
    a = Adapter(tmp_path)
    yield a
    a.close()


@pytest.fixture
def traced(adapter):
    tracer = Tracer.Tracer(adapter.link, B115200)
    assert tracer.start()
    yield tracer
    tracer.stop()


def open_numbers(target: str) -> list[int]:
    """This process's descriptors open on `target` (a deleted device shows with its suffix)."""
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}").removesuffix(" (deleted)") == target:
                found.append(int(name))
        except OSError:
            pass
    return found


def the_tracers_number(path: str, ours: int) -> int:
    numbers = [n for n in open_numbers(path) if n != ours]
    assert len(numbers) == 1, numbers
    return numbers[0]


UNPLUGS = ["master closed", "hung up"]
# The ways a pseudo-terminal can go and come back: as the same pair, its other side still there.
COMING_BACK = ["hung up", "unplugged"]


@pytest.mark.parametrize("how", UNPLUGS)
def test_gone_is_said_once_and_the_dead_descriptor_closed(adapter, traced, capfd, how):
    path = adapter.device.path
    before = the_tracers_number(path, adapter.device.slave)
    adapter.unplug(how)
    assert until(lambda: not traced.connected)
    assert traced.running is True
    # Nothing of the tracer's holds the device, so the kernel can free it (and give a re-plugged
    # adapter its old name): a pair whose other side closed, not even a copy.
    assert until(lambda: before not in open_numbers(path))
    if how == "master closed":
        assert until(lambda: open_numbers(path) == [])
    err = capfd.readouterr().err
    if how == "hung up":
        time.sleep(0.5)  # several reopen attempts of a path that stays: still one line each way
        err += capfd.readouterr().err
        assert err.count("Tracer: device back\n") == 1, err
        assert until(lambda: traced.connected)
    else:
        time.sleep(0.5)  # the path's device is missing meanwhile: tried again, never said again
        err += capfd.readouterr().err
        assert "Tracer: device back" not in err
    assert err.count("Tracer: device gone: ") == 1, err
    assert "Tracer: device gone: hung up\n" in err or "Tracer: device gone: Input/output error\n" in err, err


def pts_number(path: str) -> int:
    return int(path.rsplit("/", 1)[1])


def reused(path: str, timeout: float) -> Device | None:
    """A new pseudo-terminal under the number of a pair that ended. The kernel hands out the
    lowest free number: pairs below it are kept open meanwhile, and one above it means another
    process has the number for now, so it is given back and tried again."""
    below, found = [], None
    deadline = time.monotonic() + timeout
    while found is None and time.monotonic() < deadline:
        pair = Device()
        if pair.path == path:
            found = pair
        elif pts_number(pair.path) < pts_number(path):
            below.append(pair)
        else:
            pair.close()
            time.sleep(0.01)
    for pair in below:
        pair.close()
    return found


def readable(fd: int, timeout: float) -> bool:
    return bool(select.select([fd], [], [], timeout)[0])


@pytest.mark.parametrize("through, other", [("its path", "its number reused"), ("its link", "its number reused"),
                                              ("its link", "a new pair under the link")])
def test_a_pair_whose_other_side_closed_never_comes_back(adapter, capfd, through, other):
    """The simulator behind the tracer's pseudo-terminal ends; the user's next terminal gets its
    number, or the link leads to another pair. The tracer says so once and leaves that terminal
    as it was: no lock, no settings, nothing written, nothing of what the user types read."""
    port = adapter.device.path if through == "its path" else adapter.link
    tracer = Tracer.Tracer(port, B115200)
    assert tracer.start()
    try:
        path = adapter.device.path
        adapter.unplug("master closed")
        assert until(lambda: not tracer.connected)
        if other == "a new pair under the link":
            adapter.replace()
            user = adapter.device
        else:
            found = reused(path, 4 * SLACK)
            if found is None:
                pytest.skip(f"another process kept {path} the whole time")
            adapter.device, adapter.present, user = found, True, found
        # The user's terminal, as a shell has it: echoing, in lines.
        settings = termios.tcgetattr(user.slave)
        settings[3] |= termios.ICANON | termios.ECHO
        termios.tcsetattr(user.slave, termios.TCSANOW, settings)
        settings = termios.tcgetattr(user.slave)
        another = f"Tracer: \u201c{port}\u201d is now another device; not taking it\n"
        err = ""

        def said() -> bool:
            nonlocal err
            err += capfd.readouterr().err
            return another in err

        assert until(said, SLACK), err
        tracer.write_message(b"frame")  # dropped in the gap
        time.sleep(0.5)  # several tries of the path meanwhile: still said once
        err += capfd.readouterr().err
        assert err.count(another) == 1 and "Tracer: device back" not in err, err
        assert not tracer.connected
        assert termios.tcgetattr(user.slave) == settings
        assert not readable(user.master, 0.2), "the tracer wrote to the user's terminal"
        os.write(user.master, b"typed\n")
        assert readable(user.slave, SLACK) and os.read(user.slave, 100) == b"typed\n"
        probe = os.open(user.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)  # no lock of the tracer's on it
        finally:
            os.close(probe)
        other_tracer = Tracer.Tracer(user.path, B115200)
        assert other_tracer.start()  # free for anyone else
        other_tracer.stop()
    finally:
        tracer.stop()


def test_a_gap_costs_no_cpu(adapter, traced):
    adapter.unplug("master closed")
    assert until(lambda: not traced.connected)
    used = resource.getrusage(resource.RUSAGE_SELF)
    time.sleep(1.5)
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - used.ru_utime) + (after.ru_stime - used.ru_stime)
    assert cpu < 0.15, f"{cpu:.3f} s of CPU in a 1.5 s gap: the reader spins"  # 1 % would be 0.015 s


def test_a_write_in_a_gap_is_dropped_with_a_line_and_never_reaches_a_reused_number(adapter, traced, capfd, tmp_path):
    old = the_tracers_number(adapter.device.path, adapter.device.slave)
    adapter.unplug("master closed")
    assert until(lambda: not traced.connected)
    assert until(lambda: old not in open_numbers(adapter.device.path))
    capfd.readouterr()
    # The process hands the freed number to the next file it opens: the user's.
    victim = tmp_path / "user-data"
    own = os.open(victim, os.O_RDWR | os.O_CREAT)
    try:
        os.dup2(own, old)
        began = time.monotonic()
        for _ in range(3):
            traced.write_message(b"\x01\x02\x03")
        took = time.monotonic() - began
        assert victim.read_bytes() == b""
        assert os.fstat(old).st_size == 0
    finally:
        if old != own:
            os.close(old)
        os.close(own)
    assert capfd.readouterr().err == "Tracer write failed: No such device\n" * 3
    assert took < SLACK  # said at once, without waiting on anything


@pytest.mark.parametrize("how", COMING_BACK)
def test_back_under_the_same_path_with_everything_in_order_and_owned_again(adapter, traced, capfd, how):
    adapter.device.write(encode(b"before"))
    assert traced.wait(SLACK)
    adapter.unplug(how)
    assert until(lambda: not traced.connected)
    if how == "unplugged":
        adapter.plug()
    assert until(lambda: traced.connected)
    adapter.device.write(encode(b"after"))
    assert [bytes(m) for m in wait_for_messages(traced, 2, SLACK)] == [b"before", b"after"]
    # Sent on the line that came back.
    traced.write_message(b"answer")
    assert adapter.device.read(len(encode(b"answer"))) == encode(b"answer")
    # Another opener is refused again.
    other = Tracer.Tracer(adapter.link, B115200)
    assert other.start() is False
    err = capfd.readouterr().err
    assert "Device or resource busy" in err and err.count("Tracer: device back\n") == 1, err


def test_half_a_frame_from_before_a_gap_is_never_joined_to_what_follows(adapter, traced):
    frame = encode(b"cut short by the gap")
    # Every byte but a frame's last has bit 7 set. One write: once its whole message is queued,
    # the half frame after it has reached the line too, and the reader reads all it holds.
    adapter.device.write(encode(b"whole before") + frame[:-3])
    assert traced.wait(SLACK)
    assert until(adapter.drained)
    adapter.unplug("hung up")
    assert until(lambda: not traced.connected)
    assert until(lambda: traced.connected)
    adapter.device.write(encode(b"whole"))
    # One frame's end comes: "whole", or the half frame joined to it.
    assert [bytes(m) for m in wait_for_messages(traced, 2, SLACK)] == [b"whole before", b"whole"]


def test_a_waiter_sleeps_through_the_gap_and_wakes_for_the_first_message_after(adapter, traced):
    woke = []
    waiter = threading.Thread(target=lambda: woke.append(traced.wait(4 * SLACK)))
    waiter.start()
    adapter.unplug("unplugged")
    assert until(lambda: not traced.connected)
    adapter.plug()
    assert until(lambda: traced.connected)
    assert waiter.is_alive() and not woke  # no message came
    adapter.device.write(encode(b"first after"))
    waiter.join(4 * SLACK)
    assert woke == [True]
    assert [bytes(m) for m in traced.get_messages()] == [b"first after"]


def test_stop_in_a_gap_returns_at_once_and_start_is_as_before(adapter, capfd):
    tracer = Tracer.Tracer(adapter.link, B115200)
    assert tracer.start()
    adapter.unplug("master closed")
    assert until(lambda: not tracer.connected)
    began = time.monotonic()
    tracer.stop()
    assert time.monotonic() - began < SLACK
    assert (tracer.running, tracer.connected) == (False, False)
    assert tracer.start() is False  # nothing under the link: the open fails as today
    adapter.replace()  # a start takes whatever device the path names
    assert tracer.start() is True and tracer.connected
    adapter.device.write(encode(b"again"))
    assert tracer.wait(SLACK)
    assert tracer.get_messages() == [list(b"again")]
    tracer.stop()
    err = capfd.readouterr().err
    assert err.count("Tracer: device gone") == 1 and "Tracer: device back" not in err, err


def test_connected_before_start_and_after_stop(adapter):
    tracer = Tracer.Tracer(adapter.link, B115200)
    assert (tracer.running, tracer.connected) == (False, False)
    assert tracer.start()
    assert (tracer.running, tracer.connected) == (True, True)
    tracer.stop()
    assert (tracer.running, tracer.connected) == (False, False)


def test_the_end_of_a_fifo_is_no_gap(tmp_path, capfd):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    writer_end = os.open(path, os.O_RDWR)  # keeps the FIFO open while the tracer opens it
    tracer = Tracer.Tracer(str(path), B115200)
    assert tracer.start()
    os.write(writer_end, encode(b"last words"))
    assert tracer.wait(SLACK)
    os.close(writer_end)  # its end: reads return 0 from now on
    time.sleep(0.3)
    assert (tracer.running, tracer.connected) == (True, True)
    assert tracer.get_messages() == [list(b"last words")]
    tracer.stop()
    assert "device gone" not in capfd.readouterr().err


def test_a_forked_child_in_a_gap_has_a_stopped_copy(tmp_path):
    result = run_isolated(f"""
    import os, time, warnings
    import Tracer
    from conftest import B115200, Device
    from seven_bit import encode
    from test_gaps import Adapter, until
    import pathlib
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with a reader running
    adapter = Adapter(pathlib.Path({str(tmp_path)!r}))
    tracer = Tracer.Tracer(adapter.link, B115200)
    assert tracer.start()
    adapter.unplug("unplugged")
    assert until(lambda: not tracer.connected)
    to_child_r, to_child_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        print("child", tracer.running, tracer.connected, flush=True)
        os.read(to_child_r, 1)  # the device is back, and the parent's reader has it
        print("child", tracer.running, tracer.connected, flush=True)
        os._exit(0)
    adapter.plug()
    assert until(lambda: tracer.connected)
    os.write(to_child_w, b"x")
    os.waitpid(pid, 0)
    adapter.device.write(encode(b"parent's"))
    assert tracer.wait(5)
    print("parent", tracer.get_messages())
    tracer.stop()
    """, timeout=60)
    lines = [line for line in result.stdout.splitlines() if line != "Read loop"]
    assert lines == ["child False False", "child False False",
                     "parent [[112, 97, 114, 101, 110, 116, 39, 115]]"], result.stdout + result.stderr


def test_twenty_hang_ups_under_writers_and_waiters():
    """Numbered messages stream while the line is hung up twenty times in two seconds, with
    writer and waiter threads at the tracer (the GIL off on a free-threaded build): whatever a gap
    cuts, nothing arrives garbled, twice or out of order, and the trace goes on to the end."""
    result = run_isolated("""
    import faulthandler, fcntl, os, threading, time
    import Tracer
    from conftest import B115200, Device
    from seven_bit import encode
    # A hang shows every thread where it stands, before the harness kills the child.
    faulthandler.dump_traceback_later(100, exit=True)
    TIOCVHANGUP = 0x5437
    device = Device()
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()
    done = threading.Event()
    taken, woken = [], [0]

    def send(data):
        while data and not done.is_set():
            try:
                data = data[os.write(device.master, data):]
            except BlockingIOError:
                time.sleep(0.0005)
            except OSError:
                return

    def feed():
        number = 0
        while not done.is_set():
            send(encode(number.to_bytes(4, "big") + bytes([number & 0xFF]) * 11))
            number += 1
            time.sleep(0.0005)

    def write():
        while not done.is_set():
            tracer.write_message(b"request")
            time.sleep(0.001)

    taking = threading.Lock()  # so that two waiters' batches land in the order they were taken

    def wait():
        while not done.is_set():
            if tracer.wait(0.05):
                with taking:
                    woken[0] += 1
                    taken.extend(tracer.get_messages())

    def drain():
        while not done.is_set():
            try:
                os.read(device.master, 65536)
            except OSError:
                time.sleep(0.001)

    threads = [threading.Thread(target=f) for f in (feed, write, write, wait, wait, drain)]
    for t in threads:
        t.start()
    for _ in range(20):
        time.sleep(0.1)
        line = os.open(device.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)  # a hang-up ends every open
        fcntl.ioctl(line, TIOCVHANGUP)
        os.close(line)
    deadline = time.monotonic() + 10
    while not tracer.connected and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)
    done.set()
    for t in threads:
        t.join()
    device.write(encode(b"the end"))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not (taken and bytes(taken[-1]) == b"the end"):
        tracer.wait(0.1)
        taken.extend(tracer.get_messages())
    tracer.stop()
    numbers = [int.from_bytes(bytes(m[:4]), "big") for m in taken[:-1]]
    garbled = [m for m in taken[:-1] if len(m) != 15 or bytes(m[4:]) != bytes([m[3]]) * 11]
    print("end", bytes(taken[-1]) == b"the end")
    print("garbled", len(garbled))
    print("ordered", all(a < b for a, b in zip(numbers, numbers[1:])))
    print("received", len(numbers) > 100, "woken", woken[0] > 0)
    """, timeout=120, env=NO_GIL)
    err = result.stderr
    lines = [line for line in result.stdout.splitlines() if line != "Read loop"]
    assert lines == ["end True", "garbled 0", "ordered True", "received True woken True"], result.stdout + err
    assert 1 <= err.count("Tracer: device gone") == err.count("Tracer: device back") <= 20, err
