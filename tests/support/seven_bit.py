"""A bit-by-bit reference of the seven-bit frame, for the tests and the benchmarks: written
straight from the format's definition, as plainly as possible, so that it can judge the
faster implementations.

A message of n bytes travels as n + ceil(n / 7) bytes: bits 6..0 of each frame byte carry the
message bits, most significant first, padded with zero bits; bit 7 is set in every frame byte
but the last.
"""


def encode(message: bytes) -> bytes:
    """Pack a message into its frame; an empty message has no frame."""
    if not message:
        return b""
    bits = "".join(f"{byte:08b}" for byte in message)
    bits += "0" * (-len(bits) % 7)
    groups = [bits[i:i + 7] for i in range(0, len(bits), 7)]
    return bytes(int(("1" if i < len(groups) - 1 else "0") + g, 2) for i, g in enumerate(groups))


def decode(frame: bytes) -> bytes:
    """Unpack a frame; bit 7 and the padding bits at the end are ignored."""
    bits = "".join(f"{byte & 0x7F:07b}" for byte in frame)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits) - 7, 8))


class FrameSplitter:
    """Cuts a byte stream into frames: a byte with bit 7 clear ends one."""

    def __init__(self):
        self._pending = bytearray()

    def feed(self, data: bytes) -> list[bytes]:
        frames = []
        for byte in data:
            self._pending.append(byte)
            if byte < 0x80:
                frames.append(bytes(self._pending))
                self._pending.clear()
        return frames
