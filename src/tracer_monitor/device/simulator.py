"""A simulated device on the master side of a pseudo-terminal. It sends a short sample trace
on its own (a counter, a line of text, base-128 values) a few times a second, and answers
every message it receives with a two-byte sequence number followed by that message."""

import contextlib
import os
import select
import threading
import time
import tty
from types import TracebackType

from tracer_monitor.device.frames import FrameSplitter, base128, decode, encode


def answer(sequence: int, message: bytes) -> bytes:
    """The message the device sends back for the given request."""
    return (sequence & 0xFFFF).to_bytes(2, "big") + message


def sample(n: int) -> bytes:
    """The n-th message of the device's own trace."""
    kind = n % 3
    if kind == 0:
        return n.to_bytes(4, "big")
    if kind == 1:
        return f"temperature {20 + n % 7}.{n % 10} C".encode()
    return b"".join(base128(v) for v in (n, n * 300, 1 << (n % 32)))


class SimulatedDevice:
    """Serves on a thread of its own; `path` is the serial device to monitor. With `period`
    None it only answers."""

    def __init__(self, period: float | None = 0.3) -> None:
        self.master, slave = os.openpty()
        self._slave = slave
        tty.setraw(self.master)
        self.path = os.ttyname(slave)
        self.received: list[bytes] = []
        self._period = period
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="simulated-device", daemon=True)

    def __enter__(self) -> "SimulatedDevice":
        self._thread.start()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()
        for fd in (self.master, self._slave):
            with contextlib.suppress(OSError):
                os.close(fd)

    def _send(self, message: bytes) -> None:
        frame = memoryview(encode(message))
        while frame:
            frame = frame[os.write(self.master, frame):]

    def _serve(self) -> None:
        splitter = FrameSplitter()
        sent = 0
        next_sample = time.monotonic() + (self._period or 0)
        while not self._stop.is_set():
            if self._period is not None and time.monotonic() >= next_sample:
                self._send(sample(sent))
                sent += 1
                next_sample += self._period
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            for frame in splitter.feed(data):
                message = decode(frame)
                self.received.append(message)
                self._send(answer(len(self.received), message))
