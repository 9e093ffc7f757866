"""What the monitor prints of a trace: message lines (text or JSON Lines) on its message stream,
events too with --json, and every record in the capture file. Of several ports on one timeline,
each port has an Output of its own (`for_port`) that names it on its lines and shares the
stream, the capture, the clock the times count from and the count of messages received."""

import threading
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
        self.port: str | None = None  # named on each line: one of several ports
        self.index = 0  # the port's place among them, in the capture
        self._lock = threading.Lock()
        self._outputs = [self]  # every port's Output, this one's first

    def for_port(self, port: str, index: int) -> "Output":
        """An Output for one of several ports, which shares this one's stream, capture and clock."""
        other = Output(self.stream, self.as_json, self.opened_ns)
        other.capture, other.port, other.index = self.capture, port, index
        other._lock, other._outputs = self._lock, self._outputs
        self._outputs.append(other)
        return other

    @property
    def total(self) -> int:
        """Messages received on every port: what --count counts."""
        return sum(output.received for output in self._outputs)

    def write(self, records: Iterable[Record]) -> None:
        with self._lock:
            self._write(records)

    def _write(self, records: Iterable[Record]) -> None:
        lines = []
        for record in records:
            if record.is_message:
                if record.kind == "rx":
                    self.received += 1
                    self.received_bytes += record.length
                else:
                    self.sent += 1
                lines.append(json_line(record, self.opened_ns, self.port) if self.as_json
                             else text_line(record, self.opened_ns, self.port))
            elif self.as_json:  # a text stream has no line for an event: standard error tells of it
                lines.append(json_line(record, self.opened_ns, self.port))
            if self.capture is not None:
                self.capture.write(record, self.index)
        if lines and not self.reader_gone:
            try:
                self.stream.write("\n".join(lines) + "\n")
                self.stream.flush()
            except BrokenPipeError:
                for output in self._outputs:
                    output.reader_gone = True
                raise
