"""A pytest plugin that keeps every port's trace for the whole session: started tracers for the
tests, each failed test's part of every trace in its report (and in a pcapng file), and captures
played as the device for tests without hardware (docs/pytest.md)."""

from tracer_pytest.recorder import PortTrace, Recorder, current

__all__ = ["PortTrace", "Recorder", "current"]
