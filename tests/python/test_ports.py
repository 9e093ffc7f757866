"""Several ports on one timeline: a capture holding them (a pcapng section with an interface per
port, JSON lines that name their port), read back each record measured from its own port's open
and named by it, also in a file that mergecap made of two runs."""

import json
import os
import shutil
import signal
import subprocess
import threading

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


def test_the_monitor_follows_several_ports_on_one_timeline(tmp_path):
    """Two devices: every line names its port, the times count from one open, --send goes to the
    first port only, --count counts the messages of both, and one capture holds both ports."""
    from conftest import Device
    from test_monitor import Monitor
    from tracer_monitor.device.frames import decode, encode
    from tracer_monitor.capture.files import read_capture  # noqa: F401
    first, second = Device(), Device()
    capture = tmp_path / "both.pcapng"
    try:
        monitor = Monitor(first.path, second.path, "--send", "0102", "--count", "3", "--json",
                          "--capture", str(capture))
        for path in (first.path, second.path):  # the ports open side by side, in either order
            if f"opened {path}" not in monitor.err:
                monitor.wait_for_stderr_line(f"opened {path}")
        assert decode(first.read(3)) == b"\x01\x02"
        first.write(encode(b"a"))
        assert until_lines(capture, 2)
        second.write(encode(b"b"))
        assert until_lines(capture, 3)
        first.write(encode(b"c"))
        status, out, err = monitor.finish()
        assert second.read(1, timeout=0.2) == b""
    finally:
        first.close()
        second.close()
    assert status == 0, err
    lines = [json.loads(line) for line in out.splitlines()]
    assert [(line["port"], line["dir"], line["data"]) for line in lines] == [
        (first.path, "tx", "0102"), (first.path, "rx", "61"), (second.path, "rx", "62"), (first.path, "rx", "63")]
    opened = {line["time_ns"] - round(line["elapsed"] * 1e9) for line in lines}
    assert max(opened) - min(opened) <= 1000, "one clock: every elapsed counts from one open"
    assert f"received 1 messages on {second.path} (1 bytes), sent 0 in" in err
    got = [(item.run.port, item.lane, item.record.data) for item in read_entries(str(capture))
           if isinstance(item, Entry)]
    assert got == [(first.path, "0", b"\x01\x02"), (first.path, "0", b"a"), (second.path, "1", b"b"),
                   (first.path, "0", b"c")]
    if shutil.which("tshark"):
        from recorded import tshark_fields
        assert tshark_fields(capture, "frame.interface_name") == [[first.path], [first.path], [second.path],
                                                                  [first.path]]


def until_lines(capture: object, count: int) -> bool:
    """Whether the capture holds `count` messages before long."""
    from harness import until
    from tracer_monitor.capture.files import read_capture
    return until(lambda: sum(1 for item in read_capture(str(capture)) if isinstance(item, Record)) >= count)


def test_a_port_given_twice_or_to_a_capture_is_refused():
    """Several ports: each named once; --read and --replay take none."""
    for args, says in [(["/dev/ttyX", "/dev/ttyX"], "a PORT is given twice"),
                       (["--read", "x.pcapng", "/dev/ttyX"], "--read and --replay take no PORT and no --simulate")]:
        result = monitor(*args)
        assert result.returncode == 2 and result.stderr.splitlines()[-1] == f"tracer-monitor: {says}", result.stderr


def test_several_held_ports_are_watched_on_one_timeline(tmp_path):
    """--watch of two ports that tracers in other processes hold: each line names its port, and
    the run ends when a holder lets go of its port."""
    from test_watch import Holder, Watcher
    first, second = Holder(), Holder()
    try:
        watcher = Watcher(first.port, second.port, "--json")
        assert "watching" in watcher.wait_until_watching() and "watching" in watcher.wait_until_watching()
        first.do("write 01")
        second.do("write 02")
        first.do("send 1")
        guard = threading.Timer(20, lambda: os.killpg(watcher.process.pid, signal.SIGKILL))
        guard.start()
        try:
            seen = [watcher.process.stdout.readline() for _ in range(3)]
        finally:
            guard.cancel()
        second.end()
        status, out, err = watcher.finish()
    finally:
        first.end()
        second.end()
    assert status == 0, err
    lines = [json.loads(line) for line in seen + out.splitlines()]
    assert sorted((line["port"], line["dir"]) for line in lines) == sorted(
        [(first.port, "tx"), (second.port, "tx"), (first.port, "rx")])
    assert f"let go of {second.port}" in err


def test_sections_alike_that_say_no_open_each_count_from_their_first_record(tmp_path):
    """Another program's file: two sections of one port, neither saying when it opened."""
    import struct
    from tracer_monitor.capture import pcapng
    def section(records: list[Record]) -> bytes:
        idb = pcapng._block(pcapng.IDB, struct.pack("<HHI", pcapng.LINKTYPE, 0, 0) + pcapng._options(
            pcapng._option(pcapng.IF_NAME, FIRST.encode()), pcapng._option(pcapng.IF_TSRESOL, bytes([9]))))
        return pcapng.section_header("another") + idb + b"".join(pcapng.packet(record) for record in records)
    path = tmp_path / "other.pcapng"
    path.write_bytes(section(RUN_A[:2]) + section(RUN_B[2:]))
    assert monitor("--read", str(path)).stdout.splitlines() == [
        "0.000000 tx     2  01 02  ..", "0.010000 rx     3  00 01 02  ...", "0.000000 tx     1  07  ."]
