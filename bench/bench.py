"""Benchmarks of the Tracer module against the line's limit and the alternatives, in one table.

  python bench/bench.py --tools build/bench/bench [--repeat 3]

Every figure is the median of --repeat runs; each row compares this project with a reference
measured in the same run. Child modes (receive, send, idle) run one measurement in a process
of its own so that its CPU time is its own.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from harness import PtyPair  # noqa: E402
from tracer_monitor.frames import FrameSplitter, decode, encode  # noqa: E402

B115200 = 4098  # the build's C library code; the interpreter's termios may disagree


def messages(size: int, count: int) -> list[bytes]:
    pool = [os.urandom(size) for _ in range(min(count, 64))]
    return [pool[i % len(pool)] for i in range(count)]


# --- child measurements --------------------------------------------------------------------

def receive_tracer(path, count):
    import Tracer
    tracer = Tracer.Tracer(path, B115200)
    assert tracer.start()
    print("ready", flush=True)
    got = 0
    while got == 0:
        got = len(tracer.get_messages())
        if not got:
            time.sleep(0.0005)
    began, cpu = time.perf_counter(), time.process_time()
    counted = 0
    while got < count:
        batch = tracer.get_messages()
        if batch:
            got += len(batch)
            counted += len(batch)
        else:
            time.sleep(0.0005)
    result = (counted, time.perf_counter() - began, time.process_time() - cpu)
    tracer.stop()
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
    return counted, time.perf_counter() - began, time.process_time() - cpu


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


def send_pyserial(path, size, count):
    import serial
    port = serial.Serial(path, 115200)
    batch = messages(size, count)
    print("ready", flush=True)
    began, cpu = time.perf_counter(), time.process_time()
    for message in batch:
        port.write(encode(message))
    return count, time.perf_counter() - began, time.process_time() - cpu


def idle(count, seconds):
    import Tracer
    ptys = [os.openpty() for _ in range(count)]
    tracers = [Tracer.Tracer(os.ttyname(slave), B115200) for _, slave in ptys]
    for t in tracers:
        assert t.start()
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


# --- the driver ----------------------------------------------------------------------------

def child(args, feeder=None):
    """Runs a measuring process; starts `feeder` (a function returning a Popen) once it is ready."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    helper = feeder() if feeder else None
    out = proc.stdout.read()
    if proc.wait() != 0:
        raise SystemExit(f"bench: {' '.join(args)} failed")
    if helper:
        helper.kill()
        helper.wait()
    return out.split()


class Bench:
    def __init__(self, tools, repeat):
        self.tools = tools
        self.repeat = repeat
        self.rows = []
        self.me = [sys.executable, os.path.abspath(__file__)]
        try:
            import serial  # noqa: F401
            self.pyserial = True
        except ImportError:
            self.pyserial = False

    def tool(self, *args):
        return [os.path.join(self.tools, "line_tools"), *map(str, args)]

    def median(self, measure):
        return statistics.median(measure() for _ in range(self.repeat))

    def row(self, name, mine, reference, unit, target=None, higher_is_better=True, reference_name=""):
        ratio = mine / reference if reference else float("nan")
        verdict = ""
        if target is not None:
            met = ratio >= target if higher_is_better else ratio <= target
            verdict = f"{'met' if met else 'NOT met'} ({'>=' if higher_is_better else '<='} {target:g})"
        self.rows.append((name, f"{mine:,.1f} {unit}", f"{reference:,.1f} {unit}" if reference else "n/a",
                          reference_name, f"{ratio:.2f}" if reference else "", verdict))

    # Receive: a feeder writes pre-encoded frames into the master as fast as they are taken.
    def receive(self, mode, size, count):
        pty = PtyPair()
        frame = len(encode(bytes(size)))
        feed = lambda: subprocess.Popen(self.tool("feed", pty.master, size, count + 16),  # noqa: E731
                                        pass_fds=[pty.master])
        try:
            if mode == "line":
                seconds, cpu = map(float, child(self.tool("read", pty.path, count * frame), feed))
                return count / seconds, cpu / count
            n, seconds, cpu = map(float, child([*self.me, "receive", mode, pty.path, str(count)], feed))
            return n / seconds, cpu / n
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
            self.row(f"codec: {name}", float(mine), float(reference), "MB/s", target, reference_name="memcpy")

    def receiving(self):
        for size, count, target in ((16, 300_000, 0.5), (256, 40_000, None), (4096, 3_000, 0.8)):
            line = [self.receive("line", size, count) for _ in range(self.repeat)]
            mine = [self.receive("tracer", size, count) for _ in range(self.repeat)]
            line_rate = statistics.median(r for r, _ in line)
            rate = statistics.median(r for r, _ in mine)
            cpu = statistics.median(c for _, c in mine)
            self.row(f"receive {size} B: messages/s", rate, line_rate, "msg/s", target, reference_name="line limit (C++ read)")
            self.row(f"receive {size} B: payload", rate * size / 1e6, line_rate * size / 1e6, "MB/s", reference_name="line limit (C++ read)")
            if self.pyserial:
                py = [self.receive("pyserial", size, max(count // 4, 500)) for _ in range(self.repeat)]
                py_rate = statistics.median(r for r, _ in py)
                py_cpu = statistics.median(c for _, c in py)
                self.row(f"receive {size} B: messages/s", rate, py_rate, "msg/s", reference_name="pyserial + Python framing")
                self.row(f"receive {size} B: consumer CPU per message", cpu * 1e6, py_cpu * 1e6, "us",
                         reference_name="pyserial + Python framing")

    def sending(self):
        for size, count, target in ((16, 100_000, 5.0), (1024, 20_000, None)):
            rate = self.median(lambda: self.send("tracer", size, count))
            raw = self.median(lambda: self.send("raw", size, count))
            self.row(f"send {size} B: messages/s", rate, raw, "msg/s", reference_name="raw write (C++)")
            if self.pyserial:
                py = self.median(lambda: self.send("pyserial", size, count))
                self.row(f"send {size} B: messages/s", rate, py, "msg/s", target, reference_name="pyserial + Python framing")

    def idling(self):
        for count in (1, 64):
            results = [json.loads(subprocess.run([*self.me, "idle", str(count), "3"], capture_output=True,
                                                 text=True, check=True).stdout.splitlines()[-1])
                       for _ in range(self.repeat)]
            share = statistics.median(r[0] for r in results) * 100
            self.row(f"idle, {count} started: CPU per tracer", share, 0.5, "% core", 1.0, higher_is_better=False,
                     reference_name="budget")
            if count == 64:
                stop = statistics.median(r[1] for r in results) * 1000
                self.row("stop() latency, median", stop, 100.0, "ms", reference_name="read timeout")

    def latency(self, rounds=2000):
        import Tracer
        pty = PtyPair()
        tracer = Tracer.Tracer(pty.path, B115200)
        assert tracer.start()
        frame = encode(b"latency probe 16")
        mine = []
        for _ in range(rounds):
            began = time.perf_counter()
            os.write(pty.master, frame)
            while not tracer.get_messages():
                pass
            mine.append(time.perf_counter() - began)
        tracer.stop()
        theirs = []
        if self.pyserial:
            import serial
            port = serial.Serial(pty.path, 115200)
            splitter = FrameSplitter()
            for _ in range(rounds):
                began = time.perf_counter()
                os.write(pty.master, frame)
                frames = []
                while not frames:
                    frames = [decode(f) for f in splitter.feed(port.read(port.in_waiting or 1))]
                theirs.append(time.perf_counter() - began)
            port.close()
        pty.close()
        for name, q in (("median", 50), ("99th percentile", 99)):
            pick = lambda xs: statistics.quantiles(xs, n=100)[q - 1] * 1e6 if xs else 0  # noqa: E731
            self.row(f"latency, {name}", pick(mine), pick(theirs), "us", reference_name="pyserial + Python framing")

    def print(self):
        headers = ("measurement", "this project", "reference", "reference is", "ratio", "target")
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
        func = receive_tracer if args[0] == "tracer" else receive_pyserial
        report.write(" ".join(map(str, func(args[1], int(args[2])))) + "\n")
    elif mode == "send":
        func = send_tracer if args[0] == "tracer" else send_pyserial
        report.write(" ".join(map(str, func(args[1], int(args[2]), int(args[3])))) + "\n")
    else:
        report.write(json.dumps(idle(int(args[0]), float(args[1]))) + "\n")


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("receive", "send", "idle"):
        child_measurement(sys.argv[1], sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tools", required=True, help="folder of codec_bench and line_tools")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    bench = Bench(args.tools, args.repeat)
    began = time.monotonic()
    bench.codec()
    bench.receiving()
    bench.sending()
    bench.idling()
    bench.latency()
    bench.print()
    print(f"\n{args.repeat} runs per figure, medians; {time.monotonic() - began:.0f} s in all")


if __name__ == "__main__":
    main()
