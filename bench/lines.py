"""Many devices at real line rates: what each connected device costs, and how many are followed
with nothing lost.

A paced feeder (paced_feeder.cpp) plays USB serial adapters on pseudo-terminals: every
millisecond each line gets the bytes it carried in that millisecond, 16-byte numbered messages,
and bytes a line does not take are lost. Four receivers follow the lines, one process each:

  tracer     this project: a Tracer per line, one consumer thread polling every tracer and
             sleeping 10 ms when a whole pass brought nothing
  asyncio    the same tracers followed by one asyncio task (tracer_asyncio.batches_from), which
             sleeps until a message comes
  threads    the same tracers, a thread per tracer blocked in wait()
  tasks      the same tracers, an asyncio task per tracer in tracer_asyncio.batches
  pyserial   pyserial with Python framing, one thread per line
  floor      one C++ thread following every line with epoll (epoll_reader.cpp)

  python lines.py tracer|asyncio|threads|tasks|pyserial PATH...   a receiver, driven by bench.py through stdin:
                                            "go" and "done" bound the measured window

With timed=True (measure()) the feeder notes when each write that ended frames returned, and the
receiver keeps each message's time, taken with get_timed_messages() or tracer_asyncio.timed_batches
(the floor stamps each read instead): a message's time error is its time less that moment.
"""

import contextlib
import json
import math
import os
import subprocess
import sys
import tempfile
import threading
import time
from array import array

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from harness import PtyPair  # noqa: E402

B115200 = 4098  # the build's C library code; the pty ignores the speed anyway
# Where a receiver keeps each message's time (seconds, as doubles, line after line), when set.
STAMPS = os.environ.get("BENCH_STAMPS")


# --- receivers (child processes) ----------------------------------------------------------

FRAME = 19  # bytes of a 16-byte message's frame


class Tally:
    """Messages per line; a line whose last message of a batch is not the one expected next is
    marked (a gap, a garbled frame, or another line's message). Each batch's oldest message also
    tells how long it waited: the feeder put its frame's end on the line at a known tick."""

    def __init__(self, lines: int):
        self.counts = [0] * lines
        self.wrong = [False] * lines
        # Each message's time, by its place on its line: its number, as long as the line is in step.
        self.stamps = [array("d") for _ in range(lines)] if STAMPS else None
        self.ages: list[float] = []
        self.start = self.bytes_per_second = 0.0

    def add(self, line: int, batch) -> None:
        first = self.counts[line]
        self.counts[line] += len(batch)
        last = batch[-1]
        if self.stamps is not None:  # timed messages: (time, bytes)
            self.stamps[line].extend([stamp for stamp, _ in batch])
            last = last[1]
        if len(last) != 16 or (last[0] << 8 | last[1]) != line or \
                (last[2] << 24 | last[3] << 16 | last[4] << 8 | last[5]) != self.counts[line] - 1:
            self.wrong[line] = True
        elif self.start:
            on_line = self.start + math.ceil((first + 1) * FRAME / self.bytes_per_second * 1000) / 1000
            self.ages.append(time.monotonic() - on_line)


def follow(poll, tally: Tally, window: dict) -> None:
    """The driver's side: "go" and "done" on standard input bound the window; after "done" the
    lines are followed until quiet; then the figures go to standard output."""
    print("ready", flush=True)
    for command in sys.stdin:
        if command.startswith("go"):
            _, start, baud = command.split()
            tally.start, tally.bytes_per_second = int(start) / 1e9, int(baud) / 10
            window["go"] = time.perf_counter(), time.process_time(), time.thread_time()
        elif command.strip() == "done":
            window["done"] = time.perf_counter(), time.process_time(), time.thread_time()
            break
    total, still = -1, time.monotonic()
    while time.monotonic() - still < 0.3:
        if sum(tally.counts) != total:
            total, still = sum(tally.counts), time.monotonic()
        time.sleep(0.02)
    window["quit"] = True
    poll()
    if tally.stamps is not None:
        with open(STAMPS, "wb") as out:
            for stamps in tally.stamps:
                stamps.tofile(out)
    (wall0, cpu0, main0), (wall1, cpu1, main1) = window["go"], window["done"]
    consumer = window.get("consumer_done", 0.0) - window.get("consumer_go", 0.0)
    ages = sorted(tally.ages) or [0.0]
    print(json.dumps({"messages": tally.counts, "wrong": sum(tally.wrong), "wall": wall1 - wall0,
                      "cpu": cpu1 - cpu0, "consumer": consumer + (main1 - main0),
                      "age": [ages[len(ages) // 2], ages[len(ages) * 99 // 100], ages[-1]], "batches": len(tally.ages)}), flush=True)


def started(paths: list[str]) -> list:
    """A started Tracer on each line: with exact times, unless BENCH_RELAXED is set; all on one
    shared reader (Tracer.Tracer.Reader) when BENCH_SHARED is set."""
    import Tracer
    options: dict = {"exact_times": False} if os.environ.get("BENCH_RELAXED") else {}
    if os.environ.get("BENCH_SHARED"):
        options["reader"] = Tracer.Tracer.Reader()
    tracers = [Tracer.Tracer(path, B115200, **options) for path in paths]
    for path, tracer in zip(paths, tracers):
        if not tracer.start():
            raise SystemExit(f"no tracer started on {path}")  # the tracer's own line says why, before this
    return tracers


def take(tracer) -> list:
    """A tracer's messages, timed when the run keeps their times."""
    return tracer.get_timed_messages() if STAMPS else tracer.get_messages()


_recorders: list = []


def receive_tracer(paths: list[str], recorded: bool = False) -> None:
    tracers = started(paths)
    if recorded:  # each port recorded as the pytest plugin records a session's (its watcher, its thread)
        from tracer_pytest.recorder import Recorder
        _recorders.append(Recorder())
        for path in paths:
            _recorders[0].attach(path, path, time.time_ns())
    tally = Tally(len(paths))
    window: dict = {}

    def consume():
        marked = set()
        while not window.get("quit"):
            for mark in ("go", "done"):
                if mark in window and mark not in marked:
                    marked.add(mark)
                    window[f"consumer_{mark}"] = time.thread_time()
            got = 0
            for line, tracer in enumerate(tracers):
                if batch := take(tracer):
                    got += len(batch)
                    tally.add(line, batch)
            if not got:
                time.sleep(0.01)

    consumer = threading.Thread(target=consume)
    consumer.start()
    follow(consumer.join, tally, window)
    for tracer in tracers:
        tracer.stop()


def in_asyncio(paths: list[str], followers) -> None:
    """Follows the lines in an event loop on a thread of its own: `followers(tracers, tally)`
    gives the coroutines that take the messages; they end once the tracers are stopped."""
    import asyncio
    tracers = started(paths)
    tally = Tally(len(paths))
    window: dict = {}

    async def consume() -> None:
        tasks = [asyncio.create_task(follower) for follower in followers(tracers, tally)]
        while not window.get("quit"):
            for mark in ("go", "done"):
                if mark in window and f"consumer_{mark}" not in window:
                    window[f"consumer_{mark}"] = time.thread_time()
            await asyncio.sleep(0.05)
        for tracer in tracers:
            tracer.stop()
        await asyncio.gather(*tasks)

    consumer = threading.Thread(target=asyncio.run, args=(consume(),))
    consumer.start()
    follow(consumer.join, tally, window)


def receive_asyncio(paths: list[str]) -> None:
    """One asyncio task following every tracer with tracer_asyncio.batches_from."""
    import tracer_asyncio
    if STAMPS:
        raise SystemExit("lines: tracer_asyncio.batches_from gives no times")

    async def follow_lines(tracers, tally: Tally) -> None:
        lines = {id(tracer): line for line, tracer in enumerate(tracers)}
        async for tracer, batch in tracer_asyncio.batches_from(tracers):
            tally.add(lines[id(tracer)], batch)

    in_asyncio(paths, lambda tracers, tally: [follow_lines(tracers, tally)])


def receive_threads(paths: list[str]) -> None:
    """A thread per tracer, blocked in wait() until its messages come."""
    tracers = started(paths)
    tally = Tally(len(paths))
    window: dict = {}

    def consume(line: int, tracer) -> None:
        while not window.get("quit"):
            if tracer.wait(0.1) and (batch := take(tracer)):
                tally.add(line, batch)

    threads = [threading.Thread(target=consume, args=(n, tracer)) for n, tracer in enumerate(tracers)]
    for thread in threads:
        thread.start()
    window["consumer_go"] = window["consumer_done"] = 0.0
    follow(lambda: [thread.join() for thread in threads], tally, window)
    for tracer in tracers:
        tracer.stop()


def receive_tasks(paths: list[str]) -> None:
    """An asyncio task per tracer, each in `async for batch in tracer_asyncio.batches(tracer)`
    (timed_batches when the run keeps times)."""
    import tracer_asyncio
    batches = tracer_asyncio.timed_batches if STAMPS else tracer_asyncio.batches

    async def follow_line(tally: Tally, line: int, tracer) -> None:
        async for batch in batches(tracer):
            tally.add(line, batch)

    in_asyncio(paths, lambda tracers, tally: [follow_line(tally, n, t) for n, t in enumerate(tracers)])


def receive_pyserial(paths: list[str]) -> None:
    import serial
    from tracer_monitor.device.frames import FrameSplitter, decode
    ports = [serial.Serial(path, 115200, timeout=0.1) for path in paths]
    tally = Tally(len(paths))
    window: dict = {}

    def read(line: int, port) -> None:
        splitter = FrameSplitter()
        while not window.get("quit"):
            batch = [decode(frame) for frame in splitter.feed(port.read(port.in_waiting or 1))]
            if batch:
                tally.add(line, batch)

    readers = [threading.Thread(target=read, args=(n, port)) for n, port in enumerate(ports)]
    for reader in readers:
        reader.start()
    window["consumer_go"] = window["consumer_done"] = 0.0
    follow(lambda: [reader.join() for reader in readers], tally, window)


# --- the driver (bench.py) ----------------------------------------------------------------

def measure(tools: str, receiver: str, lines: int, baud: int, seconds: float, serve=contextlib.nullcontext,
            beside=None, python: str = sys.executable, timed: bool = False) -> dict:
    """One run: `lines` lines at `baud` for `seconds`, followed by `receiver` (run by `python`).
    `serve` puts the lines behind a server: given the terminals' paths, a context manager that
    gives the ports the receiver opens instead (remote.py). `beside`, given the ports, is a context
    manager that runs beside the receiver once it is ready, while the lines are fed (watchers).
    `timed`: the messages' time errors too (ms: median, 99th percentile, worst; see time_errors)."""
    ptys = [PtyPair() for _ in range(lines)]
    folder = tempfile.TemporaryDirectory(prefix="lines-") if timed else contextlib.nullcontext(None)
    try:
        with folder as times, serve([pty.path for pty in ptys]) as paths:
            feeder, got = fed(tools, receiver, paths, [pty.master for pty in ptys], baud, seconds, beside, python,
                              times)
            errors = time_errors(times, receiver == "floor", feeder["frames"], got["messages"]) if timed else None
    finally:
        for pty in ptys:
            pty.close()
    missing = sum(max(0, sent - received) for sent, received in zip(feeder["messages"], got["messages"]))
    cpu = got["cpu"] / got["wall"]
    return {
        "receiver": receiver, "lines": lines, "baud": baud,
        "cpu": cpu,                                   # the receiving process, share of one core
        "readers": (got["cpu"] - got.get("consumer", 0.0)) / got["wall"],  # without its consumer
        "per_line": cpu / lines,
        "sent": sum(feeder["messages"]), "lost_bytes": sum(feeder["lost"]), "missing": missing,
        "wrong": got.get("wrong", 0),  # the floor counts frames only
        "batches": got.get("batches"),
        "age": got.get("age"),  # of each batch's oldest message when taken: median, 99th percentile, most
        "kept_up": sum(feeder["lost"]) == 0 and missing == 0 and got.get("wrong", 0) == 0,
        "feeder": {k: feeder[k] for k in ("ticks", "late_ticks", "worst_late_us", "realtime")},
        "errors": None if errors is None else summary(errors),
    }


def runs_of(path: str, lines: int, ends: list[int]) -> list[list[int]]:
    """For each line, the ns noted for each message by number, from a file of "LINE FIRST NS" rows
    (in order for each line), each row for the messages from FIRST to the next row's."""
    rows: list[list[tuple[int, int]]] = [[] for _ in range(lines)]
    with open(path) as noted:
        for row in noted:
            line, first, ns = map(int, row.split())
            rows[line].append((first, ns))
    out = []
    for line, end in zip(rows, ends):
        at: list[int] = []
        for (_, ns), (after, _) in zip(line, line[1:] + [(end, 0)]):
            at.extend([ns] * (after - len(at)))  # rows follow on: each FIRST is the count before it
        out.append(at)
    return out


def time_errors(folder: str, floor: bool, written: list[int], got: list[int]) -> list[float]:
    """Each message's time less the moment the feeder's write that ended its frame returned, in ms,
    message by message on every line (numbered by their place: a line out of step has lost the
    run anyway). The floor noted each read's stamp in the feeder's form; a Tracer's receiver kept
    each message's time in seconds, line after line."""
    writes = runs_of(os.path.join(folder, "writes"), len(written), written)
    errors = []
    if floor:
        for line, stamps in zip(writes, runs_of(os.path.join(folder, "stamps"), len(got), got)):
            errors += [(stamp - at) / 1e6 for stamp, at in zip(stamps, line)]
        return errors
    with open(os.path.join(folder, "stamps"), "rb") as kept:
        for line, count in zip(writes, got):
            stamps = array("d")
            stamps.fromfile(kept, count)
            errors += [(stamp - at / 1e9) * 1000 for stamp, at in zip(stamps, line)]
    return errors


def summary(values: list[float]) -> list[float]:
    ordered = sorted(values) or [0.0]
    return [ordered[len(ordered) // 2], ordered[len(ordered) * 99 // 100], ordered[-1]]


def fed(tools: str, receiver: str, paths: list[str], masters: list[int], baud: int, seconds: float, beside=None,
        python: str = sys.executable, times: str | None = None):
    """The paced feeder on `masters` while `receiver` follows `paths`: what each of them said.
    `times`: a folder where the feeder notes its writes ("writes") and the receiver its times
    ("stamps")."""
    env = {k: v for k, v in os.environ.items() if k != "BENCH_STAMPS"}
    noted = [] if times is None else [f"--writes={os.path.join(times, 'writes')}"]
    if receiver == "floor":
        stamps = [] if times is None else [f"--stamps={os.path.join(times, 'stamps')}"]
        command = [os.path.join(tools, "epoll_reader"), *stamps, *paths]
    else:
        command = [python, os.path.abspath(__file__), receiver, *paths]
        if times is not None:
            env["BENCH_STAMPS"] = os.path.join(times, "stamps")
    # What the receiver says on stderr is kept, to say why a run failed.
    said = tempfile.TemporaryFile(mode="w+")
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=said, text=True, env=env)
    watchdog = threading.Timer(seconds + 60, child.kill)  # a receiver that hangs ends its run, not the bench
    watchdog.start()
    try:
        while (line := child.stdout.readline()) and line.strip() != "ready":
            pass
        if not line:
            child.wait()
            said.seek(0)
            last = said.read().strip().splitlines()[-5:]
            raise SystemExit(f"bench: the {receiver} receiver on {len(paths)} lines ended before it was ready "
                             f"(exit {child.returncode}): " + (" / ".join(last) or "it said nothing"))
        with beside(paths) if beside else contextlib.nullcontext():
            start = time.clock_gettime_ns(time.CLOCK_MONOTONIC) + 200_000_000
            child.stdin.write(f"go {start} {baud}\n")
            child.stdin.flush()
            run = subprocess.run([os.path.join(tools, "paced_feeder"), *noted, str(baud), str(seconds), str(start),
                                  *map(str, masters)],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, pass_fds=masters,
                                 check=True, timeout=seconds + 30)
        feeder = json.loads(run.stdout)
        child.stdin.write("done\n")
        child.stdin.flush()
        got = json.loads(child.stdout.read().split("\n")[-2])
        child.wait(timeout=30)
        return feeder, got
    finally:
        watchdog.cancel()
        child.kill()
        said.close()


def describe(run: dict) -> str:
    """One line for the log: what a run cost and whether anything was lost."""
    feeder = run["feeder"]
    kept = "nothing lost" if run["kept_up"] else (
        f"LOST: {run['lost_bytes']} bytes refused by the lines, {run['missing']} messages missing, "
        f"{run['wrong']} lines out of step")
    age = "" if not run["age"] else "; age when taken {:.1f} / {:.1f} / {:.1f} ms".format(*(a * 1000 for a in run["age"]))
    return (f"{run['receiver']:8} {run['lines']:3d} lines at {run['baud']:>7}: {run['cpu'] * 100:6.1f} % of a core "
            f"({run['per_line'] * 100:.2f} % a line, readers {run['readers'] * 100:.1f} %), {run['sent']} messages, "
            f"{kept}{age}; feeder {feeder['late_ticks']} of {feeder['ticks']} ticks late, worst "
            f"{feeder['worst_late_us'] / 1000:.1f} ms{'' if feeder['realtime'] else ', not real-time'}")


def picture(runs: list[dict], baud: int, path: str) -> None:
    """CPU per device against the number of devices (medians of the runs at each count), filled
    where nothing was lost, with the largest count kept up with marked."""
    import statistics

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(figsize=(8, 5))
    styles = {"pyserial": ("pyserial + Python framing, a thread per device", "C3", (8, 6)),
              "tracer": ("this project: a Tracer per device, one consumer", "C0", (8, 6)),
              "floor": ("floor: one C++ thread with epoll for all", "C7", (8, -14))}
    for receiver, (label, colour, offset) in styles.items():
        counts = sorted({r["lines"] for r in runs if r["receiver"] == receiver and r["baud"] == baud})
        if not counts:
            continue
        at = {n: [r for r in runs if (r["receiver"], r["baud"], r["lines"]) == (receiver, baud, n)] for n in counts}
        ys = [statistics.median(r["per_line"] * 100 for r in at[n]) for n in counts]
        kept = [all(r["kept_up"] for r in at[n]) for n in counts]
        axes.plot(counts, ys, "-", color=colour, label=label)
        for n, y, ok in zip(counts, ys, kept):
            axes.plot(n, y, "o", color=colour, fillstyle="full" if ok else "none", markersize=8)
        if any(kept):
            best = max(n for n, ok in zip(counts, kept) if ok)
            axes.annotate(f"kept up with {best}", (best, ys[counts.index(best)]), textcoords="offset points",
                          xytext=offset, color=colour, fontsize=9)
    axes.set_xscale("log", base=2)
    axes.set_yscale("log")
    axes.set_xticks([16, 32, 64, 128, 256], labels=["16", "32", "64", "128", "256"])
    axes.set_xlim(12, 400)
    axes.set_ylim(0.05, 20)
    axes.set_xlabel("devices: USB adapters played on pseudo-terminals, a packet each millisecond")
    axes.set_ylabel("CPU per device, % of one core (log)")
    axes.set_title(f"{baud:,} baud, 16-byte messages: filled marks lost nothing, hollow ones lost messages",
                   fontsize=10)
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize=9, loc="upper right")
    figure.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    figure.savefig(path, dpi=110)


def figures_to_a_copy_of_stdout() -> None:
    """Each started reader prints a line to descriptor 1: a receiver's figures go to a copy of it,
    and descriptor 1 to /dev/null."""
    sys.stdout.flush()
    report = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    sys.stdout = os.fdopen(report, "w", buffering=1)


def main() -> None:
    receiver, paths = sys.argv[1], sys.argv[2:]
    figures_to_a_copy_of_stdout()
    {"tracer": receive_tracer, "recorded": lambda paths: receive_tracer(paths, recorded=True),
     "asyncio": receive_asyncio, "threads": receive_threads, "tasks": receive_tasks,
     "pyserial": receive_pyserial}[receiver](paths)


if __name__ == "__main__":
    main()
