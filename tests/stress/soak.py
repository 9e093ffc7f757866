"""Hours, not minutes: sixteen lines at a USB adapter's pace, a consumer that stalls, tracers
stopped and started, and a tracer-monitor beside them, with memory, descriptors and threads
watched.

  python soak.py --tools build/bench/bench [--seconds 600]

A paced feeder (bench/paced_feeder.cpp) gives each of 16 pseudo-terminals, every millisecond,
the bytes a 921600-baud line carries in it: 16-byte numbered messages. Lines 0-14 each have a
Tracer in this process, and one consumer thread polls them every 10 ms, except during its stalls
(225 s each, longer than a queue takes to reach its bound of 1,048,576 messages at this pace,
one every 300 s after the first minute). Every 15 s one of lines 0-3 is stopped and started
again, its line paused at a frame boundary meanwhile, as a device that had nothing to say.
Line 15 is watched by a tracer-monitor process. Every 10 s this process's resident memory,
descriptors and threads are sampled, and the monitor's resident memory.

Passes when every message is accounted for (received intact, or counted in a "messages dropped
while the queue was full" line; nothing refused by a line, nothing garbled) and nothing trends
upward after the first minute.
"""

import argparse
import fcntl
import json
import os
import queue
import re
import signal
import subprocess
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import Tracer  # noqa: E402
from harness import PtyPair  # noqa: E402
from tracer_monitor.speeds import CODES  # noqa: E402

B921600 = CODES[921600]  # the code of the C library the module was built with
LINES, TRACED = 16, 15
POLL, STALL, CYCLE, WARMUP = 0.01, 225.0, 300.0, 60.0
CYCLING, EVERY = 4, 15.0  # lines stopped and started in turn, and how often
PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_mib(pid: int | str = "self") -> float:
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


def count(path: str) -> int:
    return len(os.listdir(path))


class Line:
    """What one line's consumer has seen: messages in order, with gaps only where the queue
    dropped the oldest."""

    def __init__(self, index: int):
        self.index = index
        self.next = 0  # the number of the message expected next
        self.received = self.gaps = self.garbled = 0

    def take(self, batch) -> None:
        for m in batch:
            if len(m) != 16 or (m[0] << 8 | m[1]) != self.index:
                self.garbled += 1
                continue
            number = m[2] << 24 | m[3] << 16 | m[4] << 8 | m[5]
            if number < self.next:
                self.garbled += 1
                continue
            self.gaps += number - self.next
            self.next = number + 1
            self.received += 1
        if batch:
            last = batch[-1]
            number = last[2] << 24 | last[3] << 16 | last[4] << 8 | last[5]
            if len(last) == 16 and last[6:] != [(number * 7 + self.index + i) & 0xFF for i in range(6, 16)]:
                self.garbled += 1


class Soak:
    def __init__(self, tools: str, seconds: float, report):
        self.tools, self.seconds, self.say = tools, seconds, report
        self.ptys = [PtyPair() for _ in range(LINES)]
        self.lines = [Line(n) for n in range(LINES)]
        self.tracers = [Tracer.Tracer(pty.path, B921600) for pty in self.ptys[:TRACED]]
        self.began = 0.0
        self.done = threading.Event()
        self.draining = threading.Event()
        self.acks: queue.Queue[str] = queue.Queue()
        self.fed: dict = {}  # what the feeder reports when it ends
        self.cycles = 0
        self.diagnostics: list[str] = []
        self.samples: list[tuple[float, float, int, int, float]] = []

    # --- the parts ---------------------------------------------------------------------

    def stalled(self) -> bool:
        t = time.monotonic() - self.began
        return not self.draining.is_set() and t >= WARMUP and (t - WARMUP) % CYCLE < STALL

    def consume(self) -> None:
        while not self.done.is_set():
            if not self.stalled():
                for line, tracer in zip(self.lines, self.tracers):
                    line.take(tracer.get_messages())
            time.sleep(POLL)

    def cycle_lines(self) -> None:
        """Stops and starts one of the first lines every EVERY seconds, its device quiet meanwhile."""
        n = 0
        while not self.done.wait(EVERY) and self.feeder.poll() is None:
            k = n % CYCLING
            n += 1
            if not self.steer(f"pause {k}") or not self.acked(f"paused {k} "):
                continue
            quiet = 0
            while quiet < 3:  # the reader has taken the line's last bytes
                time.sleep(0.02)
                unread = fcntl.ioctl(self.ptys[k].slave, termios.FIONREAD, bytes(4))
                quiet = quiet + 1 if int.from_bytes(unread, "little") == 0 else 0
            self.tracers[k].stop()
            assert self.tracers[k].start()
            self.steer(f"resume {k}")
            self.acked(f"resumed {k}")
            self.cycles += 1

    def steer(self, command: str) -> bool:
        try:
            self.feeder.stdin.write(command + "\n")
            self.feeder.stdin.flush()
            return True
        except (BrokenPipeError, ValueError):  # the feeder has ended
            return False

    def acked(self, what: str) -> bool:
        try:
            while not (answer := self.acks.get(timeout=5)).startswith(what):
                pass
            return True
        except queue.Empty:
            return False

    def read_feeder(self) -> None:
        for line in self.feeder.stdout:
            if line.startswith("{"):
                self.fed = json.loads(line)
            else:
                self.acks.put(line.strip())

    def read_diagnostics(self, fd: int) -> None:
        with os.fdopen(fd, errors="replace") as lines:
            for line in lines:
                self.diagnostics.append(line.rstrip("\n"))

    def read_monitor(self) -> None:
        line = self.lines[TRACED]
        for text in self.monitor.stdout:
            data = bytes.fromhex(json.loads(text)["data"])
            line.take([list(data)])

    def sample(self) -> None:
        t = time.monotonic() - self.began
        self.samples.append((t, resident_mib(), count("/proc/self/fd"), count("/proc/self/task"),
                             resident_mib(self.monitor.pid)))
        if len(self.samples) % 6 == 0:
            received = sum(line.received for line in self.lines)
            self.say(f"soak: {t:5.0f} s: resident {self.samples[-1][1]:.0f} MiB, descriptors {self.samples[-1][2]}, "
                     f"threads {self.samples[-1][3]}, monitor {self.samples[-1][4]:.0f} MiB; {received} messages "
                     f"received{', consumer stalled' if self.stalled() else ''}")

    # --- the run -----------------------------------------------------------------------

    def run(self) -> bool:
        monitor = os.path.join(os.path.dirname(sys.executable), "tracer-monitor")
        self.monitor = subprocess.Popen([monitor, self.ptys[TRACED].path, "--baud", "921600", "--json"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
        assert "opened" in self.monitor.stderr.readline() + self.monitor.stderr.readline()
        for tracer in self.tracers:
            assert tracer.start()
        masters = [pty.master for pty in self.ptys]
        self.feeder = subprocess.Popen([os.path.join(self.tools, "paced_feeder"), "921600", str(self.seconds), "0",
                                        *map(str, masters)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True, pass_fds=masters)
        self.began = time.monotonic()
        feeder = threading.Thread(target=self.read_feeder)
        workers = [threading.Thread(target=f) for f in (self.consume, self.cycle_lines, self.read_monitor)]
        for w in [feeder, *workers]:
            w.start()
        while self.feeder.poll() is None:
            self.sample()
            time.sleep(10)
        feeder.join()
        # The lines are quiet: everything sent arrives, or was counted as dropped.
        self.draining.set()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and any(
                line.next < sent for line, sent in zip(self.lines, self.fed["messages"])):
            time.sleep(0.1)
        self.done.set()
        for tracer in self.tracers:
            tracer.stop()
        self.monitor.send_signal(signal.SIGTERM)
        self.monitor.wait(timeout=30)
        for w in workers:
            w.join(timeout=30)
        for pty in self.ptys:
            pty.close()
        return self.verdict()

    def verdict(self) -> bool:
        fed = self.fed
        sent, lost = fed["messages"], sum(fed["lost"])
        traced = self.lines[:TRACED]
        received = sum(line.received for line in traced)
        gaps = sum(line.gaps for line in traced)
        garbled = sum(line.garbled for line in self.lines)
        dropped_lines = [int(m[1]) for d in self.diagnostics
                         if (m := re.fullmatch(r"Tracer: (\d+) messages dropped while the queue was full", d))]
        full_lines = sum(d == "Tracer: queue full, oldest messages dropped" for d in self.diagnostics)
        other = sorted({d for d in self.diagnostics if not d.startswith("Tracer: ") or
                        ("dropped" not in d and "queue full" not in d)})
        unaccounted = sum(sent[:TRACED]) - received - sum(dropped_lines)
        behind = [line.index for line, s in zip(self.lines, sent) if line.next != s]
        watched = self.lines[TRACED]
        stalls = sum(1 for k in range(100) if WARMUP + k * CYCLE < self.seconds)
        self.say(f"soak: {self.seconds:.0f} s, {LINES} lines at 921600 baud in 1 ms packets ({fed['late_ticks']} of "
                 f"{fed['ticks']} ticks late, worst {fed['worst_late_us'] / 1000:.1f} ms); {TRACED} tracers with one "
                 f"consumer, {stalls} stalls of {STALL:.0f} s, {self.cycles} stop/start cycles; a tracer-monitor on "
                 f"line {TRACED}")
        self.say(f"soak: tracers: sent {sum(sent[:TRACED])}, received intact {received}, dropped while the queue was "
                 f"full {sum(dropped_lines)} in {len(dropped_lines)} lines ({full_lines} 'queue full' lines), gaps "
                 f"{gaps}, unaccounted {unaccounted}, garbled {garbled}, refused by the lines {lost} bytes")
        self.say(f"soak: tracer-monitor: sent {sent[TRACED]}, received intact {watched.received}, gaps "
                 f"{watched.gaps}")
        ok = lost == 0 and garbled == 0 and unaccounted == 0 and gaps == sum(dropped_lines) and not behind \
            and watched.received == sent[TRACED] and not other
        if other:
            self.say(f"soak: unexpected diagnostics: {other[:5]}")
        if behind:
            self.say(f"soak: lines whose messages did not all arrive: {behind}")
        return self.trends() and ok

    def trends(self) -> bool:
        """Nothing grows after the first minute: the second half's highs against the first's."""
        later = [s for s in self.samples if s[0] >= WARMUP]
        if len(later) < 4:
            self.say("soak: too short to judge trends")
            return True
        first, second = later[:len(later) // 2], later[len(later) // 2:]
        ok = True
        for at, name, slack in ((1, "resident memory (MiB)", lambda v: v * 1.1 + 16), (2, "descriptors", lambda v: v),
                                (3, "threads", lambda v: v), (4, "monitor's resident memory (MiB)",
                                                              lambda v: v * 1.1 + 4)):
            low = [s[at] for s in later]
            a, b = max(s[at] for s in first), max(s[at] for s in second)
            grew = b > slack(a)
            ok = ok and not grew
            self.say(f"soak: {name}: {min(low):.0f}..{max(low):.0f} after the first minute; highest "
                     f"{a:.0f} in the first half, {b:.0f} in the second{' GREW' if grew else ''}")
        return ok


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tools", required=True, help="folder of paced_feeder")
    parser.add_argument("--seconds", type=float, default=600)
    args = parser.parse_args()
    # Readers print a line each on descriptor 1, and diagnostics go to descriptor 2: the report
    # goes to a copy of 1, and what the tracers say is collected from a pipe.
    sys.stdout.flush()
    out = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    read_end, write_end = os.pipe()
    err = os.dup(2)
    os.dup2(write_end, 2)
    os.close(write_end)

    def say(text: str) -> None:
        os.write(out, (text + "\n").encode())

    soak = Soak(args.tools, args.seconds, say)
    reader = threading.Thread(target=soak.read_diagnostics, args=(read_end,), daemon=True)
    reader.start()
    passed = soak.run()
    say(f"soak: {'passed' if passed else 'FAILED'}")
    os.dup2(err, 2)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
