"""The capture file of a run, in the format its name asks for (pcapng when it ends in .pcapng, JSON
Lines otherwise), and captures read back whatever their format, which is told by their content."""

import importlib.metadata
from collections.abc import Iterable, Iterator, Sequence
from io import BufferedReader
from typing import Protocol

from tracer_monitor.capture import json_lines, pcapng
from tracer_monitor.records import Record
from tracer_monitor.capture.trace_file import CaptureError, Entry, Run

__all__ = ["CaptureError", "CaptureWriter", "Entry", "Run", "open_capture", "program_name", "read_capture",
           "read_entries"]


class CaptureWriter(Protocol):
    def write(self, record: Record, port: int = 0) -> None:
        """Appends a record (of the port at place `port` among the run's), whole, to the file at once."""

    def close(self) -> None: ...


def program_name() -> str:
    """What a capture names as the program that wrote it: tracer-monitor and its release."""
    try:
        return f"tracer-monitor {importlib.metadata.version('marvek-tracer')}"
    except importlib.metadata.PackageNotFoundError:
        return "tracer-monitor"


def is_pcapng_name(path: str) -> bool:
    return path.lower().endswith(".pcapng")


def open_capture(path: str, port: str | Sequence[str], opened_ns: int | Sequence[int],
                 program: str | None = None) -> CaptureWriter:
    """Appends a run (the port, or several on one timeline, opened at `opened_ns`: one time for
    all, or one for each) to the capture at `path`. Raises OSError
    for a path that cannot be written, CaptureError for a file there of another format."""
    writer = pcapng.PcapngWriter if is_pcapng_name(path) else json_lines.JsonLinesWriter
    return writer(path, port, opened_ns, program_name() if program is None else program)


def _read(stream: BufferedReader, path: str) -> Iterator[Run | Record]:
    with stream:
        if stream.peek(4)[:4] == pcapng.MAGIC:
            yield from pcapng.read(stream, path)
        else:
            yield from json_lines.read(stream, path)


def read_capture(path: str) -> Iterator[Run | Record]:
    """Each run of the capture at `path` followed by its records, in the file's order. Raises
    OSError at once for a file that cannot be opened; a read that meets damage raises one
    CaptureError after yielding what came before it."""
    return _read(open(path, "rb"), path)


def _entries(stream: BufferedReader, path: str) -> Iterator[Run | Entry]:
    with stream:
        if stream.peek(4)[:4] == pcapng.MAGIC:
            yield from pcapng.entries(stream, path)
        else:
            yield from json_lines.entries(stream, path)


def read_entries(path: str) -> Iterator[Run | Entry]:
    """As read_capture(), each record with the run of its own port (an Entry)."""
    return _entries(open(path, "rb"), path)


def split_ports(items: Iterable[Run | Entry]) -> list[tuple[str, list[Run | Record]]]:
    """The records of each port of a capture apart, in the order the ports first have one: its
    name, and its runs each followed by its records. A capture of one port at a time is one."""
    ports: dict[str | None, tuple[str, list[Run | Record]]] = {}
    for item in items:
        if isinstance(item, Entry):
            name, held = ports.setdefault(item.lane, (item.run.port, []))
            if _last_run(held) is not item.run:
                held.append(item.run)
            held.append(item.record)
    return list(ports.values())


def _last_run(items: list[Run | Record]) -> Run | None:
    return next((item for item in reversed(items) if isinstance(item, Run)), None)
