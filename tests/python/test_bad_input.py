"""What the monitor meets from outside that is not as it should be: damaged captures, text that
would steer a terminal, a reader that leaves, an interrupt while it waits for a writer, a replay
whose play cannot go on, a caller that runs it in its own process, a holder that sends on and on.
Each ends with one line and its status, never a traceback."""

import json
import os
import signal
import socket
import subprocess

import pytest

from conftest import run_isolated
from harness import until
from recorded import COMMAND, OPENED, write_capture
from tracer_monitor.records import Record
from tracer_monitor.watch import client

HEADER = json.dumps({"version": 2, "program": "test", "port": "/dev/ttyUSB0", "time_ns": OPENED})
GOOD = json.dumps({"time_ns": OPENED + 1000, "dir": "rx", "data": "01"})


def run(*args: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    child = subprocess.Popen([COMMAND, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        pytest.fail(f"hung\n{out}\n{err}")
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


def one_line(err: str) -> str:
    assert "Traceback" not in err and "Exception" not in err, err
    lines = err.splitlines()
    assert lines, "nothing said"
    return lines[0]


# Each: a JSON Lines capture's lines after the header, and what the one line says.
BAD_CAPTURES = [
    ("an infinite time", ['{"time": Infinity, "dir": "rx", "data": "01"}'], "line 3: "),
    ("a time that is not a number", ['{"time": NaN, "dir": "rx", "data": "01"}'], "line 3: "),
    ("a time past any float", ['{"time": 1e400, "dir": "rx", "data": "01"}'], "line 3: "),
    ("a time of 401 digits", ['{"time_ns": ' + "4" * 401 + ', "dir": "rx", "data": "01"}'], "line 3: a time out of range"),
    ("a record 9e30 ns later", ['{"time_ns": 9' + "0" * 30 + ', "dir": "rx", "data": "02"}'], "line 3: a time out of range"),
    ("a header of 401 digits", ['{"version": 2, "port": "x", "time_ns": ' + "4" * 401 + "}"], "line 3: a time out of range"),
    ("100,000 nested brackets", ["[" * 100_000 + "]" * 100_000], "line 3: nested deeper than any record"),
]


@pytest.mark.parametrize("lines, says", [case[1:] for case in BAD_CAPTURES], ids=[case[0] for case in BAD_CAPTURES])
@pytest.mark.parametrize("command", ["--read", "--replay"])
def test_a_damaged_json_capture_ends_with_one_line(tmp_path, command, lines, says):
    path = tmp_path / "bad.jsonl"
    path.write_text("\n".join([HEADER, GOOD, *lines]) + "\n")
    result = run(command, str(path))
    assert result.returncode == 1, result.stderr
    line = one_line(result.stderr)
    assert says in line and str(path) in line, line
    assert len(result.stderr.splitlines()) == 1


def test_an_elapsed_that_is_no_time_says_nothing_of_the_open(tmp_path):
    """Lines of the first format (no header): a run's open is found from "elapsed", unless it is
    no time a run can have."""
    path = tmp_path / "old.jsonl"
    path.write_text('{"time": 1797330150.5, "elapsed": NaN, "dir": "tx", "data": "01"}\n'
                    '{"time": 1797330150.75, "elapsed": Infinity, "dir": "rx", "data": "02"}\n')
    result = run("--read", str(path))
    assert (result.returncode, result.stderr) == (0, "")
    assert [line.split()[:2] for line in result.stdout.splitlines()] == [["0.000000", "tx"], ["0.250000", "rx"]]


def test_text_from_a_file_cannot_steer_the_terminal(tmp_path):
    """A crafted port name, event kind and detail are told with their control characters written
    as escapes, as data is shown as dots."""
    steer = "\x1b]0;owned\x07\x1b[31m\x9b2J"
    path = tmp_path / "crafted.jsonl"
    path.write_text("\n".join([
        json.dumps({"version": 2, "port": f"/dev/tty{steer}", "time_ns": OPENED}),
        json.dumps({"time_ns": OPENED + 1, "event": "gone", "detail": f"unplugged{steer}"}),
        json.dumps({"time_ns": OPENED + 2, "event": f"odd{steer}", "detail": steer}),
        json.dumps({"time_ns": OPENED + 3, "event": "break", "detail": steer}),
    ]) + "\n")
    result = run("--read", str(path))
    assert result.returncode == 0
    assert all(c.isprintable() for line in result.stderr.splitlines() for c in line), repr(result.stderr)
    assert result.stderr.splitlines() == [
        r"tracer-monitor: /dev/tty\x1b]0;owned\x07\x1b[31m\x9b2J is gone: unplugged\x1b]0;owned\x07\x1b[31m\x9b2J",
        r"tracer-monitor: odd\x1b]0;owned\x07\x1b[31m\x9b2J: \x1b]0;owned\x07\x1b[31m\x9b2J",
        r"tracer-monitor: break of \x1b]0;owned\x07\x1b[31m\x9b2J"]


@pytest.mark.parametrize("args, lines", [
    (["--simulate", "--json"], 1),
    (["--list", "--json"], 0),
])
def test_a_reader_that_leaves_ends_the_monitor_quietly_with_status_1(tmp_path, args, lines):
    """As `| head -N` does: standard output's reader closes it after N lines."""
    child = subprocess.Popen([COMMAND, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        for _ in range(lines):
            assert child.stdout.readline()
        child.stdout.close()
        _, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        pytest.fail("hung")
    if args[0] == "--list" and child.returncode == 0:
        return  # no serial devices here: a short list may be written before the reader goes
    assert child.returncode == 1, err
    assert "Traceback" not in err and "Exception" not in err and "Broken pipe" not in err, err


def test_a_replay_speed_out_of_range_is_a_usage_error(tmp_path):
    path = tmp_path / "run.jsonl"
    write_capture(path, [("/dev/ttyUSB0", OPENED, [Record(OPENED + 1000, "rx", b"\x01")])])
    for speed, says in [("1e-300", "--speed must be from 0.001 to 1e+06, not 1e-300"),
                        ("inf", "--speed must be from 0.001 to 1e+06, not inf"),
                        ("1e300", "--speed must be from 0.001 to 1e+06, not 1e+300"),
                        ("nan", "--speed must be positive")]:
        result = run("--replay", str(path), "--speed", speed)
        assert result.returncode == 2, (speed, result.stderr)
        assert result.stderr.splitlines()[-1] == f"tracer-monitor: {says}", result.stderr


def test_a_replay_whose_play_fails_ends_with_its_reason():
    """Whatever ends the replay's thread ends the replay, failed, with the reason said."""
    from tracer_monitor.capture.trace_file import Run
    from tracer_monitor.device.frames import encode
    from tracer_monitor.device.replay import Player

    def broken(received: bytes, expected: bytes) -> bool:
        raise RuntimeError("a rule that fails")

    said: list[str] = []
    with Player([Run("x", 0), Record(1, "tx", b"\x01"), Record(2, "rx", b"\x02")], match=broken,
                say=said.append) as player:
        host = os.open(player.path, os.O_RDWR | os.O_NOCTTY)
        try:
            os.write(host, encode(b"\x01"))
            assert player.wait(30)
        finally:
            os.close(host)
    assert player.failed and player.error == "RuntimeError: a rule that fails"


def test_a_long_delay_is_waited_and_sigterm_ends_the_replay(tmp_path):
    """The longest delay a capture can hold, played slowest: the replay waits, and ends when told."""
    path = tmp_path / "run.jsonl"
    write_capture(path, [("/dev/ttyUSB0", 0, [Record(1, "rx", b"\x01"), Record(2**63 - 1, "rx", b"\x02")])])
    child = subprocess.Popen([COMMAND, "--replay", str(path), "--speed", "0.001"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        first = child.stderr.readline()
        assert "replaying" in first, first + child.stderr.read()
        host = os.open(first.rsplit(" on ", 1)[1].strip(), os.O_RDWR | os.O_NOCTTY)
        try:
            assert os.read(host, 16)  # the first message, and the long wait begins
            child.send_signal(signal.SIGTERM)
            _, err = child.communicate(timeout=30)
        finally:
            os.close(host)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        pytest.fail("hung")
    assert child.returncode == 0, err
    assert "Traceback" not in err and err.splitlines() == ["tracer-monitor: replayed 1 messages, received 0"]


def blocked_in(pid: int, wanted: tuple[str, ...]) -> bool:
    """Whether the process sleeps in a kernel function whose name has one of `wanted` in it."""
    with open(f"/proc/{pid}/wchan") as file:
        where = file.read()
    return any(name in where for name in wanted)


@pytest.mark.parametrize("command", ["--read", "--replay"])
@pytest.mark.parametrize("writer", [False, True], ids=["no writer", "a silent writer"])
def test_ctrl_c_on_a_fifo_ends_cleanly(tmp_path, command, writer):
    """Ctrl-C while the monitor waits to open a FIFO that nobody writes, or to read from one whose
    writer says nothing: a normal end (status 0), no traceback."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    held = os.open(fifo, os.O_RDWR) if writer else None  # a writer that never writes
    child = subprocess.Popen([COMMAND, command, str(fifo)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, start_new_session=True)
    try:
        assert until(lambda: blocked_in(child.pid, ("wait_for_partner", "pipe_read", "pipe_wait")), 30)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        pytest.fail("hung")
    finally:
        if held is not None:
            os.close(held)
    assert child.returncode == 0, err
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err


def test_main_called_in_process_leaves_standard_output_where_it_was():
    result = run_isolated("""
        import sys
        from tracer_monitor import cli
        status = cli.main(["--simulate", "--count", "1"])
        print("after", status)
        """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "after 0", (result.stdout, result.stderr)
    assert "after" not in result.stderr


def test_a_take_is_bounded_however_much_waits():
    """A holder that has queued more than a take reads: each take ends after TAKE packets, and
    every record comes, in order, over the takes."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    ours.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    theirs.setblocking(False)
    sent = 0
    try:
        while True:
            theirs.send(client.HEAD.pack(0, 0, 0, 1, 1, 0, sent) + b"\x01")
            sent += 1
    except BlockingIOError:
        pass
    assert sent > client.TAKE
    watcher = client.Watch.__new__(client.Watch)
    watcher.sock = ours
    times: list[int] = []
    takes = 0
    while len(times) < sent:
        taken, held = watcher.take()
        assert held and len(taken) <= client.TAKE
        times += [record.time_ns for record in taken]
        takes += 1
    assert times == list(range(sent)) and takes > 1
    ours.close()
    theirs.close()
