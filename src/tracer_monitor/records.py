"""A trace as the monitor keeps it: the messages both ways and what happened on the line, each with
its time, and the two ways it is written out (a text line, a JSON line) and read back (JSON).

The time of a record is wall-clock nanoseconds since the epoch (time.time_ns()): when a received
message arrived (its last byte was read from the line), when a sent one was handed to the line,
when an event happened. A JSON line gives it as "time" (seconds, as time.time() gives them) and,
exactly, as "time_ns"; "elapsed" is the seconds since the trace was opened.
"""

import json
from dataclasses import dataclass
from typing import Any

# The JSON Lines format this module writes; a file's first record (and the first of each run that
# appended to it) says so: {"version": 2, ...}. Files of version 1 had no such record, no
# "time_ns" and no events but "gone" and "back" and the line changes.
VERSION = 2

MESSAGES = ("rx", "tx")
# Events: the device gone (why) or back; DTR or RTS set (on, off); a break (its length); messages
# the holder's queue dropped, or a watcher missed (how many).
EVENTS = ("gone", "back", "dtr", "rts", "break", "dropped", "lost")


@dataclass(frozen=True, slots=True)
class Record:
    time_ns: int
    kind: str  # "rx", "tx", or one of EVENTS
    data: bytes = b""  # a message's bytes
    detail: str = ""  # an event's: why the device went, "on" or "off", "250 ms", a count
    cut_from: int | None = None  # a message cut on its way to a watcher: its whole length

    @property
    def length(self) -> int:
        """A message's whole length, also when only its first bytes are here."""
        return len(self.data) if self.cut_from is None else self.cut_from

    @property
    def is_message(self) -> bool:
        return self.kind in MESSAGES

    @property
    def event(self) -> str:
        """An event as the JSON lines name it: "gone", "back", "dtr on", "rts off", "break"..."""
        return f"{self.kind} {self.detail}" if self.kind in ("dtr", "rts") else self.kind


def printable(data: bytes) -> str:
    return "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in data)


def printable_text(text: str) -> str:
    """Text from a file or a peer (a port's name, an event's kind or detail) as it may reach a
    terminal: a character that is no printable one (an escape, a bell, a line end) is written as
    its escape, so that it shows and does nothing."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def seconds(time_ns: int) -> float:
    return time_ns / 1e9


def told(record: Record, port: str) -> str:
    """An event as the monitor tells it on standard error, in words."""
    return printable_text(_told(record, port))


def _told(record: Record, port: str) -> str:
    if record.kind in ("gone", "back"):
        return f"{port} is {record.kind}" + (f": {record.detail}" if record.detail and record.kind == "gone" else "")
    if record.kind in ("dtr", "rts"):
        return f"{record.kind.upper()} {record.detail}"
    if record.kind == "break":
        return f"break of {record.detail}" if record.detail else "break"
    if record.kind == "dropped":
        return f"the tracer's queue was full: {record.detail} dropped"
    if record.kind == "lost":
        return f"missed {record.detail} records: the monitor fell behind"
    return record.event + (f": {record.detail}" if record.detail else "")


def text_line(record: Record, opened_ns: int, port: str | None = None) -> str:
    """A message as the monitor prints it: seconds since the open, rx or tx, the length, the first
    32 bytes in hex (then an ellipsis) and as ASCII, and for a message cut on its way to a watcher,
its whole length. A line of one of several ports names it after the time. (An event is told
in words: told().)"""
    elapsed = (record.time_ns - opened_ns) / 1e9
    head = record.data[:32]
    more = "…" if len(record.data) > 32 else ""
    cut = "" if record.cut_from is None else f"  … (cut from {record.cut_from} bytes)"
    named = "" if port is None else f" {printable_text(port)}"
    return f"{elapsed:.6f}{named} {record.kind} {len(record.data):5d}  {head.hex(' ')}{more}  {printable(head)}{cut}"


def to_json(record: Record, opened_ns: int, port: str | None = None) -> dict[str, Any]:
    """A record as a JSON line's fields; one of several ports names it ("port")."""
    fields: dict[str, Any] = {"time": seconds(record.time_ns), "time_ns": record.time_ns,
                              "elapsed": round((record.time_ns - opened_ns) / 1e9, 6)}
    if port is not None:
        fields["port"] = port
    if record.is_message:
        fields.update(dir=record.kind, data=record.data.hex())
        if record.cut_from is not None:
            fields["cut_from"] = record.cut_from
    else:
        fields["event"] = record.event
        if record.detail and record.kind not in ("dtr", "rts"):
            fields["detail"] = record.detail
    return fields


def json_line(record: Record, opened_ns: int, port: str | None = None) -> str:
    return json.dumps(to_json(record, opened_ns, port))


def header(port: str, opened_ns: int, program: str) -> dict[str, Any]:
    """The record that begins a run's JSON lines: the format's version, what wrote it, the port
    and when it was opened."""
    return {"version": VERSION, "program": program, "port": port, "time": seconds(opened_ns), "time_ns": opened_ns}


class NotARecord(ValueError):
    """A JSON line that is no record of a trace."""


def from_json(fields: dict[str, Any]) -> Record | None:
    """The record a JSON line holds; None for a header (it has "version"). Lines of version 1 (no
    "time_ns") are read from their "time"."""
    if "version" in fields:
        return None
    try:
        time_ns = int(fields["time_ns"]) if "time_ns" in fields else round(float(fields["time"]) * 1e9)
        if not 0 <= time_ns < 2**63:
            raise NotARecord(f"a time out of range: {str(fields.get('time_ns', fields.get('time')))[:40]}")
        if "dir" in fields:
            if fields["dir"] not in MESSAGES:
                raise NotARecord(f"no such direction: {fields['dir']!r}")
            data = bytes.fromhex(fields["data"])
            whole = fields.get("cut_from")
            cut_from = whole if isinstance(whole, int) and len(data) < whole < 2**32 else None
            return Record(time_ns, fields["dir"], data, cut_from=cut_from)
        event = str(fields["event"])
    except (KeyError, TypeError, ValueError, OverflowError) as error:
        if isinstance(error, NotARecord):
            raise
        raise NotARecord(f"not a record of a trace: {error}") from None
    kind, _, level = event.partition(" ")
    if kind in ("dtr", "rts") and level in ("on", "off"):
        return Record(time_ns, kind, detail=level)
    return Record(time_ns, kind, detail=str(fields.get("detail", "")))
