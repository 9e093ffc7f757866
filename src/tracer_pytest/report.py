"""A test's part of a port's trace as its report shows it: the lines the monitor prints for the
messages, the events told in words, each after its time since the port was opened (so that the
ports of a test, and the tests of a session, share one clock), and the true times of the open
and of the test's start and end."""

import time

from tracer_pytest._monitor import Record, text_line, told
from tracer_pytest.recorder import PortTrace


def wall_clock(time_ns: int) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(time_ns // 10**9)) + f".{time_ns % 10**9:09d} UTC"


def elapsed(time_ns: int, opened_ns: int) -> str:
    return f"{(time_ns - opened_ns) / 1e9:.6f}"


def line(record: Record, trace: PortTrace) -> str:
    if record.is_message:
        return text_line(record, trace.opened_ns)
    if record.kind == "lost":
        text = f"the recorder fell behind: {record.detail} records missed"
    else:
        text = told(record, trace.port)
    return f"{elapsed(record.time_ns, trace.opened_ns)} -- {text}"


def section(trace: PortTrace, records: list[Record], start_ns: int, end_ns: int) -> str:
    """The text of a report section for one port: a header, then one line per record."""
    start = max(start_ns, trace.opened_ns)
    head = [f"{trace.port} opened {wall_clock(trace.opened_ns)}; "
            f"this test from {elapsed(start, trace.opened_ns)} to {elapsed(end_ns, trace.opened_ns)} s"]
    received = sum(record.kind == "rx" for record in records)
    sent = sum(record.kind == "tx" for record in records)
    head.append(f"{received} received, {sent} sent, {len(records) - received - sent} events")
    return "\n".join(head + [line(record, trace) for record in records]) + "\n"
