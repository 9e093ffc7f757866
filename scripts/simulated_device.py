"""A device on the master side of a pseudo-terminal: it answers every frame it receives
with a frame carrying a two-byte sequence number followed by the message it got."""

import os
import select
import threading

from harness import PtyPair
from seven_bit import FrameSplitter, decode, encode


def answer(sequence: int, message: bytes) -> bytes:
    """The message the device sends back for the given request."""
    return (sequence & 0xFFFF).to_bytes(2, "big") + message


class SimulatedDevice:
    """Runs on a thread of its own; `path` is the serial device to hand to the Tracer."""

    def __init__(self):
        self._pty = PtyPair()
        self.master, self.path = self._pty.master, self._pty.path
        self.received: list[bytes] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="simulated-device", daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()
        self._pty.close()

    def _serve(self):
        splitter = FrameSplitter()
        while not self._stop.is_set():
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
                os.write(self.master, encode(answer(len(self.received), message)))
