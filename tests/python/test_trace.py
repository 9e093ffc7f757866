"""The trace: every message with the time it arrived or was sent, and the line's events, taken in
the order they happened, whichever way the consumer waits. A played device notes when it wrote each
message, from a process of its own, on the same clock."""

import asyncio
import fcntl
import json
import os
import statistics
import struct
import subprocess
import sys
import threading
import time

import pytest

import Tracer
import tracer_asyncio
from conftest import SUPPORT, B115200
from harness import until
from seven_bit import encode

TIOCVHANGUP = 0x5437
TIOCSPTLCK = 0x40045431
COMMAND = os.path.join(os.path.dirname(sys.executable), "tracer-monitor")


class TimedDevice:
    """tests/support/timed_device.py on the device's side of the pty."""

    def __init__(self, device, count: int, interval_ms: float, burst: int = 1) -> None:
        self.count = count
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(SUPPORT, "timed_device.py"), str(device.master), str(count),
             str(interval_ms), str(burst)],
            pass_fds=[device.master], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, PYTHONPATH=SUPPORT), start_new_session=True)

    def begin(self) -> None:
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def noted(self) -> dict[int, tuple[int, int]]:
        """For each message, when its burst's write began and ended."""
        out, _ = self.process.communicate(timeout=60)
        bursts = json.loads(out)
        ends = [first for first, _, _ in bursts[1:]] + [self.count]
        return {n: (before, after) for (first, before, after), end in zip(bursts, ends) for n in range(first, end)}


def number(message) -> int:
    return int.from_bytes(bytes(message), "big")


def polling(tracer, device, count):
    """A consumer that takes what is queued every 20 ms."""
    got = []
    deadline = time.monotonic() + 30
    while len(got) < count and time.monotonic() < deadline:
        time.sleep(0.02)
        got += tracer.get_timed_messages()
    return got


def waiting(tracer, device, count):
    got = []
    deadline = time.monotonic() + 30
    while len(got) < count and time.monotonic() < deadline:
        if tracer.wait(1):
            got += tracer.get_timed_messages()
    return got


def in_a_task(tracer, device, count):
    async def consume():
        got = []
        async for batch in tracer_asyncio.timed_batches(tracer):
            got += batch
            if len(got) >= count:
                return got
        return got
    return asyncio.run(asyncio.wait_for(consume(), 30))


CONSUMERS = {"polling every 20 ms": polling, "blocked in wait()": waiting, "an asyncio task": in_a_task}


def errors(stamps: dict[int, int], noted: dict[int, tuple[int, int]]) -> list[int]:
    """How late each message was stamped after its write ended, in ns; none was stamped before its
    write began."""
    for n, stamp in stamps.items():
        assert stamp >= noted[n][0], f"message {n} stamped {noted[n][0] - stamp} ns before it was written"
    return [stamps[n] - noted[n][1] for n in sorted(stamps)]


def check_true_times(stamps: dict[int, int], noted: dict[int, tuple[int, int]], apart: bool) -> None:
    late = errors(stamps, noted)
    assert statistics.median(late) < 5e6, f"median {statistics.median(late) / 1e6:.1f} ms late"
    if apart:
        # Messages written milliseconds apart are stamped apart, not a batch at once (a loaded host
        # may read two together now and then).
        together = sum(stamps[n] - stamps[n - 1] < 100_000 for n in sorted(stamps)[1:])
        assert together < len(stamps) // 4, f"{together} of {len(stamps)} stamped together with the one before"


@pytest.mark.parametrize("consumer", CONSUMERS)
@pytest.mark.parametrize("interval_ms, burst", [(2, 1), (20, 10)], ids=["a message every 2 ms", "bursts of 10"])
def test_messages_carry_the_time_they_arrived(device, consumer, interval_ms, burst):
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()
    played = TimedDevice(device, 300, interval_ms, burst)
    played.begin()
    got = CONSUMERS[consumer](tracer, device, 300)
    tracer.stop()
    noted = played.noted()
    assert [number(message) for _, message in got] == list(range(300))
    assert all(isinstance(message, bytes) for _, message in got)
    stamps = {number(message): round(stamp * 1e9) for stamp, message in got}
    check_true_times(stamps, noted, apart=burst == 1)


def test_the_monitor_prints_the_time_each_message_arrived(device):
    monitor = subprocess.Popen([COMMAND, device.path, "--json", "--count", "300"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        while "opened" not in monitor.stderr.readline():
            pass
        played = TimedDevice(device, 300, 2)
        played.begin()
        out, _ = monitor.communicate(timeout=60)
    finally:
        monitor.kill()
    records = [json.loads(line) for line in out.splitlines()]
    stamps = {int(r["data"], 16): r["time_ns"] for r in records}
    assert sorted(stamps) == list(range(300))
    assert all(abs(r["time"] - r["time_ns"] / 1e9) < 1e-6 for r in records)
    check_true_times(stamps, played.noted(), apart=True)


def test_the_trace_holds_both_ways_and_the_events_in_order(device):
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()
    assert tracer.get_trace() == []  # from here on, the messages sent are in the trace too
    began = time.time_ns()
    tracer.write_message(b"\x01\x02")
    device.write(encode(b"answer"))
    assert until(lambda: tracer.wait(0))
    tracer.send_break(0.01)
    # The device goes: hung up, held away, then back.
    fcntl.ioctl(device.master, TIOCSPTLCK, struct.pack("i", 1))
    fcntl.ioctl(device.slave, TIOCVHANGUP)
    assert until(lambda: not tracer.connected)
    fcntl.ioctl(device.master, TIOCSPTLCK, struct.pack("i", 0))
    assert until(lambda: tracer.connected)
    device.write(encode(b"after"))
    trace = []
    assert until(lambda: bool(trace.extend(tracer.get_trace())) or any(r.data == b"after" for r in trace))
    tracer.stop()
    assert [(r.kind, r.data, r.detail) for r in trace] == [
        ("tx", b"\x01\x02", ""), ("rx", b"answer", ""), ("break", b"", "10 ms"), ("gone", b"", "hung up"),
        ("back", b"", ""), ("rx", b"after", "")]
    times = [r.time_ns for r in trace]
    assert times == sorted(times) and began <= times[0] <= time.time_ns()
    assert all(r.time == r[0] and r.time_ns == r[1] and abs(r.time - r.time_ns / 1e9) < 1e-6 for r in trace)
    assert repr(trace[0]).startswith("Tracer.Record(time=")


def test_events_wake_a_consumer_that_takes_the_trace_and_no_other(device):
    """A gap wakes a consumer of the trace as a message would; one that takes messages alone is not
    woken for what it never takes (it would find nothing, again and again)."""
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()
    fcntl.ioctl(device.master, TIOCSPTLCK, struct.pack("i", 1))
    fcntl.ioctl(device.slave, TIOCVHANGUP)
    assert until(lambda: not tracer.connected)
    assert not tracer.wait(0.3), "woken for an event its consumer does not take"
    assert tracer.get_messages() == []
    gone = tracer.get_trace()
    assert [r.kind for r in gone] == ["gone"]
    woken = []
    waiter = threading.Thread(target=lambda: woken.append(tracer.wait(10)))
    waiter.start()
    time.sleep(0.05)
    fcntl.ioctl(device.master, TIOCSPTLCK, struct.pack("i", 0))
    waiter.join(15)
    assert woken == [True], "the device back does not wake the trace's consumer"
    assert [r.kind for r in tracer.get_trace()] == ["back"]
    tracer.stop()


def test_trace_batches_in_asyncio_end_with_the_stop(device):
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()

    async def follow():
        seen = []
        async for batch in tracer_asyncio.trace_batches(tracer):
            seen += [(r.kind, r.data) for r in batch]
            if ("rx", b"two") in seen:
                tracer.stop()
        return seen

    async def main():
        following = asyncio.create_task(follow())
        await asyncio.sleep(0.05)
        tracer.write_message(b"one")
        device.write(encode(b"two"))
        return await asyncio.wait_for(following, 10)

    assert asyncio.run(main()) == [("tx", b"one"), ("rx", b"two")]


ANSWERING = """
import os, select, sys, time
from seven_bit import encode
fd, delay = int(sys.argv[1]), float(sys.argv[2])
for _ in range(int(sys.argv[3])):
    select.select([fd], [], [])
    os.read(fd, 4096)  # a request
    time.sleep(delay)
    os.write(fd, encode(b"answer"))
    print(time.time_ns(), flush=True)
"""


def answering(device, delay: float, rounds: int) -> subprocess.Popen:
    """A device in a process of its own that answers each request after `delay` seconds, and says
    when each answer was written."""
    return subprocess.Popen([sys.executable, "-c", ANSWERING, str(device.master), str(delay), str(rounds)],
                            pass_fds=[device.master], stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=SUPPORT), start_new_session=True)


def test_an_answer_awaited_in_asyncio_is_stamped_when_it_came_even_by_a_busy_loop(device):
    """A task awaiting an answer has the line lent to its loop, which reads the answer itself; if
    the loop is busy elsewhere when it comes, the tracer's reader takes it as it comes all the same."""
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()
    device_side = answering(device, 0.01, 2)

    async def exchange(stall: float) -> tuple[float, bytes]:
        loop = asyncio.get_running_loop()
        tracer.write_message(b"request")
        if stall:
            loop.call_later(0.002, time.sleep, stall)  # the loop busy while the answer comes
        got = await tracer_asyncio.get_timed_messages(tracer, timeout=5)
        assert len(got) == 1
        return got[0]

    idle = asyncio.run(exchange(0))
    busy = asyncio.run(exchange(0.2))
    written = [int(line) for line in device_side.communicate(timeout=30)[0].split()]
    tracer.stop()
    assert [message for _, message in (idle, busy)] == [b"answer", b"answer"]
    for (stamp, _), at in zip((idle, busy), written):
        late = stamp * 1e9 - at
        assert -1e6 < late < 50e6, f"stamped {late / 1e6:.1f} ms after the answer was written"


def test_request_and_answer_in_asyncio_go_on_through_a_gap(device):
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()
    device_side = answering(device, 0, 4)

    async def rounds(count: int) -> list[bytes]:
        answers = []
        for _ in range(count):
            tracer.write_message(b"request")
            answers += [message for _, message in await tracer_asyncio.get_timed_messages(tracer, timeout=5)]
        return answers

    assert asyncio.run(rounds(2)) == [b"answer"] * 2
    fcntl.ioctl(device.master, TIOCSPTLCK, struct.pack("i", 1))
    fcntl.ioctl(device.slave, TIOCVHANGUP)
    assert until(lambda: not tracer.connected)
    fcntl.ioctl(device.master, TIOCSPTLCK, struct.pack("i", 0))
    assert until(lambda: tracer.connected)
    assert asyncio.run(rounds(2)) == [b"answer"] * 2, "the line lent after the gap is the new one"
    device_side.communicate(timeout=30)
    tracer.stop()


class Looking(Tracer.Tracer):
    """A tracer that notes the form in which its loop takes what a lent line holds."""

    def __init__(self, path: str) -> None:
        super().__init__(path, B115200)
        self.looks: list[object] = []

    def _look_and_take(self, form):
        self.looks.append(form)
        return super()._look_and_take(form)


Form = Tracer.Tracer._Form


@pytest.mark.parametrize("take, form, answered", [
    (tracer_asyncio.get_messages, Form.messages, lambda got: got == [list(b"answer")]),
    (tracer_asyncio.get_timed_messages, Form.timed_messages,
     lambda got: [(type(time), message) for time, message in got] == [(float, b"answer")]),
    (tracer_asyncio.get_trace, Form.trace,
     lambda got: [(type(r), r.kind, r.data) for r in got] == [(Tracer.Tracer.Record, "rx", b"answer")]),
], ids=["messages", "timed_messages", "trace"])
def test_a_lent_line_is_taken_as_the_awaited_take_would(device, take, form, answered):
    """The answer read on a lent line comes in the form of the call that awaits it. A fresh tracer
    each round: the lent path is the loop's whenever the answer comes while it awaits, which an idle
    loop and an answer 10 ms late make the rule, but not a certainty on a loaded machine."""
    rounds = 20
    device_side = answering(device, 0.01, rounds)
    looks: list[object] = []
    for _ in range(rounds):
        tracer = Looking(device.path)
        assert tracer.start()

        async def exchange():
            tracer.write_message(b"request")
            return await take(tracer, timeout=5)

        got = asyncio.run(exchange())
        tracer.stop()
        assert answered(got), got
        looks += tracer.looks
        if looks:
            break
    device_side.kill()
    device_side.wait()
    assert looks, f"the loop never took from a lent line in {rounds} rounds"
    assert all(type(look) is Form and look == form for look in looks), looks
