"""--read: a capture printed as the live monitor prints what it sees."""

import os
import sys

from tracer_monitor import records
from tracer_monitor.capture.files import read_capture
from tracer_monitor.capture.trace_file import CaptureError, Run
from tracer_monitor.console import say
from tracer_monitor.records import Record


def read(path: str, as_json: bool, count: int | None, direction: str | None) -> int:
    """Prints the capture's records; times since the open of the run each is in (the run's first
    record, where the capture does not say when it opened)."""
    shown = 0
    opened: int | None = None
    port = path
    try:
        for item in read_capture(path):
            if isinstance(item, Run):
                opened, port = item.opened_ns, item.port or path
                continue
            if opened is None:
                opened = item.time_ns
            if direction is not None and item.kind != direction:
                continue
            if not item.is_message and not as_json:
                # As the monitor did: its text lines are messages; an event is told in words.
                sys.stdout.flush()
                say(records.told(item, port))
                continue
            print(line(item, opened, as_json))
            shown += item.is_message
            if count is not None and shown >= count:
                break
        sys.stdout.flush()
    except BrokenPipeError:  # the reader has had enough (| head): no more output, and no traceback
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as error:
        sys.stdout.flush()
        say(f"cannot read {path}: {error.strerror}")
        return 1
    except CaptureError as error:
        sys.stdout.flush()
        say(str(error))
        return 1
    return 0


def line(record: Record, opened_ns: int, as_json: bool) -> str:
    return records.json_line(record, opened_ns) if as_json else records.text_line(record, opened_ns)
