"""Lines of standard input for --input, read as they come by the monitor's own loop: no thread of
its own, so nothing outlives the monitor."""

import os
import stat

from tracer_monitor.console import Usage, say
from tracer_monitor.live.line_control import Control, parse_command


def parse_hex(text: str) -> bytes:
    """A message in hex digits, with optional spaces or colons between them."""
    digits = text.replace(" ", "").replace(":", "")
    try:
        message = bytes.fromhex(digits)
    except ValueError:
        raise Usage(f"not a hex message: {text!r}") from None
    if not message:
        raise Usage(f"an empty message cannot be sent: {text!r}")
    return message


class InputLines:
    """Hex messages to send and changes of the line (lines that start with a colon), one a line. A
    pipe or a terminal is read when the monitor's selector says so (`fd`); a file, which no
    selector watches, is read whole at once (`fd` None)."""

    def __init__(self, fd: int) -> None:
        self.source = fd
        self.fd: int | None = None if stat.S_ISREG(os.fstat(fd).st_mode) else fd
        self.ended = False
        self.number = 0
        self._partial = b""

    def read(self) -> list[bytes | Control]:
        """What has come since the last call: one read of a pipe or a terminal (which does not
        block once the selector said it is readable), or the whole of a file."""
        if self.ended:
            return []
        if self.fd is None:
            data = b""
            while chunk := os.read(self.source, 1 << 16):
                data += chunk
            self.ended = True
        else:
            data = os.read(self.fd, 1 << 16)
            self.ended = not data
        lines = (self._partial + data).split(b"\n")
        self._partial = b"" if self.ended else lines.pop()
        return [item for line in lines if (item := self._parse(line)) is not None]

    def _parse(self, raw: bytes) -> bytes | Control | None:
        self.number += 1
        text = raw.decode("utf-8", "replace").strip()
        if not text:
            return None
        try:
            return parse_command(text) if text.startswith(":") else parse_hex(text)
        except Usage as error:
            say(f"standard input line {self.number}: {error}, skipped")
            return None
