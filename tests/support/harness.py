"""Helpers shared by the demo, the tests, the stress run and the benchmarks: a pseudo-terminal
pair that plays the device, and polling a Tracer for messages."""

import contextlib
import os
import time
import tty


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
