"""Capture files as the monitor writes them, checked by readers of other hands: python-pcapng and
Wireshark's tshark open the pcapng ones as they are (times to the nanosecond, directions, every
byte, the events in their places), after any block, with a section for each run; a file of
another kind is never appended to."""

import json

import pytest
from pcapng import FileScanner, blocks

from recorded import MS, OPENED, RECORDS, tshark, tshark_fields, write_capture
from tracer_monitor.capture.files import CaptureError, open_capture, program_name, read_capture
from tracer_monitor.records import Record
from tracer_monitor.capture.trace_file import Run

PORT = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"
# What each record of RECORDS is in a pcapng reader's eyes: its direction, or its comment.
DIRECTIONS = {"rx": "inbound", "tx": "outbound"}
EVENT_COMMENTS = ["gone: hung up", "back", "dtr on", "rts off", "break: 250 ms", "dropped: 3", "lost: 2"]

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning:pcapng")  # its own options' types


def scanned(path: object) -> list[object]:
    with open(str(path), "rb") as stream:
        return list(FileScanner(stream))


def epb_seen(packet: blocks.EnhancedPacket) -> tuple[object, ...]:
    options = packet.options
    return (packet.interface_id, packet.timestamp_high << 32 | packet.timestamp_low,
            options["epb_flags"].inout if "epb_flags" in options else None, packet.packet_data,
            options.get_all("opt_comment") if "opt_comment" in options else [],
            options["epb_dropcount"] if "epb_dropcount" in options else None)


def test_another_reader_sees_every_record_as_written(tmp_path):
    path = tmp_path / "run.pcapng"
    write_capture(path, [(PORT, OPENED, RECORDS)])
    section, interface, *packets = scanned(path)
    assert isinstance(section, blocks.SectionHeader) and section.endianness == "<"
    assert section.options["shb_userappl"] == program_name() and program_name().startswith("tracer-monitor 0.")
    assert isinstance(interface, blocks.InterfaceDescription)
    assert (interface.link_type, interface.options["if_name"], interface.timestamp_resolution) == (147, PORT, 1e-9)
    assert all(isinstance(packet, blocks.EnhancedPacket) for packet in packets)
    comments = iter(EVENT_COMMENTS)
    assert [epb_seen(packet) for packet in packets] == [
        (0, record.time_ns, DIRECTIONS[record.kind], record.data, [], None) if record.is_message else
        (0, record.time_ns, None, b"", [next(comments)],
         int(record.detail) if record.kind in ("dropped", "lost") else None)
        for record in RECORDS]


@tshark
def test_tshark_shows_times_directions_bytes_and_events(tmp_path):
    path = tmp_path / "run.pcapng"
    write_capture(path, [(PORT, OPENED, RECORDS)])
    rows = tshark_fields(path, "frame.time_epoch", "frame.interface_name", "frame.packet_flags_direction",
                         "frame.len", "data.data", "frame.comment")
    comments = iter(EVENT_COMMENTS)
    assert rows == [
        [f"{record.time_ns // 10**9}.{record.time_ns % 10**9:09d}", PORT,
         {"rx": "0x00000001", "tx": "0x00000002"}.get(record.kind, ""), str(len(record.data)), record.data.hex(),
         "" if record.is_message else next(comments)]
        for record in RECORDS]


@tshark
def test_a_monitor_killed_after_any_block_leaves_a_capture_that_opens(tmp_path):
    """The file as it is after each record: what a kill at that moment would leave."""
    path = tmp_path / "run.pcapng"
    writer = open_capture(str(path), PORT, OPENED)
    after = [path.read_bytes()]
    for record in RECORDS:
        writer.write(record)
        after.append(path.read_bytes())
    writer.close()
    for count, content in enumerate(after):
        cut = tmp_path / f"after-{count}.pcapng"
        cut.write_bytes(content)
        assert len(tshark_fields(cut, "frame.number")) == count
        assert len(scanned(cut)) == 2 + count
        assert len(list(read_capture(str(cut)))) == 1 + count


@tshark
def test_each_run_appends_a_section_of_its_own(tmp_path):
    path = tmp_path / "run.pcapng"
    second = OPENED + 3_600_000 * MS
    write_capture(path, [(PORT, OPENED, RECORDS[:2]), ("/dev/ttyUSB1", second, [Record(second + MS, "rx", b"\x07")])])
    found = scanned(path)
    assert [type(block).__name__ for block in found] == [
        "SectionHeader", "InterfaceDescription", "EnhancedPacket", "EnhancedPacket",
        "SectionHeader", "InterfaceDescription", "EnhancedPacket"]
    assert [block.interface.options["if_name"] for block in found if isinstance(block, blocks.EnhancedPacket)] == \
        [PORT, PORT, "/dev/ttyUSB1"]
    # tshark 4.0 names every section's packets after the first section's interfaces; the rest it has right.
    assert tshark_fields(path, "frame.section_number", "frame.time_epoch", "data.data") == [
        ["1", "1797330150.123514790", "0102ff"], ["1", "1797330150.124269134", "00010102ff"],
        ["2", "1797333750.124456789", "07"]]
    assert list(read_capture(str(path))) == [
        Run(PORT, OPENED, program_name()), *RECORDS[:2],
        Run("/dev/ttyUSB1", second, program_name()), Record(second + MS, "rx", b"\x07")]


def test_json_lines_begin_each_run_with_its_header(tmp_path):
    path = tmp_path / "run.jsonl"
    second = OPENED + 3_600_000 * MS
    write_capture(path, [(PORT, OPENED, RECORDS[:2]), ("/dev/ttyUSB1", second, RECORDS[2:4])])
    lines = [json.loads(line) for line in path.read_text().splitlines()]
    assert [line.get("version") for line in lines] == [2, None, None, 2, None, None]
    assert [(line["port"], line["time_ns"], line["program"]) for line in (lines[0], lines[3])] == \
        [(PORT, OPENED, program_name()), ("/dev/ttyUSB1", second, program_name())]
    assert [line["time_ns"] for line in lines[1:3] + lines[4:]] == [r.time_ns for r in RECORDS[:4]]
    assert [line["elapsed"] for line in lines[1:3]] == [0.000058, 0.000812]  # from the run's open


def pcapng_bytes(tmp_path) -> bytes:
    path = tmp_path / "made.pcapng"
    write_capture(path, [(PORT, OPENED, RECORDS[:2])])
    return path.read_bytes()


@pytest.mark.parametrize("name, content, refusal", [
    ("run.pcapng", lambda tmp: b'{"version": 2, "port": "/dev/ttyUSB0"}\n', "is not a pcapng file"),
    ("run.pcapng", lambda tmp: b"", None),
    ("run.pcapng", lambda tmp: pcapng_bytes(tmp)[:-6], "ends in a cut block"),
    ("run.jsonl", lambda tmp: pcapng_bytes(tmp), "is a pcapng file"),
], ids=["json-as-pcapng", "empty", "cut-pcapng", "pcapng-as-json"])
def test_a_file_of_another_kind_is_left_as_it_was(tmp_path, name, content, refusal):
    path = tmp_path / name
    before = content(tmp_path)
    path.write_bytes(before)
    if refusal is None:  # an empty file is a capture yet to begin
        open_capture(str(path), PORT, OPENED).close()
        assert list(read_capture(str(path))) == [Run(PORT, OPENED, program_name())]
        return
    with pytest.raises(CaptureError, match=refusal) as error:
        open_capture(str(path), PORT, OPENED)
    assert str(path) in str(error.value) and "\n" not in str(error.value)
    assert path.read_bytes() == before


@pytest.mark.parametrize("name", ["run.pcapng", "run.jsonl"])
def test_a_path_that_cannot_be_written_is_an_os_error(tmp_path, name):
    with pytest.raises(FileNotFoundError):
        open_capture(str(tmp_path / "no such folder" / name), PORT, OPENED)
    (tmp_path / name).mkdir()
    with pytest.raises(IsADirectoryError):
        open_capture(str(tmp_path / name), PORT, OPENED)
