from collections.abc import Iterable
from typing import SupportsIndex, SupportsInt

class Tracer:
    """
    Tracer(port: str, baud: int)

    A class that manages serial communication and message decoding using 7-bit encoding.
    """

    def __init__(self, port: str | bytes | bytearray, baud: SupportsInt | SupportsIndex) -> None:
        """port: the serial device's path. baud: a rate in bits per second, standard or not (115200,
        250000, 74880), or a speed code of the C library the module was built with (4098, its B115200)."""
    def start(self) -> bool:
        """Open the serial port and start reading in a background thread."""
    def stop(self) -> None:
        """Stop the reading thread and close the serial port."""
    def get_messages(self) -> list[list[int]]:
        """Return a list of complete messages received since the last call."""
    def write_message(self, message: Iterable[SupportsIndex]) -> None:
        """Encode and send the given message over the serial port: bytes, or a sequence of ints 0..255."""
