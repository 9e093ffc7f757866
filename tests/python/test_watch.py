"""A port that a tracer in another process holds, watched live and read-only from here: what a
watcher sees, who may watch, and watchers that misbehave while the holder's stream goes on
untouched. The holder is tests/support/holder.py, in a session of its own."""

import contextlib
import json
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import NOBODY, SOMEONE_ELSE, SUPPORT, Device, Interpreter, as_user
from ser2net import Ser2net
from tracer_monitor.watch import client, naming

COMMAND = os.path.join(os.path.dirname(sys.executable), "tracer-monitor")
class Holder:
    """tests/support/holder.py: a tracer holding a port, driven line by line."""

    def __init__(self, *args: str, uid: int | None = None) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-u", os.path.join(SUPPORT, "holder.py"), *args,
             *(["--uid", str(uid)] if uid is not None else [])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, PYTHONPATH=SUPPORT), start_new_session=True)
        first = self.process.stdout.readline()
        while first.strip() == "Read loop":
            first = self.process.stdout.readline()
        assert first, self.process.stderr.read()
        ready = json.loads(first)
        self.port, self.pid, self.threads = ready["port"], ready["pid"], ready["threads"]

    def do(self, command: str) -> dict:
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        while (line := self.process.stdout.readline()).strip() == "Read loop":
            pass
        assert line, f"the holder ended:\n{self.process.stderr.read()}"
        return json.loads(line)

    def received(self, count: int, timeout: float = 30) -> dict:
        deadline = time.monotonic() + timeout
        while (state := self.do("count"))["received"] < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return state

    def kill(self) -> None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()

    def end(self) -> None:
        """Stops it as a program would (its socket goes with it), or kills it if it hangs."""
        if self.process.poll() is None:
            with contextlib.suppress(OSError):
                self.process.stdin.write("stop\n")
                self.process.stdin.flush()
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.process.wait(timeout=10)
        self.kill()


@pytest.fixture
def holders():
    made = []
    yield lambda *args, **kwargs: made.append(Holder(*args, **kwargs)) or made[-1]
    for holder in made:
        holder.end()


class Watcher:
    """`tracer-monitor --watch` in a session of its own."""

    def __init__(self, *args: str, uid: int | None = None, python: Interpreter | None = None) -> None:
        """As root, or as `uid` through `python` (an interpreter that user can run)."""
        command = [COMMAND] if python is None else python.monitor
        self.process = subprocess.Popen([*command, "--watch", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, start_new_session=True, cwd="/",
                                        env=None if python is None else python.env,
                                        preexec_fn=None if uid is None else as_user(uid))

    def wait_until_watching(self) -> str:
        line = self.process.stderr.readline()
        assert "watching" in line, line + self.process.stderr.read()
        return line

    def finish(self, timeout: float = 20) -> tuple[int, str, str]:
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            out, err = self.process.communicate()
            pytest.fail(f"the watcher hung\n{out}\n{err}")
        return self.process.returncode, out, err


def test_a_held_port_is_watched_live_both_ways_with_times(holders, tmp_path):
    holder = holders()
    link = tmp_path / "ttyHELD"  # any path of the same device finds it
    link.symlink_to(holder.port)
    watcher = Watcher(str(link), "--json", "--count", "5")
    said = watcher.wait_until_watching()
    assert f"held by PID {holder.pid} as {holder.port}" in said
    began = time.time_ns()
    holder.do("write 0102")
    holder.do("break 5")
    holder.do("send 5")
    status, out, err = watcher.finish()
    assert status == 0, err
    records = [json.loads(line) for line in out.splitlines()]
    assert [r.get("dir", r.get("event")) for r in records] == ["tx", "break", "rx", "rx", "rx", "rx", "rx"]
    assert records[0]["data"] == "0102" and records[1]["detail"] == "5 ms"
    assert [int(r["data"], 16) for r in records[2:]] == list(range(5))
    times = [r["time_ns"] for r in records]
    assert times == sorted(times) and began <= times[0] <= time.time_ns()
    assert holder.received(5) == {"received": 5, "in_order": True, "threads": holder.threads}


def test_a_gap_is_seen_by_the_watcher(holders):
    holder = holders()
    watcher = Watcher(holder.port, "--json", "--count", "1")
    watcher.wait_until_watching()
    holder.do("hangup")
    holder.do("send 1")
    status, out, err = watcher.finish()
    assert status == 0, err
    assert [json.loads(line).get("event", "rx") for line in out.splitlines()] == ["gone", "back", "rx"]
    assert f"tracer-monitor: {holder.port} is gone" in err and f"tracer-monitor: {holder.port} is back" in err


def test_a_remote_port_is_watched_by_its_url(holders):
    device = Device()
    try:
        with Ser2net([device.path]) as server:
            holder = holders("--port", server.ports[0].rfc2217)
            # The same server port, however its URL is written.
            watcher = Watcher(server.ports[0].rfc2217.upper().replace("RFC2217", "rfc2217") + "/?timeout=5",
                              "--json", "--count", "1")
            watcher.wait_until_watching()
            holder.do("write 0a0b")
            assert device.read(3)
            device.write(bytes([0x80, 0x00]))  # the frame of 00
            status, out, err = watcher.finish()
    finally:
        device.close()
    assert status == 0, err
    assert [(r["dir"], r["data"]) for r in map(json.loads, out.splitlines())] == [("tx", "0a0b"), ("rx", "00")]


def test_another_user_may_not_watch_and_root_may(holders, other_user_python):
    holder = holders(uid=NOBODY)
    folder = naming.folder(NOBODY)
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    # Root watches anyone's.
    watcher = Watcher(holder.port, "--json", "--count", "1")
    watcher.wait_until_watching()
    holder.do("send 1")
    assert watcher.finish()[0] == 0
    # Another user is kept out by the folder and the socket, owned by the holder's user alone.
    status, out, err = Watcher(holder.port, uid=SOMEONE_ELSE, python=other_user_python).finish()
    assert status == 1 and out == ""
    assert err.strip().endswith(f"{holder.port} is held by PID {holder.pid} (" + err.split("(", 1)[1].split(")")[0]
                                + ") of user nobody; only that user (or root) may watch it")
    # Were the folder and the socket open to all, the holder itself still checks who is there.
    name = f"{folder}/{naming.name(holder.port)}.sock"
    os.chmod(folder, 0o755)
    os.chmod(name, 0o777)
    try:
        code = ("import socket, sys; from tracer_monitor.watch.client import parse; "
                "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); s.connect(sys.argv[1]); s.settimeout(10); "
                "print([(kind, detail) for kind, _, _, detail, _ in parse(s.recv(65536))])")
        refused = subprocess.run([*other_user_python.argv, "-c", code, name], capture_output=True, text=True,
                                 timeout=30, env=other_user_python.env, cwd="/", preexec_fn=as_user(SOMEONE_ELSE))
    finally:
        os.chmod(folder, 0o700)
        os.chmod(name, 0o600)
    assert refused.stdout.strip() == f"[({client.REFUSED}, 'only its own user may watch this port (uid {NOBODY})')]", \
        refused.stderr
    assert holder.received(1)["in_order"]


def test_misbehaving_watchers_never_touch_the_holders_stream(holders):
    """Watchers that never read, that send garbage, that come and go a thousand times, that are
    killed: the holder takes every message the device sent, in order, with no thread more."""
    holder = holders()
    name = f"{naming.folder(os.geteuid())}/{naming.name(holder.port)}.sock"
    stalled = []
    for _ in range(4):  # connected, never reading
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        sock.connect(name)
        stalled.append(sock)
    stop = threading.Event()

    def garbage():
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as sock:
            sock.connect(name)
            sock.settimeout(0.01)
            while not stop.is_set():
                with contextlib.suppress(OSError):
                    sock.send(b"write 00\nstop\n" * 100)

    def churn():
        for _ in range(1000):
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as sock:
                with contextlib.suppress(OSError):
                    sock.connect(name)

    busy = [threading.Thread(target=garbage), threading.Thread(target=churn)]
    for thread in busy:
        thread.start()
    killed = Watcher(holder.port)
    killed.wait_until_watching()
    good = Watcher(holder.port, "--json")
    good.wait_until_watching()
    taken = []  # read as it comes, so that this watcher keeps up
    reading = threading.Thread(target=lambda: taken.append(good.finish(60)))
    reading.start()
    holder.do("send 10000 50")
    os.killpg(killed.process.pid, signal.SIGKILL)
    killed.finish()
    holder.do("send 10000 50")  # numbered on from 0 again: only the holder's count matters
    state = holder.received(20000)
    stop.set()
    for thread in busy:
        thread.join()
    assert state["received"] == 20000, state
    assert state["threads"] == holder.threads, "watchers cost the holder a thread"
    holder.do("stop")  # which ends the watch
    reading.join()
    status, out, err = taken[0]
    assert status == 0, err
    seen = [json.loads(line) for line in out.splitlines()]
    lost = sum(int(r["detail"]) for r in seen if r.get("event") == "lost")
    assert sum("dir" in r for r in seen) + lost >= 20000, (len(seen), lost, err[-2000:])
    for sock in stalled:
        sock.close()


def test_a_holder_killed_while_watched_leaves_nothing_that_blocks_the_next(holders, device):
    first = holders("--port", device.path)
    watcher = Watcher(device.path)
    watcher.wait_until_watching()
    name = f"{naming.folder(os.geteuid())}/{naming.name(device.path)}.sock"
    first.kill()
    status, _, err = watcher.finish()
    assert status == 0 and f"PID {first.pid} let go of {device.path}" in err
    assert os.path.exists(name), "a holder killed removes nothing"
    # The next holder of the port takes the socket over, and is watched at once.
    second = holders("--port", device.path)
    watcher = Watcher(device.path, "--json", "--count", "1")
    watcher.wait_until_watching()
    device.write(bytes([0x80, 0x00]))
    status, out, err = watcher.finish()
    assert status == 0 and json.loads(out)["data"] == "00", err
    second.do("stop")
    assert "cannot be watched" not in second.process.stderr.read()


@pytest.mark.parametrize("case", ["nobody holds it", "no tracer holds it", "no such path", "no such url"])
def test_what_cannot_be_watched_says_why_in_one_line(case, tmp_path):
    device = Device()
    other = None
    try:
        if case == "nobody holds it":  # not even this test: a program with it open holds it
            os.close(device.slave)
            device.slave = -1
        if case == "no tracer holds it":
            code = (f"import fcntl, os, time; fd = os.open({device.path!r}, os.O_RDWR | os.O_NOCTTY); "
                    "fcntl.flock(fd, fcntl.LOCK_EX); print('held', flush=True); time.sleep(60)")
            other = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
            assert other.stdout.readline() == "held\n"
        port = {"no such path": "/dev/no-such-adapter", "no such url": "rfc2217://127.0.0.1:9"}.get(case, device.path)
        status, out, err = Watcher(port).finish()
    finally:
        if other is not None:
            other.kill()
            other.wait()
        device.close()
    assert status == 1 and out == ""
    expected = {
        "nobody holds it": f"tracer-monitor: nobody holds {device.path} (a tracer that holds it can be watched)",
        "no tracer holds it": f"tracer-monitor: {device.path} is held by PID {other.pid if other else 0} ",
        "no such path": "tracer-monitor: cannot watch /dev/no-such-adapter: No such file or directory",
        "no such url": "tracer-monitor: nobody holds rfc2217://127.0.0.1:9",
    }[case]
    assert err.startswith(expected) and err.count("\n") == 1, err
    if case == "no tracer holds it":
        assert err.rstrip().endswith("; it is not a tracer, so there is nothing to watch")


def test_watching_only_watches(tmp_path):
    for extra in (["--send", "01"], ["--input"], ["--dtr", "1"], ["--break"]):
        done = subprocess.run([COMMAND, "--watch", "/dev/null", *extra], capture_output=True, text=True, timeout=30)
        assert done.returncode == 2 and "--watch only watches" in done.stderr, done.stderr


FORGER, VICTIM = 61234, 61235  # users of no one else's tests


class Forger:
    """A process of user FORGER that holds nothing and listens at `path` as a holder would, serving
    every watcher a hello for `port` and a forged message. `mode` is its folder's."""

    def __init__(self, path: str, port: str, mode: int) -> None:
        self.folder = os.path.dirname(path)
        ready, told = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # the child: only calls of the system, then out
            try:
                os.closerange(3, told)  # holds nothing: not even the test's device
                os.closerange(told + 1, os.sysconf("SC_OPEN_MAX"))
                os.setsid()
                os.setgroups([])
                os.setgid(FORGER)
                os.setuid(FORGER)
                os.makedirs(self.folder, exist_ok=True)
                os.chmod(self.folder, mode)
                server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                server.bind(path)
                os.chmod(path, 0o777)
                server.listen(8)
                os.write(told, b"ready")
                hello = port.encode()
                while True:
                    sock, _ = server.accept()
                    sock.send(client.HEAD.pack(client.HELLO, 0, len(hello), 0, 0, client.VERSION, 0) + hello)
                    sock.send(client.HEAD.pack(0, 0, 0, 6, 6, 0, time.time_ns()) + b"forged")
            finally:
                os._exit(1)
        os.close(told)
        with os.fdopen(ready, "rb") as said:
            assert said.read(5) == b"ready"

    def end(self) -> None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        shutil.rmtree(self.folder, ignore_errors=True)


def test_root_believes_no_socket_of_a_user_that_holds_nothing():
    """Another user names a socket after a device it does not hold, in a folder of its own: root's
    watcher is not served its forged trace."""
    device = Device()
    forger = Forger(f"/tmp/tracer-watch-{FORGER}/{naming.name(device.path)}.sock", device.path, 0o700)
    try:
        status, out, err = Watcher(device.path, "--json", "--count", "1").finish()
    finally:
        forger.end()
        device.close()
    assert "forged" not in out and "666f72676564" not in out and "watching" not in err, err
    assert status == 1 and "it is not a tracer, so there is nothing to watch" in err, err


def test_a_watcher_whose_folder_another_user_made_is_told_so(other_user_python):
    """Another user made this user's folder first, open to all, and listens there: the watcher
    believes nothing there and says why, rather than that only the holder's user may watch."""
    device = Device()
    os.chmod(device.path, 0o666)
    forger = Forger(f"/tmp/tracer-watch-{VICTIM}/{naming.name(device.path)}.sock", device.path, 0o755)
    try:
        status, out, err = Watcher(device.path, uid=VICTIM, python=other_user_python).finish()
    finally:
        forger.end()
        device.close()
    assert (status, out) == (1, ""), err
    assert err.splitlines() == [f"tracer-monitor: cannot watch {device.path}: /tmp/tracer-watch-{VICTIM} is not this "
                                f"user's alone (it is user uid {FORGER}'s, mode 755); no tracer of this user can "
                                "listen there and nothing there is believed: remove it"], err


def test_a_message_cut_for_watchers_is_marked_and_counted_whole(holders, tmp_path):
    """A message longer than a packet holds reaches a watcher as its first bytes: the text line,
    the JSON line and the capture (pcapng's original length) say how long it was, and the
    summary counts it whole."""
    from tracer_monitor.capture.files import read_capture
    from tracer_monitor.records import Record
    holder = holders()
    capture = tmp_path / "cut.pcapng"
    watcher = Watcher(holder.port, "--json", "--count", "1", "--capture", str(capture))
    watcher.wait_until_watching()
    holder.do("big 512000")
    status, out, err = watcher.finish(timeout=60)
    assert status == 0, err
    line = json.loads(out)
    assert (line["cut_from"], len(line["data"])) == (512000, 2 * 65536)
    assert "received (512000 bytes)" in err, err
    cut = [item for item in read_capture(str(capture)) if isinstance(item, Record)]
    assert [(record.kind, len(record.data), record.cut_from) for record in cut] == [("rx", 65536, 512000)]
    text = subprocess.run([COMMAND, "--read", str(capture)], capture_output=True, text=True, timeout=60)
    assert text.stdout.rstrip("\n").endswith("… (cut from 512000 bytes)"), text.stdout
    as_json = subprocess.run([COMMAND, "--read", str(capture), "--json"], capture_output=True, text=True, timeout=60)
    assert json.loads(as_json.stdout)["cut_from"] == 512000


def test_a_second_tracer_of_a_remote_port_says_who_traces_it(holders):
    """A server that serves many clients lets two tracers in two processes have one URL: the
    second says plainly that the first traces it and can be watched there, and runs on."""
    device = Device()
    try:
        with Ser2net([device.path], clients=2) as server:
            url = server.ports[0].rfc2217
            first = holders("--port", url)
            second = holders("--port", url)
            second.do("stop")
            said = second.process.stderr.read()
            watcher = Watcher(url, "--seconds", "0.5")
            watching = watcher.wait_until_watching()
            status, _, err = watcher.finish()
    finally:
        device.close()
    assert f"Tracer: {url} is already traced by PID {first.pid}, which can be watched: " \
           f"tracer-monitor --watch {url}" in said, said
    assert "cannot be watched" not in said
    assert status == 0 and f"held by PID {first.pid}" in watching, watching + err


def test_a_terminal_s_watch_name_is_its_mount_and_number_in_both_halves(holders):
    """The holder names the socket of a terminal by the mount of its node and its number, and the
    watcher finds it by the same name: two pseudo-terminal mounts number their terminals alike."""
    holder = holders()
    node = os.stat(holder.port)
    name = naming.name(holder.port)
    assert name == f"tty-{node.st_dev}-{os.major(node.st_rdev)}-{os.minor(node.st_rdev)}"
    assert stat.S_ISSOCK(os.stat(f"{naming.folder(os.geteuid())}/{name}.sock").st_mode)


def test_a_watcher_whose_reader_leaves_ends_quietly_with_status_1(holders):
    """`--watch PORT | head -2`: the watcher ends once its standard output's reader has gone, with
    status 1 and no traceback, and the holder runs on."""
    holder = holders()
    watcher = Watcher(holder.port, "--json")
    watcher.wait_until_watching()
    holder.do("send 2")
    assert watcher.process.stdout.readline() and watcher.process.stdout.readline()
    watcher.process.stdout.close()
    holder.do("send 100")  # lines that no one reads
    try:
        err = watcher.process.stderr.read()
        status = watcher.process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(watcher.process.pid, signal.SIGKILL)
        pytest.fail("the watcher hung")
    assert status == 1 and "Traceback" not in err and "Exception" not in err, err
    assert holder.received(102)["received"] == 102
