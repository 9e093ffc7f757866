"""Captures made for the tests from records with times of their own, so that no test depends on
the live monitor's timing, and the tracer-monitor command as installed."""

import os
import shutil
import subprocess
import sys

import pytest

from tracer_monitor.capture.files import open_capture
from tracer_monitor.records import Record

COMMAND = os.path.join(os.path.dirname(sys.executable), "tracer-monitor")
MS = 1_000_000
OPENED = 1_797_330_150_123_456_789  # every digit counts: times must come back to the nanosecond

# A run with every kind of record: both directions; a message longer than a line shows, with every
# byte value; every event; and times more than 2^32 ns apart, so that a time's high word changes.
RECORDS = [
    Record(OPENED + 58_001, "tx", b"\x01\x02\xff"),
    Record(OPENED + 812_345, "rx", b"\x00\x01\x01\x02\xff"),
    Record(OPENED + 200_812_345, "rx", bytes(range(256))),
    Record(OPENED + 300 * MS, "gone", detail="hung up"),
    Record(OPENED + 1_300 * MS, "back"),
    Record(OPENED + 1_400 * MS, "dtr", detail="on"),
    Record(OPENED + 1_400 * MS + 1, "rts", detail="off"),
    Record(OPENED + 1_500 * MS, "break", detail="250 ms"),
    Record(OPENED + 1_600 * MS, "dropped", detail="3"),
    Record(OPENED + 1_700 * MS, "lost", detail="2"),
    Record(OPENED + 5_000 * MS + 7, "rx", b"hi\n"),
]
MESSAGES = [record for record in RECORDS if record.is_message]

tshark = pytest.mark.skipif(shutil.which("tshark") is None,
                            reason="tshark is missing (scripts/provision.sh installs it)")


def write_capture(path: object, runs: list[tuple[str, int, list[Record]]]) -> None:
    """Each run appended to the capture in turn, as that many runs of the monitor would."""
    for port, opened, records in runs:
        writer = open_capture(str(path), port, opened)
        for record in records:
            writer.write(record)
        writer.close()


def tshark_fields(path: object, *fields: str) -> list[list[str]]:
    """tshark's values of the fields, a list per packet; it must open the file without a word."""
    result = subprocess.run(["tshark", "-r", str(path), "-T", "fields", *[a for f in fields for a in ("-e", f)]],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return [line.split("\t") for line in result.stdout.splitlines()]
