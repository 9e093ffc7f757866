"""The monitor's session on a port that a tracer in another process holds: it prints the trace
the holder sends, as the session on a device of its own prints its own."""

import argparse
import selectors
import time

from tracer_monitor.console import Terminated, say
from tracer_monitor.live.monitor import until_end
from tracer_monitor.live.output import Output
from tracer_monitor.records import Record, told
from tracer_monitor.watch.client import Watch, WatchError


def watch(port: str, args: argparse.Namespace, out: Output, stop: int | None = None) -> int:
    """Follows a port that a tracer in another process holds, until it lets go of it (status 0),
    --count, --seconds or `stop` (a descriptor) readable; status 1 when it cannot be watched."""
    try:
        watcher = Watch(port)
    except WatchError as error:
        say(str(error))
        return 1
    named = "" if watcher.holder_port == port else f" as {watcher.holder_port}"
    say(f"watching {port}, held by PID {watcher.pid}{named}")
    began = time.monotonic()
    selector = selectors.DefaultSelector()
    selector.register(watcher.fileno(), selectors.EVENT_READ, "trace")
    if stop is not None:
        selector.register(stop, selectors.EVENT_READ, "stop")
    try:
        while True:
            if "stop" in {key.data for key, _ in selector.select(until_end(args, began, None))}:
                return 0
            taken, held = watcher.take()
            # The holder's threads send what they make as they make it: a message sent, shown once
            # its write returned, may come after its answer. Times tell the order.
            taken.sort(key=lambda record: record.time_ns)
            shown: list[Record] = []
            received = out.total
            for record in taken:
                if not record.is_message:
                    say(told(record, port) if out.port is None or record.kind in ("gone", "back")
                        else f"{port}: {told(record, port)}")
                shown.append(record)
                received += record.kind == "rx"
                if args.count is not None and received >= args.count:
                    out.write(shown)
                    return 0
            out.write(shown)
            if not held:
                say(f"PID {watcher.pid} let go of {port}")
                return 0
            if args.seconds is not None and time.monotonic() - began >= args.seconds:
                return 0
    except (KeyboardInterrupt, Terminated):
        return 0
    finally:
        selector.close()
        watcher.close()
        on = "" if out.port is None else f" on {port}"
        say(f"saw {out.received} messages received{on} ({out.received_bytes} bytes) and {out.sent} sent "
            f"in {time.monotonic() - began:.1f} s")
