"""A capture played back as the device to a real Tracer: the same exchange (messages, order,
spacing within margins a loaded host keeps), a request that does not match said and either
ending the replay or ignored, the rules to match by, a loop, and `tracer-monitor --replay`."""

import json
import os
import re
import signal
import time

import pytest

import Tracer
from conftest import B115200
from harness import until
from recorded import MS, OPENED, write_capture
from test_monitor import Monitor
from tracer_monitor.records import Record
from tracer_monitor.device.replay import Player, any_message, exact, prefix

GAP = 0.6  # seconds: every recorded delay between the device's messages and what they follow


def at(seconds: float) -> int:
    return OPENED + round(seconds * 1000) * MS


# The device greets, answers a request GAP later, sends a message of its own GAP after the answer,
# and answers a second request GAP after it came.
EXCHANGE = [
    Record(at(0.3), "rx", b"hello"),
    Record(at(1.0), "tx", b"\x01\x02"),
    Record(at(1.0 + GAP), "rx", b"\x00\x01\x02"),
    Record(at(1.0 + 2 * GAP), "rx", b"tick"),
    Record(at(5.0), "tx", b"\x03"),
    Record(at(5.0 + GAP), "rx", b"\x00\x03"),
]
ASKED = [EXCHANGE[1], EXCHANGE[2]]  # a request and its answer


@pytest.fixture
def capture(tmp_path):
    def make(records: list[Record], name: str = "run.pcapng") -> str:
        path = tmp_path / name
        write_capture(path, [("/dev/ttyUSB0", OPENED, records)])
        return str(path)
    return make


class Host:
    """A Tracer on the player's port that notes when each message came."""

    def __init__(self, path: str) -> None:
        self.tracer = Tracer.Tracer(path, B115200)
        assert self.tracer.start()
        self.began = time.monotonic()

    def take(self, timeout: float = 5.0) -> tuple[float, bytes]:
        """The next message and the moment it was seen: one at a time, as the device sends them
        one at a time."""
        assert self.tracer.wait(timeout), "no message came"
        seen = time.monotonic()
        messages = self.tracer.get_messages()
        assert len(messages) == 1, messages
        return seen, bytes(messages[0])

    def send(self, message: bytes) -> float:
        self.tracer.write_message(message)
        return time.monotonic()

    def stop(self) -> None:
        self.tracer.stop()


@pytest.fixture
def host():
    """Starts a host on a port; each is stopped at the test's end."""
    started: list[Host] = []

    def start(path: str) -> Host:
        started.append(Host(path))
        return started[-1]
    yield start
    for each in started:
        each.stop()


@pytest.mark.parametrize("speed", [1, 4])
def test_the_same_exchange_with_its_spacing(capture, host, speed):
    """Answers keep their delay after the request as it comes now, the device's own messages their
    spacing; at speed 4 a quarter of it."""
    with Player(capture(EXCHANGE), speed=speed) as player:
        device = host(player.path)
        _, greeting = device.take()
        asked = device.send(b"\x01\x02")
        answered, answer = device.take()
        ticked, tick = device.take()
        asked_again = device.send(b"\x03")
        answered_again, last = device.take()
        assert [greeting, answer, tick, last] == [b"hello", b"\x00\x01\x02", b"tick", b"\x00\x03"]
        assert player.wait(5) and not player.failed and player.rounds == 1
        assert player.received == [b"\x01\x02", b"\x03"] and player.mismatches == []
    gaps = [answered - asked, ticked - answered, answered_again - asked_again]
    print(f"speed {speed}: recorded {GAP} s, replayed {', '.join(f'{gap:.3f}' for gap in gaps)} s")
    # An answer goes out once the delay has run from the moment the request came; what a loaded host
    # adds to that is bounded generously, yet at speed 4 below the least that speed 1 allows.
    assert all(gap < GAP / speed + 0.4 for gap in gaps), gaps
    assert min(gaps[0], gaps[2]) >= GAP / speed * 0.75, gaps
    assert gaps[1] >= GAP / speed * 0.5, gaps


@pytest.mark.parametrize("end_on_mismatch", [True, False], ids=["ends", "ignored"])
def test_a_request_the_capture_does_not_expect(capture, host, end_on_mismatch):
    said: list[str] = []
    with Player(capture(ASKED), end_on_mismatch=end_on_mismatch, say=said.append) as player:
        device = host(player.path)
        device.send(b"\x01\x03")
        assert until(lambda: said)
        device.send(b"\x01\x02")
        assert until(lambda: len(player.received) == 2)
        assert player.wait(5)
        if end_on_mismatch:
            assert player.failed and player.sent == []
            assert said == ["replay: received 01 03, expected 01 02 (message 1), the replay ends"]
        else:
            assert not player.failed and device.take()[1] == b"\x00\x01\x02"
            assert said == ["replay: received 01 03, expected 01 02 (message 1), ignored"]
        assert [(m.received, m.expected, m.number) for m in player.mismatches] == [(b"\x01\x03", b"\x01\x02", 1)]


@pytest.mark.parametrize("rule, request_sent, answered", [
    (exact, b"\x01\x02", True),
    (exact, b"\x01\x02\x00", False),
    (prefix(1), b"\x01\xff\xff", True),
    (prefix(2), b"\x01\xff", False),
    (any_message, b"\xee", True),
])
def test_rules_to_match_a_request_by(capture, host, rule, request_sent, answered):
    with Player(capture(ASKED), match=rule, speed=4, say=lambda text: None) as player:
        device = host(player.path)
        device.send(request_sent)
        assert player.wait(5)
        assert player.failed is not answered
        assert player.sent == ([b"\x00\x01\x02"] if answered else [])


def test_a_loop_starts_over(capture, host):
    with Player(capture([Record(at(0.2), "rx", b"a"), Record(at(0.3), "rx", b"b")]), loop=True, speed=4) as player:
        device = host(player.path)
        assert [device.take()[1] for _ in range(6)] == [b"a", b"b"] * 3
        assert player.rounds >= 2 and not player.wait(0)


def test_json_lines_play_as_pcapng_does(capture, host):
    with Player(capture(ASKED, "run.jsonl")) as player:
        device = host(player.path)
        device.send(b"\x01\x02")
        assert device.take()[1] == b"\x00\x01\x02"


@pytest.fixture
def replayed(capture):
    """The documented use: a device that behaves as the capture says, for each test."""
    with Player(capture(EXCHANGE), speed=4) as player:
        yield player


def test_a_player_as_a_fixture(replayed, host):
    device = host(replayed.path)
    assert device.take()[1] == b"hello"
    device.send(b"\x01\x02")
    assert [device.take()[1] for _ in range(2)] == [b"\x00\x01\x02", b"tick"]


def replaying(capture_path: str, *options: str) -> tuple[Monitor, str]:
    monitor = Monitor("--replay", capture_path, *options)
    monitor.wait_for_stderr_line("replaying")
    found = re.search(rf"tracer-monitor: replaying {re.escape(capture_path)} on (/dev/pts/\d+)$", monitor.err.strip())
    assert found, monitor.err
    return monitor, found.group(1)


@pytest.mark.parametrize("options, requests, answers, status, says", [
    ([], [b"\x01\x02"], 1, 0, "replayed 1 messages, received 1"),
    ([], [b"\x01\x03"], 0, 1, "replay: received 01 03, expected 01 02 (message 1), the replay ends"),
    (["--on-mismatch", "ignore"], [b"\x01\x03", b"\x01\x02"], 1, 0, "expected 01 02 (message 1), ignored"),
    (["--match", "prefix:1", "--speed", "4"], [b"\x01\x99"], 1, 0, "replayed 1 messages, received 1"),
], ids=["exact", "mismatch-ends", "mismatch-ignored", "prefix"])
def test_the_replay_command(capture, host, options, requests, answers, status, says):
    monitor, port = replaying(capture(ASKED), *options)
    try:
        device = host(port)
        for request in requests:
            device.send(request)
        assert [device.take()[1] for _ in range(answers)] == [b"\x00\x01\x02"] * answers
        code, out, err = monitor.finish()
    finally:
        monitor.kill()
    assert (code, out) == (status, "")
    assert says in err and "Traceback" not in err


def test_the_replay_command_loops_until_terminated(capture, host):
    monitor, port = replaying(capture(ASKED), "--loop")
    try:
        device = host(port)
        for _ in range(3):
            device.send(b"\x01\x02")
            assert device.take()[1] == b"\x00\x01\x02"
        assert monitor.process.poll() is None
        os.kill(monitor.process.pid, signal.SIGTERM)
        code, _, err = monitor.finish()
    finally:
        monitor.kill()
    assert code == 0 and "replayed 3 messages, received 3" in err


@pytest.mark.parametrize("options, says", [
    (["--speed", "0"], "--speed must be positive"),
    (["--match", "prefix:0"], "not a rule to match by: 'prefix:0'"),
    (["--direction", "rx"], "--direction goes with --read"),
])
def test_the_replay_command_refuses_bad_options(capture, options, says):
    code, out, err = Monitor("--replay", capture(ASKED), *options).finish()
    assert (code, out) == (2, "") and f"tracer-monitor: {says}" in err


def test_a_capture_made_live_plays_back_the_same_exchange(tmp_path, host):
    """The monitor records a live exchange with the simulated device (an answer, then messages of
    its own 0.3 s apart), the capture reads back as it was printed, and replayed it gives a tracer
    the same messages in the same order with their spacing, by the times the tracer stamps."""
    from tracer_monitor.capture.files import read_capture
    from tracer_monitor.device.simulator import SimulatedDevice
    from tracer_monitor.capture.trace_file import Run
    capture = tmp_path / "live.pcapng"
    with SimulatedDevice(period=0.3) as device:
        monitor = Monitor(device.path, "--send", "0102ff", "--count", "4", "--capture", str(capture), "--json")
        status, out, err = monitor.finish(timeout=20)
    assert status == 0, err
    recorded = [item for item in read_capture(str(capture)) if not isinstance(item, Run)]
    printed = out.splitlines()
    assert [r.kind for r in recorded] == ["tx", "rx", "rx", "rx", "rx"] and len(printed) == 5
    assert [bytes.fromhex(json.loads(line)["data"]) for line in printed] == [r.data for r in recorded]

    with Player(str(capture)) as player:
        replayed = host(player.path)
        replayed.tracer.write_message(recorded[0].data)
        got: list[tuple[float, bytes]] = []
        deadline = time.monotonic() + 10
        while len(got) < 4 and time.monotonic() < deadline:
            if replayed.tracer.wait(1):
                got += replayed.tracer.get_timed_messages()
        assert player.wait(5) and not player.failed
    assert [message for _, message in got] == [r.data for r in recorded[1:]]
    # The spacing of the device's own messages, recorded and replayed, within what a loaded host keeps.
    recorded_gaps = [(b.time_ns - a.time_ns) / 1e9 for a, b in zip(recorded[1:], recorded[2:])]
    replayed_gaps = [b[0] - a[0] for a, b in zip(got, got[1:])]
    print("recorded", [f"{gap:.3f}" for gap in recorded_gaps], "replayed", [f"{gap:.3f}" for gap in replayed_gaps])
    assert all(abs(mine - theirs) < 0.15 for mine, theirs in zip(replayed_gaps, recorded_gaps)), \
        (recorded_gaps, replayed_gaps)
