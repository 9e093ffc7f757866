"""Replays a CI can lean on: messages due from one anchor, not sleep after sleep (the device's
own messages keep their times, a request seen as soon as it comes); a mismatch let pass plays on
to the end; a loop starts over for each host; --seconds, --link; each port of a capture of
several on a pty of its own; options --read and --replay do not take refused, not ignored."""

import json
import os
import re
import time

import pytest

import Tracer
from conftest import B115200
from harness import until
from recorded import MS, OPENED, write_capture
from test_monitor import Monitor
from test_replay import ASKED, GAP, Host, at, capture, host  # noqa: F401 (fixtures)
from tracer_monitor.capture.files import open_capture
from tracer_monitor.device import replay as replay_module
from tracer_monitor.device.replay import Player
from tracer_monitor.device.schedule import Schedule
from tracer_monitor.records import Record


@pytest.mark.parametrize("speed, anchor, events, due", [
    # Anchored at the open (second 10 here, the run's open in the capture): each message at its
    # distance from it, whenever the one before went out.
    (1, (10.0, OPENED), [], [(at(0.5), 10.5), (at(2.0), 12.0)]),
    (4, (10.0, OPENED), [], [(at(0.5), 10.125), (at(2.0), 10.5)]),
    # A request that came 0.3 s late: what follows it counts from it.
    (1, (10.0, OPENED), [(13.3, at(3.0))], [(at(3.5), 13.8), (at(4.0), 14.3)]),
    (2, (10.0, OPENED), [(13.3, at(3.0))], [(at(3.5), 13.55)]),
])
def test_each_message_is_due_from_one_anchor(speed, anchor, events, due):
    schedule = Schedule(speed)
    schedule.anchor_at(*anchor)
    for now, record_ns in events:
        schedule.anchor_at(now, record_ns)
    assert [round(schedule.due(record_ns), 9) for record_ns, _ in due] == [moment for _, moment in due]


def test_the_device_s_own_messages_do_not_drift(capture, host):
    """2000 messages half a millisecond apart: sleep after sleep adds what each wake-up and write cost
    to every one of them; from one anchor the last is due where the capture has it."""
    count, spacing = 2000, MS // 2
    records = [Record(at(0.3) + number * spacing, "rx", bytes([number % 128])) for number in range(count)]
    with Player(capture(records)) as player:
        device = host(player.path)
        got: list[tuple[float, bytes]] = []
        deadline = time.monotonic() + 30
        while len(got) < count and time.monotonic() < deadline:
            if device.tracer.wait(1):
                got += device.tracer.get_timed_messages()
        assert player.wait(10) and not player.failed
    assert len(got) == count
    span = got[-1][0] - got[0][0]
    recorded = (count - 1) * spacing / 1e9
    print(f"recorded {recorded:.3f} s, replayed {span:.3f} s")
    assert span < recorded + 0.08, (recorded, span)


def test_a_request_sent_at_the_open_is_seen_at_once(capture, host, monkeypatch):
    """A host that sends as it opens the port: the replay learns of the open when it happens, not
    at its next look (made long here), so the answer keeps its delay after the request."""
    monkeypatch.setattr(replay_module, "AWAY_LOOK", 5.0)
    with Player(capture(ASKED)) as player:
        time.sleep(0.2)  # the replay is in its look for a host
        device = host(player.path)
        asked = device.send(b"\x01\x02")
        answered, answer = device.take(timeout=10)
        assert answer == b"\x00\x01\x02"
    assert answered - asked < GAP + 1.0, answered - asked


def test_a_mismatch_let_pass_plays_on_to_the_end(capture, host):
    said: list[str] = []
    with Player(capture(ASKED), end_on_mismatch=False, say=said.append) as player:
        device = host(player.path)
        device.send(b"\x01\x03")
        assert device.take()[1] == b"\x00\x01\x02"
        assert player.wait(5) and not player.failed and player.rounds == 1
    assert said == ["replay: received 01 03, expected 01 02 (message 1), ignored"]


def test_a_loop_starts_over_for_each_host(capture, host):
    greeting = [Record(at(0.2), "rx", b"hi"), Record(at(0.4), "tx", b"\x01"), Record(at(0.5), "rx", b"\x02")]
    with Player(capture(greeting), loop=True, speed=2) as player:
        first = host(player.path)
        assert first.take()[1] == b"hi"
        first.stop()  # gone before its request
        assert until(lambda: not player.host_here)  # the replay has seen it go
        second = host(player.path)
        assert second.take()[1] == b"hi"
        second.send(b"\x01")
        assert second.take()[1] == b"\x02"
        assert not player.failed


def replaying(path: str, *options: str, ports: int = 1) -> tuple[Monitor, list[str]]:
    monitor = Monitor("--replay", path, *options)
    for _ in range(ports):
        monitor.wait_for_stderr_line("replaying")
    return monitor, re.findall(r"on (/dev/pts/\d+)", monitor.err)


def test_seconds_end_a_replay_whose_host_stopped_early(capture):
    monitor, _ = replaying(capture(ASKED), "--seconds", "0.5")
    code, out, err = monitor.finish(timeout=20)
    assert (code, out) == (1, "")
    assert "tracer-monitor: replay: 0.5 s are over, at message 1 of 2" in err, err
    assert "replayed 0 messages, received 0" in err


def test_a_link_names_the_pty_while_the_replay_lasts(capture, host, tmp_path):
    link = tmp_path / "ttyDEVICE"
    link.symlink_to("/dev/null")  # left by a replay that was killed: taken over
    monitor, ports = replaying(capture(ASKED), "--link", str(link))
    try:
        assert os.readlink(link) == ports[0]
        assert f"on {ports[0]} ({link})" in monitor.err
        device = host(str(link))
        device.send(b"\x01\x02")
        assert device.take()[1] == b"\x00\x01\x02"
        code, _, err = monitor.finish()
    finally:
        monitor.kill()
    assert code == 0, err
    assert not os.path.lexists(link)


def test_each_port_of_a_capture_plays_on_a_pty_of_its_own(tmp_path, host):
    path = tmp_path / "two.pcapng"
    writer = open_capture(str(path), ["/dev/ttyUSB0", "/dev/ttyUSB1"], OPENED)
    for port, record in [(0, Record(at(0.2), "rx", b"zero")), (1, Record(at(0.3), "rx", b"one")),
                         (1, Record(at(0.4), "tx", b"\x01")), (1, Record(at(0.5), "rx", b"\x00\x01")),
                         (0, Record(at(0.6), "rx", b"zero again"))]:
        writer.write(record, port)
    writer.close()
    monitor, ports = replaying(str(path), ports=2)
    try:
        assert re.search(rf"replaying {re.escape(str(path))}: /dev/ttyUSB0 on {ports[0]}$", monitor.err, re.M)
        assert re.search(rf"replaying {re.escape(str(path))}: /dev/ttyUSB1 on {ports[1]}$", monitor.err, re.M)
        zero, one = host(ports[0]), host(ports[1])
        assert zero.take()[1] == b"zero" and one.take()[1] == b"one"
        one.send(b"\x01")
        assert one.take()[1] == b"\x00\x01"
        assert zero.take()[1] == b"zero again"
        code, _, err = monitor.finish()
    finally:
        monitor.kill()
    assert code == 0, err
    assert "replayed 2 messages on /dev/ttyUSB0, received 0" in err
    assert "replayed 2 messages on /dev/ttyUSB1, received 1" in err


@pytest.mark.parametrize("command, options, says", [
    ("--replay", ["--seconds", "1", "--baud", "9600"], "--baud does not go with --replay"),
    ("--replay", ["--capture", "x.pcapng"], "--capture does not go with --replay"),
    ("--replay", ["--send", "01"], "--send does not go with --replay"),
    ("--replay", ["--reconnect"], "--reconnect does not go with --replay"),
    ("--replay", ["--dtr", "1"], "--dtr does not go with --replay"),
    ("--replay", ["--input"], "--input does not go with --replay"),
    ("--read", ["--seconds", "1"], "--seconds does not go with --read"),
    ("--read", ["--reconnect"], "--reconnect does not go with --read"),
    ("--read", ["--watch"], "--watch does not go with --read"),
    ("--read", ["--link", "x"], "--link does not go with --read"),
])
def test_options_that_do_not_go_with_a_capture_are_refused(tmp_path, command, options, says):
    path = tmp_path / "empty.jsonl"
    write_capture(path, [("/dev/ttyUSB0", OPENED, [])])  # a replay of it would end at once
    code, out, err = Monitor(command, str(path), *options).finish()
    assert (code, out) == (2, ""), err
    assert err.startswith("usage: tracer-monitor") and err.splitlines()[-1] == f"tracer-monitor: {says}"


def test_a_link_over_something_else_is_refused(capture, tmp_path):
    taken = tmp_path / "ttyDEVICE"
    taken.write_text("a user's file")
    code, out, err = Monitor("--replay", capture(ASKED), "--link", str(taken)).finish()
    assert (code, out) == (1, "")
    assert err == f"tracer-monitor: cannot make the link {taken}: it is there and is no symbolic link\n"
    assert taken.read_text() == "a user's file"


def test_a_player_plays_the_port_it_is_given(tmp_path, host):
    path = tmp_path / "two.jsonl"
    writer = open_capture(str(path), ["/dev/ttyUSB0", "/dev/ttyUSB1"], OPENED)
    writer.write(Record(at(0.2), "rx", b"zero"), 0)
    writer.write(Record(at(0.3), "rx", b"one"), 1)
    writer.close()
    with pytest.raises(ValueError, match="holds several ports"):
        Player(str(path))
    with pytest.raises(ValueError, match="holds no port /dev/ttyS9"):
        Player(str(path), port="/dev/ttyS9")
    with Player(str(path), port="/dev/ttyUSB1") as player:
        assert host(player.path).take()[1] == b"one"
        assert player.wait(5) and player.sent == [b"one"]
