"""Stress and fault scenarios for the Tracer module, each printing one line of counts.

  python stress.py          the full run (minutes)
  python stress.py --short  a quick run of the same scenarios (seconds), as make test does

Exits non-zero when any scenario loses, corrupts or reorders a message, leaks descriptors or
threads, grows memory beyond its bound, spins, or hangs.
"""

import argparse
import collections
import os
import random
import resource
import select
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import Tracer  # noqa: E402
from tracer_monitor.watch.client import Watch, WatchError  # noqa: E402
from harness import PtyPair  # noqa: E402
from harness import captured_stderr as captured  # noqa: E402
from seven_bit import encode  # noqa: E402

B115200 = 4098  # the build's C library code; the interpreter's termios may disagree
QUEUE_BOUND = 1 << 20  # messages a tracer keeps for a consumer that falls behind
PAGE = os.sysconf("SC_PAGE_SIZE")
failures = []


def check(condition: bool, what: str):
    if not condition:
        failures.append(what)


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE // 1024


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def captured_stderr():
    """Collects what the native code writes to standard error."""
    return captured(echo=False)


class Echo:
    """Writes back every byte the tracer sends, so every frame returns unchanged."""

    def __init__(self, pty: PtyPair):
        self.pty = pty
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            if not select.select([self.pty.master], [], [], 0.05)[0]:
                continue
            try:
                data = os.read(self.pty.master, 65536)
                view = memoryview(data)
                while view:
                    view = view[os.write(self.pty.master, view):]
            except OSError:
                return

    def stop(self):
        self.stopping.set()
        self.thread.join()


def drain(tracer, sink, stopping, count, backlog=None):
    """Polls until told to stop, keeping the newest messages in `sink` and counting all, and
    the largest batch (how far the queue ran ahead of this consumer) in `backlog`."""
    backlog = backlog if backlog is not None else [0]
    while not stopping.is_set():
        messages = tracer.get_messages()
        count[0] += len(messages)
        backlog[0] = max(backlog[0], len(messages))
        sink.extend(messages)
        time.sleep(0.002)
    messages = tracer.get_messages()
    count[0] += len(messages)
    sink.extend(messages)


def tagged(writer: int, sequence: int) -> bytes:
    rng = random.Random(writer << 32 | sequence)
    return bytes([writer]) + sequence.to_bytes(4, "big") + rng.randbytes(rng.randint(0, 295))


def accounting(writers: int, per_writer: int):
    pty = PtyPair()
    echo = Echo(pty)
    tracer = Tracer.Tracer(pty.path, B115200)
    assert tracer.start()
    received = []

    def send(writer):
        for sequence in range(per_writer):
            tracer.write_message(tagged(writer, sequence))

    with captured_stderr() as errors:
        senders = [threading.Thread(target=send, args=(w,)) for w in range(writers)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        sent = writers * per_writer
        deadline = time.monotonic() + 30
        last_count, last_change = 0, time.monotonic()
        while time.monotonic() < deadline:
            received.extend(tracer.get_messages())
            if len(received) != last_count:
                last_count, last_change = len(received), time.monotonic()
            elif len(received) >= sent or time.monotonic() - last_change > 3:
                break
            time.sleep(0.005)
        tracer.stop()
    echo.stop()
    pty.close()
    busy = sum(line == "Tracer: write busy" for line in errors)
    corrupted = reordered = duplicated = 0
    seen = [set() for _ in range(writers)]
    last = [-1] * writers
    for message in map(bytes, received):
        if len(message) < 5 or message[0] >= writers:
            corrupted += 1
            continue
        writer, sequence = message[0], int.from_bytes(message[1:5], "big")
        if sequence >= per_writer or message != tagged(writer, sequence):
            corrupted += 1
            continue
        if sequence in seen[writer]:
            duplicated += 1
        seen[writer].add(sequence)
        reordered += sequence < last[writer]
        last[writer] = sequence
    intact = sum(len(s) for s in seen)
    lost = sent - intact - busy
    report(f"accounting: sent {sent}, received {len(received)}, intact {intact}, dropped busy {busy}, "
          f"lost {lost}, corrupted {corrupted}, duplicated {duplicated}, reordered {reordered}")
    check(lost == 0 and corrupted == 0 and duplicated == 0 and reordered == 0, "accounting")
    check(all(line == "Tracer: write busy" for line in errors), f"accounting: unexpected diagnostics {set(errors)}")


def churn(cycles: int):
    pty = PtyPair()
    echo = Echo(pty)
    stopping = threading.Event()
    tracer = Tracer.Tracer(pty.path, B115200)

    def traffic():
        n = 0
        while not stopping.is_set():
            tracer.write_message(tagged(0, n))
            n += 1
            time.sleep(0.0005)

    with captured_stderr() as errors:
        sender = threading.Thread(target=traffic)
        sender.start()
        baseline = None
        stop_times = []
        received = 0
        for i in range(cycles):
            assert tracer.start()
            time.sleep(0.001)
            received += len(tracer.get_messages())
            began = time.monotonic()
            tracer.stop()
            stop_times.append(time.monotonic() - began)
            if i == min(10, cycles - 1):
                baseline = (open_fds(), threads(), rss_kib())
        stopping.set()
        sender.join()
        for i in range(cycles):
            other = Tracer.Tracer(pty.path, B115200)
            assert other.start()
            other.write_message(b"dropped while running")
            del other
        after = (open_fds(), threads(), rss_kib())
    echo.stop()
    pty.close()
    growth = after[2] - baseline[2]
    report(f"churn: {cycles} start/stop cycles and {cycles} instances dropped running; "
          f"descriptors {baseline[0]} -> {after[0]}, threads {baseline[1]} -> {after[1]}, "
          f"resident memory {growth:+d} KiB, longest stop {max(stop_times) * 1000:.0f} ms, "
          f"{received} messages echoed")
    check(after[0] <= baseline[0] and after[1] <= baseline[1], "churn: descriptors or threads grew")
    check(growth < 8 * 1024, "churn: resident memory grew")
    check(max(stop_times) < 1.0, "churn: a stop took a second or more")
    check(not any("failed" in line for line in errors), f"churn: unexpected diagnostics {set(errors)}")


def device_gone(writers: int):
    pty = PtyPair()
    # Traced through a link that goes with the device, as a by-id name does: the pty's own number
    # may be handed to another pty as soon as it is freed, which a restart would then open.
    folder = tempfile.mkdtemp(prefix="stress-gone-")
    link = os.path.join(folder, "ttyGONE")
    os.symlink(pty.path, link)
    tracer = Tracer.Tracer(link, B115200)
    assert tracer.start()
    done = []

    def send():
        for _ in range(20):
            tracer.write_message(bytes(4096))
        done.append(True)

    with captured_stderr() as errors:
        senders = [threading.Thread(target=send) for _ in range(writers)]
        for t in senders:
            t.start()
        time.sleep(0.3)  # nobody reads: the writers are stuck on a full line
        os.write(pty.master, encode(b"half a frame")[:5])
        time.sleep(0.1)
        pty.close()
        os.unlink(link)
        os.rmdir(folder)
        for t in senders:
            t.join(timeout=10)
        returned = len(done)
        before = cpu_seconds()
        time.sleep(1.0)
        idle_cpu = cpu_seconds() - before
        began = time.monotonic()
        tracer.stop()
        stop_time = time.monotonic() - began
        restarted = tracer.start()
    failed = sum(line.startswith("Tracer write failed: ") for line in errors)
    missing = sum(line.startswith("Tracer: failed to open port \u201c") for line in errors)
    report(f"device gone: {returned} of {writers} writers returned, {failed} write failures reported, "
          f"idle CPU {idle_cpu * 100:.1f} % of a core, stop {stop_time * 1000:.0f} ms, "
          f"restart {'refused' if not restarted else 'accepted'} with {missing} open diagnostic")
    check(returned == writers and failed >= 1, "device gone: writers")
    check(idle_cpu < 0.2, "device gone: the reader spins")
    check(stop_time < 1.0, "device gone: stop hung")
    check(not restarted and missing == 1, "device gone: restart")


def noise(seconds: float, frames: int):
    pty = PtyPair()
    tracer = Tracer.Tracer(pty.path, B115200)
    assert tracer.start()
    received = collections.deque(maxlen=frames)
    count = [0]
    backlog = [0]
    stopping = threading.Event()
    sent = [0]

    # Made before the baseline is read, so that only the tracer's memory is measured.
    rng = random.Random(1)
    chunks = [rng.randbytes(4096) for _ in range(256)]
    long_junk = rng.randbytes(3 << 20).translate(bytes(0x80 | b for b in range(256)))  # no frame end
    before = rss_kib()
    peak = [before]

    def feed():
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for chunk in chunks:
                os.write(pty.master, chunk)
                sent[0] += len(chunk)
        os.write(pty.master, long_junk)
        sent[0] += len(long_junk)
        for i in range(frames):
            os.write(pty.master, encode(b"frame" + i.to_bytes(4, "big")))

    def watch():
        while not stopping.is_set():
            peak[0] = max(peak[0], rss_kib())
            time.sleep(0.01)

    with captured_stderr() as errors:
        drainer = threading.Thread(target=drain, args=(tracer, received, stopping, count, backlog))
        watcher = threading.Thread(target=watch)
        drainer.start()
        watcher.start()
        feed()
        expected = [list(b"frame" + i.to_bytes(4, "big")) for i in range(1, frames)]
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and list(received)[-len(expected):] != expected:
            time.sleep(0.01)
        stopping.set()
        drainer.join()
        watcher.join()
        tracer.stop()
    pty.close()
    intact = list(received)[-len(expected):] == expected
    dropped = sum(line == "Tracer: frame too long, dropped" for line in errors)
    # When the line outruns the consumer (as it does here, most of all with the GIL off)
    # messages pile up, up to the queue's bound. Each queued message (mostly 0 or 1 byte of
    # noise) costs its end offset, its time and its bytes, and once handed over its list and the list's
    # slot in the batch. A consumer like this one holds its previous batch while it takes the
    # next, and the allocators may keep a third batch's freed memory (glibc's arena of the
    # reader thread, the interpreter's per-thread pages on the free-threaded build). Beyond that
    # only a fixed amount may grow: the frame being assembled (at most 1 MiB), the line's
    # buffers and the threads' stacks.
    per_list = sys.getsizeof([0]) + 16 + 8
    bound = 16 * 1024 + QUEUE_BOUND * ((8 + 8 + 1) + 3 * per_list) // 1024
    report(f"noise: {sent[0]} bytes of noise gave {count[0] - len(expected)} messages, "
          f"{dropped} frames dropped for length, {len(expected) if intact else 0} of {len(expected)} "
          f"frames after it intact, resident memory peak {peak[0] - before:+d} KiB with a backlog of "
          f"{backlog[0]} messages (bound {bound} KiB: 16 MiB, and 17 B and three lists of {per_list} B "
          f"for each of {QUEUE_BOUND} queued messages)")
    check(intact, "noise: frames after the noise")
    check(dropped >= 1, "noise: the long frame was not dropped")
    check(peak[0] - before < bound, "noise: memory")


def threads_at_random(seconds: float):
    """Eight threads call every member (but fileno) at random on two tracers, each on a line that echoes,
    line control included, the three ways to take, while watchers of other threads attach, read
    a little and go.
    Run with the GIL forced off on a free-threaded build, nothing serialises them but the
    tracers themselves."""
    lines = [PtyPair() for _ in range(2)]
    echoes = [Echo(pty) for pty in lines]
    tracers = [Tracer.Tracer(pty.path, B115200) for pty in lines]
    received = [[] for _ in tracers]
    sent = [0] * len(tracers)
    stops = [0] * len(tracers)
    lock = threading.Lock()

    def message(tracer: int, thread: int, sequence: int) -> bytes:
        return bytes([tracer, thread]) + tagged(thread, sequence)

    def run(thread: int, until: float, with_stop: bool):
        rng = random.Random(thread)
        sequence = thread << 20 | (0 if with_stop else 1 << 19)
        while time.monotonic() < until:
            t = rng.randrange(len(tracers))
            action = rng.randrange(14)
            if action == 12:  # the whole trace: what was received in it counts as taken
                got = [bytes(record.data) for record in tracers[t].get_trace() if record.kind == "rx"]
                with lock:
                    received[t].extend(got)
            elif action == 13:
                got = [message for _, message in tracers[t].get_timed_messages()]
                with lock:
                    received[t].extend(got)
            elif action == 10:  # refused on a pty, with a line: the tracer goes on
                tracers[t].set_lines(dtr=rng.choice([None, False, True]), rts=rng.choice([None, False, True]))
            elif action == 11:  # a break holds the line; writers meanwhile wait for it
                tracers[t].send_break(rng.choice([0, 0.0005]))
                tracers[t].modem_lines()
            elif action == 0:
                tracers[t].start()
            elif action == 1 and with_stop:
                tracers[t].stop()
                with lock:
                    stops[t] += 1
            elif action < 5:
                if action == 4:  # a wait that stop() and start() may cut short
                    tracers[t].wait(rng.choice([0, 0.001, 0.01]))
                got = tracers[t].get_messages()
                with lock:
                    received[t].extend(got)
            else:
                tracers[t].start()
                tracers[t].write_message(message(t, thread, sequence))
                sequence += 1
                with lock:
                    sent[t] += 1

    watched = [0]

    def watcher(t: int, until: float):
        while time.monotonic() < until:
            try:
                seen = Watch(lines[t].path)
            except WatchError:  # stopped just now
                time.sleep(0.001)
                continue
            for _ in range(3):
                taken, held = seen.take()
                with lock:
                    watched[0] += len(taken)
                if not held:
                    break
                time.sleep(0.001)
            seen.close()

    def phase(with_stop: bool, duration: float):
        until = time.monotonic() + duration
        workers = [threading.Thread(target=run, args=(n, until, with_stop)) for n in range(8)]
        workers += [threading.Thread(target=watcher, args=(t, until)) for t in range(len(tracers))]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=duration + 30)
        return sum(w.is_alive() for w in workers)

    def classify(t: int, got: list, calm: bool) -> tuple[int, int, set]:
        wrong = garbled = 0
        intact = set()
        for m in map(bytes, got):
            if len(m) >= 7 and m[0] != t and m[0] < len(tracers) and m[2:] == tagged(m[1], int.from_bytes(m[3:7], "big")):
                wrong += 1
            elif len(m) >= 7 and m[0] == t and m[2:] == tagged(m[1], int.from_bytes(m[3:7], "big")):
                if not calm or m[4] & 0x08:  # in the calm phase, count only what it sent
                    intact.add(m)
            else:
                garbled += 1
        return wrong, garbled, intact

    with captured_stderr() as errors:
        began = time.monotonic()
        hung = phase(with_stop=True, duration=seconds)
        for tracer in tracers:
            tracer.stop()
        mixed = [classify(t, got, False) for t, got in enumerate(received)]
        mixed_sent, mixed_stops = sum(sent), sum(stops)
        # Without stop, every message written comes back. First the lines settle, and a lone
        # frame end completes whatever partial frame the readers kept.
        time.sleep(0.3)
        for t, tracer in enumerate(tracers):
            assert tracer.start()
            os.write(lines[t].master, b"\x00")
        time.sleep(0.3)
        for t, tracer in enumerate(tracers):
            tracer.get_messages()
            received[t].clear()
            sent[t] = 0
        hung += phase(with_stop=False, duration=seconds / 2)
        deadline = time.monotonic() + 10
        while sum(map(len, received)) < sum(sent) and time.monotonic() < deadline:
            for t, tracer in enumerate(tracers):
                received[t].extend(tracer.get_messages())
            time.sleep(0.005)
        calm = [classify(t, got, True) for t, got in enumerate(received)]
        elapsed = time.monotonic() - began
        for tracer in tracers:
            tracer.stop()
    for echo in echoes:
        echo.stop()
    for pty in lines:
        pty.close()
    busy = sum(line == "Tracer: write busy" for line in errors)
    wrong = sum(c[0] for c in mixed + calm)
    garbled_mixed = sum(c[1] for c in mixed)
    calm_back = sum(len(c[2]) for c in calm)
    calm_garbled = sum(c[1] for c in calm)
    gil = "off" if hasattr(sys, "_is_gil_enabled") and not sys._is_gil_enabled() else "on"
    report(f"threads (GIL {gil}): 8 threads on 2 tracers for {elapsed:.1f} s: with stop {mixed_sent} sent, "
           f"{sum(len(c[2]) for c in mixed)} back intact, {garbled_mixed} garbled across {mixed_stops} stops, "
           f"{wrong} to the wrong tracer; without stop {sum(sent)} sent, {calm_back} back intact, "
           f"{busy} dropped busy, {calm_garbled} garbled; {watched[0]} records watched; {hung} threads hung")
    check(hung == 0, "threads: a thread hung")
    check(wrong == 0, "threads: a message reached the wrong tracer")
    # A stop may cut one frame on its way out (a writer giving up) and one on its way in (the
    # reader keeps a partial frame across stop and start); nothing else may be garbled.
    check(garbled_mixed <= 2 * mixed_stops, "threads: garbled beyond what stops explain")
    check(calm_garbled == 0 and calm_back + busy == sum(sent), "threads: lost without stop")
    check(not any("failed" in line and "canceled" not in line for line in errors),
          f"threads: unexpected diagnostics {set(errors)}")


def waiting(seconds: float):
    """Eight threads wait and take on two tracers while each line brings numbered frames in
    chunks of any size: whichever thread reads a line (a waiter reads it itself while the reader
    rests), every message reaches exactly one taker, whole, and each batch keeps the line's order."""
    lines = [PtyPair() for _ in range(2)]
    tracers = [Tracer.Tracer(pty.path, B115200) for pty in lines]
    for tracer in tracers:
        assert tracer.start()
    sent = [0] * len(lines)
    batches: list[list[list[int]]] = [[] for _ in lines]
    lock = threading.Lock()
    feeding = threading.Event()
    feeding.set()
    taking = threading.Event()
    taking.set()

    def feed(line: int):
        rng = random.Random(line)
        pending = bytearray()
        while feeding.is_set():
            while len(pending) < 4096:
                pending += encode(tagged(line, sent[line]))
                sent[line] += 1
            cut = rng.randint(1, 600)
            try:
                del pending[:os.write(lines[line].master, pending[:cut])]
            except BlockingIOError:  # the line is full: the takers are behind
                time.sleep(0.001)
                continue
            if rng.random() < 0.2:
                time.sleep(rng.random() / 1000)
        # The rest of the last frames, so that every message counted is on the line.
        os.set_blocking(lines[line].master, True)
        os.write(lines[line].master, pending)

    def take(thread: int):
        rng = random.Random(100 + thread)
        while taking.is_set():
            t = rng.randrange(len(tracers))
            tracers[t].wait(rng.choice([0, 0.0005, 0.005, 0.05]))
            if batch := tracers[t].get_messages():
                with lock:
                    batches[t].append(batch)

    for pty in lines:
        os.set_blocking(pty.master, False)
    with captured_stderr() as errors:
        began = time.monotonic()
        feeders = [threading.Thread(target=feed, args=(n,)) for n in range(len(lines))]
        takers = [threading.Thread(target=take, args=(n,)) for n in range(8)]
        for t in feeders + takers:
            t.start()
        time.sleep(seconds)
        feeding.clear()
        for t in feeders:
            t.join()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with lock:
                if all(sum(map(len, b)) >= n for b, n in zip(batches, sent)):
                    break
            time.sleep(0.01)
        taking.clear()
        for t in takers:
            t.join(timeout=10)
        hung = sum(t.is_alive() for t in takers)
        elapsed = time.monotonic() - began
        for tracer in tracers:
            tracer.stop()
    for pty in lines:
        pty.close()
    lost = duplicated = garbled = disordered = received = 0
    for line, line_batches in enumerate(batches):
        counts = collections.Counter()
        for batch in line_batches:
            sequences = []
            for message in map(bytes, batch):
                sequence = int.from_bytes(message[1:5], "big") if len(message) >= 5 else -1
                if not 0 <= sequence < sent[line] or message != tagged(line, sequence):
                    garbled += 1
                    continue
                counts[sequence] += 1
                sequences.append(sequence)
            disordered += sequences != sorted(sequences)
        received += sum(counts.values())
        duplicated += sum(n - 1 for n in counts.values() if n > 1)
        lost += sent[line] - len(counts)
    report(f"waiting: 8 threads waiting and taking on 2 tracers for {elapsed:.1f} s: sent {sum(sent)}, "
           f"received {received} in {sum(map(len, batches))} batches, lost {lost}, duplicated {duplicated}, "
           f"garbled {garbled}, batches out of order {disordered}; {hung} threads hung")
    check(lost == 0 and duplicated == 0 and garbled == 0 and disordered == 0 and hung == 0, "waiting")
    check(not errors, f"waiting: unexpected diagnostics {set(errors)}")


def shared(seconds: float):
    """Eight tracers on one shared reader: four stream numbered frames in chunks of any size
    while four more are stopped and started again and again by threads of their own, with
    takers on every line. The streaming four lose nothing, garble nothing and keep their order
    (the others may begin a start in the middle of a frame); no thread or descriptor is left
    over."""
    lines = [PtyPair() for _ in range(8)]
    reader = Tracer.Tracer.Reader()
    tracers = [Tracer.Tracer(pty.path, B115200, reader=reader) for pty in lines]
    for tracer in tracers:
        assert tracer.start()
        tracer.fileno()  # made once, at the first wait: counted before
        tracer.wait(0)
    sent = [0] * len(lines)
    got: list[list[int]] = [[] for _ in lines]
    garbled = [0] * len(lines)
    feeding, taking, churning = threading.Event(), threading.Event(), threading.Event()
    for event in (feeding, taking, churning):
        event.set()
    starts = [0]

    def feed(line: int):
        rng = random.Random(line)
        pending = bytearray()
        while feeding.is_set():
            while len(pending) < 2048:
                pending += encode(tagged(line, sent[line]))
                sent[line] += 1
            try:
                del pending[:os.write(lines[line].master, pending[:rng.randint(1, 600)])]
            except BlockingIOError:
                time.sleep(0.001)
                continue
            time.sleep(rng.random() / 2000)
        os.set_blocking(lines[line].master, True)
        os.write(lines[line].master, pending)

    def take(line: int):
        while taking.is_set() or tracers[line].wait(0):
            tracers[line].wait(0.01)
            for message in map(bytes, tracers[line].get_messages()):
                sequence = int.from_bytes(message[1:5], "big") if len(message) >= 5 else -1
                if sequence < 0 or message != tagged(line, sequence):
                    garbled[line] += 1
                else:
                    got[line].append(sequence)

    def churn(line: int):
        rng = random.Random(50 + line)
        while churning.is_set():
            tracers[line].stop()
            time.sleep(rng.random() / 200)
            check(tracers[line].start(), "shared: a tracer started again on the shared reader")
            starts[0] += 1
            time.sleep(rng.random() / 100)

    for pty in lines:
        os.set_blocking(pty.master, False)
    with captured_stderr() as errors:
        fds, before = open_fds(), threads()
        workers = [threading.Thread(target=feed, args=(n,)) for n in range(8)]
        takers = [threading.Thread(target=take, args=(n,)) for n in range(8)]
        churners = [threading.Thread(target=churn, args=(n,)) for n in range(4, 8)]
        for t in workers + takers + churners:
            t.start()
        time.sleep(seconds)
        churning.clear()
        for t in churners:
            t.join()
        feeding.clear()
        for t in workers:
            t.join()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(len(got[n]) < sent[n] for n in range(4)):
            time.sleep(0.01)
        taking.clear()
        for t in takers:
            t.join(timeout=10)
        hung = sum(t.is_alive() for t in takers)
        left_threads, left_fds = threads() - before, open_fds() - fds
        for tracer in tracers:
            tracer.stop()
    for pty in lines:
        pty.close()
    lost = sum(sent[n] - len(set(got[n])) for n in range(4))
    disordered = sum(got[n] != sorted(got[n]) for n in range(8))
    garbled = garbled[:4]
    report(f"shared: 8 tracers on one reader for {seconds:.1f} s, {starts[0]} stops and starts of four: "
           f"sent {sum(sent)}, the streaming four lost {lost}; garbled {sum(garbled)}, lines out of order "
           f"{disordered}; {hung} takers hung, {left_threads} threads and {left_fds} descriptors left over")
    check(lost == 0 and sum(garbled) == 0 and disordered == 0 and hung == 0, "shared")
    check(left_threads <= 0 and left_fds <= 0, "shared: threads or descriptors left over")
    check(not errors, f"shared: unexpected diagnostics {set(errors)}")


def report(line: str):
    os.write(REPORT, (line + "\n").encode())


def main():
    global REPORT
    # The native readers print a line each when they start; keep the report readable.
    sys.stdout.flush()
    REPORT = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--short", action="store_true", help="a quick run, as make test does")
    short = parser.parse_args().short
    began = time.monotonic()
    accounting(writers=8, per_writer=500 if short else 10_000)
    churn(cycles=50 if short else 1000)
    device_gone(writers=4)
    noise(seconds=1 if short else 5, frames=100)
    threads_at_random(seconds=3 if short else 30)
    waiting(seconds=2 if short else 20)
    shared(seconds=2 if short else 20)
    if failures:
        report(f"stress: failed: {', '.join(failures)}")
    failed = len({f.split(':')[0] for f in failures})
    report(f"stress ({'short' if short else 'full'} run, {time.monotonic() - began:.0f} s)")
    report(f"stress: {7 - failed} passed, {failed} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
