"""Hours, not minutes: sixteen lines at a USB adapter's pace whose devices go away and come back,
consumers that wait the three ways users wait, one of them stalling, tracers stopped and started,
and a tracer-monitor beside them, with memory, descriptors, threads and CPU watched.

  python soak.py --tools build/bench/bench [--seconds 600] [--shared]

A paced feeder (bench/paced_feeder.cpp) gives each of 16 pseudo-terminals, every millisecond,
the bytes a 921600-baud line carries in it: 16-byte numbered messages. Lines 0-14 each have a
Tracer in this process, which opens its terminal through a symlink, as an adapter's stable name.
Their messages are taken three ways:
- lines 0-6 by one thread that polls them every 10 ms, except during its stalls (225 s each,
  longer than a queue takes to reach its bound of 1,048,576 messages at this pace, one every
  300 s after the first minute);
- lines 7-10 by a thread each, blocked in tracer.wait() and then taking with get_messages();
- lines 11-14 by a task each in an asyncio loop on its own thread (tracer_asyncio.batches).
Those two never stall: they are the consumers that keep up, and while the poller stalls (and just
before) they take every gap, so that a gap's cut and a full queue's drops never meet on one line.
Every 3 s one line's device goes away: hung up (TIOCVHANGUP on its terminal, as the kernel does
when an adapter is unplugged), or every fourth time unplugged (its symlink removed, the terminal
hung up, the link back 0.3 s later). The line goes on meanwhile, as the device would. Every 15 s
one of lines 0, 1, 7 and 11 is stopped and started again, its line paused at a frame boundary
meanwhile, as a device that had nothing to say. Line 15 is watched by a tracer-monitor process.
Every 10 s this process's memory (resident, and what the C library's allocator has handed out and
keeps), Python objects, descriptors, threads and CPU are sampled, and the monitor's memory and CPU.
With --shared the 15 tracers share one reader (Tracer.Tracer.Reader) instead of a reader thread
each; everything else is the same.

Passes when every message is accounted for: received intact and in order; cut by a gap (a run of
numbers around it, and at most one short frame, the tail of a frame whose head the gap took); or
dropped while a polled line's queue was full (a run just before a batch, as many as the "messages
dropped while the queue was full" lines say). Nothing may be refused by a line outside a gap, nor
garbled, duplicated or reordered; every gap is said ("device gone", "device back") and seen
(connected False, then True); and nothing grows: each stall cycle's memory in use, at its stall's
end and after its take, against the first cycle's (resident memory is reported), and descriptors
and threads against the first cycle's.
"""

import argparse
import asyncio
import ctypes
import fcntl
import json
import os
import queue
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
from typing import NamedTuple

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import Tracer  # noqa: E402
import tracer_asyncio  # noqa: E402
from harness import PtyPair  # noqa: E402
from tracer_monitor.speeds import CODES  # noqa: E402

B921600 = CODES[921600]  # the code of the C library the module was built with
LINES, TRACED = 16, 15
POLLED, WAITED, AWAITED = range(0, 7), range(7, 11), range(11, 15)
POLL, STALL, CYCLE, WARMUP = 0.01, 225.0, 300.0, 60.0
CYCLED, EVERY = (0, 1, 7, 11), 15.0  # lines stopped and started in turn (each way of waiting), and how often
GAP_EVERY, UNPLUG_EVERY, UNPLUGGED = 3.0, 4, 0.3
QUIET_END = 5.0  # no gap this close to the end, so that every line's last messages arrive
STALL_MARGIN = 15.0  # no gap on a polled line this close to a stall: a gap lasts a second or so, 10 s at worst
TIOCVHANGUP = 0x5437
# Frames a line may hold unread when it is hung up, all of them lost: a pseudo-terminal holds about
# 16 KB with nobody reading (4 KB in its line discipline, the rest in its flip buffers), 830 frames.
BACKLOG = 1024
SAMPLE = 10.0
DEEP = 3072  # unread bytes in a line discipline of 4096: its reader is over 33 ms behind
PAGE = os.sysconf("SC_PAGE_SIZE")
TICK = os.sysconf("SC_CLK_TCK")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                      "fsmblks", "uordblks", "fordblks", "keepcost")]


LIBC = ctypes.CDLL("libc.so.6")
LIBC.mallinfo2.restype = MallInfo2


def heap_mib() -> tuple[float, float]:
    """What the C library's allocator has handed out and not had back (the tracers' queues among
    it), and what it keeps of what it had back, for later, rather than return to the system."""
    info = LIBC.mallinfo2()
    return (info.uordblks + info.hblkhd) / 2**20, info.fordblks / 2**20


def resident_mib(pid: int | str = "self") -> float:
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def count(path: str) -> int:
    return len(os.listdir(path))


def unread(fd: int) -> int:
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, bytes(4)), "little")


class Sample(NamedTuple):
    at: float
    resident: float
    in_use: float  # MiB handed out by the C library's allocator
    kept: float  # MiB it keeps, free
    objects: int  # Python's allocated blocks
    descriptors: int
    threads: int
    monitor: float
    cpu: float
    monitor_cpu: float


class Line:
    """What one line's consumer has seen: messages in order, with runs of numbers missing where a
    full queue dropped the oldest or a gap cut the line."""

    def __init__(self, index: int):
        self.index = index
        self.next = 0  # the number of the message expected next
        self.received = self.garbled = self.backwards = 0
        # Numbers missing: first, how many, whether just before a batch, and when seen.
        self.runs: list[tuple[int, int, bool, float]] = []
        self.short: list[int] = []  # where frames came short: the number expected next then
        self.windows: list[tuple[int, int]] = []  # the numbers each gap may have cut, first to last

    def content(self, number: int) -> list[int]:
        return [(number * 7 + self.index + i) & 0xFF for i in range(6, 16)]

    def take(self, batch) -> None:
        last = len(batch) - 1
        for i, m in enumerate(batch):
            if len(m) != 16:
                if len(m) < 16:
                    self.short.append(self.next)
                else:
                    self.garbled += 1
                continue
            if (m[0] << 8 | m[1]) != self.index:
                self.garbled += 1
                continue
            number = m[2] << 24 | m[3] << 16 | m[4] << 8 | m[5]
            if number < self.next:
                self.backwards += 1
                continue
            jumped = number > self.next
            if jumped:
                self.runs.append((self.next, number - self.next, i == 0, time.monotonic()))
            self.next = number + 1
            # Every message's content would cost the consumer more than the tracer: those at a
            # batch's ends, and after a cut, where a frame joined to another would show.
            if (jumped or i == 0 or i == last) and m[6:] != self.content(number):
                self.garbled += 1
                continue
            self.received += 1


class Soak:
    def __init__(self, tools: str, seconds: float, report, shared: bool = False):
        self.tools, self.seconds, self.say = tools, seconds, report
        self.folder = tempfile.mkdtemp(prefix="soak-")
        self.ptys = [PtyPair() for _ in range(LINES)]
        # The adapters' names: a link that can be taken away while its terminal stays.
        self.links = [os.path.join(self.folder, f"line{n}") for n in range(TRACED)]
        for link, pty in zip(self.links, self.ptys):
            os.symlink(pty.path, link)
        self.lines = [Line(n) for n in range(LINES)]
        self.shared = shared
        reader = Tracer.Tracer.Reader() if shared else None
        self.tracers = [Tracer.Tracer(link, B921600, reader=reader) for link in self.links]
        self.began = 0.0
        self.done = threading.Event()
        self.draining = threading.Event()
        self.caught_up = threading.Event()  # the poller has taken every polled line since its last stall
        self.device = threading.Lock()  # one gap or stop/start at a time, and no sample in the middle of one
        self.acks: queue.Queue[str] = queue.Queue()
        self.fed: dict = {}  # what the feeder reports when it ends
        self.feeder_cpu = 0.0
        self.cycles = self.gaps = self.unplugs = 0
        self.noticed: list[float] = []  # seconds from a hang-up to connected False
        self.back: list[float] = []  # from the path being there again to connected True
        self.faults: list[str] = []
        self.diagnostics: list[str] = []
        self.monitor_said: list[str] = []
        self.samples: list[Sample] = []
        self.most_unread = [0] * TRACED
        self.deep = 0  # samples of a line discipline over DEEP
        self.deepest: list[tuple[float, int, int]] = []  # the first of them: when, line, bytes

    # --- the consumers -----------------------------------------------------------------

    def stalled(self) -> bool:
        t = time.monotonic() - self.began
        return not self.draining.is_set() and t >= WARMUP and (t - WARMUP) % CYCLE < STALL

    def poll(self) -> None:
        while not self.done.is_set():
            if self.stalled():
                self.caught_up.clear()
            else:
                for k in POLLED:
                    self.lines[k].take(self.tracers[k].get_messages())
                if not self.stalled():
                    self.caught_up.set()
            time.sleep(POLL)

    def wait_on(self, k: int) -> None:
        line, tracer = self.lines[k], self.tracers[k]
        while not self.done.is_set():
            if tracer.wait(0.5):
                line.take(tracer.get_messages())
            elif not tracer.running:
                time.sleep(POLL)  # stopped: for a moment by the stop/start cycle, or at the end

    def await_all(self) -> None:
        async def follow(k: int) -> None:
            line, tracer = self.lines[k], self.tracers[k]
            while not self.done.is_set():
                async for batch in tracer_asyncio.batches(tracer):
                    line.take(batch)
                await asyncio.sleep(POLL)  # stopped: for a moment by the stop/start cycle, or at the end

        async def main() -> None:
            await asyncio.gather(*(follow(k) for k in AWAITED))

        asyncio.run(main())

    # --- the devices -------------------------------------------------------------------

    def cycle_lines(self) -> None:
        """Stops and starts one of CYCLED every EVERY seconds, its device quiet meanwhile."""
        n = 0
        while not self.done.wait(EVERY) and self.feeder.poll() is None:
            k = CYCLED[n % len(CYCLED)]
            n += 1
            with self.device:
                if not self.steer(f"pause {k}") or not self.acked(f"paused {k}"):
                    continue
                quiet, deadline = 0, time.monotonic() + 10
                while quiet < 3 and time.monotonic() < deadline:  # the reader has taken the line's last bytes
                    time.sleep(0.02)
                    quiet = quiet + 1 if unread(self.ptys[k].slave) == 0 else 0
                self.tracers[k].stop()
                assert self.tracers[k].start()
                self.steer(f"resume {k}")
                self.acked(f"resumed {k}")
                self.cycles += 1

    def polled_may_gap(self) -> bool:
        """Whether a polled line may take a gap now: its cut must not meet its queue's drops. The
        poller keeps up, and takes what follows the gap before it next stalls: else the queue
        would hold the messages on both sides of the cut when it drops its oldest."""
        t = time.monotonic() - self.began
        until_stall = WARMUP - t if t < WARMUP else CYCLE - (t - WARMUP) % CYCLE
        return self.caught_up.is_set() and not self.stalled() and until_stall > STALL_MARGIN

    def make_gaps(self) -> None:
        """Takes one line's device away every GAP_EVERY seconds, in turn (polled lines only when
        they may)."""
        n = k = 0
        while not self.done.wait(GAP_EVERY) and self.feeder.poll() is None:
            with self.device:
                if time.monotonic() - self.began > self.seconds - QUIET_END:
                    return
                for _ in range(TRACED):
                    k = (k + 1) % TRACED
                    if k not in POLLED or self.polled_may_gap():
                        break
                self.gap(k, unplug=n % UNPLUG_EVERY == UNPLUG_EVERY - 1)
                n += 1

    def gap(self, k: int, unplug: bool) -> None:
        tracer, pty, line = self.tracers[k], self.ptys[k], self.lines[k]
        if not self.steer(f"gap {k}") or not (answer := self.acked(f"gap {k}")):
            return
        first = int(answer.split()[2])
        if unplug:
            os.unlink(self.links[k])
        fcntl.ioctl(pty.slave, TIOCVHANGUP)
        hung = time.monotonic()
        # The hang-up ended every descriptor of the terminal, this process's too: another, for
        # the next hang-up and for looking at what the line holds.
        fresh = os.open(pty.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        os.close(pty.slave)
        pty.slave = fresh
        while tracer.connected and time.monotonic() < hung + 5:
            time.sleep(0.001)
        if tracer.connected:
            self.faults.append(f"line {k}: still connected 5 s after a hang-up")
        else:
            self.noticed.append(time.monotonic() - hung)
        if not tracer.running:
            self.faults.append(f"line {k}: not running in a gap")
        there = hung
        if unplug:
            time.sleep(UNPLUGGED)
            if tracer.connected:
                self.faults.append(f"line {k}: connected while its path was away")
            os.symlink(pty.path, self.links[k])
            there = time.monotonic()
        while not tracer.connected and time.monotonic() < there + 5:
            time.sleep(0.001)
        if tracer.connected:
            self.back.append(time.monotonic() - there)
        else:
            self.faults.append(f"line {k}: not back 5 s after its path was there again")
        last = 1 << 40  # the feeder has ended: the gap may have cut anything after it
        if self.steer(f"mend {k}") and (answer := self.acked(f"mended {k}")):
            last = int(answer.split()[2])
        line.windows.append((first - BACKLOG, last))
        self.gaps += 1
        self.unplugs += unplug

    def watch_backlog(self) -> None:
        """How far behind the readers run: what each line discipline holds unread."""
        while not self.done.wait(0.02):
            if not self.device.acquire(blocking=False):
                continue  # a terminal may be in the middle of a hang-up
            try:
                for k in range(TRACED):
                    waiting = unread(self.ptys[k].slave)
                    self.most_unread[k] = max(self.most_unread[k], waiting)
                    if waiting >= DEEP:
                        self.deep += 1
                        if len(self.deepest) < 12:
                            self.deepest.append((round(time.monotonic() - self.began, 2), k, waiting))
            finally:
                self.device.release()

    # --- the feeder, the monitor and this process's own diagnostics --------------------

    def steer(self, command: str) -> bool:
        try:
            self.feeder.stdin.write(command + "\n")
            self.feeder.stdin.flush()
            return True
        except (BrokenPipeError, ValueError):  # the feeder has ended
            return False

    def acked(self, what: str) -> str | None:
        """The feeder's answer that begins with the words `what` (a verb and a line)."""
        try:
            while (answer := self.acks.get(timeout=5)).split()[:2] != what.split():
                pass
            return answer
        except queue.Empty:
            return None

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

    def read_monitor_stderr(self) -> None:
        for text in self.monitor.stderr:
            self.monitor_said.append(text.rstrip("\n"))

    def sample(self) -> None:
        t = time.monotonic() - self.began
        with self.device:  # not in the middle of a gap or a stop/start, whose descriptors come and go
            s = Sample(t, resident_mib(), *heap_mib(), sys.getallocatedblocks(), count("/proc/self/fd"),
                       count("/proc/self/task"), resident_mib(self.monitor.pid), sum(os.times()[:2]),
                       cpu_seconds(self.monitor.pid))
        self.samples.append(s)
        if len(self.samples) % 6 == 1 and len(self.samples) > 1:
            before = self.samples[-7]
            cpu = (s.cpu - before.cpu) / (s.at - before.at) * 100
            received = sum(line.received for line in self.lines)
            self.say(f"soak: {t:5.0f} s: resident {s.resident:.0f} MiB, descriptors {s.descriptors}, threads "
                     f"{s.threads}, CPU {cpu:.0f} % of a core, monitor {s.monitor:.0f} MiB; {received} messages "
                     f"received, {self.gaps} gaps{', poller stalled' if self.stalled() else ''}")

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
        workers = [threading.Thread(target=f) for f in (self.poll, self.await_all, self.cycle_lines, self.make_gaps,
                                                         self.watch_backlog, self.read_monitor,
                                                         self.read_monitor_stderr)]
        workers += [threading.Thread(target=self.wait_on, args=(k,)) for k in WAITED]
        for w in [feeder, *workers]:
            w.start()
        while True:
            self.sample()
            try:
                self.feeder.wait(timeout=SAMPLE)
                break
            except subprocess.TimeoutExpired:
                pass
        feeder.join()
        self.feeder_cpu = sum(resource.getrusage(resource.RUSAGE_CHILDREN)[:2])  # the monitor runs on
        # The lines are quiet: every message sent arrives, or was cut or dropped.
        self.draining.set()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and any(
                line.next < sent for line, sent in zip(self.lines, self.fed["frames"])):
            time.sleep(0.1)
        monitor_cpu = cpu_seconds(self.monitor.pid) / (time.monotonic() - self.began)
        self.done.set()
        for tracer in self.tracers:
            tracer.stop()
        self.monitor.send_signal(signal.SIGTERM)
        self.monitor.wait(timeout=30)
        for w in workers:
            w.join(timeout=30)
        hung = [w.name for w in workers if w.is_alive()]
        for pty in self.ptys:
            pty.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        if hung:
            self.say(f"soak: threads that did not end: {hung}")
        accounted, steady = self.verdict(monitor_cpu), self.trends()
        passed = accounted and steady and not hung
        self.settle()
        return passed

    def verdict(self, monitor_cpu: float) -> bool:
        fed = self.fed
        frames, lost, refused_in_gaps = fed["frames"], sum(fed["lost"]), sum(fed["cut"])
        traced, watched = self.lines[:TRACED], self.lines[TRACED]
        said_dropped = [int(m[1]) for d in self.diagnostics
                        if (m := re.fullmatch(r"Tracer: (\d+) messages dropped while the queue was full", d))]
        full_lines = sum(d == "Tracer: queue full, oldest messages dropped" for d in self.diagnostics)
        gone = [d for d in self.diagnostics if d.startswith("Tracer: device gone: ")]
        back = sum(d == "Tracer: device back" for d in self.diagnostics)
        other = sorted({d for d in self.diagnostics if not (
            re.fullmatch(r"Tracer: (\d+) messages dropped while the queue was full", d)
            or d in ("Tracer: queue full, oldest messages dropped", "Tracer: device back") or d in gone)})

        def in_gap(line: Line, first: int, last: int) -> bool:
            return any(lo <= first and last <= hi for lo, hi in line.windows)

        cut = dropped = stray = 0
        short_cut = short_stray = crowded = 0  # short frames in a gap, elsewhere, beyond one a gap
        strays: list[str] = []
        for line in traced:
            for first, n, before_batch, seen in line.runs:
                last = first + n - 1
                if in_gap(line, first, last):
                    cut += n
                elif before_batch and line.index in POLLED and \
                        not any(lo <= last and first <= hi for lo, hi in line.windows):
                    dropped += n
                else:  # lost elsewhere, or a gap's cut that met a full queue's drops
                    stray += n
                    strays.append(f"line {line.index}: {n} from {first}, seen at {seen - self.began:.1f} s"
                                  f"{' before a batch' if before_batch else ''}")
            for at in line.short:
                short_cut, short_stray = (short_cut + 1, short_stray) if in_gap(line, at, at) else \
                    (short_cut, short_stray + 1)
            crowded += sum(max(0, sum(lo <= at <= hi for at in line.short) - 1) for lo, hi in line.windows)
        received = sum(line.received for line in traced)
        garbled = sum(line.garbled for line in self.lines)
        backwards = sum(line.backwards for line in self.lines)
        behind = [line.index for line, sent in zip(self.lines, frames) if line.next != sent]
        stalls = sum(1 for k in range(100) if WARMUP + k * CYCLE < self.seconds)
        later = [s for s in self.samples if s.at >= WARMUP] or self.samples
        wall = later[-1].at - later[0].at
        busiest = max(((b.cpu - a.cpu) / (b.at - a.at) for a, b in zip(later, later[1:])), default=0.0)
        shared = " on one shared reader" if self.shared else ""
        self.say(f"soak: {self.seconds:.0f} s, {LINES} lines at 921600 baud in 1 ms packets ({fed['late_ticks']} of "
                 f"{fed['ticks']} ticks late, worst {fed['worst_late_us'] / 1000:.1f} ms"
                 f"{'' if fed['realtime'] else ', not real-time'}); {TRACED} tracers{shared}: {len(POLLED)} polled "
                 f"by one thread ({stalls} stalls of {STALL:.0f} s), {len(WAITED)} waited on by a thread each, "
                 f"{len(AWAITED)} by asyncio tasks; {self.cycles} stop/start cycles; a tracer-monitor on line {TRACED}")
        self.say(f"soak: gaps: {self.gaps} ({self.unplugs} unplugged for {UNPLUGGED:.1f} s), said {len(gone)} gone and "
                 f"{back} back; connected went False within {max(self.noticed, default=0) * 1000:.0f} ms (most) "
                 f"and True again {max(self.back, default=0) * 1000:.0f} ms (most; median "
                 f"{sorted(self.back)[len(self.back) // 2] * 1000 if self.back else 0:.0f}) after the path was "
                 f"there again; the feeder went on through them ({refused_in_gaps} bytes refused in gaps, "
                 f"{fed['failed_writes']} writes failed)")
        self.say(f"soak: tracers: sent {sum(frames[:TRACED])}, received intact {received}, cut by a gap {cut} "
                 f"({short_cut} of them came as a short frame), dropped while the queue was full {dropped} (said "
                 f"{sum(said_dropped)} in {len(said_dropped)} lines, {full_lines} 'queue full' lines), unaccounted "
                 f"{stray}, garbled {garbled + short_stray + crowded}, duplicated or reordered {backwards}, refused "
                 f"by the lines outside gaps {lost} bytes")
        self.say(f"soak: tracer-monitor: sent {frames[TRACED]}, received intact {watched.received}")
        self.say(f"soak: readers: most unread in a line discipline {max(self.most_unread)} bytes "
                 f"({max(self.most_unread) / 92.16:.0f} ms of the line), {self.deep} samples over {DEEP}"
                 f"{'; the first [seconds, line, bytes]: ' + str(self.deepest) if self.deep else ''}")
        self.say(f"soak: CPU after the first minute: this process {(later[-1].cpu - later[0].cpu) / wall * 100:.0f} % "
                 f"of a core (busiest {SAMPLE:.0f} s: {busiest * 100:.0f} %), the monitor "
                 f"{monitor_cpu * 100:.1f} %, the feeder "
                 f"{self.feeder_cpu / self.seconds * 100:.1f} %")
        ok = (lost == 0 and garbled == 0 and backwards == 0 and stray == 0 and short_stray == 0 and crowded == 0
              and dropped == sum(said_dropped) and not behind and watched.received == frames[TRACED] and not other
              and len(gone) == back == self.gaps and not self.faults)
        if fed.get("refusals"):
            self.say("soak: refused outside gaps [seconds, line, bytes, ticks, feeder's most lateness us]: "
                     f"{fed['refusals'][:8]}")
        if strays:
            self.say(f"soak: messages unaccounted for: {strays[:5]}")
        if other:
            self.say(f"soak: unexpected diagnostics: {other[:5]}")
        if self.monitor_said:
            self.say(f"soak: the monitor said: {self.monitor_said[:5]}")
        if self.faults:
            self.say(f"soak: gap faults: {self.faults[:5]}")
        if behind:
            self.say(f"soak: lines whose messages did not all arrive: {behind}")
        return ok

    def trends(self) -> bool:
        """Nothing grows. Memory swings with the stall cycle (queues fill to their bound, then are
        taken), so like is held against like, each whole cycle against the first: what the C
        library's allocator has handed out at the stall's end (the queues at their bound) and once
        the take is over (not before the first stall: nothing had been taken then), and Python's
        objects then. Resident memory is reported beside them, not judged: it also holds what the
        allocator keeps of freed queues, in each thread's arena, which fills over the first cycles
        and then holds. Descriptors and threads hold still at the first cycle's highest."""
        cycles = int((self.seconds - WARMUP) // CYCLE)
        later = [s for s in self.samples if s.at >= WARMUP]
        if cycles >= 2:
            groups = [[s for s in later if WARMUP + c * CYCLE <= s.at < WARMUP + (c + 1) * CYCLE]
                      for c in range(cycles)]
            what = "per stall cycle"
        elif len(later) >= 4:
            groups = [later[:len(later) // 2], later[len(later) // 2:]]
            what = "per half"
        else:
            self.say("soak: too short to judge trends")
            return True
        ok = True

        def judge(name: str, values: list, slack, unit: str = "", most: float | None = None) -> None:
            nonlocal ok
            grew = any(v > slack(values[0]) for v in values) or (most is not None and most > slack(values[0]))
            ok = ok and not grew
            self.say(f"soak: {name}: {', '.join(f'{v:.0f}' for v in values)}{unit}"
                     f"{'' if most is None else f' (after the first minute: {most:.0f} at most)'}"
                     f"{' GREW' if grew else ''}")

        for field in ("descriptors", "threads"):
            # Past the last whole cycle too, nothing passes the first cycle's highest.
            judge(f"{field}, highest {what}", [max(getattr(s, field) for s in g) for g in groups], lambda v: v,
                  most=max(getattr(s, field) for s in later))
        judge(f"monitor's resident memory, highest {what}", [max(s.monitor for s in g) for g in groups],
              lambda v: v * 1.1 + 4, " MiB")
        if cycles < 2:
            self.say("soak: fewer than two whole stall cycles: this process's memory is not judged")
            return ok
        ends = [max((s for s in g if (s.at - WARMUP) % CYCLE < STALL), key=lambda s: s.at) for g in groups]
        after = [[s for s in g if (s.at - WARMUP) % CYCLE >= STALL + 20] for g in groups]
        lows = [min(a, key=lambda s: s.resident) for a in after]
        judge("memory handed out by the allocator at each stall's end", [s.in_use for s in ends],
              lambda v: v * 1.1 + 16, " MiB")
        judge("and after each take", [min(s.in_use for s in a) for a in after], lambda v: v * 1.1 + 16, " MiB")
        # This run's own records (of each gap, each sample) grow by a few objects each.
        judge("Python objects after each take", [min(s.objects for s in a) for a in after],
              lambda v: v * 1.05 + 5000 + 20 * self.gaps + 10 * len(self.samples))
        self.say(f"soak: resident memory (not judged): highest per stall cycle "
                 f"{', '.join(f'{max(s.resident for s in g):.0f}' for g in groups)} MiB; lowest after each take "
                 f"{', '.join(f'{s.resident:.0f}' for s in lows)} MiB, of which the allocator kept free "
                 f"{', '.join(f'{s.kept:.0f}' for s in lows)} MiB")
        return ok

    def settle(self) -> None:
        """At the end, everything stopped: what is resident, and what is once the allocator has
        given back what it keeps."""
        resident, (in_use, kept) = resident_mib(), heap_mib()
        LIBC.malloc_trim(0)
        self.say(f"soak: at the end, all stopped: resident {resident:.0f} MiB (the allocator {in_use:.0f} MiB handed "
                 f"out, {kept:.0f} MiB kept free); {resident_mib():.0f} MiB once it gave back what it kept")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tools", required=True, help="folder of paced_feeder")
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--shared", action="store_true", help="the tracers on one shared reader")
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

    soak = Soak(args.tools, args.seconds, say, args.shared)
    reader = threading.Thread(target=soak.read_diagnostics, args=(read_end,), daemon=True)
    reader.start()
    passed = soak.run()
    say(f"soak: {'passed' if passed else 'FAILED'}")
    os.dup2(err, 2)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
