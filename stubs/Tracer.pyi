from collections.abc import Iterable
from typing import SupportsFloat, SupportsIndex, SupportsInt

class Tracer:
    """
    Tracer(port: str, baud: int)

    A class that manages serial communication and message decoding using 7-bit encoding.
    """

    def __init__(self, port: str | bytes | bytearray, baud: SupportsInt | SupportsIndex) -> None:
        """port: the serial device's path, or a port a server such as ser2net serves over the network
        (rfc2217://HOST:PORT, socket://HOST:PORT). baud: a rate in bits per second, standard or not (115200,
        250000, 74880), or a speed code of the C library the module was built with (4098, its B115200)."""
    def start(self) -> bool:
        """Open the serial port and start reading in a background thread."""
    def stop(self) -> None:
        """Stop the reading thread and close the serial port."""
    def get_messages(self) -> list[list[int]]:
        """Return a list of complete messages received since the last call."""
    def write_message(self, message: Iterable[SupportsIndex]) -> None:
        """Encode and send the given message over the serial port: bytes, or a sequence of ints 0..255."""
    def wait(self, timeout: SupportsFloat | SupportsIndex | None = None) -> bool:
        """Block until a message is queued, `timeout` seconds have passed or the tracer is stopped.

        True when messages are queued (they stay queued for get_messages()), else False. None waits
        without a limit, 0 only checks, reading what the line holds at that moment; a tracer that is
        not running returns at once. The interpreter
        lock is released meanwhile; a signal (Ctrl-C) interrupts the wait as it would time.sleep().
        """
    def fileno(self) -> int:
        """A descriptor for select, selectors or loop.add_reader: readable while messages are queued.

        Also readable from stop() until the next start(), as a socket is at its end, so that a watcher
        learns of the stop (look at running). It may be readable when get_messages() then finds nothing,
        but is never unreadable while a message is queued. The same number for the tracer's whole life;
        not the device's descriptor.
        """
    @property
    def running(self) -> bool:
        """True from a start() that returned True until stop(), also while the device is away."""
    @property
    def connected(self) -> bool:
        """True while the device is open and read: from a start() that returned True until stop(),
        but for the gaps in which it went away (unplugged, hung up) and the tracer waits for it."""
