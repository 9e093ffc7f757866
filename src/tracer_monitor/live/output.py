"""What the monitor prints of a trace: message lines (text or JSON Lines) on its message stream,
events too with --json, and every record in the capture file."""

from collections.abc import Iterable
from typing import IO

from tracer_monitor.capture.files import CaptureWriter
from tracer_monitor.records import Record, json_line, text_line


class Output:
    """Records as they come, in batches: a batch is written out whole, then flushed once, the
    capture first, so that every line a killed monitor printed is in its capture too."""

    def __init__(self, stream: IO[str], as_json: bool, opened_ns: int) -> None:
        self.stream = stream
        self.as_json = as_json
        self.opened_ns = opened_ns  # what "elapsed" counts from
        self.capture: CaptureWriter | None = None
        self.received = self.received_bytes = self.sent = 0
        self.reader_gone = False  # the stream's reader went (| head): the capture and counts go on

    def write(self, records: Iterable[Record]) -> None:
        lines = []
        for record in records:
            if record.is_message:
                if record.kind == "rx":
                    self.received += 1
                    self.received_bytes += record.length
                else:
                    self.sent += 1
                lines.append(json_line(record, self.opened_ns) if self.as_json else text_line(record, self.opened_ns))
            elif self.as_json:  # a text stream has no line for an event: standard error tells of it
                lines.append(json_line(record, self.opened_ns))
            if self.capture is not None:
                self.capture.write(record)
        if lines and not self.reader_gone:
            try:
                self.stream.write("\n".join(lines) + "\n")
                self.stream.flush()
            except BrokenPipeError:
                self.reader_gone = True
                raise
