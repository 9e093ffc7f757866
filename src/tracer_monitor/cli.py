"""tracer-monitor: watch and talk to a device over a serial line.

  tracer-monitor PORT [options]        watch a device, send to it
  tracer-monitor --simulate [options]  the same against a built-in simulated device
  tracer-monitor --list [--json]       list the serial devices of this machine
"""

import argparse
import contextlib
import glob
import json
import os
import queue
import re
import selectors
import signal
import sys
import tempfile
import threading
import time
import warnings
from collections.abc import Iterable, Iterator
from typing import IO, NoReturn, TypedDict

from serial.tools.list_ports import comports
from serial.tools.list_ports_common import ListPortInfo

# A free-threaded interpreter warns that importing the module turns the GIL on; the monitor is
# content with the GIL, so the warning would only be noise on its standard error.
with warnings.catch_warnings():
    warnings.filterwarnings("ignore", "The global interpreter lock", RuntimeWarning)
    import Tracer

from tracer_monitor.console import Usage, say
from tracer_monitor.line_control import (BREAK_MS, PULSE_MS, Control, Lines, parse_command, parse_level, parse_ms,
                                         parse_pulse)
from tracer_monitor.path_watch import PathWatch
from tracer_monitor.speeds import CODES

LOOK = 0.2  # seconds between looks at the device when nothing wakes the monitor
MAX_RATE = 2**32 - 1  # what the Tracer module takes


def parse_rate(text: str) -> int:
    """A rate in bits per second, given as 250000 or as a constant's name (B115200)."""
    digits = text[1:] if text[:1] in ("B", "b") else text
    if not (digits.isascii() and digits.isdigit()) or not 0 < int(digits) <= MAX_RATE:
        raise Usage(f"not a rate: {text!r}; give bits per second, e.g. 115200, 250000 or 74880")
    return int(digits)


def check_rate(rate: int) -> int:
    """The rate as the Tracer takes it, which sets a standard rate as its speed code itself; a
    number that is a speed code of the build's C library and no rate would be taken as that code."""
    if rate not in CODES and rate in CODES.values():
        raise Usage(f"unsupported rate {rate}: the Tracer module takes this number as a speed code")
    return rate


def parse_hex(text: str) -> bytes:
    """A message in hex digits, with optional spaces or colons between them."""
    digits = text.replace(" ", "").replace(":", "")
    try:
        message = bytes.fromhex(digits)
    except ValueError:
        raise Usage(f"not a hex message: {text!r}") from None
    if not message:
        raise Usage(f"an empty message cannot be sent: {text!r}")
    return message


class PortInfo(TypedDict):
    """A serial device as --list shows it."""

    device: str
    by_id: str | None  # its stable name under /dev/serial/by-id, which survives replugging
    description: str
    vid: str | None  # USB vendor and product id, four hex digits each
    pid: str | None
    serial_number: str | None


def list_ports(dev: str = "/dev", found: Iterable[ListPortInfo] | None = None) -> list[PortInfo]:
    """The serial devices of this machine as pyserial finds them (or `found`), in device order,
    each with its stable name where there is one."""
    by_id = {os.path.realpath(link): link for link in sorted(glob.glob(os.path.join(dev, "serial", "by-id", "*")))}
    ports = comports() if found is None else found
    return [PortInfo(device=port.device, by_id=by_id.get(os.path.realpath(port.device)),
                     description=port.description,
                     vid=None if port.vid is None else f"{port.vid:04x}",
                     pid=None if port.pid is None else f"{port.pid:04x}",
                     serial_number=port.serial_number)
            for port in sorted(ports, key=lambda port: port.device)]


def port_line(port: PortInfo) -> str:
    """Device, stable name, USB id and serial number (or -), then the description."""
    usb = f"{port['vid']}:{port['pid']}" if port["vid"] is not None else None
    return "  ".join(field or "-" for field in
                     (port["device"], port["by_id"], usb, port["serial_number"], port["description"]))


def printable(data: bytes) -> str:
    return "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in data)


class Output:
    """Message lines on the message stream (text or JSON Lines) and in the capture file."""

    def __init__(self, stream: IO[str], as_json: bool, capture: IO[str] | None) -> None:
        self.stream = stream
        self.as_json = as_json
        self.capture = capture
        self.opened = time.monotonic()
        self.received = self.received_bytes = self.sent = 0

    def message(self, direction: str, data: bytes) -> None:
        elapsed = time.monotonic() - self.opened
        record = json.dumps({"time": time.time(), "elapsed": round(elapsed, 6), "dir": direction, "data": data.hex()})
        if self.as_json:
            line = record
        else:
            head = data[:32]
            more = "…" if len(data) > 32 else ""
            line = f"{elapsed:.6f} {direction} {len(data):5d}  {head.hex(' ')}{more}  {printable(head)}"
        self.stream.write(line + "\n")
        self.stream.flush()
        if self.capture is not None:
            self.capture.write(record + "\n")
            self.capture.flush()
        if direction == "rx":
            self.received += 1
            self.received_bytes += len(data)
        else:
            self.sent += 1

    def event(self, kind: str) -> None:
        """The device gone or back: a record of its own among the messages (standard error
        tells of it in words, so a text stream has no line for it)."""
        record = json.dumps({"time": time.time(), "elapsed": round(time.monotonic() - self.opened, 6),
                             "event": kind})
        if self.as_json:
            self.stream.write(record + "\n")
            self.stream.flush()
        if self.capture is not None:
            self.capture.write(record + "\n")
            self.capture.flush()


@contextlib.contextmanager
def captured_stderr(echo: bool = True) -> Iterator[list[str]]:
    """Collects what is written to descriptor 2 meanwhile (the Tracer's diagnostics), and
    passes it on when `echo` is set."""
    sys.stderr.flush()
    saved = os.dup(2)
    lines: list[str] = []
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 2)
        try:
            yield lines
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            sink.seek(0)
            text = sink.read().decode("utf-8", "replace")
            if echo:
                sys.stderr.write(text)
                sys.stderr.flush()
            lines.extend(text.splitlines())


def is_url(port: str) -> bool:
    """Whether the tracer takes `port` as a remote port's URL (rfc2217://, socket://) rather than
    a path."""
    return re.match(r"[A-Za-z][A-Za-z0-9+.-]*://", port) is not None


def hint(lines: list[str], port: str) -> str:
    text = "\n".join(lines)
    if is_url(port):
        if "Port already in use" in text or "device already in use" in text:
            return f"hint: another client is connected to {port}; the server serves one at a time"
        if "Connection refused" in text:
            return f"hint: nothing listens at {port}; is ser2net running there, on that port?"
        return ""
    if "Device or resource busy" in text:
        return f"hint: another program has {port} open (fuser -v {port} shows which)"
    if "Permission denied" in text:
        return "hint: add your user to the dialout group (sudo usermod -aG dialout $USER), then log in again"
    if "No such file or directory" in text:
        return "hint: tracer-monitor --list shows the serial devices of this machine"
    return ""


def read_input(sends: "queue.Queue[bytes | Control | None]", bell: int) -> None:
    """Messages to send from standard input, one hex message a line, or a change of the line (a
    line that starts with a colon); None at its end. Each rings `bell`, which wakes the monitor."""
    for number, line in enumerate(sys.stdin, start=1):
        if not line.strip():
            continue
        try:
            text = line.strip()
            sends.put(parse_command(text) if text.startswith(":") else parse_hex(text))
            os.write(bell, b"x")
        except Usage as error:
            say(f"standard input line {number}: {error}, skipped")
    sends.put(None)
    os.write(bell, b"x")


class Terminated(Exception):
    """SIGTERM: end as Ctrl-C does."""


def terminate(signum: int, frame: object) -> NoReturn:
    raise Terminated


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="tracer-monitor", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("port", nargs="?",
                   help="the serial device, e.g. /dev/ttyUSB0, or a remote port: rfc2217://HOST:PORT, socket://HOST:PORT")
    p.add_argument("--simulate", action="store_true", help="monitor a built-in simulated device")
    p.add_argument("--list", action="store_true",
                   help="list the serial devices of this machine: device, stable name, USB vendor:product, "
                        "serial number, description (with --json: JSON Lines)")
    p.add_argument("--baud", default="115200", metavar="RATE",
                   help="the line's rate in bits per second, standard or not (115200, 250000, 74880), "
                        "or a constant's name (B115200); default 115200")
    p.add_argument("--send", action="append", default=[], metavar="HEX",
                   help="a message to send once the device is open: 0102ff, '01 02 ff' or 01:02:ff (repeatable)")
    p.add_argument("--input", action="store_true",
                   help="also send hex messages read from standard input, one a line; a line :dtr 0|1, :rts 0|1, "
                        ":pulse dtr|rts [MS] or :break [MS] changes the line instead")
    p.add_argument("--dtr", type=str, metavar="0|1",
                   help="DTR from the open on, kept when the monitor ends (no hang-up on close), so that the next "
                        "run does not reset the board; default: as the driver has it")
    p.add_argument("--rts", type=str, metavar="0|1", help="RTS the same way")
    p.add_argument("--pulse", action="append", default=[], metavar="LINE[:MS]",
                   help=f"once the device is open, turn dtr or rts to its other state for MS milliseconds "
                        f"(default {PULSE_MS}) and back: a reset (repeatable, in order)")
    p.add_argument("--break", dest="send_break", type=str, nargs="?", const=str(BREAK_MS), metavar="MS",
                   help=f"once the device is open (after the pulses), send a break of MS milliseconds (default {BREAK_MS})")
    p.add_argument("--no-low-latency", dest="low_latency", action="store_false",
                   help="leave the driver's latency timer as it is (by default the tracer asks for low latency)")
    p.add_argument("--capture", metavar="FILE", help="append every message to FILE as JSON Lines")
    p.add_argument("--json", action="store_true", help="print JSON Lines instead of text (messages, or --list)")
    p.add_argument("--seconds", type=float, metavar="N", help="end after N seconds")
    p.add_argument("--count", type=int, metavar="N", help="end after N received messages")
    p.add_argument("--reconnect", action="store_true",
                   help="when the device goes away (unplugged, hung up), tell of it, wait for it to come "
                        "back and go on")
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    if args.list:
        ports = list_ports()
        if args.json:
            for port in ports:
                print(json.dumps(port))
        else:
            print("\n".join(map(port_line, ports)) if ports else "no serial devices found")
        return 0
    try:
        if (args.port is None) == (not args.simulate):
            raise Usage("give a PORT or --simulate (or --list)")
        args.baud = parse_rate(args.baud)  # the rate, as the monitor's lines show it
        baud = check_rate(args.baud)
        sends = [parse_hex(text) for text in args.send]
        args.dtr = None if args.dtr is None else parse_level(args.dtr)
        args.rts = None if args.rts is None else parse_level(args.rts)
        args.controls = [parse_pulse(text) for text in args.pulse]
        if args.send_break is not None:
            args.controls.append(Control("break", ms=parse_ms(args.send_break, "a break")))
        for name, value in (("--seconds", args.seconds), ("--count", args.count)):
            if value is not None and value <= 0:
                raise Usage(f"{name} must be positive")
        try:
            capture = open(args.capture, "a", encoding="utf-8") if args.capture else None
        except OSError as error:
            raise Usage(f"cannot write the capture file: {error}") from None
    except Usage as error:
        parser().print_usage(sys.stderr)
        say(str(error))
        return 2
    # Every reader the Tracer module starts writes a line to descriptor 1: message lines go to
    # a copy of it, and descriptor 1 becomes standard error.
    sys.stdout.flush()
    stream = os.fdopen(os.dup(1), "w", encoding="utf-8")
    os.dup2(2, 1)
    signal.signal(signal.SIGTERM, terminate)
    try:
        if args.simulate:
            from tracer_monitor.simulator import SimulatedDevice
            with SimulatedDevice() as device:
                say(f"simulated device on {device.path}")
                return monitor(device.path, baud, args, sends, Output(stream, args.json, capture))
        return monitor(args.port, baud, args, sends, Output(stream, args.json, capture))
    finally:
        stream.close()
        if capture is not None:
            capture.close()


def monitor(port: str, baud: int, args: argparse.Namespace, sends: list[bytes], out: Output) -> int:
    tracer = Tracer.Tracer(port, baud, dtr=args.dtr, rts=args.rts, low_latency=args.low_latency)
    # A remote port has no path to watch or look at: the tracer's `connected` alone tells of a
    # lost connection and of its return.
    remote = is_url(port)
    watch = PathWatch(None if remote else port)  # before the open: a device gone right after it is seen
    with captured_stderr() as lines:
        started = tracer.start()
    if not started:
        watch.close()
        if text := hint(lines, port):
            say(text)
        return 1
    events = selectors.DefaultSelector()
    began = time.monotonic()
    try:
        # A raw TCP port carries bytes only: its line runs at the rate the server set.
        say(f"opened {port}" + ("" if port.startswith("socket://") else f" at {args.baud} baud"))
        out.opened = began = time.monotonic()
        control_lines = Lines(tracer, args.dtr, args.rts, out.event)
        for control in args.controls:
            control_lines.apply(control)
        for data in sends:
            tracer.write_message(data)
            out.message("tx", data)
        # The monitor sleeps until a message comes, a line of input, or a change where the device
        # is (its path gone, its node closed as the tracer lets go of a hung-up line); the tracer
        # follows a gap itself and only says so through `connected`, which is looked at on every
        # wake and at least every LOOK.
        events.register(tracer.fileno(), selectors.EVENT_READ, "messages")
        if watch.fd is not None:
            events.register(watch.fd, selectors.EVENT_READ, "path")
        pending: queue.Queue[bytes | Control | None] = queue.Queue()
        if args.input:
            bell_read, bell_write = os.pipe()
            os.set_blocking(bell_read, False)
            events.register(bell_read, selectors.EVENT_READ, "input")
            threading.Thread(target=read_input, args=(pending, bell_write), daemon=True).start()
        present = True
        while True:
            timeout = LOOK if args.seconds is None else \
                max(0.0, min(LOOK, began + args.seconds - time.monotonic()))
            woken = {key.data for key, _ in events.select(timeout)}
            if "input" in woken:
                with contextlib.suppress(BlockingIOError):
                    os.read(bell_read, 4096)
            if "path" in woken:
                watch.drain()
            # Looked at before the messages are taken: those queued when the device was seen
            # gone came before the gap, so "gone" follows them and "back" precedes what came after.
            here = tracer.connected and (remote or os.path.exists(port))
            if here and not present:
                present = True
                watch.rewatch()  # the path may name another node now
                say(f"{port} is back")
                out.event("back")
            for received in tracer.get_messages():
                out.message("rx", bytes(received))
                if args.count is not None and out.received >= args.count:
                    return 0
            if present and not here:
                present = False
                say(f"{port} is gone")
                out.event("gone")
                if not args.reconnect:
                    return 1
            while not pending.empty():
                if isinstance(outgoing := pending.get(), Control):
                    control_lines.apply(outgoing)
                elif outgoing is not None:
                    if tracer.connected:
                        tracer.write_message(outgoing)
                        out.message("tx", outgoing)
                    else:  # in a gap: the tracer would drop it; not recorded as sent
                        say(f"not sent, the device is away: {outgoing.hex()}")
            if args.seconds is not None and time.monotonic() - began >= args.seconds:
                return 0
    except (KeyboardInterrupt, Terminated):
        return 0
    finally:
        events.close()
        watch.close()
        tracer.stop()
        for received in tracer.get_messages():  # what came before the stop
            if args.count is None or out.received < args.count:
                out.message("rx", bytes(received))
        say(f"received {out.received} messages ({out.received_bytes} bytes), sent {out.sent} "
            f"in {time.monotonic() - began:.1f} s")
