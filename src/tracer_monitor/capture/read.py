"""--read: a capture printed as the live monitor prints what it sees."""

import os
import sys

from tracer_monitor import records
from tracer_monitor.capture.files import read_entries
from tracer_monitor.capture.trace_file import CaptureError, Entry, Run
from tracer_monitor.console import say
from tracer_monitor.records import Record


def read(path: str, as_json: bool, count: int | None, direction: str | None) -> int:
    """Prints the capture's records; times since the open of the run each is of (the run's first
    record, where the capture does not say when it opened). A record of one of several ports on
    one timeline names its port."""
    shown = 0
    opened: dict[Run, int] = {}
    try:
        for item in read_entries(path):
            if not isinstance(item, Entry):
                continue
            record = item.record
            since = opened.setdefault(item.run, record.time_ns if item.run.opened_ns is None else item.run.opened_ns)
            port = item.run.port or path
            named = None if item.lane is None else port
            if direction is not None and record.kind != direction:
                continue
            if not record.is_message and not as_json:
                # As the monitor did: its text lines are messages; an event is told in words.
                sys.stdout.flush()
                told = records.told(record, port)
                say(told if named is None or record.kind in ("gone", "back") else f"{records.printable_text(port)}: {told}")
                continue
            print(line(record, since, as_json, named))
            shown += record.is_message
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


def line(record: Record, opened_ns: int, as_json: bool, port: str | None = None) -> str:
    return records.json_line(record, opened_ns, port) if as_json else records.text_line(record, opened_ns, port)
