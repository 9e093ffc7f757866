"""Several ports on one timeline: a capture holding them (a pcapng section with an interface per
port, JSON lines that name their port), read back each record measured from its own port's open
and named by it, also in a file that mergecap made of two runs."""

import json
import shutil
import subprocess

import pytest

from recorded import COMMAND, MS, OPENED
from tracer_monitor.capture.files import Entry, open_capture, read_entries
from tracer_monitor.records import Record, text_line

FIRST, SECOND = "/dev/ttyUSB0", "/dev/ttyACM1"
LATER = OPENED + 10_200 * MS  # the second run opened 10.2 s after the first
RUN_A = [Record(OPENED + 50 * MS, "tx", b"\x01\x02"), Record(OPENED + 60 * MS, "rx", b"\x00\x01\x02"),
         Record(OPENED + 20_000 * MS, "rx", b"late")]
RUN_B = [Record(LATER + 1 * MS, "rx", b"boot"), Record(LATER + 3 * MS, "dtr", detail="on"),
         Record(LATER + 5 * MS, "tx", b"\x07")]

mergecap = pytest.mark.skipif(shutil.which("mergecap") is None,
                              reason="mergecap is missing (it comes with tshark, which scripts/provision.sh installs)")


def monitor(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([COMMAND, *args], capture_output=True, text=True, timeout=60)


def write_run(path: object, port: str, opened: int, records: list[Record]) -> None:
    writer = open_capture(str(path), port, opened)
    for record in records:
        writer.write(record)
    writer.close()


@pytest.fixture
def merged(tmp_path):
    """Two runs on two ports, merged by mergecap into one section, packets in time order."""
    write_run(tmp_path / "a.pcapng", FIRST, OPENED, RUN_A)
    write_run(tmp_path / "b.pcapng", SECOND, LATER, RUN_B)
    out = tmp_path / "merged.pcapng"
    subprocess.run(["mergecap", "-w", str(out), str(tmp_path / "a.pcapng"), str(tmp_path / "b.pcapng")],
                   check=True, capture_output=True, timeout=60)
    return str(out)


def in_time_order() -> list[tuple[str, int, Record]]:
    return sorted([(FIRST, OPENED, r) for r in RUN_A] + [(SECOND, LATER, r) for r in RUN_B],
                  key=lambda each: each[2].time_ns)


@mergecap
def test_a_merged_file_measures_each_packet_from_its_own_port(merged):
    got = [(item.run.port, item.run.opened_ns, item.record) for item in read_entries(merged)
           if isinstance(item, Entry)]
    assert got == in_time_order()
    text = monitor("--read", merged)
    assert text.returncode == 0, text.stderr
    assert text.stdout.splitlines() == [text_line(record, opened, port) for port, opened, record in in_time_order()
                                        if record.is_message]
    assert text.stdout.splitlines()[2] == f"0.001000 {SECOND} rx     4  62 6f 6f 74  boot"
    assert text.stderr == f"tracer-monitor: {SECOND}: DTR on\n"
    lines = [json.loads(line) for line in monitor("--read", merged, "--json").stdout.splitlines()]
    assert [(line["port"], line["elapsed"]) for line in lines] == [
        (port, round((record.time_ns - opened) / 1e9, 6)) for port, opened, record in in_time_order()]


@pytest.mark.parametrize("suffix", ["pcapng", "jsonl"])
def test_one_run_of_several_ports_reads_back_by_port(tmp_path, suffix):
    path = tmp_path / f"ports.{suffix}"
    writer = open_capture(str(path), [FIRST, SECOND], OPENED)
    timeline = [(0, RUN_A[0]), (1, Record(OPENED + 55 * MS, "rx", b"b")), (0, RUN_A[1])]
    for port, record in timeline:
        writer.write(record, port)
    writer.close()
    got = [(item.run.port, item.run.opened_ns, item.record) for item in read_entries(str(path))
           if isinstance(item, Entry)]
    assert got == [([FIRST, SECOND][port], OPENED, record) for port, record in timeline]
    assert monitor("--read", str(path)).stdout.splitlines() == [
        f"0.050000 {FIRST} tx     2  01 02  ..", f"0.055000 {SECOND} rx     1  62  b",
        f"0.060000 {FIRST} rx     3  00 01 02  ..."]


@pytest.mark.parametrize("source, target", [("pcapng", "jsonl"), ("jsonl", "pcapng")])
def test_read_with_capture_converts(tmp_path, source, target):
    """Every run, port and record comes over, to the nanosecond, and reads back as the original."""
    from recorded import RECORDS
    original = tmp_path / f"in.{source}"
    write_run(original, FIRST, OPENED, RECORDS)
    writer = open_capture(str(original), [FIRST, SECOND], LATER)  # a later run of two ports
    writer.write(RUN_B[0], 1)
    writer.write(RUN_B[2], 0)
    writer.close()
    converted = tmp_path / f"out.{target}"
    result = monitor("--read", str(original), "--capture", str(converted))
    assert result.returncode == 0, result.stderr
    assert converted.read_bytes()[:4] == (b"\x0a\x0d\x0d\x0a" if target == "pcapng" else b'{"ve')

    def entries(path: object) -> list[tuple[str, int | None, Record, bool]]:
        return [(item.run.port, item.run.opened_ns, item.record, item.lane is None)
                for item in read_entries(str(path)) if isinstance(item, Entry)]
    assert entries(converted) == entries(original)
    assert monitor("--read", str(converted)).stdout == result.stdout


def test_read_will_not_convert_a_file_onto_itself(tmp_path):
    path = tmp_path / "run.pcapng"
    write_run(path, FIRST, OPENED, RUN_A)
    before = path.read_bytes()
    result = monitor("--read", str(path), "--capture", str(path))
    assert result.returncode == 2 and "is the file read" in result.stderr
    assert path.read_bytes() == before
