"""The tracer-monitor command, run as installed, against pseudo-terminals. The device is
reached through a symlink to the pty's slave, so removing the link and hanging the line up plays
an adapter being unplugged, and putting the link back plays it plugged in again (a new pty would
be another adapter, which the tracer does not take)."""

import contextlib
import fcntl
import glob
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import types

import pytest

import Tracer
from conftest import B115200, Device, line_rates, run_isolated
from seven_bit import decode, encode
from harness import wait_for_messages
from ser2net import Ser2net
from tracer_monitor import cli, ports
from tracer_monitor.device.simulator import SimulatedDevice, answer

COMMAND = os.path.join(os.path.dirname(sys.executable), "tracer-monitor")
TIOCVHANGUP = 0x5437  # hangs a terminal up as the kernel does when its device goes
TIOCSPTLCK = 0x40045431  # a locked pty refuses to open its slave: a device still away


class Monitor:
    """A running tracer-monitor in a session of its own, killed as a group if it outlives the test."""

    def __init__(self, *args: str, stdin: bool = False):
        self.process = subprocess.Popen([COMMAND, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, text=True,
                                        start_new_session=True)
        self.err = ""  # standard error read so far

    def finish(self, timeout: float = 10, input: str | None = None) -> tuple[int, str, str]:
        """Status, standard output and the whole of standard error."""
        try:
            out, err = self.process.communicate(input=input, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            out, err = self.process.communicate()
            pytest.fail(f"the monitor hung\nstdout:\n{out}\nstderr:\n{self.err}{err}")
        return self.process.returncode, out, self.err + err

    def kill(self) -> None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)

    def wait_for_stderr_line(self, what: str, timeout: float = 5) -> None:
        """Reads standard error up to a line holding `what` (the rest stays to be read). A
        monitor silent for `timeout` is killed, which ends the read."""
        deadline = threading.Timer(timeout, self.kill)
        deadline.start()
        try:
            while line := self.process.stderr.readline():
                self.err += line
                if what in line:
                    return
        finally:
            deadline.cancel()
        self.kill()
        pytest.fail(f"no line with {what!r} on standard error:\n{self.err}")


@pytest.fixture
def linked(device, tmp_path):
    """The device behind a symlink, as a stable name of an adapter would be."""
    link = tmp_path / "ttyTEST"
    link.symlink_to(device.path)
    return device, str(link)


def test_text_and_json_lines(linked, tmp_path):
    device, port = linked
    for as_json in (False, True):
        monitor = Monitor(port, "--count", "2", "--send", "01 02 ff", *(["--json"] if as_json else []))
        monitor.wait_for_stderr_line("opened")
        assert decode(device.read(4)) == b"\x01\x02\xff"
        device.write(encode(b"hi\x00") + encode(bytes(range(40))))
        status, out, err = monitor.finish()
        assert status == 0
        lines = out.splitlines()
        assert len(lines) == 3, out  # standard output carries message lines only
        if as_json:
            records = [json.loads(line) for line in lines]
            assert [(r["dir"], r["data"]) for r in records] == [
                ("tx", "0102ff"), ("rx", "686900"), ("rx", bytes(range(40)).hex())]
            assert all(abs(r["time"] - time.time()) < 60 and r["elapsed"] >= 0 for r in records)
        else:
            assert lines[0].split()[1:] == ["tx", "3", "01", "02", "ff", "..."]
            assert lines[1].split()[1:] == ["rx", "3", "68", "69", "00", "hi."]
            assert lines[2].split()[1:4] == ["rx", "40", "00"]
            assert lines[2].split()[34] == "1f…", "32 bytes, then an ellipsis"
            assert float(lines[2].split()[0]) >= float(lines[1].split()[0]) >= 0
        assert "received 2 messages (43 bytes), sent 1 in" in err


def test_capture_survives_a_kill(linked, tmp_path):
    device, port = linked
    capture = tmp_path / "trace.jsonl"
    capture.write_text('{"earlier": "run"}\n')  # appended to, never truncated
    monitor = Monitor(port, "--capture", str(capture), "--send", "aa")
    monitor.wait_for_stderr_line("opened")
    # The device answers what was sent: whatever comes in before the send is recorded before it.
    assert decode(device.read(2)) == b"\xaa"
    messages = [bytes([n]) * (n + 1) for n in range(50)]
    device.write(b"".join(encode(m) for m in messages))
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and capture.read_text().count("\n") < 53:
        time.sleep(0.02)
    os.killpg(monitor.process.pid, signal.SIGKILL)
    monitor.finish()
    records = [json.loads(line) for line in capture.read_text().splitlines()]
    assert records[0] == {"earlier": "run"}
    assert records[1]["version"] == 2 and records[1]["port"] == port
    assert [(r["dir"], bytes.fromhex(r["data"])) for r in records[2:]] == \
        [("tx", b"\xaa")] + [("rx", m) for m in messages]
    # Each message's time is when it came: the answered request before the messages.
    times = [r["time_ns"] for r in records[2:]]
    assert times == sorted(times) and records[1]["time_ns"] <= times[0]


def test_seconds_and_input(linked):
    device, port = linked
    monitor = Monitor(port, "--input", "--seconds", "1.5", stdin=True)
    began = time.monotonic()
    status, out, err = monitor.finish(input="01 02\nzz\n\n03:04:05\n")
    assert status == 0 and time.monotonic() - began < 8
    assert [line.split()[1:3] for line in out.splitlines()] == [["tx", "2"], ["tx", "3"]]
    assert "standard input line 2: not a hex message: 'zz', skipped" in err
    assert decode(device.read(3)) + decode(device.read(4)) == b"\x01\x02\x03\x04\x05"
    assert "received 0 messages (0 bytes), sent 2 in" in err


def test_line_changes_at_open_and_from_input(linked):
    """The lines given at open, pulses and a break once open, and changes read from standard input
    between messages, each in order and recorded; a pty refuses the lines with the tracer's own
    line, and the monitor goes on."""
    device, port = linked
    monitor = Monitor(port, "--dtr", "0", "--pulse", "rts:5", "--break", "5", "--send", "01", "--input",
                      "--json", "--seconds", "1.5", stdin=True)
    status, out, err = monitor.finish(input=":dtr on\n02\n:pulse dtr\n:break\n:rts\n")
    assert status == 0
    # A pseudo-terminal has no modem lines: the changes it refuses are not made, and only the
    # breaks it takes are in the trace.
    assert records(out) == [("event", "break"), ("tx", b"\x01"), ("tx", b"\x02"), ("event", "break")]
    assert [r.get("detail") for r in map(json.loads, out.splitlines()) if "event" in r] == ["5 ms", "250 ms"]
    assert err.count("Tracer: cannot set DTR: Inappropriate ioctl for device") == 4  # at open, then three changes
    assert err.count("Tracer: cannot set RTS: Inappropriate ioctl for device") == 2
    assert "tracer-monitor: break of 5 ms" in err and "tracer-monitor: break of 250 ms" in err
    assert "standard input line 5: not a command: ':rts'" in err
    assert device.read(4) == encode(b"\x01") + encode(b"\x02")


def wait_until(condition, timeout: float = 5) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


@contextlib.contextmanager
def unpluggable(device, port):
    """Ways for the device to go: each takes it away and returns what brings it back behind
    `port`."""

    def unplugged():  # the adapter pulled out: its name goes, its line hangs up
        os.unlink(port)
        fcntl.ioctl(device.slave, TIOCVHANGUP)

        def plug():
            os.symlink(device.path, port)
            return device
        return plug

    def link_removed():  # only the name goes; the line stays as it was
        os.unlink(port)

        def plug():
            os.symlink(device.path, port)
            return device
        return plug

    def hung_up(briefly):
        # The line hangs up with its path staying: held away until plugged back, or open again
        # as soon as the tracer tries.
        def unplug():
            if not briefly:
                fcntl.ioctl(device.master, TIOCSPTLCK, struct.pack("i", 1))
            fcntl.ioctl(device.slave, TIOCVHANGUP)

            def plug():
                fcntl.ioctl(device.master, TIOCSPTLCK, struct.pack("i", 0))
                return device
            return plug
        return unplug

    yield {"unplugged": unplugged, "link removed": link_removed,
           "hung up": hung_up(False), "hung up briefly": hung_up(True)}


UNPLUGS = ["unplugged", "link removed", "hung up", "hung up briefly"]


def records(text: str) -> list:
    """JSON lines as (kind, value): ("rx", bytes) for a message, ("event", "gone") for an event; a
    capture's header (its format's version) is left out."""
    return [("event", r["event"]) if "event" in r else (r["dir"], bytes.fromhex(r["data"]))
            for r in map(json.loads, text.splitlines()) if "version" not in r]


def without_header(capture: str) -> str:
    first, rest = capture.split("\n", 1)
    assert json.loads(first)["version"] == 2
    return rest


@pytest.mark.parametrize("kind", UNPLUGS)
def test_reconnect_follows_the_device_through_a_gap(linked, tmp_path, kind):
    device, port = linked
    capture = tmp_path / "trace.jsonl"
    monitor = Monitor(port, "--reconnect", "--count", "2", "--json", "--capture", str(capture))
    monitor.wait_for_stderr_line("opened")
    with unpluggable(device, port) as unplug:
        device.write(encode(b"before"))
        wait_until(lambda: '"rx"' in capture.read_text())
        plug = unplug[kind]()
        monitor.wait_for_stderr_line(f"{port} is gone")
        device = plug()
        monitor.wait_for_stderr_line(f"{port} is back")
        device.write(encode(b"after"))
        status, out, err = monitor.finish()
    assert status == 0, err
    assert records(out) == [("rx", b"before"), ("event", "gone"), ("event", "back"), ("rx", b"after")]
    assert without_header(capture.read_text()) == out
    ours = [line for line in err.splitlines() if line.startswith("tracer-monitor:")]
    assert ours[1:3] == [f"tracer-monitor: {port} is gone", f"tracer-monitor: {port} is back"]
    assert len(ours) == 4 and ours[3].startswith("tracer-monitor: received 2 messages (11 bytes), sent 0 in ")
    if kind != "link removed":  # the tracer's own lines: it followed the gap itself
        assert "Tracer: device gone: " in err and "Tracer: device back" in err
    assert err.count("Read loop") == 1  # one reader all along: the tracer was never restarted


@pytest.mark.parametrize("kind", UNPLUGS)
def test_a_device_gone_ends_the_monitor_without_reconnect(linked, tmp_path, kind):
    device, port = linked
    capture = tmp_path / "trace.jsonl"
    monitor = Monitor(port, "--capture", str(capture))
    monitor.wait_for_stderr_line("opened")
    with unpluggable(device, port) as unplug:
        device.write(encode(b"before"))
        wait_until(lambda: '"rx"' in capture.read_text())
        unplug[kind]()
        status, out, err = monitor.finish()
    assert status == 1, err
    assert [line.split()[1:3] for line in out.splitlines()] == [["rx", "6"]]  # no line for the event
    assert records(capture.read_text()) == [("rx", b"before"), ("event", "gone")]
    assert f"tracer-monitor: {port} is gone\n" in err and "received 1 messages (6 bytes)" in err


@pytest.mark.parametrize("args, message", [
    (["--send", "01zz"], "not a hex message: '01zz'"),
    (["--send", ""], "an empty message cannot be sent"),
    (["--baud", "0"], "not a rate: '0'; give bits per second, e.g. 115200, 250000 or 74880"),
    (["--baud", "-9600"], "not a rate: '-9600'"),
    (["--baud", "fast"], "not a rate: 'fast'"),
    (["--baud", "4294967296"], "not a rate: '4294967296'"),
    # Numbers the Tracer module would read as the speed code of another rate.
    (["--baud", "13"], "unsupported rate 13: the Tracer module takes this number as a speed code"),
    (["--baud", "B4098"], "unsupported rate 4098"),
    (["--capture", "/no/such/folder/trace.jsonl"], "cannot write the capture file"),
    (["--count", "0"], "--count must be positive"),
    ([], "give a PORT or --simulate"),
    (["--dtr", "2"], "not a line state: '2'; give 1 or 0 (on or off)"),
    (["--rts", "high"], "not a line state: 'high'"),
    (["--pulse", "cts"], "not a line to pulse: 'cts'; give dtr or rts, optionally with :MS"),
    (["--pulse", "dtr:soon"], "not a length for a pulse: 'soon'"),
    (["--break", "-5"], "not a length for a break: '-5'"),
])
def test_usage_errors_come_before_the_device_is_opened(linked, args, message):
    device, port = linked
    status, out, err = Monitor(*([port] if args else []), *args).finish()
    assert status == 2 and out == ""
    assert message in err
    assert "opened" not in err and "Read loop" not in err


def test_hints_follow_the_error_not_the_words(other_user_python):
    """The hint is chosen by the error start() kept: a user who may not open the device is told
    to join its group, a remote port where nothing listens to look at its server."""
    from conftest import NOBODY, as_user
    device = Device()
    try:
        os.chmod(device.path, 0o600)  # root's alone, as a serial device is dialout's
        denied = subprocess.run([*other_user_python.monitor, device.path, "--seconds", "1"], capture_output=True,
                                text=True, timeout=60, env=other_user_python.env, cwd="/", preexec_fn=as_user(NOBODY))
    finally:
        device.close()
    assert denied.returncode == 1, denied.stderr
    assert denied.stderr.splitlines()[-1] == ("tracer-monitor: hint: add your user to the dialout group "
                                              "(sudo usermod -aG dialout $USER), then log in again"), denied.stderr
    with socket.socket() as probe:  # a port that nothing listens on once it is let go
        probe.bind(("127.0.0.1", 0))
        url = f"socket://127.0.0.1:{probe.getsockname()[1]}"
    status, out, err = Monitor(url).finish()
    assert (status, out) == (1, "")
    assert err.splitlines()[-1] == f"tracer-monitor: hint: nothing listens at {url}; is ser2net running there, on that port?"


def test_unopenable_port():
    status, out, err = Monitor("/dev/no-such-adapter").finish()
    assert status == 1 and out == ""
    assert err.splitlines() == [
        "Tracer: failed to open port \u201c/dev/no-such-adapter\u201d: No such file or directory",
        "tracer-monitor: hint: tracer-monitor --list shows the serial devices of this machine"]


def test_port_in_use_by_another_program(linked):
    device, port = linked
    owner = Tracer.Tracer(device.path, B115200)
    assert owner.start()
    status, out, err = Monitor(port, "--seconds", "5").finish()
    owner.stop()
    assert status == 1 and out == ""
    assert err.splitlines() == [
        f"Tracer: failed to open port \u201c{port}\u201d: Device or resource busy",
        f"tracer-monitor: hint: {port} is held by PID {os.getpid()} ({holder_command()}), a tracer; "
        f"watch it with: tracer-monitor --watch {port}"]


def holder_command() -> str:
    """This process's command line as the monitor names a holder."""
    with open("/proc/self/cmdline", "rb") as file:
        text = " ".join(word.decode() for word in file.read().split(b"\0") if word)
    return text if len(text) <= 60 else text[:59] + "…"


def test_port_held_by_a_program_that_is_no_tracer(linked):
    device, port = linked
    # Another program that locks the port as a tracer does, but lets nobody watch it.
    code = (f"import fcntl, os, time; fd = os.open({device.path!r}, os.O_RDWR | os.O_NOCTTY); "
            "fcntl.flock(fd, fcntl.LOCK_EX); print('held', flush=True); time.sleep(60)")
    holder = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert holder.stdout.readline() == "held\n"
        status, out, err = Monitor(port, "--seconds", "5").finish()
        assert status == 1 and out == ""
        hint = err.splitlines()[1]
        assert hint.startswith(f"tracer-monitor: hint: {port} is held by PID {holder.pid} ({sys.executable} -c ")
        assert hint.endswith("; it is not a tracer, so it cannot be watched")
    finally:
        holder.kill()
        holder.wait()


class Sysfs:
    """A fake sysfs and /dev, laid out as Linux lays them out: a device is a folder with its
    subsystem, driver and attributes; a tty is a class entry with a link to its device."""

    def __init__(self, root):
        self.sys, self.dev = root / "sys", root / "dev"
        for folder in (self.sys / "class" / "tty", self.dev / "serial" / "by-id"):
            folder.mkdir(parents=True)

    def device(self, path, subsystem, driver=None, **attrs):
        folder = self.sys / "devices" / path
        folder.mkdir(parents=True, exist_ok=True)
        (self.sys / "bus" / subsystem / "drivers").mkdir(parents=True, exist_ok=True)
        (folder / "subsystem").symlink_to(self.sys / "bus" / subsystem)
        if driver is not None:
            (self.sys / "bus" / subsystem / "drivers" / driver).mkdir(exist_ok=True)
            (folder / "driver").symlink_to(self.sys / "bus" / subsystem / "drivers" / driver)
        for name, value in attrs.items():
            (folder / name).write_text(f"{value}\n")
        return folder

    def tty(self, name, device=None, by_id=None, node=True, **attrs):
        folder = (device / "tty" if device is not None else self.sys / "devices" / "virtual" / "tty") / name
        folder.mkdir(parents=True)
        (self.sys / "class" / "tty" / name).symlink_to(folder)
        if device is not None:
            (folder / "device").symlink_to(device)
        for attr, value in attrs.items():
            (folder / attr).write_text(f"{value}\n")
        if node:
            (self.dev / name).touch()
        if by_id is not None:
            (self.dev / "serial" / "by-id" / by_id).symlink_to(f"../../{name}")

    def usb(self, path, interfaces, **attrs):
        """A USB device at its bus place with its interfaces (name: interface string or None)."""
        self.device(path, "usb", bNumInterfaces=f"{len(interfaces):2}", **attrs)
        return [self.device(f"{path}/{path.rsplit('/', 1)[-1]}:1.{n}", "usb", driver=driver,
                            **({} if label is None else {"interface": label}))
                for n, (driver, label) in enumerate(interfaces)]


def machine(root):
    """Adapters of many kinds, an on-board UART, and ttys that are no serial devices."""
    fake = Sysfs(root)
    bus = "pci0000:00/0000:00:14.0/usb1"
    ftdi = {"idVendor": "0403", "idProduct": "6001", "manufacturer": "FTDI", "product": "FT232R USB UART"}
    for place, tty, serial in (("1-1", "ttyUSB1", "A50285BI"), ("1-2", "ttyUSB0", "A9XK2L0Q")):
        (interface,) = fake.usb(f"{bus}/{place}", [("ftdi_sio", None)], serial=serial, **ftdi)
        fake.tty(tty, fake.device(f"{bus}/{place}/{place}:1.0/{tty}", "usb-serial", "ftdi_sio"),
                 by_id=f"usb-FTDI_FT232R_USB_UART_{serial}-if00-port0" if tty == "ttyUSB1" else None)
    # Behind a hub, no serial number: udev names it by its bus place alone (by-path), so no by-id.
    (interface,) = fake.usb(f"{bus}/1-3/1-3.2", [("ch341", None)], idVendor="1a86", idProduct="7523",
                            product="USB Serial")
    fake.tty("ttyUSB2", fake.device(f"{bus}/1-3/1-3.2/1-3.2:1.0/ttyUSB2", "usb-serial", "ch341-uart"))
    two = fake.usb(f"{bus}/1-4", [("cp210x", "Enhanced Com Port"), ("cp210x", "Standard Com Port")],
                   idVendor="10c4", idProduct="ea70", serial="0096D8B1", manufacturer="Silicon Labs",
                   product="CP2105 Dual USB to UART Bridge Controller")
    for n, interface in enumerate(two):
        fake.tty(f"ttyUSB{3 + n}", fake.device(f"{bus}/1-4/1-4:1.{n}/ttyUSB{3 + n}", "usb-serial", "cp210x"),
                 by_id=f"usb-Silicon_Labs_CP2105_Dual_USB_to_UART_Bridge_Controller_0096D8B1-if0{n}-port0")
    # Without strings: known by its driver.
    fake.usb(f"{bus}/1-5", [("pl2303", None)], idVendor="067b", idProduct="2303")
    fake.tty("ttyUSB5", fake.device(f"{bus}/1-5/1-5:1.0/ttyUSB5", "usb-serial", "pl2303"))
    # One whose node this /dev lacks (a container's): no name to open it by.
    fake.usb(f"{bus}/1-6", [("ftdi_sio", None)], serial="FT0NODE", **ftdi)
    fake.tty("ttyUSB6", fake.device(f"{bus}/1-6/1-6:1.0/ttyUSB6", "usb-serial", "ftdi_sio"), node=False)
    (acm,) = fake.usb("pci0000:00/0000:00:14.0/usb2/2-1", [("cdc_acm", "Board CDC")], idVendor="2e8a",
                      idProduct="0005", serial="e6614c311b7e6f35", product="Board in FS mode")
    fake.tty("ttyACM0", acm, by_id="usb-MicroPython_Board_in_FS_mode_e6614c311b7e6f35-if00")
    # The on-board UART as Linux 6.5 and later show it: a serial-base port under its pnp device.
    fake.device("pnp0/00:00", "pnp", "serial")
    fake.device("pnp0/00:00/00:00:0", "serial-base", "ctrl")
    fake.tty("ttyS0", fake.device("pnp0/00:00/00:00:0/00:00:0.0", "serial-base", "port"),
             type=4, irq=4, port="0x3F8")
    # Ports the 8250 driver reserves without a UART there, one with an address of its legacy place.
    fake.device("platform/serial8250", "platform", "serial8250")
    fake.device("platform/serial8250/serial8250:0", "serial-base", "ctrl")
    for n, (irq, address) in enumerate(((3, "0x2F8"), (0, "0x0")), 1):
        fake.tty(f"ttyS{n}", fake.device(f"platform/serial8250/serial8250:0/serial8250:0.{n}", "serial-base",
                                         "port"), type=0, irq=irq, port=address)
    for tty in ("tty1", "ttyp0", "console", "ptmx"):  # a virtual console, a pty, and the like
        fake.tty(tty)
    return fake


def test_list_tells_adapters_apart(tmp_path):
    # Adapters of one make told apart by serial number, one of them known by id; each port of a
    # two-port adapter; a cdc_acm board; a built-in port without USB details.
    fake = machine(tmp_path)
    listed = ports.list_ports(str(fake.sys), str(fake.dev))
    d, by_id = fake.dev, fake.dev / "serial" / "by-id"
    assert [ports.port_line(port) for port in listed] == [
        f"{d}/ttyACM0  {by_id}/usb-MicroPython_Board_in_FS_mode_e6614c311b7e6f35-if00  2e8a:0005  e6614c311b7e6f35"
        "  Board in FS mode - Board CDC",
        f"{d}/ttyS0  -  -  -  n/a",
        f"{d}/ttyUSB0  -  0403:6001  A9XK2L0Q  FT232R USB UART",
        f"{d}/ttyUSB1  {by_id}/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0  0403:6001  A50285BI  FT232R USB UART",
        f"{d}/ttyUSB2  -  1a86:7523  -  USB Serial",
        f"{d}/ttyUSB3  {by_id}/usb-Silicon_Labs_CP2105_Dual_USB_to_UART_Bridge_Controller_0096D8B1-if00-port0"
        "  10c4:ea70  0096D8B1  CP2105 Dual USB to UART Bridge Controller - Enhanced Com Port",
        f"{d}/ttyUSB4  {by_id}/usb-Silicon_Labs_CP2105_Dual_USB_to_UART_Bridge_Controller_0096D8B1-if01-port0"
        "  10c4:ea70  0096D8B1  CP2105 Dual USB to UART Bridge Controller - Standard Com Port",
        f"{d}/ttyUSB5  -  067b:2303  -  pl2303",
    ]
    assert listed[3] == {"device": f"{d}/ttyUSB1", "by_id": f"{by_id}/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                         "description": "FT232R USB UART", "vid": "0403", "pid": "6001", "serial_number": "A50285BI"}
    assert ports.list_ports(str(tmp_path / "none"), str(fake.dev)) == []


def pyserial_listing(monkeypatch, sysfs, dev):
    """What --list showed when pyserial found the ports, its reads of /sys and /dev moved to a
    fake tree; None without pyserial."""
    try:
        from serial.tools import list_ports_linux
    except ImportError:
        return None
    if sysfs != "/sys" or dev != "/dev":
        def moved(path):
            for real, fake in (("/sys/", f"{sysfs}/"), ("/dev/", f"{dev}/")):
                if path.startswith(real):
                    return fake + path[len(real):]
            return path
        monkeypatch.setattr(list_ports_linux, "os", types.SimpleNamespace(path=types.SimpleNamespace(
            exists=lambda p: os.path.exists(moved(p)), realpath=lambda p: os.path.realpath(moved(p)),
            islink=lambda p: os.path.islink(moved(p)), join=os.path.join, dirname=os.path.dirname,
            basename=os.path.basename)))
        monkeypatch.setattr(list_ports_linux, "glob", types.SimpleNamespace(glob=lambda p: glob.glob(moved(p))))
        monkeypatch.setattr(list_ports_linux, "open", lambda p, *a, **k: open(moved(p), *a, **k), raising=False)
    by_id = {os.path.realpath(link): link for link in glob.glob(os.path.join(dev, "serial", "by-id", "*"))}
    return {port.device: {"device": port.device, "by_id": by_id.get(os.path.realpath(port.device)),
                          "description": port.description,
                          "vid": None if port.vid is None else f"{port.vid:04x}",
                          "pid": None if port.pid is None else f"{port.pid:04x}",
                          "serial_number": port.serial_number}
            for port in list_ports_linux.comports()}


def test_list_as_pyserial_listed(tmp_path, monkeypatch):
    # The same devices as pyserial listed them, but for what it told wrongly: the 8250's reserved
    # ports with no UART (the platform device is their grandparent since Linux 6.5, so pyserial
    # no longer hid them) and an adapter without strings (pyserial gave its tty's name).
    fake = machine(tmp_path)
    before = pyserial_listing(monkeypatch, str(fake.sys), str(fake.dev))
    if before is None:
        pytest.skip("no pyserial to compare with")
    d = fake.dev
    assert [before.pop(f"{d}/ttyS{n}")["description"] for n in (1, 2)] == ["n/a", "n/a"]
    assert before[f"{d}/ttyUSB5"].pop("description") == "ttyUSB5"
    now = {port["device"]: port for port in ports.list_ports(str(fake.sys), str(fake.dev))}
    assert now[f"{d}/ttyUSB5"].pop("description") == "pl2303"
    assert now == before


def test_list_on_this_machine_as_pyserial_listed(monkeypatch):
    # A device that both find is told the same; one that pyserial alone found is a reserved port
    # without a UART.
    before = pyserial_listing(monkeypatch, "/sys", "/dev")
    if before is None:
        pytest.skip("no pyserial to compare with")
    now = {port["device"]: port for port in ports.list_ports()}
    assert {device: now[device] for device in now.keys() & before.keys()} == \
        {device: before[device] for device in now.keys() & before.keys()}
    for device in before.keys() - now.keys():
        assert ports.read("/sys/class/tty", os.path.basename(device), "type") in ("0", None), device


def test_list_on_this_machine():
    status, text, err = Monitor("--list").finish()
    assert status == 0, err
    status, lines, err = Monitor("--list", "--json").finish()
    assert status == 0, err
    records = [json.loads(line) for line in lines.splitlines()]
    assert [cli.port_line(r) for r in records] == text.splitlines() or (records, text) == ([], "no serial devices found\n")
    assert all(r["device"].startswith("/dev/") for r in records)
    # Run from the checkout, the installed package is what runs, not the source folder.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for args, out in ((["--list"], text), (["--help"], None)):
        as_module = subprocess.run([sys.executable, "-m", "tracer_monitor", *args], capture_output=True, text=True,
                                   cwd=root)
        assert as_module.returncode == 0, as_module.stderr
        assert out is None or as_module.stdout == out


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_interrupted_monitor_ends_cleanly(linked, signum):
    device, port = linked
    monitor = Monitor(port)
    monitor.wait_for_stderr_line("opened")
    device.write(encode(b"x"))
    time.sleep(0.3)
    monitor.process.send_signal(signum)
    status, out, err = monitor.finish()
    assert status == 0
    assert out.split()[1:] == ["rx", "1", "78", "x"]
    assert "received 1 messages (1 bytes), sent 0 in" in err
    assert "Traceback" not in err


def test_simulated_device():
    status, out, err = Monitor("--simulate", "--count", "3", "--send", "0a0b", "--json").finish()
    assert status == 0
    records = [json.loads(line) for line in out.splitlines()]
    assert records[0] == {**records[0], "dir": "tx", "data": "0a0b"}
    assert {"dir": "rx", "data": "00010a0b"}.items() <= records[1].items()
    assert len(records) == 4 and all(r["dir"] == "rx" for r in records[1:])


@pytest.mark.parametrize("text, rate", [
    ("115200", 115200),  # every rate goes to the module as it is, standard or not
    ("B115200", 115200),
    ("b9600", 9600),
    ("250000", 250000),
    ("74880", 74880),
    ("B250000", 250000),
])
def test_rates_and_constant_names(text, rate):
    assert cli.parse_rate(text) == rate
    assert cli.check_rate(rate) == rate


@pytest.mark.parametrize("text, rate", [("250000", 250000), ("74880", 74880), ("B115200", 115200)])
def test_the_line_runs_at_the_rate_given(linked, text, rate):
    device, port = linked
    status, out, err = Monitor(port, "--baud", text, "--seconds", "0.2").finish()
    assert status == 0 and f"tracer-monitor: opened {port} at {rate} baud\n" in err and "Tracer:" not in err, err
    assert line_rates(device.slave) == (rate, rate)  # a pty keeps its rates after the last close


def test_exchange_with_the_simulated_device():
    """Every kind of message goes out and comes back intact, in order, as the device answers it."""
    messages = [b"\x00", b"\xff", b"hello", bytes([0x00, 0xFF, 0x7F, 0x80, 0x01]), b"seven b",
                b"a message longer than seven bytes", bytes(range(256))]
    with SimulatedDevice(period=None) as device:
        tracer = Tracer.Tracer(device.path, B115200)
        assert tracer.start()
        for sequence, message in enumerate(messages, start=1):
            tracer.write_message(message)
            assert wait_for_messages(tracer, 1, timeout=2.0) == [list(answer(sequence, message))]
        tracer.stop()
    assert device.received == messages


# --- a remote port, served by ser2net ----------------------------------------------------------

def inotify_watches(pid: int) -> int:
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):  # closed meanwhile
            count += os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:inotify"
    return count


def send_line(monitor: Monitor, device: Device, message: bytes) -> None:
    """A message sent through --input that reached the device: what the device sends from now on
    reaches the monitor (ser2net has the device open and has done what the tracer asked first)."""
    monitor.process.stdin.write(message.hex() + "\n")
    monitor.process.stdin.flush()
    assert decode(device.read(len(encode(message)))) == message


@pytest.mark.parametrize("kind", ["rfc2217", "socket"])
def test_a_remote_port_through_a_lost_connection(device, tmp_path, kind):
    capture = tmp_path / "trace.jsonl"
    with Ser2net([device.path]) as server:
        url = getattr(server.ports[0], kind)
        monitor = Monitor(url, "--reconnect", "--count", "2", "--json", "--input", "--capture", str(capture),
                          stdin=True)
        monitor.wait_for_stderr_line("opened")
        assert inotify_watches(monitor.process.pid) == 0  # no path to watch: connected tells all
        send_line(monitor, device, b"hello")
        device.write(encode(b"before"))
        wait_until(lambda: '"rx"' in capture.read_text())
        server.kill()
        monitor.wait_for_stderr_line(f"{url} is gone")
        server.start()
        monitor.wait_for_stderr_line(f"{url} is back")
        send_line(monitor, device, b"again")
        device.write(encode(b"after"))
        status, out, err = monitor.finish()
    assert status == 0, err
    assert records(out) == [("tx", b"hello"), ("rx", b"before"), ("event", "gone"), ("event", "back"),
                            ("tx", b"again"), ("rx", b"after")]
    assert "Tracer: device gone: " in err and "Tracer: device back" in err
    assert err.count("Read loop") == 1  # the tracer followed the gap itself


def test_a_remote_port_lost_ends_the_monitor_without_reconnect(device):
    with Ser2net([device.path]) as server:
        url = server.ports[0].rfc2217
        monitor = Monitor(url)
        monitor.wait_for_stderr_line(f"opened {url} at 115200 baud")
        server.kill()
        status, out, err = monitor.finish()
    assert status == 1 and out == ""
    assert f"tracer-monitor: {url} is gone\n" in err, err


def test_a_remote_port_in_use(device):
    with Ser2net([device.path]) as server:
        url = server.ports[0].socket
        owner = Tracer.Tracer(url, B115200)
        assert owner.start()
        status, out, err = Monitor(url, "--seconds", "5").finish()
        owner.stop()
    assert status == 1 and out == ""
    assert err.splitlines() == [
        f"Tracer: failed to open port \u201c{url}\u201d: Port already in use",
        f"tracer-monitor: hint: {url} is held by PID {os.getpid()} here, a tracer; watch it with: "
        f"tracer-monitor --watch {url}"]


def test_the_monitor_called_in_process_leaves_nothing_behind():
    """monitor() with --input, called from a program: when it returns, no thread of its reads
    standard input on, and none of its descriptors stays open."""
    result = run_isolated("""
        import os, sys, threading
        from conftest import Device
        from tracer_monitor import cli, ports
        device = Device()
        read_end, write_end = os.pipe()
        os.dup2(read_end, 0)  # standard input stays open, with nothing more to say
        os.write(write_end, b"0102\\n")
        report = os.dup(1)  # the monitor's message stream is its standard output
        before = set(os.listdir("/proc/self/fd"))
        status = cli.main([device.path, "--input", "--seconds", "0.5"])
        after = set(os.listdir("/proc/self/fd"))
        os.write(report, f"{status} {threading.active_count()} {sorted(after - before)}\\n".encode())
    """, timeout=60)
    assert result.stdout.split()[-3:] == ["0", "1", "[]"], result.stdout + result.stderr
