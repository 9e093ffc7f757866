"""Captures as JSON Lines: each run that appends to the file first writes its header (the format's
version, the program, the port and when it was opened), then one line per record, flushed line by
line, so that a killed monitor leaves every line it wrote."""

import json
import math
import os
from collections.abc import Iterator, Sequence
from typing import Any, BinaryIO

from tracer_monitor import records
from tracer_monitor.capture.pcapng import MAGIC
from tracer_monitor.records import NotARecord, Record
from tracer_monitor.capture.trace_file import CaptureError, Entry, Run

MAX_LINE = 64 * 1024 * 1024  # far past any message's line; a longer one is no capture's


class JsonLinesWriter:
    """A run's lines, appended to `path` (made if missing). A run of several ports on one
    timeline writes a header for each, and each of its records names its port ("port"). A
    pcapng file is refused with a CaptureError: lines after its blocks would be damage to its
    readers."""

    def __init__(self, path: str, port: str | Sequence[str], opened_ns: int | Sequence[int], program: str) -> None:
        # One port given as a list is one port, written as one is.
        self._ports: list[str] | None = None if isinstance(port, str) or len(port) == 1 else list(port)
        names = [port] if isinstance(port, str) else list(port)
        self._opens = [opened_ns] * len(names) if isinstance(opened_ns, int) else list(opened_ns)
        fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
        if os.pread(fd, 4, 0) == MAGIC:
            os.close(fd)
            raise CaptureError(f"{path} is a pcapng file: JSON lines are not appended to it")
        self._file = os.fdopen(fd, "a", encoding="utf-8")
        for name, opened in zip(names, self._opens):
            self._line(json.dumps(records.header(name, opened, program)))

    def _line(self, text: str) -> None:
        self._file.write(text + "\n")
        self._file.flush()

    def write(self, record: Record, port: int = 0) -> None:
        """Appends a record of the port at place `port` among the run's ports."""
        name = None if self._ports is None else self._ports[port]
        self._line(records.json_line(record, self._opens[port], name))

    def close(self) -> None:
        self._file.close()


def _run(fields: dict[str, Any]) -> Run:
    version, opened = fields["version"], fields.get("time_ns")
    if not isinstance(version, int) or version > records.VERSION:
        raise NotARecord(f"a capture of format version {version!r}, which this program does not know")
    if isinstance(opened, int) and not 0 <= opened < 2**63:
        raise NotARecord(f"a time out of range: {str(opened)[:40]}")
    return Run(str(fields.get("port", "")), opened if isinstance(opened, int) else None,
               str(fields.get("program", "")))


def _fields(raw: bytes) -> dict[str, Any]:
    try:
        fields = json.loads(raw)
    except ValueError:
        raise NotARecord("not JSON" if raw.endswith(b"\n") else "cut short") from None
    except RecursionError:
        raise NotARecord("nested deeper than any record") from None
    if not isinstance(fields, dict):
        raise NotARecord("not a record of a trace")
    return fields


def read(stream: BinaryIO, name: str) -> Iterator[Run | Record]:
    """The runs and records of a JSON Lines capture. Lines before any header (a file of version
    1) make a run of their own, opened `elapsed` seconds before its first record."""
    for item in entries(stream, name):
        yield item.record if isinstance(item, Entry) else item


def entries(stream: BinaryIO, name: str) -> Iterator[Run | Entry]:
    """As read(), each record with its run: the run of the port it names (the last header of
    that port; the lane is the port), or the last run begun."""
    run: Run | None = None
    ports: dict[str, Run] = {}
    number = 0
    while raw := stream.readline(MAX_LINE):
        number += 1
        if not raw.strip():
            continue
        try:
            fields = _fields(raw)
            if "version" in fields:
                run = _run(fields)
                ports[run.port] = run
                yield run
                continue
            record = records.from_json(fields)
        except NotARecord as error:
            if number == 1:
                raise CaptureError(f"{name} is not a capture: neither pcapng nor JSON Lines") from None
            raise CaptureError(f"{name} line {number}: {error}") from None
        if record is None:
            continue
        if run is None:
            elapsed = fields.get("elapsed")
            # A time for "elapsed" that no run can have (NaN, infinite, centuries) says nothing.
            opened = None
            if isinstance(elapsed, (int, float)) and math.isfinite(elapsed) and abs(elapsed) < 2**32:
                opened = record.time_ns - round(elapsed * 1e9)
            run = Run("", opened)
            yield run
        port = fields.get("port")
        if isinstance(port, str):
            if port not in ports:
                ports[port] = Run(port, run.opened_ns, run.program)
                yield ports[port]
            yield Entry(ports[port], record, port)
        else:
            yield Entry(run, record)
