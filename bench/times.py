"""How true a trace's times are, how fast the monitor goes with them, and what watchers cost their
holder.

A C++ device (timed_writer.cpp) sends numbered four-byte messages on a pseudo-terminal and notes
the wall clock as each write returns; a receiver stamps each message as it can, and a message's
error is its stamp less that moment. The receivers, one process each:

  polling   a Tracer whose consumer takes its timed messages every 20 ms (get_timed_messages)
  wait      a Tracer whose consumer thread blocks in wait()
  task      a Tracer followed by an asyncio task (tracer_asyncio.timed_batches)
  monitor   tracer-monitor --json: its records' times, and the moment it printed each line (what
            the monitor gave as a message's time before messages carried their own)
  floor     a C++ reader that stamps every read (stamp_reader.cpp)

Each Tracer reads with exact times unless BENCH_RELAXED is set in its environment.

  python times.py polling|wait|task PATH COUNT    a receiver, driven by bench.py
"""

import asyncio
import contextlib
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from harness import PtyPair  # noqa: E402

MONITOR = os.path.join(os.path.dirname(sys.executable), "tracer-monitor")


# --- receivers (child processes) ----------------------------------------------------------

def started(path: str):
    import Tracer
    options: dict = {"exact_times": False} if os.environ.get("BENCH_RELAXED") else {}
    if os.environ.get("BENCH_SHARED"):  # on a shared reader (Tracer.Tracer.Reader)
        options["reader"] = Tracer.Tracer.Reader()
    tracer = Tracer.Tracer(path, 115200, **options)
    if not tracer.start():
        raise SystemExit(f"no tracer started on {path}")
    return tracer


def receive(how: str, path: str, count: int) -> list[list[int]]:
    tracer = started(path)
    print("ready", flush=True)
    got: list[tuple[float, bytes]] = []
    deadline = time.monotonic() + 60
    if how == "polling":
        while len(got) < count and time.monotonic() < deadline:
            time.sleep(0.02)
            got += tracer.get_timed_messages()
    elif how == "wait":
        while len(got) < count and time.monotonic() < deadline:
            if tracer.wait(1):
                got += tracer.get_timed_messages()
    else:
        import tracer_asyncio

        async def follow() -> None:
            async for batch in tracer_asyncio.timed_batches(tracer):
                got.extend(batch)
                if len(got) >= count:
                    return
        asyncio.run(asyncio.wait_for(follow(), 60))
    tracer.stop()
    return [[int.from_bytes(message, "big"), round(stamp * 1e9)] for stamp, message in got]


# --- the driver (bench.py) ----------------------------------------------------------------

def errors(writes: list[list[int]], stamps: list[list[int]], count: int) -> list[float]:
    """Each message's stamp less the end of its write, in ms; none may be missing."""
    ends = [first for first, _ in writes[1:]] + [count]
    written = {n: at for (first, at), end in zip(writes, ends) for n in range(first, end)}
    got = dict(stamps)
    if sorted(got) != list(range(count)):
        raise SystemExit(f"bench: {count - len(got)} of {count} messages missing")
    return [(got[n] - written[n]) / 1e6 for n in range(count)]


def summary(values: list[float]) -> tuple[float, float, float]:
    ordered = sorted(values)
    return statistics.median(ordered), ordered[len(ordered) * 99 // 100], ordered[-1]


def run_device(tools: str, master: int, count: int, interval_us: int, burst: int):
    return subprocess.Popen([os.path.join(tools, "timed_writer"), str(master), str(count), str(interval_us), str(burst)],
                            pass_fds=[master], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def measure(tools: str, receiver: str, count: int, interval_us: int, burst: int, relaxed: bool = False,
            python: str = sys.executable, monitor_args: tuple[str, ...] = (), shared: bool = False) -> dict:
    """One run: the errors of `receiver`'s times (ms), and for the monitor those of the moments
    it printed its lines."""
    pty = PtyPair()
    env = {k: v for k, v in os.environ.items() if k not in ("BENCH_RELAXED", "BENCH_SHARED")}
    if relaxed:
        env["BENCH_RELAXED"] = "1"
    if shared:
        env["BENCH_SHARED"] = "1"
    printed: dict[int, int] = {}
    try:
        if receiver == "floor":
            child = subprocess.Popen([os.path.join(tools, "stamp_reader"), pty.path, str(count)],
                                     stdout=subprocess.PIPE, text=True)
            assert child.stdout.readline().strip() == "ready"
        elif receiver == "monitor":
            monitor = os.path.join(os.path.dirname(python), "tracer-monitor")
            child = subprocess.Popen([monitor, pty.path, "--json", "--count", str(count), *monitor_args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                     start_new_session=True)
            while "opened" not in (line := child.stderr.readline()):
                if not line:
                    raise SystemExit("bench: the monitor did not open its line")
        else:
            child = subprocess.Popen([python, os.path.abspath(__file__), receiver, pty.path, str(count)],
                                     stdout=subprocess.PIPE, text=True, env=env)
            while child.stdout.readline().strip() != "ready":
                pass
        device = run_device(tools, pty.master, count, interval_us, burst)
        device.stdin.write("go\n")
        device.stdin.flush()
        if receiver == "monitor":
            stamps = []
            for line in child.stdout:
                now = time.time_ns()
                record = json.loads(line)
                if "data" in record:
                    number = int(record["data"], 16)
                    stamps.append([number, record.get("time_ns", round(record["time"] * 1e9))])
                    printed[number] = now
        else:
            stamps = json.loads(child.stdout.read().splitlines()[-1])
        written = json.loads(device.communicate(timeout=60)[0])
        child.wait(timeout=60)
    finally:
        pty.close()
    result = {"errors": summary(errors(written["writes"], stamps, count)), "late_writes": written["late"]}
    if printed:
        result["printed"] = summary(errors(written["writes"], sorted(printed.items()), count))
    return result


def holder_cost(tools: str, watchers: int, seconds: float = 3.0) -> dict:
    """A holder following one line at 921600 baud (lines.py's polling consumer), with `watchers`
    tracer-monitor --watch processes attached: the holder's CPU, and whether it lost anything."""
    import lines

    @contextlib.contextmanager
    def watched(paths: list[str]):
        attached = [subprocess.Popen([MONITOR, "--watch", paths[0], "--json"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True)
                    for _ in range(watchers)]
        try:
            for watcher in attached:
                if "watching" not in watcher.stderr.readline():
                    raise SystemExit("bench: a watcher did not attach")
            yield
        finally:
            for watcher in attached:
                os.killpg(watcher.pid, signal.SIGTERM)
                watcher.wait()

    return lines.measure(tools, "tracer", 1, 921600, seconds, beside=watched)


def monitor_rate(tools: str, rate: int, seconds: float = 3.0, text: bool = False, to_file: bool = False) -> dict:
    """The monitor on a line that brings `rate` four-byte messages a second, a burst each ms, printing
    JSON (or text) to a pipe (or a file): whether it printed them all, how long after the last
    write, and its times' errors."""
    pty = PtyPair()
    count = int(rate * seconds)
    burst = max(1, rate // 1000)
    out = tempfile.TemporaryFile(mode="w+") if to_file else subprocess.PIPE
    try:
        monitor = subprocess.Popen([MONITOR, pty.path, "--json", "--count", str(count)], stdout=out,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
        while "opened" not in monitor.stderr.readline():
            pass
        device = run_device(tools, pty.master, count, 1000, burst)
        device.stdin.write("go\n")
        device.stdin.flush()
        stamps = []
        if not to_file:
            for line in monitor.stdout:
                record = json.loads(line)
                if "data" in record:
                    stamps.append([int(record["data"], 16), record["time_ns"]])
        written = json.loads(device.communicate(timeout=60)[0])
        try:
            monitor.wait(timeout=seconds + 10)
        except subprocess.TimeoutExpired:
            os.killpg(monitor.pid, signal.SIGKILL)
            monitor.wait()
        ended = time.time_ns()
        if to_file:
            out.seek(0)
            stamps = [[int(r["data"], 16), r["time_ns"]] for r in map(json.loads, out) if "data" in r]
    finally:
        pty.close()
        if to_file:
            out.close()
    kept = len(stamps) == count
    result = {"rate": rate, "kept_up": kept, "printed": len(stamps), "behind_ms": (ended - written["writes"][-1][1]) / 1e6,
              "late_writes": written["late"]}
    if kept:
        result["errors"] = summary(errors(written["writes"], stamps, count))
    return result


def main() -> None:
    import lines
    how, path, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    lines.figures_to_a_copy_of_stdout()
    stamps = receive(how, path, count)
    print(json.dumps(stamps), flush=True)


if __name__ == "__main__":
    main()
