"""--read: a capture printed as the live monitor prints what it sees."""

import os
import sys

from tracer_monitor import records
from tracer_monitor.capture.files import CaptureWriter, open_capture, read_entries
from tracer_monitor.capture.trace_file import CaptureError, Entry, Run
from tracer_monitor.console import say
from tracer_monitor.records import Record


class Converted:
    """The capture that --read writes what it shows to (--capture OUT), in the format OUT's name
    asks for: each run of the capture read becomes a run there, and runs that share a timeline
    (the ports of one section, or of one JSON run) share one there too."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._announced: list[Run] = []  # runs told of since the last record
        self._runs: list[Run] = []  # the runs of the writer open now
        self._writer: CaptureWriter | None = None

    def run(self, run: Run) -> None:
        self._announced.append(run)

    def write(self, entry: Entry) -> None:
        if not any(run is entry.run for run in self._runs):
            runs = self._announced if any(run is entry.run for run in self._announced) else [entry.run]
            if self._writer is not None:
                self._writer.close()
            first = entry.record.time_ns
            opens = [first if run.opened_ns is None else run.opened_ns for run in runs]
            ports = runs[0].port if len(runs) == 1 else [run.port for run in runs]
            self._writer = None
            self._writer = open_capture(self.path, ports, opens, runs[0].program or None)
            self._runs, self._announced = list(runs), []
        number = next(number for number, run in enumerate(self._runs) if run is entry.run)
        assert self._writer is not None
        self._writer.write(entry.record, number)

    def close(self) -> None:
        if self._writer is not None:
            self._writer.close()
            self._writer = None


def read(path: str, as_json: bool, count: int | None, direction: str | None, capture: str | None = None) -> int:
    """Prints the capture's records; times since the open of the run each is of (the run's first
    record, where the capture does not say when it opened). A record of one of several ports on
    one timeline names its port. With `capture`, what is shown is written there too."""
    shown = 0
    opened: dict[int, tuple[Run, int]] = {}  # each run (kept, so that its id stays its own) and its open
    converted = None if capture is None else Converted(capture)
    try:
        for item in read_entries(path):
            if not isinstance(item, Entry):
                if converted is not None:
                    converted.run(item)
                continue
            record = item.record
            # Runs alike in every field (sections of another program that say no open) are apart.
            _, since = opened.setdefault(id(item.run), (item.run, record.time_ns if item.run.opened_ns is None
                                                        else item.run.opened_ns))
            port = item.run.port or path
            named = None if item.lane is None else port
            if direction is not None and record.kind != direction:
                continue
            if converted is not None:
                try:
                    converted.write(item)
                except (OSError, CaptureError) as error:
                    sys.stdout.flush()
                    say(f"cannot write the capture file: {error}")
                    return 1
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
    finally:
        if converted is not None:
            converted.close()
    return 0


def line(record: Record, opened_ns: int, as_json: bool, port: str | None = None) -> str:
    return records.json_line(record, opened_ns, port) if as_json else records.text_line(record, opened_ns, port)
