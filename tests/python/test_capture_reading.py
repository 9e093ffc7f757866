"""Captures read back, by the package's reader and by `tracer-monitor --read`: both formats, files
of other writers (either byte order, blocks of other types), and damage, which stops the read
with one line after everything before it."""

import io
import json
import re
import struct
import subprocess

import pytest
from pcapng import FileWriter, blocks

from recorded import COMMAND, MESSAGES, MS, OPENED, RECORDS, write_capture
from tracer_monitor.capture import pcapng
from tracer_monitor.capture.files import CaptureError, program_name, read_capture
from tracer_monitor.records import Record, text_line, told
from tracer_monitor.capture.trace_file import Run

PORT = "/dev/ttyUSB0"
SECOND = OPENED + 3_600_000 * MS  # a second run, an hour on
LATER = [Record(SECOND + 250 * MS, "tx", b"\x05"), Record(SECOND + 500 * MS, "rx", b"\x00\x05")]

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning:pcapng")  # its own options' types


@pytest.fixture(params=["pcapng", "jsonl"])
def two_runs(request, tmp_path):
    path = tmp_path / f"run.{request.param}"
    write_capture(path, [(PORT, OPENED, RECORDS), ("/dev/ttyUSB1", SECOND, LATER)])
    return str(path)


def test_read_back_as_written(two_runs):
    assert list(read_capture(two_runs)) == [Run(PORT, OPENED, program_name()), *RECORDS,
                                            Run("/dev/ttyUSB1", SECOND, program_name()), *LATER]


def test_a_file_of_another_writer():
    """Two sections, in either byte order, each with its own interface and time resolution
    (microseconds, pcapng's default; then milliseconds); a packet with no direction is taken as
    received."""
    stream = io.BytesIO()
    writer = None
    for order, port, tsresol, ticks in [("<", "/dev/ttyACM0", {}, [1_797_330_150_123_456, 1_797_330_150_223_457]),
                                        (">", "/dev/ttyACM1", {"if_tsresol": b"\x03"}, [1_797_330_151_001])]:
        section = blocks.SectionHeader(endianness=order, options={"shb_userappl": "another writer"})
        section.new_member(blocks.InterfaceDescription, link_type=147, options={"if_name": port} | tsresol)
        if writer is None:
            writer = FileWriter(stream, section)
        else:
            writer.write_block(section)
        for tick, flags in zip(ticks, [2, None]):
            packet = section.new_member(blocks.EnhancedPacket, options={"epb_flags": flags} if flags else {})
            packet.timestamp_high, packet.timestamp_low = tick >> 32, tick & 0xFFFFFFFF
            packet.packet_data = port[-1:].encode()
            writer.write_block(packet)
    stream.seek(0)
    assert list(pcapng.read(stream, "theirs.pcapng")) == [
        Run("/dev/ttyACM0", None, "another writer"), Record(1_797_330_150_123_456_000, "tx", b"0"),
        Record(1_797_330_150_223_457_000, "rx", b"0"),
        Run("/dev/ttyACM1", None, "another writer"), Record(1_797_330_151_001_000_000, "tx", b"1")]


def block(kind: int, body: bytes) -> bytes:
    return struct.pack("<II", kind, 12 + len(body)) + body + struct.pack("<I", 12 + len(body))


def starts(data: bytes) -> list[int]:
    """Where each block of a little-endian pcapng begins."""
    found, at = [], 0
    while at < len(data):
        found.append(at)
        at += struct.unpack_from("<I", data, at + 4)[0]
    return found


def test_blocks_of_other_types_are_skipped(tmp_path):
    path = tmp_path / "run.pcapng"
    write_capture(path, [(PORT, OPENED, MESSAGES[:2])])
    data = path.read_bytes()
    first, second = starts(data)[2:4]
    custom = block(0x00000BAD, struct.pack("<I", 32473) + b"private\0")  # a custom block, and one of local use
    path.write_bytes(data[:first] + custom + data[first:second] + block(0x80000001, b"") + data[second:])
    assert list(read_capture(str(path))) == [Run(PORT, OPENED, program_name()), *MESSAGES[:2]]


def patched(at: int, value: int):
    """The file with the 32-bit word at byte `at` of the third block (the second packet) replaced."""
    def patch(data: bytes) -> bytes:
        where = starts(data)[3] + at
        return data[:where] + struct.pack("<I", value) + data[where + 4:]
    return patch


def cut(at: int, block_index: int = 4):
    return lambda data: data[:starts(data)[block_index] + at] if block_index else data[:at]


# Each: what is done to a pcapng of three messages, how many are read before the damage, and the
# one line that says what it is.
PCAPNG_DAMAGE = [
    ("cut in the section's header", cut(10, 0), 0, r"is cut at byte 10, in the header of a section$"),
    ("cut in a block's header", cut(6), 2, r"is cut at byte \d+, in the header of a block$"),
    ("cut in a block", cut(20), 2, r"is cut at byte \d+, in the block of 300 bytes at byte \d+$"),
    ("a length that lies", patched(4, 56), 1, r"the block at byte \d+ ends with a length of 6, its header gives 56$"),
    ("a trailing length that lies", patched(48, 48), 1, r"ends with a length of 48, its header gives 52$"),
    ("a giant length", patched(4, 0xFFFFFFF0), 1,
     r"gives a length of 4294967280, past the 16777216 bytes a block may hold$"),
    ("a length no block has", patched(4, 6), 1, r"gives a length of 6, which no such block has$"),
    ("a packet longer than its block", patched(20, 1000), 1, r"holds a packet of 1000 bytes, more than the block$"),
    ("a packet of no interface", patched(8, 3), 1, r"is a packet of interface 3, which its section has not described$"),
    ("not a capture at all", lambda data: b"\x89PNG\r\n\x1a\n" + bytes(64), 0,
     r"is not a capture: neither pcapng nor JSON Lines$"),
]


def json_damage(line: bytes):
    """The JSON Lines capture with its fourth line (after the header and two records) replaced."""
    return lambda data: b"".join(data.splitlines(keepends=True)[:3]) + line


JSON_DAMAGE = [
    ("a line that is not JSON", json_damage(b"{oops\n"), 2, r"line 4: not JSON$"),
    ("a line cut short", json_damage(b'{"time": 1797330150.1, "dir": "rx", "da'), 2, r"line 4: cut short$"),
    ("a line that is no record", json_damage(b'{"time_ns": 1, "dir": "up", "data": "00"}\n'), 2,
     r"line 4: no such direction: 'up'$"),
    ("a header of a later format", json_damage(b'{"version": 3, "port": "x"}\n'), 2,
     r"line 4: a capture of format version 3, which this program does not know$"),
]


def damaged(tmp_path, suffix: str, damage) -> str:
    path = tmp_path / f"run.{suffix}"
    write_capture(path, [(PORT, OPENED, MESSAGES[:3])])
    path.write_bytes(damage(path.read_bytes()))
    return str(path)


def read_until_damage(path: str) -> tuple[list[Record], str]:
    got: list[Record] = []
    with pytest.raises(CaptureError) as error:
        for item in read_capture(path):
            if isinstance(item, Record):
                got.append(item)
    return got, str(error.value)


@pytest.mark.parametrize("suffix, damage, before, says", [("pcapng", *case[1:]) for case in PCAPNG_DAMAGE] +
                         [("jsonl", *case[1:]) for case in JSON_DAMAGE],
                         ids=[case[0] for case in PCAPNG_DAMAGE + JSON_DAMAGE])
def test_damage_stops_the_read_with_one_line_after_what_came_before(tmp_path, suffix, damage, before, says):
    path = damaged(tmp_path, suffix, damage)
    got, error = read_until_damage(path)
    assert got == MESSAGES[:before]
    assert error.startswith(path) and "\n" not in error
    assert re.search(says, error), error


def monitor(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([COMMAND, *args], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("options, shown", [
    ([], RECORDS + LATER),
    (["--count", "2"], MESSAGES[:2]),  # messages, not events
    (["--count", "4"], RECORDS),
    (["--direction", "tx"], [r for r in RECORDS + LATER if r.kind == "tx"]),
    (["--direction", "rx", "--count", "3"], [r for r in MESSAGES if r.kind == "rx"]),
])
def test_read_prints_as_the_monitor_does(two_runs, options, shown):
    def opened(record: Record) -> int:
        return SECOND if record in LATER else OPENED
    text = monitor("--read", two_runs, *options)
    assert text.returncode == 0
    # Text lines are messages, as the monitor printed them; it told of events on standard error.
    assert text.stdout.splitlines() == [text_line(record, opened(record)) for record in shown if record.is_message]
    assert text.stderr.splitlines() == [f"tracer-monitor: {told(record, PORT)}" for record in shown
                                        if not record.is_message]
    as_json = monitor("--read", two_runs, "--json", *options)
    assert (as_json.returncode, as_json.stderr) == (0, "")
    lines = [json.loads(line) for line in as_json.stdout.splitlines()]
    assert [(line["time_ns"], line.get("dir", line.get("event")), line["elapsed"]) for line in lines] == [
        (record.time_ns, record.kind if record.is_message else record.event,
         round((record.time_ns - opened(record)) / 1e9, 6)) for record in shown]


def test_read_counts_time_from_each_run_s_open(two_runs):
    lines = monitor("--read", two_runs).stdout.splitlines()
    assert lines[0] == "0.000058 tx     3  01 02 ff  ..."
    assert lines[-2:] == ["0.250000 tx     1  05  .", "0.500000 rx     2  00 05  .."]


DAMAGE = {name: ("pcapng", *rest) for name, *rest in PCAPNG_DAMAGE} | \
    {name: ("jsonl", *rest) for name, *rest in JSON_DAMAGE}


@pytest.mark.parametrize("name", ["cut in a block", "a giant length", "a line that is not JSON",
                                  "not a capture at all"])
def test_read_of_a_damaged_file_says_so_after_what_came_before(tmp_path, name):
    suffix, damage, before, says = DAMAGE[name]
    path = damaged(tmp_path, suffix, damage)
    result = monitor("--read", path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [text_line(record, OPENED) for record in MESSAGES[:before]]
    assert len(result.stderr.splitlines()) == 1 and result.stderr.startswith(f"tracer-monitor: {path}")
    assert re.search(says, result.stderr)


def test_read_of_a_missing_file(tmp_path):
    result = monitor("--read", str(tmp_path / "none.pcapng"))
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"tracer-monitor: cannot read {tmp_path / 'none.pcapng'}: No such file or directory\n"


def test_json_lines_of_version_1_count_from_their_elapsed(tmp_path):
    """Lines the monitor wrote before captures had headers: no time_ns, no header; the run's open
    is found from the first line's elapsed."""
    path = tmp_path / "old.jsonl"
    path.write_text('{"time": 1797330150.860665, "elapsed": 6.7e-05, "dir": "tx", "data": "0102ff"}\n'
                    '{"time": 1797330150.8709977, "elapsed": 0.010408, "dir": "rx", "data": "00010102ff"}\n'
                    '{"time": 1797330151.1676028, "elapsed": 0.307016, "event": "gone"}\n')
    first, *rest = read_capture(str(path))
    assert first == Run("", rest[0].time_ns - 67_000) and [r.kind for r in rest] == ["tx", "rx", "gone"]
    read = monitor("--read", str(path))
    assert read.stdout.splitlines() == ["0.000067 tx     3  01 02 ff  ...", "0.010400 rx     5  00 01 01 02 ff  ....."]
    assert read.stderr == f"tracer-monitor: {path} is gone\n"  # a file of no port's name: its own
