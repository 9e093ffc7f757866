"""Line control on a pseudo-terminal, as users meet it there: a pty has no modem lines, so every
change is refused with one line and the tracer goes on; a break is taken and must cut no frame;
low latency is not a pty's, and says nothing. (What a real port's driver is asked is checked
natively, with a driver that records the requests.)"""

import fcntl
import json
import threading

import pytest

import Tracer
from conftest import B115200, run_isolated
from harness import until
from seven_bit import FrameSplitter, decode, encode

TIOCVHANGUP = 0x5437
REFUSED = "Inappropriate ioctl for device"


def said(capfd) -> list[str]:
    return capfd.readouterr().err.splitlines()


@pytest.mark.parametrize("lines, expected", [
    (dict(dtr=True), [f"Tracer: cannot set DTR: {REFUSED}"]),
    (dict(rts=False), [f"Tracer: cannot set RTS: {REFUSED}"]),
    (dict(dtr=False, rts=True), [f"Tracer: cannot set DTR and RTS: {REFUSED}"]),
    (dict(), []),
    (dict(dtr=None, rts=None), []),
])
def test_a_refused_change_says_its_line_and_the_tracer_goes_on(running, device, capfd, lines, expected):
    running.set_lines(**lines)
    assert said(capfd) == expected
    running.write_message(b"still")
    assert device.read(len(encode(b"still"))) == encode(b"still")
    device.write(encode(b"here"))
    assert running.wait(5) and running.get_messages() == [list(b"here")]


def test_lines_given_at_construction_are_asked_for_at_every_open(device, capfd):
    tracer = Tracer.Tracer(device.path, B115200, dtr=True, rts=True)
    refusal = f"Tracer: cannot set DTR and RTS: {REFUSED}"
    assert tracer.start()
    assert said(capfd) == [refusal]
    tracer.stop()
    assert tracer.start()
    assert said(capfd) == [refusal]
    # A gap: the line hung up, as an unplugged adapter's is, and opened again.
    fcntl.ioctl(device.slave, TIOCVHANGUP)
    assert until(lambda: not tracer.connected) and until(lambda: tracer.connected)
    lines = said(capfd)
    assert lines[-2:] == [refusal, "Tracer: device back"] and lines.count(refusal) == 1, lines
    tracer.stop()


@pytest.mark.parametrize("low_latency", [True, False])
def test_low_latency_on_a_pty_is_silent(device, capfd, low_latency):
    tracer = Tracer.Tracer(device.path, B115200, low_latency=low_latency)
    assert tracer.start()
    tracer.stop()
    assert capfd.readouterr().err == ""


def test_modem_lines_are_unknown_where_the_driver_has_none(running):
    lines = running.modem_lines()
    assert [lines.dtr, lines.rts, lines.cts, lines.dsr, lines.ri, lines.cd] == [None] * 6
    assert repr(lines) == "ModemLines(dtr=None, rts=None, cts=None, dsr=None, ri=None, cd=None)"
    running.stop()
    assert running.modem_lines() == lines


def test_breaks_between_streams_of_frames_cut_none(running, device, capfd):
    """Writers stream numbered frames while another thread sends breaks: every frame reaches the
    line whole, each writer's in order."""
    count, writers = 400, 3
    done = threading.Event()

    def write(writer: int) -> None:
        for n in range(count):
            running.write_message(bytes([writer]) + n.to_bytes(2, "big"))

    def breaks() -> None:
        while not done.is_set():
            running.send_break(0.002)

    breaker = threading.Thread(target=breaks)
    breaker.start()
    threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    for t in threads:
        t.start()
    splitter, frames = FrameSplitter(), []
    expected = count * writers
    while len(frames) < expected:
        data = device.read(4096, timeout=5)
        if not data:
            break
        frames += splitter.feed(data)
    for t in threads:
        t.join()
    done.set()
    breaker.join()
    got = [decode(f) for f in frames]
    assert len(got) == expected
    for w in range(writers):
        assert [int.from_bytes(m[1:], "big") for m in got if m[0] == w] == list(range(count))
    assert capfd.readouterr().err == ""


# A thread that lets go of the line and comes straight back for it (a loop of breaks, of line
# changes, or a writer of its own) against writers that wait: each waiter gets the line in turn,
# so no frame is dropped as "write busy" however the threads are scheduled.
RACE = """
    import json, os, select, sys, threading
    import Tracer
    from harness import PtyPair
    from seven_bit import FrameSplitter, decode

    cores, contenders, writers, count = {cores!r}, {contenders!r}, {writers}, {count}
    if cores == "two":
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    pty = PtyPair()
    tracer = Tracer.Tracer(pty.path, 115200)
    assert tracer.start()
    done = threading.Event()

    def breaks():
        while not done.is_set():
            tracer.send_break(0.002)

    def line_changes():
        high = False
        while not done.is_set():
            high = not high
            tracer.set_lines(dtr=high, rts=not high)

    def write(writer):
        for n in range(count):
            tracer.write_message(bytes([writer]) + n.to_bytes(2, "big"))

    loops = [threading.Thread(target={{"breaks": breaks, "line changes": line_changes}}[c]) for c in contenders]
    threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    for t in loops + threads:
        t.start()
    splitter, frames = FrameSplitter(), []
    # Read until every frame came, or the line stayed quiet long after the writers ended.
    while len(frames) < writers * count:
        if not select.select([pty.master], [], [], 2 if any(t.is_alive() for t in threads) else 0.5)[0]:
            if not any(t.is_alive() for t in threads):
                break
            continue
        frames += splitter.feed(os.read(pty.master, 65536))
    for t in threads:
        t.join()
    done.set()
    for t in loops:
        t.join()
    tracer.stop()
    got = [decode(f) for f in frames]
    numbers = [[int.from_bytes(m[1:], "big") for m in got if m[0] == w] for w in range(writers)]
    ordered = all(all(a < b for a, b in zip(n, n[1:])) for n in numbers)
    print(json.dumps({{"frames": len(got), "ordered": ordered}}))
"""


@pytest.mark.parametrize("cores", ["all", "two"])
@pytest.mark.parametrize("contenders, writers", [
    (["breaks"], 3),
    (["line changes"], 3),
    (["breaks", "line changes"], 4),
    ([], 12),
], ids=["breaks", "line changes", "both", "writers alone"])
def test_whoever_waits_for_the_line_gets_it_in_turn(cores, contenders, writers):
    """Every frame of every writer reaches the line, in order, and none is dropped as busy: on all
    the machine's cores as on two."""
    count = 300
    result = run_isolated(RACE.format(cores=cores, contenders=contenders, writers=writers, count=count),
                          timeout=120)
    assert result.returncode == 0, result.stderr
    busy = result.stderr.splitlines().count("Tracer: write busy")
    assert (json.loads(result.stdout.splitlines()[-1]), busy) == ({"frames": writers * count, "ordered": True}, 0)
    refused = f"Tracer: cannot set DTR and RTS: {REFUSED}"
    # What the line said; whether the line could be watched is no matter of this test.
    said = {line for line in result.stderr.splitlines()
            if line.startswith("Tracer") and not line.startswith("Tracer: cannot be watched")}
    assert said <= {refused}, result.stderr


@pytest.mark.parametrize("call, error, text", [
    (lambda t, path: t.set_lines(dtr=1), TypeError, "incompatible function arguments"),
    (lambda t, path: t.set_lines(rts="yes"), TypeError, "incompatible function arguments"),
    (lambda t, path: t.set_lines(True), TypeError, "incompatible function arguments"),
    (lambda t, path: t.send_break(-0.1), ValueError, "duration must be a number of seconds, 0 or more; got -0.1"),
    (lambda t, path: t.send_break(float("nan")), ValueError, "got nan"),
    (lambda t, path: t.send_break("1"), TypeError, "incompatible function arguments"),
    (lambda t, path: Tracer.Tracer(path, B115200, dtr=0), TypeError, "incompatible constructor arguments"),
    (lambda t, path: Tracer.Tracer(path, B115200, low_latency=None), TypeError, "incompatible constructor arguments"),
    (lambda t, path: Tracer.Tracer(path, B115200, True), TypeError, "incompatible constructor arguments"),
])
def test_bad_arguments_are_refused_by_the_binding(running, device, capfd, call, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(")):
        call(running, device.path)
    assert capfd.readouterr().err == ""
