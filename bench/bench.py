"""Benchmarks of the Tracer module against the line's limit and the alternatives, in one table.

  python bench/bench.py --tools build/bench/bench [--pairs 5]

Each row measures this project and its reference as interleaved pairs (this project, the
reference, this project, the reference, ...) and reports the medians of both and the median of
the pairwise ratios with their spread (min-max), so that a noisy moment of a shared machine
touches one pair, not one side. Child modes (receive, send, latency, idle) run one measurement
in a process of their own so that its CPU time is its own.
"""

import argparse
import contextlib
import json
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from harness import PtyPair  # noqa: E402
import lines  # noqa: E402
import remote  # noqa: E402
import times  # noqa: E402
from tracer_monitor.device.frames import FrameSplitter, decode, encode  # noqa: E402

B115200 = 4098  # the build's C library code; the interpreter's termios may disagree
WARM_UP = 200  # request/response rounds before the timed ones, while the answering device starts
LONE = 0.012  # seconds between lone messages: more than a batch of a busy line waits


def messages(size: int, count: int) -> list[bytes]:
    pool = [os.urandom(size) for _ in range(min(count, 64))]
    return [pool[i % len(pool)] for i in range(count)]


# --- child measurements --------------------------------------------------------------------

def receive_tracer(path, count, traced=False):
    import Tracer
    tracer = Tracer.Tracer(path, B115200)
    assert tracer.start()
    recorder = None
    if traced:  # as the pytest plugin records a session's port: its watcher, read by its own thread
        from tracer_pytest.recorder import Recorder
        recorder = Recorder()
        port = recorder.attach(path, path, time.time_ns())
    print("ready", flush=True)
    got = 0
    while got == 0:
        got = len(tracer.get_messages())
        if not got:
            time.sleep(0.0005)
    began, cpu, own = time.perf_counter(), time.process_time(), time.thread_time()
    counted = 0
    while got < count:
        batch = tracer.get_messages()
        if batch:
            got += len(batch)
            counted += len(batch)
        else:
            time.sleep(0.0005)
    result = (counted, time.perf_counter() - began, time.process_time() - cpu, time.thread_time() - own)
    tracer.stop()
    if recorder is not None:
        recorder.close()
        lost = sum(int(r.detail) for r in port.records if r.kind == "lost")
        result += (sum(r.kind == "rx" for r in port.records), lost)
    return result


def receive_pyserial(path, count):
    import serial
    port = serial.Serial(path, 115200, timeout=1)
    print("ready", flush=True)
    splitter = FrameSplitter()
    got = 0
    while got == 0:
        got = len([decode(f) for f in splitter.feed(port.read(port.in_waiting or 1))])
    began, cpu = time.perf_counter(), time.process_time()
    counted = 0
    while got < count:
        batch = [decode(f) for f in splitter.feed(port.read(port.in_waiting or 1))]
        got += len(batch)
        counted += len(batch)
    seconds, used = time.perf_counter() - began, time.process_time() - cpu
    return counted, seconds, used, used


def send_tracer(path, size, count):
    import Tracer
    tracer = Tracer.Tracer(path, B115200)
    assert tracer.start()
    batch = messages(size, count)
    print("ready", flush=True)
    began, cpu = time.perf_counter(), time.process_time()
    for message in batch:
        tracer.write_message(message)
    result = (count, time.perf_counter() - began, time.process_time() - cpu)
    tracer.stop()
    return result


def send_os_write(path, size, count):
    """The least any Python caller pays for one write per message: os.write of frames encoded
    beforehand, on the device opened raw."""
    import tty
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    frames = [encode(m) for m in messages(size, count)]
    print("ready", flush=True)
    began, cpu = time.perf_counter(), time.process_time()
    for frame in frames:
        os.write(fd, frame)
    return count, time.perf_counter() - began, time.process_time() - cpu


def send_pyserial(path, size, count):
    import serial
    port = serial.Serial(path, 115200)
    batch = messages(size, count)
    print("ready", flush=True)
    began, cpu = time.perf_counter(), time.process_time()
    for message in batch:
        port.write(encode(message))
    return count, time.perf_counter() - began, time.process_time() - cpu


def latency_tracer(how, master, path, rounds, pause):
    """A lone message: `pause` seconds after the last was taken, write a frame on the device
    side, then spin on get_messages, or block in wait(), until it is there; median and 99th
    percentile in us."""
    import Tracer
    tracer = Tracer.Tracer(path, B115200)
    assert tracer.start()
    frame = encode(bytes(range(16)))
    samples = []
    for _ in range(rounds):
        time.sleep(pause)
        began = time.perf_counter()
        os.write(master, frame)
        if how == "wait":
            while not tracer.wait(1):
                pass
            tracer.get_messages()
        else:
            while not tracer.get_messages():
                pass
        samples.append((time.perf_counter() - began) * 1e6)
    tracer.stop()
    samples.sort()
    return samples[len(samples) // 2], samples[len(samples) * 99 // 100]


def chatty_tracer(how, path, rounds):
    """Request and answer: write one message, then wait for its answer as `how` says: block in
    wait() (the way to wait), spin on get_messages, or poll with a 1 ms nap (what scripts wrote
    before there was a way to wait); seconds and process CPU seconds for all rounds."""
    import Tracer
    tracer = Tracer.Tracer(path, B115200)
    assert tracer.start()
    message = bytes(range(16))
    print("ready", flush=True)

    def exchange():
        tracer.write_message(message)
        if how == "wait":
            while not (tracer.wait(1) and tracer.get_messages()):
                pass
        elif how == "spin":
            while not tracer.get_messages():
                pass
        else:
            while not tracer.get_messages():
                time.sleep(0.001)

    for _ in range(WARM_UP):
        exchange()
    began, cpu = time.perf_counter(), time.process_time()
    for _ in range(rounds):
        exchange()
    result = (time.perf_counter() - began, time.process_time() - cpu)
    tracer.stop()
    return result


def chatty_os(path, rounds):
    """The least a Python caller pays for the same exchange: os.write of a ready frame, then
    select.poll and os.read until the frame's end is back, on the device opened raw."""
    import select
    import tty
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    frame = encode(bytes(range(16)))
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    print("ready", flush=True)

    def exchange():
        os.write(fd, frame)
        while poller.poll(1000) and os.read(fd, 256)[-1] & 0x80:
            pass

    for _ in range(WARM_UP):
        exchange()
    began, cpu = time.perf_counter(), time.process_time()
    for _ in range(rounds):
        exchange()
    return time.perf_counter() - began, time.process_time() - cpu


def chatty_asyncio(how, path, rounds):
    """The same exchange in asyncio: tracer_asyncio, or pyserial-asyncio-fast with Python framing."""
    import asyncio

    async def with_tracer():
        import Tracer
        import tracer_asyncio
        tracer = Tracer.Tracer(path, B115200)
        assert tracer.start()
        message = bytes(range(16))
        print("ready", flush=True)
        for n in range(WARM_UP + rounds):
            if n == WARM_UP:
                began, cpu = time.perf_counter(), time.process_time()
            tracer.write_message(message)
            assert await tracer_asyncio.get_messages(tracer, timeout=1)
        result = (time.perf_counter() - began, time.process_time() - cpu)
        tracer.stop()
        return result

    async def with_pyserial():
        import serial_asyncio_fast
        loop = asyncio.get_running_loop()

        class Framing(asyncio.Protocol):
            def __init__(self):
                self.splitter = FrameSplitter()
                self.answered = None

            def data_received(self, data):
                messages = [decode(frame) for frame in self.splitter.feed(data)]
                if messages and self.answered and not self.answered.done():
                    self.answered.set_result(messages)

        transport, protocol = await serial_asyncio_fast.create_serial_connection(loop, Framing, path, baudrate=115200)
        frame = encode(bytes(range(16)))
        print("ready", flush=True)
        for n in range(WARM_UP + rounds):
            if n == WARM_UP:
                began, cpu = time.perf_counter(), time.process_time()
            protocol.answered = loop.create_future()
            transport.write(frame)
            await asyncio.wait_for(protocol.answered, 1)
        result = (time.perf_counter() - began, time.process_time() - cpu)
        transport.close()
        return result

    return asyncio.run(with_tracer() if how == "tracer_asyncio" else with_pyserial())


def idle(count, seconds, how="alone"):
    """`count` started tracers on silent lines, alone or each with an asyncio task waiting in
    tracer_asyncio: the CPU per tracer, and how long stop() takes."""
    import asyncio

    import Tracer
    import tracer_asyncio
    ptys = [os.openpty() for _ in range(count)]
    tracers = [Tracer.Tracer(os.ttyname(slave), B115200) for _, slave in ptys]
    for t in tracers:
        assert t.start()

    async def watched():
        tasks = [asyncio.create_task(tracer_asyncio.get_messages(t)) for t in tracers]
        await asyncio.sleep(0.2)
        cpu = time.process_time()
        await asyncio.sleep(seconds)
        used = time.process_time() - cpu
        for task in tasks:
            assert not task.done()
            task.cancel()
        return used

    if how == "asyncio":
        used = asyncio.run(watched())
    else:
        time.sleep(0.2)
        cpu = time.process_time()
        time.sleep(seconds)
        used = time.process_time() - cpu
    stops = []
    for t in tracers:
        began = time.perf_counter()
        t.stop()
        stops.append(time.perf_counter() - began)
    return used / seconds / count, statistics.median(stops)


def gaps(rounds, away):
    """A device hung up `rounds` times (its path stays) and unplugged as often (hung up with its
    link removed, then the link put back: the same pair, as a new one would be another device,
    which the tracer does not take): how long the tracer takes to notice (from the hang-up
    to `connected` False) and to be back (from the hang-up, or from the link's return, to
    `connected` True); then the CPU of this process over `away` seconds with the device away."""
    import fcntl
    import tempfile

    import Tracer
    hang_up = 0x5437  # TIOCVHANGUP

    def until(condition):
        while not condition():
            pass
        return time.perf_counter()

    folder = tempfile.mkdtemp()
    link = os.path.join(folder, "adapter")
    pty = PtyPair()
    os.symlink(pty.path, link)
    tracer = Tracer.Tracer(link, B115200)
    assert tracer.start()
    hung, unplugged = [], []
    for _ in range(rounds):
        line = os.open(pty.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        began = time.perf_counter()
        fcntl.ioctl(line, hang_up)
        gone = until(lambda: not tracer.connected)
        back = until(lambda: tracer.connected)
        os.close(line)
        hung.append((gone - began, back - began))
    for _ in range(rounds):
        line = os.open(pty.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        os.unlink(link)
        began = time.perf_counter()
        fcntl.ioctl(line, hang_up)
        gone = until(lambda: not tracer.connected)
        os.symlink(pty.path, link)
        plugged = time.perf_counter()
        back = until(lambda: tracer.connected)
        os.close(line)
        unplugged.append((gone - began, back - plugged))
    pty.close()
    until(lambda: not tracer.connected)
    cpu = time.process_time()
    time.sleep(away)
    used = time.process_time() - cpu
    tracer.stop()
    os.unlink(link)
    os.rmdir(folder)
    return {"hung": hung, "unplugged": unplugged, "away_cpu": used / away}


# --- the driver ----------------------------------------------------------------------------

def pinned(cpus):
    """What a child runs first to keep to `cpus` (None: anywhere)."""
    return None if cpus is None else (lambda: os.sched_setaffinity(0, cpus))


def child(args, feeder=None, pass_fds=(), cpus=None):
    """Runs a measuring process (on `cpus`, when given); starts `feeder` (a function returning a
    Popen) once it is ready."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, pass_fds=pass_fds, preexec_fn=pinned(cpus))
    if feeder:
        assert proc.stdout.readline().strip() == "ready"
    helper = feeder() if feeder else None
    out = proc.stdout.read()
    if proc.wait() != 0:
        raise SystemExit(f"bench: {' '.join(args)} failed")
    if helper:
        helper.kill()
        helper.wait()
    return [word for word in out.split() if word != "ready"]


class Bench:
    def __init__(self, tools, pairs):
        self.tools = tools
        self.pairs = pairs
        self.rows = []
        self.verdicts = []
        self.device_runs = []
        self.me = [sys.executable, os.path.abspath(__file__)]
        try:
            import serial  # noqa: F401
            self.pyserial = True
        except ImportError:
            self.pyserial = False
        try:
            import serial_asyncio_fast  # noqa: F401
            self.pyserial_asyncio = True
        except ImportError:
            self.pyserial_asyncio = False

    def tool(self, *args):
        return [os.path.join(self.tools, "line_tools"), *map(str, args)]

    def interleaved(self, *measures):
        """Takes the measurements in turn, round after round; returns one series for each."""
        series = [[] for _ in measures]
        for _ in range(self.pairs):
            for measure, values in zip(measures, series):
                values.append(measure())
        return series

    def row(self, name, mine, reference, unit, reference_name, target=None, higher_is_better=True,
            absolute_target=None, ceiling=None):
        """One line of the table from paired series; the target is on the ratio, or on this
        project's own figure when `absolute_target` is given. `ceiling` is (what, figure): the
        best the same work reaches in this run, shown beside a target that is not met."""
        ratios = sorted(m / r if r else float("inf") for m, r in zip(mine, reference))
        ratio = statistics.median(ratios)
        value = statistics.median(mine)
        verdict = ""
        goal = absolute_target if absolute_target is not None else target
        if goal is not None:
            judged = value if absolute_target is not None else ratio
            met = judged >= goal if higher_is_better else judged <= goal
            what = f"{'>=' if higher_is_better else '<='} {goal:g}{' ' + unit if absolute_target is not None else ''}"
            verdict = f"{'met' if met else 'NOT met'} ({what})"
            if ceiling and not met:
                verdict += f"; {ceiling[0]}: {ceiling[1]:.2f}"
            self.verdicts.append(met)
        self.rows.append((name, f"{value:,.2f} {unit}", f"{statistics.median(reference):,.2f} {unit}", reference_name,
                          f"{ratio:.2f} ({ratios[0]:.2f}-{ratios[-1]:.2f})", verdict))

    # Receive: a feeder writes pre-encoded frames into the master as fast as they are taken.
    def receive(self, mode, size, count):
        pty = PtyPair()
        frame = len(encode(bytes(size)))
        feed = lambda: subprocess.Popen(self.tool("feed", pty.master, size, count + 16),  # noqa: E731
                                        pass_fds=[pty.master])
        try:
            if mode == "line":
                seconds, cpu = map(float, child(self.tool("read", pty.path, count * frame), feed))
                return count / seconds, cpu / count, cpu / count
            if mode == "native":
                seconds, cpu, n = map(float, child(self.tool("consume", pty.path, count), feed))
                return n / seconds, cpu / n, cpu / n
            n, seconds, cpu, own, *recorded = map(float, child([*self.me, "receive", mode, pty.path, str(count)], feed))
            return (n / seconds, cpu / n, own / n, *recorded)
        finally:
            pty.close()

    def send(self, mode, size, count):
        pty = PtyPair()
        drain = lambda: subprocess.Popen(self.tool("drain", pty.master), pass_fds=[pty.master])  # noqa: E731
        try:
            if mode == "raw":
                seconds, _ = map(float, child(self.tool("write", pty.path, size, count), drain))
                return count / seconds
            n, seconds, _ = map(float, child([*self.me, "send", mode, pty.path, str(size), str(count)], drain))
            return n / seconds
        finally:
            pty.close()

    def codec(self):
        out = subprocess.run([os.path.join(self.tools, "codec_bench")], capture_output=True, text=True, check=True)
        for line in out.stdout.splitlines():
            name, mine, reference = line.split("\t")
            target = 0.15 if "MiB" in name else None
            self.row(f"codec: {name}", [float(mine)], [float(reference)], "MB/s", "memcpy", target)

    def receiving(self):
        for size, count, target in ((16, 200_000, 0.60), (4096, 6_000, 0.90)):
            measures = [lambda: self.receive("tracer", size, count), lambda: self.receive("line", size, count),
                        lambda: self.receive("native", size, count)]
            if self.pyserial and size == 16:
                measures.append(lambda: self.receive("pyserial", size, count // 4))
            mine, line, native, *py = self.interleaved(*measures)
            # The same reader with its messages taken from C++: what is left once the Python
            # consumer's share (the call, its lists of ints, its naps) is taken away.
            without_python = ("taken from C++", self.ratio([m[0] for m in native], [m[0] for m in line]))
            self.row(f"receive {size} B: messages/s", [m[0] for m in mine], [m[0] for m in line], "msg/s",
                     "line limit (C++ read)", target, ceiling=without_python)
            self.row(f"receive {size} B: messages/s, taken from C++", [m[0] for m in native], [m[0] for m in line],
                     "msg/s", "line limit (C++ read)")
            # The reader's reads alone: the C++ reader does the same 256-byte reads and no more.
            self.row(f"receive {size} B: process CPU per message", [m[1] * 1e6 for m in mine],
                     [m[1] * 1e6 for m in line], "us", "line limit (C++ read)", higher_is_better=False)
            self.row(f"receive {size} B: Python thread CPU per message", [m[2] * 1e6 for m in mine],
                     [m[1] * 1e6 for m in line], "us", "line limit (C++ read)", higher_is_better=False)
            if py:
                # The process figure holds the reader's 256-byte reads, which no consumer avoids.
                reads = ("the same reads in C++", statistics.median(m[1] * 1e6 for m in line))
                self.row("receive 16 B: consumer CPU per message (process)", [m[1] * 1e6 for m in mine],
                         [m[1] * 1e6 for m in py[0]], "us", "pyserial + Python framing", higher_is_better=False,
                         absolute_target=0.2, ceiling=reads)
                self.row("receive 16 B: consumer CPU per message (Python thread)", [m[2] * 1e6 for m in mine],
                         [m[2] * 1e6 for m in py[0]], "us", "pyserial + Python framing", higher_is_better=False,
                         absolute_target=0.2)

    def plugin(self, count=200_000):
        """The pytest plugin's cost to a test's reads: a busy line (16 B frames as fast as they are
        taken) read by a polling consumer, its port recorded as the plugin records a session's
        (a watcher read by the plugin's thread), against the same reads unrecorded."""
        traced, alone = self.interleaved(lambda: self.receive("traced", 16, count),
                                         lambda: self.receive("tracer", 16, count))
        self.row("receive 16 B, recorded by the pytest plugin: messages/s", [m[0] for m in traced],
                 [m[0] for m in alone], "msg/s", "the same reads unrecorded")
        self.row("receive 16 B, recorded by the pytest plugin: process CPU per message", [m[1] * 1e6 for m in traced],
                 [m[1] * 1e6 for m in alone], "us", "the same reads unrecorded", higher_is_better=False)
        self.row("receive 16 B, recorded by the pytest plugin: consumer thread CPU per message",
                 [m[2] * 1e6 for m in traced], [m[2] * 1e6 for m in alone], "us", "the same reads unrecorded",
                 higher_is_better=False)
        # What the recording kept of the line's messages (the records it missed are counted): a
        # flood faster than any serial line, so the recorder falls behind and says how much it missed.
        self.row("receive 16 B, recorded by the pytest plugin: messages recorded", [m[3] for m in traced],
                 [m[3] + m[4] for m in traced], "msgs", "messages on the line")
        # A line at a real rate: 921600 baud of 16 B messages, followed by a polling consumer.
        recorded, unrecorded = self.interleaved(lambda: lines.measure(self.tools, "recorded", 1, 921600, 3.0),
                                                lambda: lines.measure(self.tools, "tracer", 1, 921600, 3.0))
        self.row("a line at 921600, recorded by the pytest plugin: process CPU", [r["cpu"] * 100 for r in recorded],
                 [r["cpu"] * 100 for r in unrecorded], "% core", "unrecorded", higher_is_better=False)
        self.row("a line at 921600, recorded by the pytest plugin: messages lost to the consumer",
                 [r["missing"] + r["wrong"] for r in recorded], [r["missing"] + r["wrong"] for r in unrecorded],
                 "msgs", "unrecorded", higher_is_better=False, absolute_target=0)

    def sending(self):
        for size, count, target in ((16, 100_000, 0.75), (1024, 20_000, None)):
            measures = [lambda: self.send("tracer", size, count), lambda: self.send("raw", size, count),
                        lambda: self.send("os.write", size, count)]
            if self.pyserial and size == 16:
                measures.append(lambda: self.send("pyserial", size, count))
            mine, raw, os_write, *py = self.interleaved(*measures)
            # A Python caller pays for its loop, the call and the interpreter lock on every
            # write: os.write of ready frames is the most any Python caller gets.
            python_ceiling = ("os.write from Python", self.ratio(os_write, raw))
            self.row(f"send {size} B: messages/s", mine, raw, "msg/s", "C++ write of the same frames", target,
                     ceiling=python_ceiling)
            self.row(f"send {size} B: messages/s", mine, os_write, "msg/s", "os.write from Python")
            self.row(f"send {size} B: os.write from Python", os_write, raw, "msg/s", "C++ write of the same frames")
            if py:
                self.row(f"send {size} B: messages/s", mine, py[0], "msg/s", "pyserial + Python framing", 6.0,
                         ceiling=("C++ write of the same frames", self.ratio(raw, py[0])))
                self.row(f"send {size} B: C++ write of the same frames", raw, py[0], "msg/s",
                         "pyserial + Python framing")

    @staticmethod
    def ratio(mine, reference):
        return statistics.median(m / r for m, r in zip(mine, reference))

    def latency(self, rounds=400, pause=LONE):
        """Lone messages: each comes `pause` after the last was taken, longer than a batch is held
        for a consumer that keeps finding messages, as a line's stray message does."""
        def run(command, microseconds=False):
            pty = PtyPair()
            wait = str(round(pause * 1e6)) if microseconds else str(pause)
            try:
                return tuple(map(float, child([*command, str(pty.master), pty.path, str(rounds), wait],
                                              pass_fds=[pty.master])))
            finally:
                pty.close()
        waiting, spinning, ref, blocked = self.interleaved(lambda: run([*self.me, "latency", "wait"]),
                                                           lambda: run([*self.me, "latency", "spin"]),
                                                           lambda: run(self.tool("latency"), True),
                                                           lambda: run(self.tool("latency-blocked"), True))
        reference = "C++ reader (poll + read)"
        # A thread that sleeps until the message comes pays for its wake-up, which a spinning
        # consumer does not: beside a target not met, the same wait in C++.
        asleep = ("a C++ thread blocked in poll", self.ratio([b for b, _ in blocked], [r for r, _ in ref]))
        for how, mine, target in (("blocked in wait()", waiting, 1.3), ("spinning on get_messages", spinning, 1.5)):
            self.row(f"latency 16 B, {how}: median", [m for m, _ in mine], [r for r, _ in ref], "us",
                     reference, target, higher_is_better=False, ceiling=asleep if how.startswith("blocked") else None)
            self.row(f"latency 16 B, {how}: 99th percentile", [m for _, m in mine], [r for _, r in ref], "us",
                     reference)
        self.row("latency 16 B, a C++ thread blocked in poll: median", [b for b, _ in blocked], [r for r, _ in ref],
                 "us", reference, higher_is_better=False)

    def chatty(self, rounds=10_000):
        """Round trips of one message each way against a device that answers at once: rate, and
        process CPU per round trip (the echoing device's own CPU is in neither)."""
        # The device answers from a core of its own, as a device on the far side of a line
        # does, and every exchange is measured on the same cores: where the two ran alike, one
        # pair of runs could go at twice the pace of the next.
        cores = sorted(os.sched_getaffinity(0))
        device, mine = ({cores[-1]}, set(cores[:-1])) if len(cores) > 1 else (None, None)

        def run(command, count=rounds):
            pty = PtyPair()
            echo = lambda: subprocess.Popen(self.tool("echo", pty.master), pass_fds=[pty.master],  # noqa: E731
                                            preexec_fn=pinned(device))
            try:
                seconds, cpu = map(float, child([*command, pty.path, str(count)], echo, cpus=mine))
                return count / seconds, cpu / count * 1e6
            finally:
                pty.close()
        chatty = [*self.me, "chatty"]
        measures = [lambda: run([*chatty, "wait"]), lambda: run(self.tool("chatty")),
                    lambda: run(self.tool("chatty-tracer")), lambda: run([*chatty, "os"]),
                    lambda: run([*chatty, "nap"], 300), lambda: run([*chatty, "spin"])]
        asyncio_rows = self.pyserial_asyncio
        if asyncio_rows:
            measures += [lambda: run([*chatty, "tracer_asyncio"]), lambda: run([*chatty, "pyserial-asyncio"])]
        waiting, ref, native, python, nap, spin, *in_asyncio = self.interleaved(*measures)
        reference = "C++ write, then poll + read"
        rate, cpu = (lambda series: [m[0] for m in series]), (lambda series: [m[1] for m in series])  # noqa: E731
        # Beside a target not met: the same exchange from Python with nothing but os calls.
        best = lambda at: ("os.write + poll + read from Python", self.ratio(at(python), at(ref)))  # noqa: E731
        self.row("chatty 16 B, wait(): round trips/s", rate(waiting), rate(ref), "1/s", reference, 0.9,
                 ceiling=best(rate))
        self.row("chatty 16 B, wait(): process CPU per round trip", cpu(waiting), cpu(ref), "us", reference, 2.0,
                 higher_is_better=False, ceiling=best(cpu))
        for how, mine in (("the Tracer waited on from C++", native), ("os.write + poll + read from Python", python)):
            self.row(f"chatty 16 B, {how}: round trips/s", rate(mine), rate(ref), "1/s", reference)
            self.row(f"chatty 16 B, {how}: process CPU per round trip", cpu(mine), cpu(ref), "us", reference,
                     higher_is_better=False)
        for how, mine in (("a 1 ms nap", nap), ("spinning", spin)):
            self.row(f"chatty 16 B, {how}: round trips/s", rate(mine), rate(ref), "1/s", reference)
            self.row(f"chatty 16 B, {how}: process CPU per round trip", cpu(mine), cpu(ref), "us", reference,
                     higher_is_better=False)
        if in_asyncio:
            mine, theirs = in_asyncio
            reference = "pyserial-asyncio-fast + Python framing"
            self.row("chatty 16 B, tracer_asyncio: round trips/s", rate(mine), rate(theirs), "1/s", reference, 1.0)
            self.row("chatty 16 B, tracer_asyncio: process CPU per round trip", cpu(mine), cpu(theirs), "us",
                     reference, 1.0, higher_is_better=False)

    def devices(self, seconds=3.0):
        """Many devices at real line rates (see lines.py): CPU per device at 16 and 64 devices,
        measured twice, and for each receiver the most devices followed with nothing lost. A rig
        of many busy lines is what exact_times=False is for: these rows take it (BENCH_RELAXED),
        and the last rows give what exact times, the default, cost the same rig."""
        runs = []
        os.environ["BENCH_RELAXED"] = "1"
        try:
            self.rig(runs, seconds)
        finally:
            del os.environ["BENCH_RELAXED"]
        self.device_runs = runs

    def rig(self, runs, seconds):
        measure = lambda receiver, count, baud: self.logged(  # noqa: E731
            runs, lines.measure(self.tools, receiver, count, baud, seconds))
        kept = {}
        for baud in (921600, 3_000_000):
            for receiver in ("tracer", "floor", "pyserial"):
                for count in (16, 32, 64, 128, 256):
                    if not measure(receiver, count, baud)["kept_up"]:
                        break
                    kept[receiver, baud] = count
        for receiver in ("tracer", "floor", "pyserial"):  # a second round where the CPU rows are read
            for count in (16, 64):
                measure(receiver, count, 921600)
        # The polling consumer and, beside it in every round, the ways of waiting: one asyncio task
        # for all (tracer_asyncio.batches_from), a thread per device in wait(), a task per device.
        waiting = ("asyncio", "threads", "tasks")

        def exact(receiver):  # the default: every packet read as it comes
            del os.environ["BENCH_RELAXED"]
            try:
                run = lines.measure(self.tools, receiver, 64, 921600, seconds)
            finally:
                os.environ["BENCH_RELAXED"] = "1"
            return self.logged(runs, dict(run, receiver=receiver + ", exact times"))
        rounds = [[measure(receiver, 64, 921600) for receiver in ("tracer", *waiting)] +
                  [exact(receiver) for receiver in ("tracer", "threads", "tasks")] for _ in range(3)]
        paired = [run for one in rounds for run in one[:2]]

        def series(receiver, count, key="cpu"):
            return [r[key] * 100 for r in runs if (r["receiver"], r["lines"], r["baud"]) == (receiver, count, 921600)]
        for count in (16, 64):
            per = lambda receiver: [c / count for c in series(receiver, count)]  # noqa: E731
            self.row(f"{count} devices at 921600: CPU per device", per("tracer"), per("floor"), "% core",
                     "floor: one C++ epoll thread")
            self.row(f"{count} devices at 921600: CPU per device", per("tracer"), per("pyserial"), "% core",
                     "pyserial + Python framing")
        self.row("64 devices at 921600: process CPU", series("tracer", 64), series("floor", 64), "% core",
                 "floor: one C++ epoll thread", higher_is_better=False, absolute_target=21.0)
        self.row("64 devices at 921600: reader threads' CPU", series("tracer", 64, "readers"), series("floor", 64),
                 "% core", "floor: one C++ epoll thread", 1.5, higher_is_better=False)
        # How long a message waits before the consumer has it, against the consumer's own nap.
        at64 = lambda receiver: [r for r in runs if (r["receiver"], r["lines"], r["baud"]) == (receiver, 64, 921600)]  # noqa: E731
        ages = [r["age"] for r in at64("tracer")]
        for name, at in (("median", 0), ("99th percentile", 1), ("most", 2)):
            self.row(f"64 devices at 921600: age when taken, {name}", [a[at] * 1000 for a in ages],
                     [10.0] * len(ages), "ms", "the consumer's nap when nothing came")
        # The asyncio consumer (tracer_asyncio.batches_from) against the polling one, run for run.
        polling, watching = paired[0::2], paired[1::2]
        self.row("64 devices at 921600, asyncio consumer: messages lost", [r["missing"] + r["wrong"] for r in watching],
                 [r["missing"] + r["wrong"] for r in polling], "msgs", "the polling consumer", higher_is_better=False,
                 absolute_target=0)
        self.row("64 devices at 921600, asyncio consumer: process CPU", [r["cpu"] * 100 for r in watching],
                 [r["cpu"] * 100 for r in polling], "% core", "the polling consumer", 1.5, higher_is_better=False)
        self.row("64 devices at 921600, asyncio consumer: age when taken, median",
                 [r["age"][0] * 1000 for r in watching], [r["age"][0] * 1000 for r in polling], "ms",
                 "the polling consumer", 1.0, higher_is_better=False)
        for at, how in ((2, "a thread per device in wait()"), (3, "a task per device in batches")):
            polling, mine = [one[0] for one in rounds], [one[at] for one in rounds]
            self.row(f"64 devices at 921600, {how}: process CPU", [r["cpu"] * 100 for r in mine],
                     [r["cpu"] * 100 for r in polling], "% core", "the polling consumer", 1.3, higher_is_better=False)
            self.row(f"64 devices at 921600, {how}: messages lost", [r["missing"] + r["wrong"] for r in mine],
                     [r["missing"] + r["wrong"] for r in polling], "msgs", "the polling consumer",
                     higher_is_better=False, absolute_target=0)
            for name, index, target in (("median", 0, 1.0), ("99th percentile", 1, None)):
                self.row(f"64 devices at 921600, {how}: age when taken, {name}", [r["age"][index] * 1000 for r in mine],
                         [r["age"][index] * 1000 for r in polling], "ms", "the polling consumer", target,
                         higher_is_better=False)
        # What exact times (the default) cost this rig: every packet read as it comes.
        for at, how in ((0, "the polling consumer"), (2, "a thread per device in wait()"), (3, "a task per device in batches")):
            rested, exacts = [one[at] for one in rounds], [one[4 + [0, 2, 3].index(at)] for one in rounds]
            self.row(f"64 devices at 921600, {how}, exact times: process CPU", [r["cpu"] * 100 for r in exacts],
                     [r["cpu"] * 100 for r in rested], "% core", "the same with exact_times=False",
                     higher_is_better=False)
            self.row(f"64 devices at 921600, {how}, exact times: messages lost", [r["missing"] + r["wrong"] for r in exacts],
                     [r["missing"] + r["wrong"] for r in rested], "msgs", "the same with exact_times=False",
                     higher_is_better=False, absolute_target=0)
        many = measure("threads", 128, 921600)
        self.row("128 devices at 921600, a thread per device in wait(): messages lost",
                 [0 if many["kept_up"] else max(1, many["missing"] + many["wrong"])], [0], "msgs", "none",
                 higher_is_better=False, absolute_target=0)
        for baud, goal in ((921600, 128), (3_000_000, 64)):
            most = lambda receiver: [kept.get((receiver, baud), 0)]  # noqa: E731
            self.row(f"{baud} baud: most devices with nothing lost", most("tracer"), most("pyserial"), "devices",
                     "pyserial + Python framing", absolute_target=goal)
            self.row(f"{baud} baud: most devices with nothing lost", most("tracer"), most("floor"), "devices",
                     "floor: one C++ epoll thread")

    @staticmethod
    def logged(runs, run):
        runs.append(run)
        print(f"bench: {lines.describe(run)}", file=sys.stderr, flush=True)
        return run

    def shared(self, seconds=3.0):
        """Many devices with exact times on one shared reader (Tracer.Tracer.Reader): each way of
        waiting at 64 lines against the floor in the same rounds, the default reader beside it,
        and 16 and 256 lines (128 at 3,000,000 baud) with nothing lost; how true the times are on
        one line and on 64 busy ones; 256 socket:// ports through ser2net."""
        runs = []
        # A free-threaded interpreter with the module installed (make bench sets it when it has
        # one): a thread per device there, with the GIL off, in the same rounds.
        free = os.environ.get("BENCH_PYTHON_FT")

        def measure(receiver, count, baud=921600, shared=True, python=None):
            said = {"BENCH_SHARED": "1"} if shared else {}
            if python:
                said["PYTHON_GIL"] = "0"
            os.environ.update(said)
            try:
                run = lines.measure(self.tools, receiver, count, baud, seconds, python=python or sys.executable)
            finally:
                for name in said:
                    os.environ.pop(name)
            name = receiver + (", shared reader" if shared else ", own readers") + (", GIL off" if python else "")
            return self.logged(runs, dict(run, receiver=name))
        ways = (("tracer", "polling consumer", 1.3), ("asyncio", "batches_from", 1.3),
                ("threads", "a thread per device in wait()", 1.5), ("tasks", "a task per device in batches", 1.5))
        rounds = [[measure("floor", 64, shared=False)] + [measure(receiver, 64) for receiver, _, _ in ways] +
                  ([measure("threads", 64, python=free)] if free else []) +
                  [measure("tracer", 64, shared=False)] for _ in range(min(self.pairs, 3))]
        floor = [one[0] for one in rounds]
        for at, (_, how, target) in enumerate(ways, 1):
            mine = [one[at] for one in rounds]
            self.row(f"64 devices at 921600, exact times, shared reader, {how}: process CPU",
                     [r["cpu"] * 100 for r in mine], [r["cpu"] * 100 for r in floor], "% core",
                     "floor: one C++ epoll thread", target, higher_is_better=False)
            self.row(f"64 devices at 921600, exact times, shared reader, {how}: messages lost",
                     [r["missing"] + r["wrong"] for r in mine], [0] * len(mine), "msgs", "none",
                     higher_is_better=False, absolute_target=0)
            self.row(f"64 devices at 921600, exact times, shared reader, {how}: age when taken, 99th percentile",
                     [r["age"][1] * 1000 for r in mine], [r["age"][1] * 1000 for r in [one[-1] for one in rounds]],
                     "ms", "the polling consumer on readers of their own", higher_is_better=False)
        if free:
            mine = [one[len(ways) + 1] for one in rounds]
            self.row("64 devices at 921600, exact times, shared reader, a thread per device in wait(), "
                     "free-threaded, GIL off: process CPU", [r["cpu"] * 100 for r in mine],
                     [r["cpu"] * 100 for r in floor], "% core", "floor: one C++ epoll thread", 1.5,
                     higher_is_better=False)
            self.row("64 devices at 921600, exact times, shared reader, a thread per device in wait(), "
                     "free-threaded, GIL off: messages lost", [r["missing"] + r["wrong"] for r in mine],
                     [0] * len(mine), "msgs", "none", higher_is_better=False, absolute_target=0)
        own = [one[-1] for one in rounds]
        self.row("64 devices at 921600, exact times, own readers, polling consumer: process CPU",
                 [r["cpu"] * 100 for r in own], [r["cpu"] * 100 for r in floor], "% core",
                 "floor: one C++ epoll thread", higher_is_better=False)
        for count, baud in ((16, 921600), (256, 921600), (128, 3_000_000)):
            mine, base = measure("tracer", count, baud), measure("floor", count, baud, shared=False)
            self.row(f"{count} devices at {baud}, exact times, shared reader, polling consumer: process CPU",
                     [mine["cpu"] * 100], [base["cpu"] * 100], "% core", "floor: one C++ epoll thread",
                     higher_is_better=False)
            self.row(f"{count} devices at {baud}, exact times, shared reader, polling consumer: messages lost",
                     [mine["missing"] + mine["wrong"]], [0], "msgs", "none",
                     higher_is_better=False, absolute_target=0)
        # How true its times are, on one line with a message every millisecond (see times.py).
        ways = (("polling every 20 ms", "polling"), ("blocked in wait()", "wait"), ("an asyncio task", "task"))
        measures = [lambda: times.measure(self.tools, "floor", 3000, 1000, 1)]
        measures += [lambda r=r: times.measure(self.tools, r, 3000, 1000, 1, shared=True) for _, r in ways]
        floor, *series = [s[:3] for s in self.interleaved(*measures)]
        for (name, _), runs in zip(ways, series):
            for stat, at in (("median", 0), ("99th percentile", 1), ("worst", 2)):
                self.row(f"time error, a message every 1 ms, shared reader, {name}: {stat}",
                         [r["errors"][at] for r in runs], [f["errors"][at] for f in floor], "ms",
                         "floor: C++ reader stamping each read", higher_is_better=False,
                         absolute_target=1.0 if at == 1 else None)
        self.busy_times(seconds)
        remote.shared_sockets(self, pairs=min(self.pairs, 3), seconds=seconds)

    def busy_times(self, seconds=3.0):
        """How true the times are on 64 busy lines (lines.py, timed): each message's time less the
        moment the feeder's write that ended its frame returned, each way of waiting on one shared
        reader against the floor stamping each read of the same lines, in the same rounds; and on
        256 lines with the polling consumer. tracer_asyncio.batches_from gives no times, so it has
        no row here."""
        runs = []

        def measure(receiver, count=64):
            if receiver != "floor":
                os.environ["BENCH_SHARED"] = "1"
            try:
                run = lines.measure(self.tools, receiver, count, 921600, seconds, timed=True)
            finally:
                os.environ.pop("BENCH_SHARED", None)
            run = self.logged(runs, dict(run, receiver=receiver + (", timed" if receiver == "floor" else
                                                                   ", timed, shared reader")))
            print("bench: time error {:.3f} / {:.3f} / {:.3f} ms".format(*run["errors"]), file=sys.stderr, flush=True)
            return run
        ways = (("tracer", "polling consumer"), ("threads", "a thread per device in wait()"),
                ("tasks", "a task per device in timed_batches"))
        rounds = [[measure("floor")] + [measure(receiver) for receiver, _ in ways] for _ in range(min(self.pairs, 3))]
        floor = [one[0] for one in rounds]
        for at, (_, how) in enumerate(ways, 1):
            mine = [one[at] for one in rounds]
            for stat, index in (("median", 0), ("99th percentile", 1), ("worst", 2)):
                self.row(f"time error, 64 busy lines at 921600, shared reader, {how}: {stat}",
                         [r["errors"][index] for r in mine], [r["errors"][index] for r in floor], "ms",
                         "floor: C++ epoll thread stamping each read", higher_is_better=False,
                         absolute_target=1.0 if index == 1 else None)
            self.row(f"time error, 64 busy lines at 921600, shared reader, {how}: messages lost",
                     [r["missing"] + r["wrong"] for r in mine], [r["missing"] for r in floor], "msgs",
                     "floor: C++ epoll thread stamping each read", higher_is_better=False, absolute_target=0)
        # The most lines one reader follows here: still every message, its time still true.
        widest = [(measure("floor", 256), measure("tracer", 256)) for _ in range(min(self.pairs, 2))]
        for stat, index in (("median", 0), ("99th percentile", 1), ("worst", 2)):
            self.row(f"time error, 256 busy lines at 921600, shared reader, polling consumer: {stat}",
                     [r["errors"][index] for _, r in widest], [f["errors"][index] for f, _ in widest], "ms",
                     "floor: C++ epoll thread stamping each read", higher_is_better=False,
                     absolute_target=1.0 if index == 1 else None)
        self.row("time error, 256 busy lines at 921600, shared reader, polling consumer: messages lost",
                 [r["missing"] + r["wrong"] for _, r in widest], [f["missing"] for f, _ in widest], "msgs",
                 "floor: C++ epoll thread stamping each read", higher_is_better=False, absolute_target=0)

    def idling(self):
        def run(how):
            return json.loads(subprocess.run([*self.me, "idle", "64", "3", how], capture_output=True,
                                             text=True, check=True).stdout.splitlines()[-1])
        alone, watched = run("alone"), run("asyncio")
        self.row("idle, 64 started: CPU per tracer", [alone[0] * 100], [0.5], "% core", "budget",
                 1.0, higher_is_better=False)
        self.row("idle, 64 started, a task waiting on each: CPU per tracer", [watched[0] * 100], [0.5], "% core",
                 "budget", 1.0, higher_is_better=False)
        self.row("stop() latency, median", [alone[1] * 1000], [100.0], "ms", "read timeout")

    def gaps(self, rounds=100):
        """A device that goes away and comes back: noticing and coming back over `rounds`
        hang-ups and as many re-plugs, and the CPU of a tracer whose device is away."""
        run = json.loads(subprocess.run([*self.me, "gaps", str(rounds), "3"], capture_output=True, text=True,
                                        check=True).stdout.splitlines()[-1])
        for how, key, since in (("a hang-up", "hung", "the hang-up"), ("an unplug", "unplugged", "the re-plug")):
            noticed = sorted(gone * 1000 for gone, _ in run[key])
            back = sorted(back * 1000 for _, back in run[key])
            for name, at in (("median", statistics.median), ("worst", max)):
                self.row(f"gap, {how}: noticed, {name} of {rounds}", [at(noticed)], [300.0], "ms", "budget",
                         absolute_target=300.0, higher_is_better=False)
            for name, at in (("median", statistics.median), ("worst", max)):
                self.row(f"gap, {how}: back after {since}, {name} of {rounds}", [at(back)], [100.0], "ms",
                         "read timeout")
        self.row("gap: CPU of a tracer whose device is away", [run["away_cpu"] * 100], [1.0], "% core", "budget",
                 absolute_target=1.0, higher_is_better=False)

    def times(self, count=3000):
        """How true the times of a trace are (see times.py): each message's stamp less the moment its
        write returned, for a message every millisecond and for bursts of ten every 10 ms, against a
        C++ reader that stamps every read. The target is a millisecond at the 99th percentile, with
        exact times (the default); without them the reader rests and its times are as late."""
        plans = (("a message every 1 ms", 1000, 1), ("bursts of 10 every 10 ms", 10000, 10))
        for plan, interval, burst in plans:
            ways = [("polling every 20 ms", "polling", False), ("blocked in wait()", "wait", False),
                    ("an asyncio task", "task", False), ("the monitor", "monitor", False),
                    ("polling every 20 ms, exact_times=False", "polling", True),
                    ("blocked in wait(), exact_times=False", "wait", True)]
            measures = [lambda r="floor": times.measure(self.tools, r, count, interval, burst)]
            measures += [lambda r=r, x=x: times.measure(self.tools, r, count, interval, burst, relaxed=x)
                         for _, r, x in ways]
            floor, *series = self.interleaved(*measures)
            for (name, receiver, relaxed), runs in zip(ways, series):
                for stat, at in (("median", 0), ("99th percentile", 1), ("worst", 2)):
                    target = 1.0 if stat == "99th percentile" and not relaxed else None
                    self.row(f"time error, {plan}, {name}: {stat}", [r["errors"][at] for r in runs],
                             [f["errors"][at] for f in floor], "ms", "floor: C++ reader stamping each read",
                             higher_is_better=False, absolute_target=target)
                if receiver == "monitor":
                    for stat, at in (("median", 0), ("99th percentile", 1)):
                        self.row(f"time error, {plan}, the monitor: {stat}", [r["errors"][at] for r in runs],
                                 [r["printed"][at] for r in runs], "ms",
                                 "the moment it printed (its time before)", higher_is_better=False)

    def monitor(self, seconds=3.0):
        """The monitor's highest rate with true times: four-byte messages in a burst each ms, its JSON
        lines to a pipe, then to a file, and text to a pipe, at rising rates until it falls behind."""
        for how, options in (("JSON to a pipe", {}), ("JSON to a file", {"to_file": True})):
            best, kept = 0, None
            for rate in (5000, 10000, 15000, 20000, 30000, 40000, 60000):
                # Three runs a rate, the middle one counts: one run on a shared host may be unlucky.
                runs = [times.monitor_rate(self.tools, rate, seconds, **options) for _ in range(3)]
                for run in runs:
                    print(f"bench: monitor, {how}, {rate} messages/s: {'kept up' if run['kept_up'] else 'fell behind'}"
                          f", {run['printed']} printed, {run['behind_ms']:.0f} ms after the last write", file=sys.stderr)
                if not all(run["kept_up"] for run in runs):
                    break
                run = sorted(runs, key=lambda run: run["errors"][1])[1]
                if run["errors"][1] > 1.0:
                    break
                best, kept = rate, run
            self.row(f"the monitor, {how}: most messages a second with true times", [best], [15000], "msg/s",
                     "target", absolute_target=15000)
            if kept:
                self.row(f"the monitor, {how}, at {best} messages/s: time error, 99th percentile",
                         [kept["errors"][1]], [1.0], "ms", "target", higher_is_better=False, absolute_target=1.0)

    def watchers(self, seconds=3.0):
        """What watchers cost the holder: one line at 921600 followed by a polling consumer, with 0,
        1 and 8 tracer-monitor --watch processes attached (their own CPU is theirs)."""
        none, one, eight = self.interleaved(*(lambda n=n: times.holder_cost(self.tools, n, seconds) for n in (0, 1, 8)))
        for count, runs in ((1, one), (8, eight)):
            self.row(f"holder of a line at 921600, {count} watcher{'s' if count > 1 else ''}: process CPU",
                     [r["cpu"] * 100 for r in runs], [r["cpu"] * 100 for r in none], "% core", "no watcher",
                     higher_is_better=False)
            self.row(f"holder of a line at 921600, {count} watcher{'s' if count > 1 else ''}: messages lost",
                     [r["missing"] + r["wrong"] for r in runs], [0] * len(runs), "msgs", "none",
                     higher_is_better=False, absolute_target=0)

    def remote(self):
        """Ports served over TCP by ser2net (see remote.py): round trips, and 16 devices."""
        remote.measure(self)

    def resets(self):
        """An ESP32's reset sequence through ser2net (see remote.py)."""
        remote.reset_sequences(self)

    def print(self):
        headers = ("measurement", "this project", "reference", "reference is", "ratio (min-max)", "target")
        widths = [max(len(str(r[i])) for r in [headers, *self.rows]) for i in range(len(headers))]
        line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()  # noqa: E731
        print(line(headers))
        print(line(["-" * w for w in widths]))
        for r in self.rows:
            print(line(r))


def child_measurement(mode, args):
    """Runs one measurement; standard output carries only its "ready" line and its result,
    the native readers' own lines go to /dev/null."""
    sys.stdout.flush()
    report = os.fdopen(os.dup(1), "w", buffering=1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    sys.stdout = report
    if mode == "receive":
        if args[0] == "traced":
            report.write(" ".join(map(str, receive_tracer(args[1], int(args[2]), traced=True))) + "\n")
        else:
            func = receive_tracer if args[0] == "tracer" else receive_pyserial
            report.write(" ".join(map(str, func(args[1], int(args[2])))) + "\n")
    elif mode == "send":
        func = {"tracer": send_tracer, "os.write": send_os_write, "pyserial": send_pyserial}[args[0]]
        report.write(" ".join(map(str, func(args[1], int(args[2]), int(args[3])))) + "\n")
    elif mode == "latency":
        report.write(" ".join(map(str, latency_tracer(args[0], int(args[1]), args[2], int(args[3]),
                                                      float(args[4])))) + "\n")
    elif mode == "chatty":
        if args[0] == "os":
            result = chatty_os(args[1], int(args[2]))
        elif args[0] in ("tracer_asyncio", "pyserial-asyncio"):
            result = chatty_asyncio(args[0], args[1], int(args[2]))
        else:
            result = chatty_tracer(args[0], args[1], int(args[2]))
        report.write(" ".join(map(str, result)) + "\n")
    elif mode == "gaps":
        report.write(json.dumps(gaps(int(args[0]), float(args[1]))) + "\n")
    else:
        report.write(json.dumps(idle(int(args[0]), float(args[1]), args[2])) + "\n")


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("receive", "send", "latency", "chatty", "idle", "gaps"):
        child_measurement(sys.argv[1], sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tools", required=True, help="folder of codec_bench and line_tools")
    parser.add_argument("--pairs", type=int, default=5, help="interleaved pairs per row")
    parser.add_argument("--out", default="build/bench", help="folder for the picture")
    parser.add_argument("--only", help="some of the parts, comma-separated: codec, receiving, sending, latency, "
                                       "chatty, idling, gaps, devices, times, monitor, watchers, plugin, remote, resets, shared")
    args = parser.parse_args()
    # 256 tracers hold about 5 descriptors each, more than a soft limit of 1,024; the children inherit it.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    with contextlib.suppress(ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    bench = Bench(args.tools, args.pairs)
    began = time.monotonic()
    parts = ("codec", "receiving", "sending", "latency", "chatty", "idling", "gaps", "devices", "times", "monitor",
             "watchers", "plugin", "remote", "resets", "shared")
    for part in args.only.split(",") if args.only else parts:
        getattr(bench, part)()
    bench.print()
    if bench.device_runs:
        picture = os.path.join(args.out, "devices.png")
        lines.picture(bench.device_runs, 921600, picture)
        print(f"\nCPU per device against the number of devices: {picture}")
    print(f"\n{args.pairs} interleaved pairs per row; {time.monotonic() - began:.0f} s in all; "
          f"targets met: {sum(bench.verdicts)} of {len(bench.verdicts)}")


if __name__ == "__main__":
    main()
