"""Helpers shared by the demo, the tests, the stress run and the benchmarks: a pseudo-terminal
pair that plays the device, polling a Tracer for messages, and what the tracer says."""

import contextlib
import os
import sys
import tempfile
import time
import tty
from collections.abc import Iterator


class PtyPair:
    """The Tracer opens `path` (the slave side); the device talks on `master`, in raw mode."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(self.slave)

    def close(self):
        for fd in (self.master, self.slave):
            with contextlib.suppress(OSError):
                os.close(fd)


def until(condition, timeout: float = 5.0) -> bool:
    """Whether `condition()` came true within `timeout` seconds (generous: a loaded machine)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


def wait_for_messages(tracer, count: int, timeout: float) -> list[list[int]]:
    """Polls until `count` messages have come or `timeout` seconds have passed."""
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        got += tracer.get_messages()
        if len(got) < count:
            time.sleep(0.005)
    return got


@contextlib.contextmanager
def captured_stderr(echo: bool = True) -> Iterator[list[str]]:
    """Collects what is written to descriptor 2 meanwhile (the Tracer's diagnostics), and
    passes it on when `echo` is set."""
    sys.stderr.flush()
    saved = os.dup(2)
    lines: list[str] = []
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 2)
        try:
            yield lines
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            sink.seek(0)
            text = sink.read().decode("utf-8", "replace")
            if echo:
                sys.stderr.write(text)
                sys.stderr.flush()
            lines.extend(text.splitlines())
