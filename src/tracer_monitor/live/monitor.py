"""The monitor's session on a device of its own, opened through a tracer: it prints the trace as
it comes (every message with the time it arrived or was sent, and the line's events, in the order
they happened), sends what it is given and tells when the device goes and comes back."""

import argparse
import contextlib
import os
import selectors
import sys
import threading
import time
import warnings

from tracer_monitor.console import Terminated, say
from tracer_monitor.live.hints import hint
from tracer_monitor.live.input_lines import InputLines
from tracer_monitor.live.line_control import Control, Lines
from tracer_monitor.live.output import Output
from tracer_monitor.live.path_watch import PathWatch
from tracer_monitor.live.presence import Presence
from tracer_monitor.records import Record
from tracer_monitor.watch.naming import is_url

# A free-threaded interpreter warns that importing the module turns the GIL on; the monitor is
# content with the GIL, so the warning would only be noise on its standard error.
with warnings.catch_warnings():
    warnings.filterwarnings("ignore", "The global interpreter lock", RuntimeWarning)
    import Tracer

LOOK = 0.2  # seconds between looks at the device's path when nothing wakes the monitor
NICER = 5  # how much nicer the monitor's own thread is than the tracer's reader


def records_of(trace: list[Tracer.Tracer.Record]) -> list[Record]:
    return [Record(record.time_ns, record.kind, record.data, record.detail) for record in trace]


def until_end(args: argparse.Namespace, began: float, look: float | None) -> float | None:
    """How long the monitor may sleep: until --seconds are over, and at most `look` (None: no bound)."""
    if args.seconds is None:
        return look
    left = max(0.0, began + float(args.seconds) - time.monotonic())
    return left if look is None else min(look, left)


def monitor(port: str, baud: int, args: argparse.Namespace, sends: list[bytes], out: Output,
            stop: int | None = None) -> int:
    """Follows the port until --count, --seconds, the device gone (without --reconnect), Ctrl-C,
    SIGTERM, or `stop` (a descriptor) readable."""
    tracer = Tracer.Tracer(port, baud, dtr=args.dtr, rts=args.rts, low_latency=args.low_latency)
    # A remote port has no path to watch or look at: the tracer's events alone tell of a lost
    # connection and of its return.
    remote = is_url(port)
    path = PathWatch(None if remote else port)  # before the open: a device gone right after it is seen
    if not tracer.start():
        path.close()
        if text := hint(tracer.last_error, port):
            say(text)
        return 1
    # The printing yields to the tracer's reader, which stamps what comes: on a busy line, a core
    # both want goes to the reader first (a thread's niceness is its own on Linux). Put back at
    # the end where the system lets it be (a program that calls the monitor keeps its thread).
    thread = threading.get_native_id()
    niceness = os.getpriority(os.PRIO_PROCESS, thread)
    with contextlib.suppress(OSError):
        os.setpriority(os.PRIO_PROCESS, thread, niceness + NICER)
    selector = selectors.DefaultSelector()
    began = time.monotonic()
    presence = Presence()
    try:
        # From its first take of the trace on, the tracer keeps the messages sent for it too, and the
        # line's events wake the monitor as messages do.
        first = records_of(tracer.get_trace())
        # A raw TCP port carries bytes only: its line runs at the rate the server set.
        say(f"opened {port}" + ("" if port.startswith("socket://") else f" at {args.baud} baud"))
        lines_control = Lines(tracer, args.dtr, args.rts)
        for control in args.controls:
            lines_control.apply(control)
        for data in sends:
            tracer.write_message(data)
        # The monitor sleeps until the tracer has something for it (a message, an event), a line of
        # input comes, or something changes where the device's path is (its name gone).
        selector.register(tracer.fileno(), selectors.EVENT_READ, "trace")
        if path.fd is not None:
            selector.register(path.fd, selectors.EVENT_READ, "path")
        if stop is not None:
            selector.register(stop, selectors.EVENT_READ, "stop")
        typed = InputLines(sys.stdin.fileno()) if args.input else None
        if typed is not None and typed.fd is not None:
            selector.register(typed.fd, selectors.EVENT_READ, "input")
        wanted: list[bytes | Control] = []
        timeout: float | None = 0.0  # the first pass shows what the open and the sends brought
        while True:
            woken = {key.data for key, _ in selector.select(timeout)}
            if "stop" in woken:
                return 0
            if "path" in woken:
                path.drain()
            if typed is not None and ("input" in woken or typed.fd is None):
                wanted += typed.read()
                if typed.ended and typed.fd is not None:
                    selector.unregister(typed.fd)
                    typed.fd = None
            # The path is looked at before the trace is taken: what is taken then came before a
            # path seen gone, so "gone" follows it, and "back" comes before it.
            there = remote or os.path.exists(port)
            shown: list[Record] = []
            if there and not presence.path_there:
                presence.path_there = True
                path.rewatch()  # the path may name another node now
                if presence.change():
                    say(f"{port} is back")
                    shown.append(Record(time.time_ns(), "back"))
            ended = None
            received = out.total
            for record in first + records_of(tracer.get_trace()):
                if record.kind in ("gone", "back"):
                    if not presence.tracer_says(record):
                        continue  # the path said so already
                    say(f"{port} is {record.kind}")
                shown.append(record)
                if record.kind == "gone" and not args.reconnect:
                    ended = 1
                    break
                received += record.kind == "rx"
                if args.count is not None and received >= args.count:
                    ended = 0
                    break
            first = []
            if ended is None and not there and presence.path_there:
                presence.path_there = False
                if presence.change():
                    say(f"{port} is gone")
                    shown.append(Record(time.time_ns(), "gone"))
                    ended = None if args.reconnect else 1
            out.write(shown)
            if ended is not None:
                return ended
            # A path that comes back wakes nothing: it is looked at now and then.
            timeout = until_end(args, began, None if remote else LOOK)
            for outgoing in wanted:
                if isinstance(outgoing, Control):
                    lines_control.apply(outgoing)
                elif presence.here:
                    tracer.write_message(outgoing)
                else:  # in a gap: the tracer would drop it; not in the trace
                    say(f"not sent, the device is away: {outgoing.hex()}")
                timeout = 0.0  # what was sent shows at once
            wanted = []
            if args.seconds is not None and time.monotonic() - began >= args.seconds:
                return 0
    except (KeyboardInterrupt, Terminated):
        return 0
    finally:
        with contextlib.suppress(OSError):
            os.setpriority(os.PRIO_PROCESS, thread, niceness)
        selector.close()
        path.close()
        tracer.stop()
        if args.count is None or out.total < args.count:  # what came before the stop
            rest = [record for record in records_of(tracer.get_trace())
                    if record.kind not in ("gone", "back") or presence.tracer_says(record)]
            if args.count is not None:
                rx = [i for i, record in enumerate(rest) if record.kind == "rx"]
                if len(rx) > args.count - out.total:
                    rest = rest[:rx[args.count - out.total - 1] + 1]
            out.write(rest)
        on = "" if out.port is None else f" on {out.port}"
        say(f"received {out.received} messages{on} ({out.received_bytes} bytes), sent {out.sent} "
            f"in {time.monotonic() - began:.1f} s")
