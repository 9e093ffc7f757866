"""The seven-bit frame as the device side speaks it: bits 6..0 of each frame byte carry the
message bits, most significant first, padded with zero bits; bit 7 is set in every frame byte
but the last."""


def encode(message: bytes) -> bytes:
    """Packs a message into its frame; an empty message has no frame."""
    n = len(message)
    if n == 0:
        return b""
    size = n + -(-n // 7)
    bits = int.from_bytes(message, "big") << (7 * size - 8 * n)
    frame = bytearray(0x80 | (bits >> (7 * (size - 1 - i)) & 0x7F) for i in range(size))
    frame[-1] &= 0x7F
    return bytes(frame)


def decode(frame: bytes) -> bytes:
    """Unpacks a frame; bit 7 and the padding bits at the end are ignored."""
    bits = 0
    for byte in frame:
        bits = bits << 7 | (byte & 0x7F)
    n = 7 * len(frame) // 8
    return (bits >> (7 * len(frame) - 8 * n)).to_bytes(n, "big")


class FrameSplitter:
    """Cuts a byte stream into frames: a byte with bit 7 clear ends one."""

    def __init__(self) -> None:
        self._pending = bytearray()

    def feed(self, data: bytes) -> list[bytes]:
        frames = []
        start = 0
        for i, byte in enumerate(data):
            if byte < 0x80:
                self._pending += data[start:i + 1]
                frames.append(bytes(self._pending))
                self._pending.clear()
                start = i + 1
        self._pending += data[start:]
        return frames


def base128(value: int) -> bytes:
    """The base-128 form of an unsigned 32-bit value: seven bits a byte, least significant
    first, bit 7 set in every byte but the last."""
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)
