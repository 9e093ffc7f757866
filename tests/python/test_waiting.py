"""Waiting for messages instead of polling: Tracer.wait(), its descriptor for selectors, and
the asyncio helpers. Bounds on time are generous (a loaded machine); what is checked is that a
wait ends for the right reason, never too early, and loses or takes nothing it should not."""

import array
import asyncio
import fcntl
import os
import select
import termios
import threading
import time

import pytest

import Tracer
import tracer_asyncio
from conftest import B115200, run_isolated
from seven_bit import encode
from tracer_monitor.device.simulator import SimulatedDevice, answer

SLACK = 2.0  # how late a wait may end on a loaded machine


def readable(tracer) -> bool:
    return bool(select.select([tracer.fileno()], [], [], 0)[0])


def line_drained(device) -> bool:
    """Whether the reader has read everything written to the line."""
    waiting = array.array("i", [0])
    fcntl.ioctl(device.slave, termios.FIONREAD, waiting)
    return waiting[0] == 0


def later(seconds: float, action) -> threading.Thread:
    thread = threading.Thread(target=lambda: (time.sleep(seconds), action()))
    thread.start()
    return thread


# --- Tracer.wait ---------------------------------------------------------------------------

@pytest.mark.parametrize("trigger, expected", [("message", True), ("stop", False)])
def test_a_waiter_wakes_on_a_message_or_on_stop(running, device, trigger, expected):
    action = (lambda: device.write(encode(b"hi"))) if trigger == "message" else running.stop
    began = time.monotonic()
    other = later(0.2, action)
    assert running.wait(30) is expected
    assert 0.2 <= time.monotonic() - began < 0.2 + SLACK
    other.join()
    assert running.get_messages() == ([[0x68, 0x69]] if expected else [])


def test_every_waiter_wakes_on_stop(running):
    results = []
    waiters = [threading.Thread(target=lambda: results.append(running.wait())) for _ in range(6)]
    for waiter in waiters:
        waiter.start()
    time.sleep(0.2)
    running.stop()
    for waiter in waiters:
        waiter.join(SLACK)
    assert results == [False] * 6


@pytest.mark.parametrize("timeout", [0, 0.05, 0.3])
def test_the_timeout_holds(running, timeout):
    began = time.monotonic()
    assert running.wait(timeout) is False
    assert timeout <= time.monotonic() - began < timeout + SLACK


def test_queued_messages_stay_and_end_every_wait_at_once(running, device):
    device.write(encode(b"a") + encode(b"b"))
    assert running.wait(5) is True
    time.sleep(0.05)
    for timeout in (None, 0, 10):
        assert running.wait(timeout) is True
    assert running.get_messages() == [[0x61], [0x62]]
    assert running.wait(0) is False


def test_a_wait_with_no_time_reads_what_the_line_holds(running, device):
    """wait(0) looks at the line itself: a message that the reader has not read yet (it rests
    while a waiter that keeps finding messages comes and goes) is queued by the look, and the
    answer is True, not "nothing yet"."""
    looked = 0  # rounds in which the message was seen sitting in the line when wait(0) came
    for n in range(30):
        device.write(encode(bytes([n])))
        if n >= 2:  # in a waiter's rhythm by now
            deadline = time.monotonic() + 1
            while line_drained(device) and time.monotonic() < deadline:
                pass
            looked += not line_drained(device)
            assert running.wait(0), f"round {n}: the message was left in the line"
        assert running.wait(10 * SLACK)
        assert running.get_messages() == [[n]]
    assert looked > 0, "the reader read every message at once: nothing was left for the look"


def test_nothing_can_arrive_at_a_tracer_that_is_not_running(device):
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.wait() is False and tracer.running is False  # never started
    assert tracer.start() and tracer.running is True
    device.write(encode(b"kept"))
    assert tracer.wait(5)
    tracer.stop()
    assert tracer.running is False
    assert tracer.wait() is True, "stopped, yet a message is queued"
    tracer.get_messages()
    assert tracer.wait() is False


@pytest.mark.parametrize("timeout, error, text", [
    (-1, ValueError, "0 or more"), (-0.001, ValueError, "0 or more"), (float("nan"), ValueError, "0 or more"),
    ("1", TypeError, "not str"), ([1], TypeError, "not list"), (object(), TypeError, "not object"),
])
def test_bad_timeouts(running, timeout, error, text):
    with pytest.raises(error, match=text):
        running.wait(timeout)
    if error is ValueError:
        with pytest.raises(error, match=text):
            asyncio.run(tracer_asyncio.get_messages(running, timeout))


def test_signals_interrupt_a_wait_in_the_main_thread():
    result = run_isolated("""
    import os, signal, threading, time
    import Tracer
    from conftest import B115200, Device
    device = Device()
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()
    def ring(signum, seconds):
        threading.Timer(seconds, os.kill, (os.getpid(), signum)).start()

    ring(signal.SIGINT, 0.2)
    began = time.monotonic()
    try:
        tracer.wait()
    except KeyboardInterrupt:
        print(f"interrupted after {time.monotonic() - began:.1f} s")

    class Alarm(Exception):
        pass
    def raise_alarm(signum, frame):
        raise Alarm
    signal.signal(signal.SIGALRM, raise_alarm)
    ring(signal.SIGALRM, 0.2)
    try:
        tracer.wait(60)
    except Alarm:
        print("the handler's exception ends the wait")

    # A handler that returns lets the wait go on to its end.
    signal.signal(signal.SIGALRM, lambda signum, frame: None)
    ring(signal.SIGALRM, 0.1)
    began = time.monotonic()
    print("waited on", tracer.wait(0.5), time.monotonic() - began >= 0.5)
    tracer.stop()
    """, timeout=30)
    lines = [line for line in result.stdout.splitlines() if line != "Read loop"]
    assert len(lines) == 3, result.stdout + result.stderr
    assert lines[0].startswith("interrupted after ") and float(lines[0].split()[2]) < 0.2 + SLACK
    assert lines[1:] == ["the handler's exception ends the wait", "waited on False True"]


# --- fileno --------------------------------------------------------------------------------

def test_the_descriptor_follows_the_queue(running, device):
    fd = running.fileno()
    assert os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]", "never the device's own"
    assert os.get_inheritable(fd) is False
    steps = [
        ("started, nothing queued", lambda: None, False),
        ("a message", lambda: (device.write(encode(b"x")), running.wait(5)), True),
        ("taken", running.get_messages, False),
        ("stopped", running.stop, True),
        ("taken after the stop", running.get_messages, True),
        ("started again", running.start, False),
        ("another message", lambda: (device.write(encode(b"y")), running.wait(5)), True),
        ("stopped with it queued", running.stop, True),
        ("started with it queued", running.start, True),
        ("taken", running.get_messages, False),
    ]
    for what, step, expected in steps:
        step()
        assert readable(running) is expected, what
        assert running.fileno() == fd, what


def test_a_forked_child_sees_only_its_own_queue():
    result = run_isolated("""
    import os, select, sys, time, warnings
    import Tracer
    from conftest import B115200, Device
    from seven_bit import encode
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with a reader running
    device = Device()
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()
    fd = tracer.fileno()
    readable = lambda: bool(select.select([fd], [], [], 0)[0])
    to_child_r, to_child_w = os.pipe()
    to_parent_r, to_parent_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.read(to_child_r, 1)  # the parent has a message queued now
        print("child", tracer.fileno() == fd, readable(), tracer.wait(0), tracer.wait(), tracer.get_messages(),
              flush=True)
        os.write(to_parent_w, b"x")
        os._exit(0)
    device.write(encode(b"parent's"))
    assert tracer.wait(5)
    os.write(to_child_w, b"x")
    os.read(to_parent_r, 1)  # the child has looked, and taken from its own queue
    print("parent", readable(), tracer.get_messages())
    os.waitpid(pid, 0)
    tracer.stop()
    """, timeout=30)
    lines = [line for line in result.stdout.splitlines() if line != "Read loop"]
    assert lines == ["child True False False False []",
                     "parent True [[112, 97, 114, 101, 110, 116, 39, 115]]"], result.stdout + result.stderr


# --- asyncio -------------------------------------------------------------------------------

def test_request_and_answer_in_asyncio():
    async def exchange(tracer) -> list[bytes]:
        answers = []
        for message in (b"\x01\x02", b"ping", bytes(range(100))):
            tracer.write_message(message)
            answers += [bytes(m) for m in await tracer_asyncio.get_messages(tracer, timeout=5)]
        return answers

    with SimulatedDevice(period=None) as device:
        tracer = Tracer.Tracer(device.path, B115200)
        assert tracer.start()
        got = asyncio.run(exchange(tracer))
        tracer.stop()
    assert got == [answer(1, b"\x01\x02"), answer(2, b"ping"), answer(3, bytes(range(100)))]


def test_asyncio_timeout_and_stop(running):
    async def scenario():
        loop = asyncio.get_running_loop()
        began = loop.time()
        first = await tracer_asyncio.get_messages(running, timeout=0.2)
        waited = loop.time() - began
        loop.call_later(0.2, running.stop)
        second = await tracer_asyncio.get_messages(running)  # no limit: the stop ends it
        third = await tracer_asyncio.get_messages(running)  # stopped with nothing queued: at once
        return first, waited, second, third

    first, waited, second, third = asyncio.run(asyncio.wait_for(scenario(), 30))
    assert (first, second, third) == ([], [], [])
    assert 0.2 <= waited < 0.2 + SLACK


def test_a_cancelled_get_messages_takes_nothing(running, device):
    async def scenario():
        waiting = asyncio.create_task(tracer_asyncio.get_messages(running))
        await asyncio.sleep(0.1)
        assert not waiting.done()
        device.write(encode(b"for the next one"))
        # Queued, and the waiter woken, but cancelled before it runs again (the loop waits here):
        # the message stays for the next one.
        assert running.wait(5)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        return await tracer_asyncio.get_messages(running, timeout=5)

    assert asyncio.run(asyncio.wait_for(scenario(), 30)) == [list(b"for the next one")]


def test_many_waiters_on_one_tracer_in_one_loop(running, device):
    async def scenario():
        tasks = [asyncio.create_task(tracer_asyncio.get_messages(running, timeout=20)) for _ in range(3)]
        await asyncio.sleep(0.1)
        for n in range(3):
            device.write(encode(bytes([n])))
            while sum(task.done() for task in tasks) <= n:
                await asyncio.sleep(0.01)
        return sorted([message for task in tasks for message in await task])

    assert asyncio.run(asyncio.wait_for(scenario(), 30)) == [[0], [1], [2]]


def test_batches_end_after_the_stop_with_everything_before_it(running, device):
    frames = [encode(n.to_bytes(2, "big")) for n in range(300)]

    async def scenario():
        got = []
        async for batch in tracer_asyncio.batches(running):
            got += batch
            if len(got) == 100:
                # The rest is queued while this batch is in hand; the stop comes before it is taken.
                device.write(b"".join(frames[100:]))
                while not (running.wait(0) and line_drained(device)):
                    await asyncio.sleep(0.01)
                running.stop()
        return got

    device.write(b"".join(frames[:100]))
    got = asyncio.run(asyncio.wait_for(scenario(), 30))
    assert [int.from_bytes(bytes(m), "big") for m in got] == list(range(300))


def test_batches_from_many_tracers(tmp_path):
    from conftest import Device
    devices = [Device() for _ in range(3)]
    tracers = [Tracer.Tracer(d.path, B115200) for d in devices]
    for tracer in tracers:
        assert tracer.start()

    async def scenario():
        got = {id(t): [] for t in tracers}
        for n, d in enumerate(devices):
            d.write(encode(bytes([n, 0])))
        async for tracer, batch in tracer_asyncio.batches_from(tracers, interval=0.01):
            got[id(tracer)] += batch
            if all(len(messages) == 1 for messages in got.values()):
                for n, d in enumerate(devices):
                    d.write(encode(bytes([n, 1])))
            if all(len(messages) == 2 for messages in got.values()):
                for t in tracers:
                    t.stop()
        return [got[id(t)] for t in tracers]

    try:
        assert asyncio.run(asyncio.wait_for(scenario(), 30)) == [[[n, 0], [n, 1]] for n in range(3)]
    finally:
        for t in tracers:
            t.stop()
        for d in devices:
            d.close()


# --- batches on a busy line ----------------------------------------------------------------

def stream(device, count: int) -> threading.Thread:
    """The device sends `count` numbered messages, one a millisecond or as fast as it gets to."""
    def send():
        for n in range(count):
            device.write(encode(n.to_bytes(2, "big")))
            time.sleep(0.001)
    thread = threading.Thread(target=send)
    thread.start()
    return thread


@pytest.mark.parametrize("how", ["wait", "asyncio"])
def test_a_busy_line_wakes_its_waiter_for_batches(running, device, how):
    """A waiter that keeps finding messages is woken for several at a time, not for each, and
    gets every one of them in order."""
    count, batches, got = 300, [], []
    sender = stream(device, count)

    def take(batch):
        batches.append(len(batch))
        got.extend(int.from_bytes(bytes(m), "big") for m in batch)

    if how == "wait":
        deadline = time.monotonic() + 30
        while len(got) < count and time.monotonic() < deadline:
            if running.wait(1) and (batch := running.get_messages()):
                take(batch)
    else:
        async def follow():
            async for batch in tracer_asyncio.batches(running):
                take(batch)
                if len(got) >= count:
                    return
        asyncio.run(asyncio.wait_for(follow(), 30))
    sender.join()
    assert got == list(range(count))
    assert len(batches) < count / 2, f"{len(batches)} wakes for {count} messages"


def test_a_lone_message_is_never_slept_through(running, device):
    """A message that the reader thread reads just as a waiter comes to read the device itself
    wakes that waiter all the same: it never sleeps until its timeout with the message queued."""
    frame = encode(bytes(range(16)))
    for round in range(600):
        time.sleep(0.009)  # past the reader's rest: it watches the line as the message comes
        began = time.monotonic()
        device.write(frame)
        assert running.wait(10 * SLACK)
        assert time.monotonic() - began < 2 * SLACK, f"round {round}: the waiter slept through its message"
        assert running.get_messages() == [list(range(16))]


def numbers(batch) -> list[int]:
    return [int.from_bytes(bytes(m), "big") for m in batch]


async def cancel_after_a_stall(task: "asyncio.Task[None]") -> None:
    """Cancels `task` right after the loop stalled (a busy host, a slow callback): once the stall
    ends, what woke the task (its line's descriptor, or the loop's beat, due sooner) and the cancel
    are handled in the same pass of the loop, the wake first. A task must not have taken anything
    for a wake it never got to see."""
    loop = asyncio.get_running_loop()
    loop.call_later(0.015, task.cancel)
    time.sleep(0.020)  # the stall: the loop runs nothing meanwhile
    with pytest.raises(asyncio.CancelledError):
        await task


async def consumer(tracer, how: str, got: list[int], took: asyncio.Event) -> None:
    """Takes the line's messages the way `how` names, recording each batch as it is handed over."""
    def record(batch) -> None:
        got.extend(numbers(batch))
        took.set()
    if how == "batches":
        async for batch in tracer_asyncio.batches(tracer):
            record(batch)
    elif how == "get_messages":
        while True:
            record(await tracer_asyncio.get_messages(tracer))
    else:
        async for _, batch in tracer_asyncio.batches_from([tracer]):
            record(batch)


@pytest.mark.parametrize("how", ["batches", "get_messages", "batches_from"])
def test_a_consumer_cancelled_right_after_a_stall_takes_nothing(running, device, how):
    """A consumer on a streaming line, cancelled again and again right after the loop stalled:
    every message reaches it or the next taker, once and in order."""
    count, rounds = 4000, 40

    async def scenario():
        got: list[int] = []
        sender = stream(device, count)
        for _ in range(rounds):
            took = asyncio.Event()
            task = asyncio.create_task(consumer(running, how, got, took))
            await asyncio.wait_for(took.wait(), 10)  # it has taken a batch and waits for the next
            await cancel_after_a_stall(task)
        await asyncio.to_thread(sender.join)
        while len(got) < count:
            more = numbers(await tracer_asyncio.get_messages(running, timeout=5))
            if not more:
                break
            got += more
        return got

    assert asyncio.run(asyncio.wait_for(scenario(), 60)) == list(range(count))


def test_tasks_on_busy_lines_take_everything_and_a_cancelled_one_nothing():
    """A task per busy line, their next batches taken after the loop's shared beat: each gets its
    own line's messages, all and in order; a task cancelled right after a stall of the loop, with
    its beat come, has taken nothing, so what came meanwhile is there for the next taker."""
    from conftest import Device
    devices = [Device() for _ in range(3)]
    tracers = [Tracer.Tracer(d.path, B115200) for d in devices]
    for tracer in tracers:
        assert tracer.start()
    count = 300

    async def follow(tracer, got):
        async for batch in tracer_asyncio.batches(tracer):
            got.extend(numbers(batch))
            if len(got) >= count:
                return

    async def scenario():
        got = [[] for _ in tracers]
        senders = [stream(d, count) for d in devices]
        took = asyncio.Event()
        quitter = asyncio.create_task(consumer(tracers[2], "batches", got[2], took))
        await asyncio.wait_for(took.wait(), 10)
        await cancel_after_a_stall(quitter)
        await asyncio.gather(*(follow(t, g) for t, g in zip(tracers[:2], got[:2])))
        for sender in senders:
            await asyncio.to_thread(sender.join)
        while len(got[2]) < count:
            more = numbers(await tracer_asyncio.get_messages(tracers[2], 5))
            if not more:
                break
            got[2] += more
        return got

    try:
        assert asyncio.run(asyncio.wait_for(scenario(), 60)) == [list(range(count))] * 3
    finally:
        for t in tracers:
            t.stop()
        for d in devices:
            d.close()
