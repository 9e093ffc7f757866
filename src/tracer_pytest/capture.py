"""Captures of several ports in one pcapng file: one section, an interface per port (its name and
when it was opened), and the records of all of them in the order they happened, as Wireshark
and tshark open them and the monitor's reader reads them back."""

import heapq
import os
import threading

from tracer_pytest._monitor import Record, interface, packet, program_name, section_header
from tracer_pytest.recorder import PortTrace


def program() -> str:
    return program_name().replace("tracer-monitor", "tracer-pytest", 1)


def write_slice(path: str, ports: list[tuple[PortTrace, list[Record]]]) -> None:
    """A test's part of each port's trace, written anew at `path` in one write."""
    blocks = [section_header(program())]
    blocks += [interface(trace.port, trace.opened_ns) for trace, _ in ports]
    merged = heapq.merge(*[[(record.time_ns, number, record) for record in records]
                           for number, (_, records) in enumerate(ports)], key=lambda item: (item[0], item[1]))
    blocks += [packet(record, number) for _, number, record in merged]
    temporary = f"{path}.part"
    with open(temporary, "wb") as file:
        file.write(b"".join(blocks))
    os.replace(temporary, path)


class SessionCapture:
    """The whole session's trace of every port, written as it comes: a port opened during the
    session adds its interface where it opened. Each block is one write, so that a killed run
    leaves a file that opens."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._lock = threading.Lock()
        self._fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
        self._write(section_header(program()))

    def _write(self, block: bytes) -> None:
        view = memoryview(block)
        while view:
            view = view[os.write(self._fd, view):]

    def port(self, trace: PortTrace) -> None:
        with self._lock:
            if self._fd >= 0:
                self._write(interface(trace.port, trace.opened_ns))

    def record(self, trace: PortTrace, record: Record) -> None:
        with self._lock:
            if self._fd >= 0:
                self._write(packet(record, trace.number))

    def close(self) -> None:
        with self._lock:
            if self._fd >= 0:
                os.close(self._fd)
                self._fd = -1
