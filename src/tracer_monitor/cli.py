"""tracer-monitor: watch and talk to a device over a serial line.

  tracer-monitor PORT [options]        watch a device, send to it
  tracer-monitor PORT PORT... [options]
                                       watch several devices on one timeline (--send, --input: to the first)
  tracer-monitor --watch PORT...       watch ports that tracers in other processes hold
  tracer-monitor --simulate [options]  the same against a built-in simulated device
  tracer-monitor --list [--json]       list the serial devices of this machine
  tracer-monitor --read FILE [--json] [--count N] [--direction rx|tx] [--capture OUT]
                                       print a capture; with --capture, write it to OUT (pcapng or JSON Lines)
  tracer-monitor --replay FILE [--speed X] [--loop] [--match RULE] [--on-mismatch end|ignore]
                 [--seconds N] [--link PATH]...
                                       play a capture back as the device (each port on a pty of its own)
"""

import argparse
import contextlib
import copy
import json
import os
import signal
import sys
import time
from typing import IO

from tracer_monitor.capture.files import CaptureError, open_capture
from tracer_monitor.capture.read import read
from tracer_monitor.console import Usage, say, terminate
from tracer_monitor.device.replay import Rule, any_message, exact, prefix
from tracer_monitor.device.replay_cli import replay
from tracer_monitor.live.follow import watch
from tracer_monitor.live.input_lines import parse_hex
from tracer_monitor.live.line_control import BREAK_MS, PULSE_MS, Control, parse_level, parse_ms, parse_pulse
from tracer_monitor.live.monitor import monitor
from tracer_monitor.live.output import Output
from tracer_monitor.live.several import follow_all
from tracer_monitor.ports import list_ports, port_line
from tracer_monitor.speeds import CODES

MAX_RATE = 2**32 - 1  # what the Tracer module takes
SLOWEST, FASTEST = 1e-3, 1e6  # the --speed of a replay: a thousand times slower to a million times faster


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


# Every form of the command, as a usage error shows them.
USAGE = """%(prog)s PORT [PORT...] [options]
       %(prog)s --watch PORT [PORT...] [--json] [--count N] [--seconds N] [--capture FILE]
       %(prog)s --simulate [options]
       %(prog)s --list [--json]
       %(prog)s --read FILE [--json] [--count N] [--direction rx|tx] [--capture OUT]
       %(prog)s --replay FILE [--speed X] [--loop] [--match RULE] [--on-mismatch end|ignore]
                      [--seconds N] [--link PATH]...
       (%(prog)s --help for the options)"""


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="tracer-monitor", description=__doc__, usage=USAGE,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("ports", nargs="*", metavar="PORT",
                   help="the serial device, e.g. /dev/ttyUSB0, or a remote port: rfc2217://HOST:PORT, "
                        "socket://HOST:PORT; several: followed on one timeline, each line naming its port")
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
    p.add_argument("--capture", metavar="FILE",
                   help="append every message and event, with its time, to FILE: pcapng when its name ends in "
                        ".pcapng (Wireshark opens it), JSON Lines otherwise")
    p.add_argument("--json", action="store_true", help="print JSON Lines instead of text (messages, or --list)")
    p.add_argument("--seconds", type=float, metavar="N", help="end after N seconds")
    p.add_argument("--count", type=int, metavar="N", help="end after N received messages")
    p.add_argument("--reconnect", action="store_true",
                   help="when the device goes away (unplugged, hung up), tell of it, wait for it to come "
                        "back and go on")
    p.add_argument("--watch", action="store_true",
                   help="watch PORT while a tracer in another process of this user holds it: every message both "
                        "ways and the line's events, read-only, from now on, until it lets go of the port")
    add_capture_options(p)
    return p


def add_capture_options(p: argparse.ArgumentParser) -> None:
    """The options of captures read and replayed, for the monitor's parser."""
    p.add_argument("--read", metavar="FILE",
                   help="print a capture (JSON Lines or pcapng) as the monitor prints what it sees; with --json, "
                        "--count N, --direction")
    p.add_argument("--direction", choices=("rx", "tx"),
                   help="with --read: only the messages received (rx) or sent (tx), no events")
    p.add_argument("--replay", metavar="FILE",
                   help="play a capture back as the device on a pseudo-terminal, whose path is said on standard error")
    p.add_argument("--loop", action="store_true", help="with --replay: start over at the capture's end")
    p.add_argument("--speed", type=float, metavar="X", help=f"with --replay: play X times as fast, from {SLOWEST:g} to {FASTEST:g} (default 1)")
    p.add_argument("--match", metavar="RULE",
                   help="with --replay: which message from the host is the one the capture expects: exact "
                        "(the default), any, or prefix:N (the same first N bytes)")
    p.add_argument("--on-mismatch", choices=("end", "ignore"),
                   help="with --replay: a message that does not match ends the replay with status 1 (end, the "
                        "default) or is let pass for the one expected (ignore); either way it is said")
    p.add_argument("--link", action="append", default=[], metavar="PATH",
                   help="with --replay: a symbolic link at PATH to the pseudo-terminal, made as the replay "
                        "begins and removed as it ends, a stable name for the host (once for each port)")


def parse_match(text: str) -> Rule:
    if text == "exact":
        return exact
    if text == "any":
        return any_message
    kind, _, length = text.partition(":")
    if kind == "prefix" and length.isascii() and length.isdigit() and int(length) > 0:
        return prefix(int(length))
    raise Usage(f"not a rule to match by: {text!r}; give exact, any or prefix:N")


# What each of --read and --replay takes besides the rules checked below: any other option given
# is refused, not ignored.
TAKES = {"--read": {"read", "json", "count", "direction", "capture"},
         "--replay": {"replay", "loop", "speed", "match", "on_mismatch", "seconds", "link"}}


def check_captures(args: argparse.Namespace, p: argparse.ArgumentParser) -> None:
    if args.read is not None and args.replay is not None:
        raise Usage("give --read or --replay, not both")
    if args.ports or args.simulate:
        raise Usage("--read and --replay take no PORT and no --simulate")
    belongs = (("--direction", args.direction, "--read"), ("--count", args.count, "--read"),
               ("--json", args.json or None, "--read"), ("--loop", args.loop or None, "--replay"),
               ("--speed", args.speed, "--replay"), ("--match", args.match, "--replay"),
               ("--on-mismatch", args.on_mismatch, "--replay"))
    for name, value, command in belongs:
        if value is not None and getattr(args, command[2:]) is None:
            raise Usage(f"{name} goes with {command}")
    command = "--read" if args.read is not None else "--replay"
    takes = TAKES[command] | {"list"}
    for action in p._actions:
        if action.option_strings and action.dest not in takes and action.dest != "help" \
                and getattr(args, action.dest) != action.default:
            raise Usage(f"{action.option_strings[0]} does not go with {command}")
    if args.count is not None and args.count <= 0:
        raise Usage("--count must be positive")
    if args.seconds is not None and not args.seconds > 0:
        raise Usage("--seconds must be positive")
    if args.capture is not None:
        with contextlib.suppress(OSError):
            if os.path.samefile(args.read, args.capture):
                raise Usage(f"--capture {args.capture} is the file read: give another")
    if args.speed is not None and not args.speed > 0:
        raise Usage("--speed must be positive")
    if args.speed is not None and not SLOWEST <= args.speed <= FASTEST:
        raise Usage(f"--speed must be from {SLOWEST:g} to {FASTEST:g}, not {args.speed:g}")


def captures(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    """--read or --replay, as the monitor's options give them: the exit status."""
    try:
        check_captures(args, parser)
        match = parse_match(args.match or "exact")
        if args.read is not None:
            return read(args.read, args.json, args.count, args.direction, args.capture)
        return replay(args.replay, args.speed or 1.0, args.loop, match, args.on_mismatch != "ignore",
                      args.seconds, args.link)
    except Usage as error:
        parser.print_usage(sys.stderr)
        say(str(error))
        return 2
    except KeyboardInterrupt:  # also while a FIFO with no writer yet is opened or read: a normal end
        return 0


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    if args.list:
        ports = list_ports()
        try:
            if args.json:
                for port in ports:
                    print(json.dumps(port))
            else:
                print("\n".join(map(port_line, ports)) if ports else "no serial devices found")
            sys.stdout.flush()
        except BrokenPipeError:
            return closed(sys.stdout)
        return 0
    if args.read is not None or args.replay is not None:  # a capture read or replayed: no device
        return captures(args, parser())
    try:
        if args.link:
            raise Usage("--link goes with --replay")
        if (not args.ports) == (not args.simulate):
            raise Usage("give a PORT or --simulate (or --list)")
        if len(set(args.ports)) < len(args.ports):
            raise Usage("a PORT is given twice")
        args.port = args.ports[0] if args.ports else None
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
        if args.watch:
            changes = {"--simulate": args.simulate, "--send": sends, "--input": args.input, "--dtr": args.dtr,
                       "--rts": args.rts, "--pulse": args.pulse, "--break": args.send_break is not None}
            if given := [name for name, value in changes.items() if value not in (None, False, [])]:
                raise Usage(f"--watch only watches: {', '.join(given)} cannot be used with it")
        named: str | list[str] = "simulated device" if args.simulate else \
            args.port if len(args.ports) == 1 else args.ports
        opened_ns = time.time_ns()  # what the offsets of the records count from, on every port
        try:
            capture = open_capture(args.capture, named, opened_ns) if args.capture else None
        except (OSError, CaptureError) as error:
            raise Usage(f"cannot write the capture file: {error}") from None
    except Usage as error:
        parser().print_usage(sys.stderr)
        say(str(error))
        return 2
    # Every reader the Tracer module starts writes a line to descriptor 1: message lines go to
    # a copy of it, and descriptor 1 becomes standard error.
    # Descriptor 1 is put back as it was when the session ends: a program that calls main() prints
    # where it did before.
    sys.stdout.flush()
    saved = os.dup(1)
    stream = os.fdopen(os.dup(1), "w", encoding="utf-8")
    os.dup2(2, 1)
    signal.signal(signal.SIGTERM, terminate)
    out = Output(stream, args.json, opened_ns)
    out.capture = capture
    try:
        if len(args.ports) > 1:
            return several(args, baud, sends, out)
        if args.watch:
            return watch(args.port, args, out)
        if args.simulate:
            from tracer_monitor.device.simulator import SimulatedDevice
            with SimulatedDevice() as device:
                say(f"simulated device on {device.path}")
                return monitor(device.path, baud, args, sends, out)
        return monitor(args.port, baud, args, sends, out)
    except BrokenPipeError:
        return closed(stream)
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        with contextlib.suppress(BrokenPipeError):
            stream.close()
        if capture is not None:
            capture.close()


def several(args: argparse.Namespace, baud: int, sends: list[bytes], out: Output) -> int:
    """The ports on one timeline: the line options for each, --send and --input to the first."""
    rest = copy.copy(args)
    rest.input = False

    def session(port: str, output: Output, stop: int, first: bool) -> int:
        if args.watch:
            return watch(port, args, output, stop)
        return monitor(port, baud, args if first else rest, sends if first else [], output, stop)
    return follow_all(args.ports, session, out)


def closed(stream: IO[str]) -> int:
    """Standard output's reader has gone (| head): the rest is dropped without a word, and the
    status is 1, as for a file read that did not reach its end."""
    nowhere = os.open(os.devnull, os.O_WRONLY)
    os.dup2(nowhere, stream.fileno(), inheritable=False)
    os.close(nowhere)
    return 1
