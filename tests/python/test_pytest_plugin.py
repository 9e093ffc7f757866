"""The pytest plugin, run as its users run it: an inner pytest session (in a child process) traces
a pseudo-terminal that a thread here plays as the device; its failed test's report, JUnit XML and
capture are read back, the capture with the monitor's reader and with tshark."""

import os
import re
import shutil
import subprocess
import threading
import xml.etree.ElementTree as ET

import pytest
from harness import PtyPair
from seven_bit import FrameSplitter, decode, encode

from tracer_monitor.capture.files import read_capture
from tracer_monitor.capture.trace_file import Run

pytest_plugins = ["pytester"]

TIMEOUT = 120  # seconds an inner session may take on a loaded machine


class Echo(PtyPair):
    """A device that answers every message with itself and, when asked, speaks unprompted."""

    def __init__(self) -> None:
        super().__init__()
        os.close(self.slave)  # the inner session opens the path; a hang-up here is only its close
        self.slave = -1
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        import select
        splitter = FrameSplitter()
        while not self._stop.is_set():
            if not select.select([self.master], [], [], 0.05)[0]:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:  # nobody has the slave open yet, or any more
                self._stop.wait(0.01)
                continue
            for frame in splitter.feed(data):
                message = decode(frame)
                if message.startswith(b"flood "):
                    count = int(message.split()[1])
                    os.write(self.master, b"".join(encode(b"%015d." % n) for n in range(count)))
                    continue
                answer = b"late " + message if message.startswith(b"say") else message
                os.write(self.master, encode(answer))

    def close(self) -> None:
        self._stop.set()
        self._thread.join()
        super().close()


@pytest.fixture
def echo():
    device = Echo()
    yield device
    device.close()


INNER = """
import time

def test_passes(tracer):
    tracer.write_message(b"ping")
    deadline = time.monotonic() + 10
    got = []
    while not got and time.monotonic() < deadline:
        tracer.wait(0.1)
        got = tracer.get_messages()
    # the plugin's recording took nothing from the test's own reads
    assert [bytes(m) for m in got] == [b"ping"]

def test_fails(tracer):
    tracer.write_message(b"say hi")
    deadline = time.monotonic() + 10
    while not tracer.get_messages() and time.monotonic() < deadline:
        tracer.wait(0.1)
    tracer.send_break(0.01)
    assert False, "the device said the wrong thing"

def test_needs_no_port():
    pass
"""


def run_inner(pytester, *args: str):
    return pytester.runpytest_subprocess("-p", "no:cacheprovider", *args, timeout=TIMEOUT)


def sections_of(text: str) -> dict[str, str]:
    """The report's sections as the terminal prints them: '---- title ----' then its lines."""
    found: dict[str, str] = {}
    title = None
    for line in text.splitlines():
        head = re.fullmatch(r"-{3,} (.+?) -{3,}", line)
        if head:
            title = head[1]
            found[title] = ""
        elif re.fullmatch(r"={3,}.*", line):
            title = None
        elif title is not None:
            found[title] += line + "\n"
    return found


def test_a_failed_test_carries_its_part_of_the_trace(pytester, echo, tmp_path):
    pytester.makepyfile(test_inner=INNER)
    captures = tmp_path / "captures"
    result = run_inner(pytester, f"--tracer-port=dev={echo.path}", f"--tracer-captures={captures}",
                       f"--junitxml={tmp_path / 'junit.xml'}")
    result.assert_outcomes(passed=2, failed=1)
    out = result.stdout.str()
    sections = sections_of(out)
    text = sections["tracer dev"]
    lines = text.splitlines()
    assert re.fullmatch(rf"{re.escape(echo.path)} opened \d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{{9}} UTC; "
                        r"this test from \d+\.\d{6} to \d+\.\d{6} s", lines[0]), lines[0]
    assert lines[1] == "1 received, 1 sent, 1 events"
    # Only the failed test's records, both ways, in order, as the monitor prints them; the
    # answer that no test read is there too, and the line's change told in words.
    body = [re.sub(r"^\d+\.\d{6} ", "", line) for line in lines[2:]]
    assert body == ["tx     6  73 61 79 20 68 69  say hi",
                    "rx    11  6c 61 74 65 20 73 61 79 20 68 69  late say hi",
                    "-- break of 10 ms"]
    start, end = (float(value) for value in re.findall(r"\d+\.\d{6}", lines[0].split("this test")[1]))
    times = [float(line.split()[0]) for line in lines[2:]]
    assert start <= times[0] <= times[1] <= times[2] <= end
    # The test's capture holds the same records, read back by the monitor and by tshark.
    path = sections["tracer capture"].splitlines()[0]
    assert os.path.dirname(path) == str(captures)
    items = list(read_capture(path))
    assert isinstance(items[0], Run) and items[0].port == echo.path
    records = items[1:]
    assert [(r.kind, r.data, r.detail) for r in records] == [("tx", b"say hi", ""), ("rx", b"late say hi", ""),
                                                             ("break", b"", "10 ms")]
    assert [round((r.time_ns - items[0].opened_ns) / 1e9, 6) for r in records] == pytest.approx(times, abs=2e-6)
    if shutil.which("tshark"):
        fields = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "frame.interface_name",
                                 "-e", "data", "-e", "frame.comment"],
                                capture_output=True, text=True, timeout=60).stdout.split("\n")
        assert [line.split("\t") for line in fields if line] == [
            [echo.path, b"say hi".hex(), ""], [echo.path, b"late say hi".hex(), ""], [echo.path, "", "break: 10 ms"]]
    # The passing tests wrote no capture of their own; the session's capture has every test's.
    assert sorted(os.listdir(captures)) == ["session.pcapng", os.path.basename(path)]
    session = [r for r in read_capture(str(captures / "session.pcapng")) if not isinstance(r, Run)]
    assert [r.data for r in session if r.kind == "rx"] == [b"ping", b"late say hi"]
    # JUnit XML: the same text in the failed case's system-out and its properties.
    case = ET.parse(tmp_path / "junit.xml").find(".//testcase[@name='test_fails']")
    assert text in "".join(node.text or "" for node in case.iter("system-out"))
    properties = {p.get("name"): p.get("value") for p in case.iter("property")}
    assert properties["tracer dev"] == text.rstrip("\n")
    assert properties["tracer capture"] == path
    passed = ET.parse(tmp_path / "junit.xml").find(".//testcase[@name='test_passes']")
    assert not list(passed.iter("property"))


def test_all_tests_get_a_capture_when_asked(pytester, echo, tmp_path):
    pytester.makepyfile(test_inner=INNER)
    result = run_inner(pytester, f"--tracer-port={echo.path}", f"--tracer-captures={tmp_path}",
                       "--tracer-captures-for=all", "-k", "passes or needs")
    result.assert_outcomes(passed=2)
    names = sorted(os.listdir(tmp_path))
    assert names == ["session.pcapng", "test_inner.py_test_needs_no_port.pcapng", "test_inner.py_test_passes.pcapng"]
    records = [r for r in read_capture(str(tmp_path / names[2])) if not isinstance(r, Run)]
    assert [(r.kind, r.data) for r in records] == [("tx", b"ping"), ("rx", b"ping")]


@pytest.mark.parametrize("port, said", [
    ("/dev/no-such-tty", "Tracer: failed to open port “/dev/no-such-tty”: No such file or directory "
                         "(hint: tracer-monitor --list shows the serial devices of this machine)"),
    ("socket://127.0.0.1:1", "Tracer: failed to open port “socket://127.0.0.1:1”: Connection refused "
                             "(hint: nothing listens at socket://127.0.0.1:1; is ser2net running there, on that port?)"),
])
def test_a_port_that_cannot_be_opened_fails_the_tests_that_need_it(pytester, port, said):
    pytester.makepyfile(test_inner=INNER)
    result = run_inner(pytester, f"--tracer-port={port}")
    result.assert_outcomes(passed=1, errors=2)
    lines = result.stdout.lines
    # Each test that needs the port fails at its setup with the one line, no traceback.
    blocks = [lines[at + 1:at + 3] for at, line in enumerate(lines) if "ERROR at setup of" in line]
    assert len(blocks) == 2, result.stdout.str()
    for block in blocks:
        assert block[0] == said and ("ERROR at setup" in block[1] or block[1].startswith("=")), block


def test_a_session_without_ports_is_left_alone(pytester):
    pytester.makepyfile(test_inner=INNER)
    result = run_inner(pytester, "-rE")
    result.assert_outcomes(passed=1, errors=2)
    assert "tracer: no port to trace: give one with --tracer-port PORT or the ini key tracer_ports" in result.stdout.str()


FLOODED = """
import time
import tracer_pytest

def test_flooded(tracer):
    recorder = tracer_pytest.current()
    # The recorder stalls (its lock held) while the device floods the port: it falls behind.
    with recorder._lock:
        tracer.write_message(b"flood 20000")
        got = []
        deadline = time.monotonic() + 60
        while len(got) < 20000 and time.monotonic() < deadline:
            tracer.wait(0.1)
            got += tracer.get_messages()
    # The test's own reads lost nothing to it.
    assert len(got) == 20000 and bytes(got[-1]) == b"000000000019999."
    assert recorder.sync()  # caught up
    tracer.write_message(b"after")
    deadline = time.monotonic() + 10
    while not tracer.get_messages() and time.monotonic() < deadline:
        tracer.wait(0.1)
    assert False
"""


def test_a_recorder_that_falls_behind_says_how_much_it_missed(pytester, echo):
    pytester.makepyfile(test_flooded=FLOODED)
    result = run_inner(pytester, f"--tracer-port={echo.path}")
    result.assert_outcomes(failed=1)
    text = sections_of(result.stdout.str())[f"tracer {echo.path}"]
    lost = re.findall(r"^\d+\.\d{6} -- the recorder fell behind: (\d+) records missed$", text, re.M)
    assert lost and int(lost[0]) > 0, text
    kept = re.findall(r"^\d+\.\d{6} [rt]x ", text, re.M)
    # What it kept and what it missed make up what happened (the request, the flood, a message
    # each way after it), and once caught up it missed nothing.
    assert len(kept) + sum(map(int, lost)) == 1 + 20000 + 2
    assert [line.split(" ", 1)[1] for line in text.rstrip().splitlines()[-2:]] == [
        "tx     5  61 66 74 65 72  after", "rx     5  61 66 74 65 72  after"]


REPLAYED = """
import time

def exchange(tracer, message):
    tracer.write_message(message)
    deadline = time.monotonic() + 10
    got = []
    while not got and time.monotonic() < deadline:
        tracer.wait(0.1)
        got = tracer.get_messages()
    return [bytes(m) for m in got]

def test_exchange(tracer_replay):
    tracer = tracer_replay("captures/exchange.pcapng")
    assert exchange(tracer, b"one") == [b"one"]
    {second}
"""
ANSWERED = 'assert exchange(tracer, b"two") == [b"two"]'
UNEXPECTED = 'tracer.write_message(b"too")'  # the capture expects "two"



def test_a_capture_recorded_once_replays_without_the_device(pytester, echo):
    pytester.makepyfile(test_replayed=REPLAYED.replace("{second}", ANSWERED))
    pytester.makeini(f"[pytest]\ntracer_ports = {echo.path}\n")
    run_inner(pytester, "--tracer-record").assert_outcomes(passed=1)
    capture = pytester.path / "captures" / "exchange.pcapng"
    records = [r for r in read_capture(str(capture)) if not isinstance(r, Run)]
    assert [(r.kind, r.data) for r in records] == [("tx", b"one"), ("rx", b"one"), ("tx", b"two"), ("rx", b"two")]
    # No device now: the capture plays it.
    pytester.makeini("[pytest]\n")
    run_inner(pytester).assert_outcomes(passed=1)
    # A test that sends what the capture does not expect fails by itself, in one line, and its
    # report holds the replayed port's part of the trace.
    # A test replayed before it passes; its replayed port, closed since, is not in the report.
    before = REPLAYED.replace("{second}", ANSWERED).replace("def test_exchange", "def test_before")
    pytester.makepyfile(test_replayed=before + REPLAYED.replace("{second}", UNEXPECTED).split("\n", 1)[1])
    result = run_inner(pytester, "-rf")
    result.assert_outcomes(passed=1, failed=1)
    out = result.stdout.str()
    assert (f"replay of {capture}: received 74 6f 6f, expected 74 77 6f (message 3)") in out
    sections = sections_of(out)
    assert [title for title in sections if title.startswith("tracer")] == ["tracer replay exchange.pcapng (2)"]
    assert "tx     3  74 6f 6f  too" in sections["tracer replay exchange.pcapng (2)"]


def test_a_missing_capture_says_how_to_make_it(pytester):
    pytester.makepyfile(test_replayed=REPLAYED.replace("{second}", ANSWERED))
    result = run_inner(pytester)
    result.assert_outcomes(failed=1)
    assert "to replay (record it against the device with --tracer-record)" in result.stdout.str()


TWO_PORTS = """
import time

def test_both(tracers):
    for name in ("a", "b", "a"):
        tracers[name].write_message(name.encode())
        deadline = time.monotonic() + 10
        while not tracers[name].get_messages() and time.monotonic() < deadline:
            tracers[name].wait(0.1)
    assert False
"""


def test_several_ports_share_one_capture_and_one_clock(pytester, tmp_path):
    one, two = Echo(), Echo()
    try:
        pytester.makepyfile(test_two=TWO_PORTS)
        result = run_inner(pytester, f"--tracer-port=a={one.path}", f"--tracer-port=b={two.path}",
                           f"--tracer-captures={tmp_path}")
    finally:
        one.close()
        two.close()
    result.assert_outcomes(failed=1)
    sections = sections_of(result.stdout.str())
    assert [len(sections[f"tracer {name}"].splitlines()) for name in "ab"] == [2 + 4, 2 + 2]
    path = sections["tracer capture"].splitlines()[0]
    items = list(read_capture(path))
    assert [item.port for item in items if isinstance(item, Run)] == [one.path, two.path]
    records = [item for item in items if not isinstance(item, Run)]
    assert [r.time_ns for r in records] == sorted(r.time_ns for r in records)
    assert [(r.kind, r.data) for r in records] == [(kind, name) for name in (b"a", b"b", b"a") for kind in ("tx", "rx")]
    if shutil.which("tshark"):
        fields = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "frame.interface_name", "-e", "data"],
                                capture_output=True, text=True, timeout=60).stdout.split()
        assert fields == [value for port, data in ((one.path, "61"), (two.path, "62"), (one.path, "61"))
                          for value in (port, data, port, data)]
