"""Captures as pcapng files, which Wireshark and tshark open as they are.

A run of the monitor is a section: a section header block naming the program, one interface
description block for the port (its name, nanosecond times, the link type LINKTYPE_USER0, which
Wireshark shows as raw bytes until its user maps a dissector to it), then one enhanced packet
block per record. A message is a packet: its time, its direction in the flags (inbound: the
device sent it; outbound: sent to the device) and its bytes. An event is a packet of no bytes
whose comment says what happened ("gone: hung up", "dtr on", "break: 250 ms", "dropped: 3"), so
that Wireshark lists it in its place among the messages.

The writer appends a new section to a pcapng file that is there, and writes each block whole
with one write, so that a monitor killed at any moment leaves a file that opens. The reader
takes either byte order, any number of sections and interfaces, skips blocks of other types,
and stops at damage with one CaptureError, after yielding what came before it.
"""

import os
import struct
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import BinaryIO

from tracer_monitor.records import EVENTS, Record
from tracer_monitor.capture.trace_file import CaptureError, Entry, Run

MAGIC = b"\x0a\x0d\x0d\x0a"  # a section header block's type, the same in either byte order
SHB = 0x0A0D0D0A
IDB = 0x00000001
EPB = 0x00000006
BYTE_ORDER = 0x1A2B3C4D
# LINKTYPE_USER0: packets of a protocol of the user's own. Wireshark shows their bytes as data
# and lets its user name a dissector for them (the DLT_USER preferences); a link type of a known
# protocol would have them dissected as what they are not.
LINKTYPE = 147
# The largest block the reader takes, far past any message of a serial line: a length past it is
# damage, not data (and is never read into memory).
MAX_BLOCK = 16 * 1024 * 1024

OPT_END, OPT_COMMENT = 0, 1
SHB_USERAPPL = 4
IF_NAME, IF_TSRESOL, IF_TSOFFSET = 2, 9, 14
EPB_FLAGS, EPB_DROPCOUNT = 2, 4
INBOUND, OUTBOUND = 1, 2  # epb_flags bits 0-1
NANOSECONDS = 9  # if_tsresol: times in 10^-9 s


def _padded(data: bytes) -> bytes:
    return data + bytes(-len(data) % 4)


def _option(code: int, value: bytes) -> bytes:
    return struct.pack("<HH", code, len(value)) + _padded(value)


def _options(*options: bytes) -> bytes:
    return b"".join(options) + struct.pack("<HH", OPT_END, 0)


def _block(kind: int, body: bytes) -> bytes:
    total = 12 + len(_padded(body))
    return struct.pack("<II", kind, total) + _padded(body) + struct.pack("<I", total)


def section_header(program: str) -> bytes:
    """Version 1.0, little-endian, of unknown length: the file grows."""
    return _block(SHB, struct.pack("<IHHq", BYTE_ORDER, 1, 0, -1)
                  + _options(_option(SHB_USERAPPL, program.encode())))


def opened_comment(opened_ns: int) -> str:
    """When the run opened the port, in the interface's comment: pcapng has no field for it."""
    return f"opened {opened_ns // 10**9}.{opened_ns % 10**9:09d}"


def interface(port: str, opened_ns: int) -> bytes:
    """The port as an interface: its name, nanosecond times, no snapshot length."""
    return _block(IDB, struct.pack("<HHI", LINKTYPE, 0, 0)
                  + _options(_option(IF_NAME, port.encode()), _option(IF_TSRESOL, bytes([NANOSECONDS])),
                             _option(OPT_COMMENT, opened_comment(opened_ns).encode())))


def event_comment(record: Record) -> str:
    detail = record.detail if record.kind not in ("dtr", "rts") else ""
    return record.event + (f": {detail}" if detail else "")


def packet(record: Record, interface_id: int = 0) -> bytes:
    """A record as an enhanced packet block: a message with its direction, an event as a packet
    of no bytes with a comment (and, for messages dropped or lost, pcapng's own count of them)."""
    if record.is_message:
        data = record.data
        options = [_option(EPB_FLAGS, struct.pack("<I", INBOUND if record.kind == "rx" else OUTBOUND))]
    else:
        data = b""
        options = [_option(OPT_COMMENT, event_comment(record).encode())]
        if record.kind in ("dropped", "lost") and record.detail.isdigit():
            options.append(_option(EPB_DROPCOUNT, struct.pack("<Q", int(record.detail))))
    # A message cut on its way to a watcher: pcapng's original length is its whole length.
    head = struct.pack("<IIIII", interface_id, record.time_ns >> 32, record.time_ns & 0xFFFFFFFF,
                       len(data), record.length if record.is_message else 0)
    return _block(EPB, head + _padded(data) + _options(*options))


def ends_whole(fd: int, size: int) -> bool:
    """Whether a file's last block is whole: its trailing length matches the length at the start
    of the block it closes."""
    tail = os.pread(fd, 4, size - 4)
    for order in "<>":
        (total,) = struct.unpack(order + "I", tail)
        if 12 <= total <= size and total % 4 == 0 and os.pread(fd, 4, size - total + 4) == tail:
            return True
    return False


class PcapngWriter:
    """A run's section, appended to `path` (made if missing): an interface for each of its ports
    (one name, or several on one timeline), in their order. A file that is there must be a
    pcapng whose last block is whole: anything else is refused with a CaptureError, as blocks
    after it would be hidden from every reader."""

    def __init__(self, path: str, port: str | Sequence[str], opened_ns: int | Sequence[int], program: str) -> None:
        ports = [port] if isinstance(port, str) else list(port)
        opens = [opened_ns] * len(ports) if isinstance(opened_ns, int) else list(opened_ns)
        self._fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            size = os.fstat(self._fd).st_size
            if size and os.pread(self._fd, 4, 0) != MAGIC:
                raise CaptureError(f"{path} is not a pcapng file: a capture is not appended to it")
            if size and not ends_whole(self._fd, size):
                raise CaptureError(f"{path} ends in a cut block: a capture appended to it could not be read")
            self._write(section_header(program) + b"".join(interface(name, opened) for name, opened in zip(ports, opens)))
        except BaseException:
            os.close(self._fd)
            raise

    def _write(self, block: bytes) -> None:
        view = memoryview(block)
        while view:
            view = view[os.write(self._fd, view):]

    def write(self, record: Record, port: int = 0) -> None:
        """Appends a record of the port at place `port` among the run's ports."""
        self._write(packet(record, port))

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1


@dataclass
class _Interface:
    name: str
    tsresol: int = 6  # pcapng's default: microseconds
    tsoffset: int = 0  # seconds
    opened_ns: int | None = None
    run: Run = Run("", None)

    def nanoseconds(self, ticks: int) -> int:
        exponent = self.tsresol & 0x7F
        scaled = (ticks * 10**9) >> exponent if self.tsresol & 0x80 else ticks * 10**9 // 10**exponent
        return scaled + self.tsoffset * 10**9


def _parse_options(data: bytes, order: str, where: str) -> list[tuple[int, bytes]]:
    options = []
    at = 0
    while at + 4 <= len(data):
        code, length = struct.unpack_from(order + "HH", data, at)
        if code == OPT_END:
            break
        if at + 4 + length > len(data):
            raise CaptureError(f"{where} has options that run past its end")
        options.append((code, data[at + 4:at + 4 + length]))
        at += 4 + length + (-length % 4)
    return options


def _text(value: bytes) -> str:
    return value.decode("utf-8", "replace").rstrip("\0")


def _opened(comments: list[str]) -> int | None:
    for comment in comments:
        words = comment.split()
        if len(words) == 2 and words[0] == "opened":
            whole, _, fraction = words[1].partition(".")
            if whole.isdigit() and len(fraction) == 9 and fraction.isdigit():
                return int(whole) * 10**9 + int(fraction)
    return None


def parse_event(time_ns: int, comment: str) -> Record | None:
    """The event a packet's comment tells of; None for a comment that tells of none."""
    name, _, detail = comment.partition(": ")
    kind, _, level = name.partition(" ")
    if kind in ("dtr", "rts") and level in ("on", "off") and not detail:
        return Record(time_ns, kind, detail=level)
    if name in EVENTS and name not in ("dtr", "rts"):
        return Record(time_ns, name, detail=detail)
    return None


def _blocks(stream: BinaryIO, name: str) -> Iterator[tuple[int, str, int, bytes]]:
    """Each block whole: where it starts, its section's byte order, its type and its body."""
    at = 0
    order = ""
    while head := stream.read(8):
        if len(head) < 8:
            raise CaptureError(f"{name} is cut at byte {at + len(head)}, in the header of a block")
        if head[:4] == MAGIC:
            mark = stream.read(4)
            if len(mark) < 4:
                raise CaptureError(f"{name} is cut at byte {at + 8 + len(mark)}, in the header of a section")
            order = {struct.pack("<I", BYTE_ORDER): "<", struct.pack(">I", BYTE_ORDER): ">"}.get(mark, "")
            if not order:
                raise CaptureError(f"{name}: the section at byte {at} has no byte-order mark")
            head += mark
        elif not order:
            raise CaptureError(f"{name} is not a pcapng file")
        kind, total = struct.unpack(order + "II", head[:8])
        if total < len(head) + 12 * (kind == SHB) + 4 or total % 4:
            raise CaptureError(f"{name}: the block at byte {at} gives a length of {total}, which no such block has")
        if total > MAX_BLOCK:
            raise CaptureError(f"{name}: the block at byte {at} gives a length of {total}, "
                               f"past the {MAX_BLOCK} bytes a block may hold")
        rest = stream.read(total - len(head))
        if len(head) + len(rest) < total:
            raise CaptureError(f"{name} is cut at byte {at + len(head) + len(rest)}, "
                               f"in the block of {total} bytes at byte {at}")
        (trailer,) = struct.unpack(order + "I", rest[-4:])
        if trailer != total:
            raise CaptureError(f"{name}: the block at byte {at} ends with a length of {trailer}, "
                               f"its header gives {total}")
        yield at, order, kind, head[8:] + rest[:-4]
        at += total


def read(stream: BinaryIO, name: str) -> Iterator[Run | Record]:
    """The runs and records of a pcapng file: a Run for each interface (with its section's
    program), and the packets in the file's order. A packet with no direction is taken as
    received; one of no bytes is an event if its comment tells of one, and skipped otherwise."""
    for item in entries(stream, name):
        yield item.record if isinstance(item, Entry) else item


def entries(stream: BinaryIO, name: str) -> Iterator[Run | Entry]:
    """As read(), each packet with the run of its own interface: its time counts from that
    interface's open, in that interface's resolution, whichever interface came last. A section of
    several interfaces (several ports on one timeline, or runs merged) tells them apart."""
    program = ""
    interfaces: list[_Interface] = []
    for at, order, kind, body in _blocks(stream, name):
        where = f"{name}: the block at byte {at}"
        if kind == SHB:
            (major,) = struct.unpack_from(order + "H", body, 4)
            if major != 1:
                raise CaptureError(f"{where} is a section of pcapng version {major}, not 1")
            options = _parse_options(body[16:], order, where)
            program = next((_text(value) for code, value in options if code == SHB_USERAPPL), "")
            interfaces = []
        elif kind == IDB:
            found = _interface(body, order, where)
            found.run = Run(found.name, found.opened_ns, program)
            interfaces.append(found)
            yield found.run
        elif kind == EPB:
            if packet := _packet(body, order, where, interfaces):
                interface_id, record = packet
                lane = str(interface_id) if len(interfaces) > 1 else None
                yield Entry(interfaces[interface_id].run, record, lane)


def _interface(body: bytes, order: str, where: str) -> _Interface:
    if len(body) < 8:
        raise CaptureError(f"{where} is too short for an interface")
    found = _Interface(name="")
    comments = []
    for code, value in _parse_options(body[8:], order, where):
        if code == IF_NAME:
            found.name = _text(value)
        elif code == IF_TSRESOL and value:
            found.tsresol = value[0]
        elif code == IF_TSOFFSET and len(value) == 8:
            (found.tsoffset,) = struct.unpack(order + "q", value)
        elif code == OPT_COMMENT:
            comments.append(_text(value))
    found.opened_ns = _opened(comments)
    return found


def _packet(body: bytes, order: str, where: str, interfaces: list[_Interface]) -> tuple[int, Record] | None:
    if len(body) < 20:
        raise CaptureError(f"{where} is too short for a packet")
    interface_id, high, low, length, original = struct.unpack_from(order + "5I", body)
    if interface_id >= len(interfaces):
        raise CaptureError(f"{where} is a packet of interface {interface_id}, which its section has not described")
    if 20 + length > len(body):
        raise CaptureError(f"{where} holds a packet of {length} bytes, more than the block")
    time_ns = interfaces[interface_id].nanoseconds(high << 32 | low)
    options = _parse_options(body[20 + length + (-length % 4):], order, where)
    if length:
        flags = next((value for code, value in options if code == EPB_FLAGS and len(value) == 4), None)
        direction = struct.unpack(order + "I", flags)[0] & 3 if flags else INBOUND
        return interface_id, Record(time_ns, "tx" if direction == OUTBOUND else "rx", body[20:20 + length],
                                    cut_from=original if original > length else None)
    events = (parse_event(time_ns, _text(value)) for code, value in options if code == OPT_COMMENT)
    event = next((event for event in events if event is not None), None)
    return None if event is None else (interface_id, event)
