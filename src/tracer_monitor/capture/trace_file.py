"""What a capture file gives back when read, whatever its format: each run of the monitor that
wrote to it, followed by that run's records; and the error that stops a read."""

from dataclasses import dataclass

from tracer_monitor.records import Record


@dataclass(frozen=True, slots=True)
class Run:
    """A run of the monitor in a capture: the port it watched, when it opened it (wall-clock
    nanoseconds; None where the capture does not say) and the program that wrote it."""

    port: str
    opened_ns: int | None
    program: str = ""


@dataclass(frozen=True, slots=True)
class Entry:
    """A record with the run of its own port. `lane` tells the ports of one timeline apart (a
    section's interface, a JSON line's port); None where the capture holds one port at a time."""

    run: Run
    record: Record
    lane: str | None = None


class CaptureError(Exception):
    """A capture that cannot be read on, or appended to: cut, damaged, or a file of another kind.
    Its message is one line that names the file."""
