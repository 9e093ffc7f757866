"""Waiting for a Tracer's messages in asyncio, without blocking the event loop.

The loop watches each tracer's fileno(), which is readable while messages are queued and from
stop() on: there is no thread per tracer, and busy lines share one timer per loop (the beat).

    import asyncio
    import Tracer
    import tracer_asyncio

    async def main() -> None:
        tracer = Tracer.Tracer("/dev/ttyUSB0", 115200)
        if not tracer.start():
            return
        tracer.write_message(b"\\x01\\x02")
        answer = await tracer_asyncio.get_messages(tracer, timeout=1.0)  # [] if none came
        async for batch in tracer_asyncio.batches(tracer):  # until the tracer is stopped
            for message in batch:
                print(bytes(message).hex())

    asyncio.run(main())
"""

import asyncio
import math
from collections.abc import AsyncIterator, Callable, Sequence
from typing import TYPE_CHECKING, Literal, Protocol, TypeVar

from ._beat import loop_beat
from ._watch import expire, forget, readable, taken, watch_lent

if TYPE_CHECKING:
    from Tracer import Tracer

__all__ = ["Watchable", "get_messages", "batches", "batches_from", "get_timed_messages", "timed_batches",
           "get_trace", "trace_batches"]

T = TypeVar("T")

# Which of the tracer's takes a batch comes from, by the name of its Tracer._Form member: a lent
# line's take (_look_and_take) must return what that take would.
_Form = Literal["messages", "timed_messages", "trace"]


class Watchable(Protocol):
    """What these functions use of a Tracer.Tracer."""

    def get_messages(self) -> list[list[int]]: ...
    def fileno(self) -> int: ...
    def wait(self, timeout: float | None = None) -> bool: ...
    @property
    def running(self) -> bool: ...


class TimedWatchable(Watchable, Protocol):
    """What the timed functions use of a Tracer.Tracer besides."""

    def get_timed_messages(self) -> list[tuple[float, bytes]]: ...
    def get_trace(self) -> "list[Tracer.Record]": ...


def _check(timeout: float | None) -> None:
    if timeout is not None and (math.isnan(timeout) or timeout < 0):
        raise ValueError(f"timeout must be a number of seconds, 0 or more, or None; got {timeout!r}")


async def get_messages(tracer: Watchable, timeout: float | None = None) -> list[list[int]]:
    """Waits until at least one message is queued and returns them all, oldest first; returns []
    once `timeout` seconds have passed (None: no limit) or once the tracer is stopped with
    nothing queued. A call that is cancelled has taken no message."""
    _check(timeout)
    return await _get(tracer, timeout, tracer.get_messages, "messages")


async def get_timed_messages(tracer: TimedWatchable, timeout: float | None = None) -> list[tuple[float, bytes]]:
    """As get_messages(), each message as (time it arrived, bytes): see Tracer.get_timed_messages()."""
    _check(timeout)
    return await _get(tracer, timeout, tracer.get_timed_messages, "timed_messages")


async def get_trace(tracer: TimedWatchable, timeout: float | None = None) -> "list[Tracer.Record]":
    """As get_messages(), for the whole trace: messages both ways and the line's events, each with
    its time (see Tracer.get_trace()); an event wakes it as a message does."""
    _check(timeout)
    return await _get(tracer, timeout, tracer.get_trace, "trace")


async def _get(tracer: Watchable, timeout: float | None, take: Callable[[], list[T]], form: _Form) -> list[T]:
    batch = take()
    if batch or not tracer.running or timeout == 0:
        return batch
    loop = asyncio.get_running_loop()
    return await _next_batch(tracer, loop, None if timeout is None else loop.time() + timeout, take, form)


def batches(tracer: Watchable) -> AsyncIterator[list[list[int]]]:
    """Each batch of messages as it comes, oldest first; ends once the tracer is stopped and
    every message queued before the stop has been yielded. A message on a quiet line comes at
    once; a busy line's come in batches at most 8 ms apart (a thread in wait() gets them at most
    12 ms apart)."""
    return _batches(tracer, tracer.get_messages, "messages")


def timed_batches(tracer: TimedWatchable) -> AsyncIterator[list[tuple[float, bytes]]]:
    """As batches(), each message as (time it arrived, bytes)."""
    return _batches(tracer, tracer.get_timed_messages, "timed_messages")


def trace_batches(tracer: TimedWatchable) -> "AsyncIterator[list[Tracer.Record]]":
    """As batches(), for the whole trace: messages both ways and the line's events (a gap, a change
    of the lines, a break), each a Tracer.Record with its time, in the order they happened."""
    return _batches(tracer, tracer.get_trace, "trace")


async def _batches(tracer: Watchable, take: Callable[[], list[T]], form: _Form) -> AsyncIterator[list[T]]:
    loop = asyncio.get_running_loop()
    beat = loop_beat(loop)
    batch = take()
    while batch or tracer.running:
        if batch:
            yield batch
            # A busy line: its task is woken for the next batch on the loop's beat, together with
            # every other busy line's, rather than on a wake of its own. It takes the batch itself,
            # after its last await: a task cancelled meanwhile has taken nothing.
            await beat.wake(tracer)
            batch = take()
            if batch or not tracer.running:
                continue
        # A quiet line (the last take found nothing, which told the tracer so): wait for its
        # descriptor, which is readable at once for the next message.
        batch = await _next_batch(tracer, loop, None, take, form)
        if not batch and not tracer.running:
            return


async def _next_batch(tracer: Watchable, loop: asyncio.AbstractEventLoop, deadline: float | None,
                      take: Callable[[], list[T]], form: _Form) -> list[T]:
    """Waits for the descriptor, then takes: the messages, or [] at the deadline or the stop."""
    fds = (tracer.fileno(),)
    lend: Callable[[], int] | None = getattr(tracer, "_lend_line", None)
    while True:
        ready = readable(loop, fds)
        # An answer awaited: the line is lent to the loop, which reads the answer itself as a
        # thread in wait() would, rather than be handed it by the tracer's reader thread.
        lent = watch_lent(loop, lend(), ready) if lend is not None else None
        timer = None if deadline is None else loop.call_at(deadline, expire, ready)
        try:
            await ready
        finally:
            if timer is not None:
                timer.cancel()
            forget(loop, fds, ready, lent)
        # Nothing awaits between the wake and the take: a cancellation either came before the
        # take, and nothing was taken, or it comes after the return. Woken by the lent line, the
        # take reads what the line holds first.
        batch = _look_and_take(tracer, take, form) if lent is not None and lent.take_look() else take()
        if ready.result():
            taken(loop, fds[0])
        if batch or not tracer.running or (deadline is not None and loop.time() >= deadline):
            return batch


async def batches_from(tracers: Sequence[Watchable], interval: float = 0.003) \
        -> AsyncIterator[tuple[Watchable, list[list[int]]]]:
    """Each batch of messages of many tracers as (tracer, batch), for a rig of busy lines: after a
    pass that brought messages the next waits `interval` seconds, so that a line's messages come
    in one batch of that age at most rather than a wake each; with nothing queued anywhere it
    waits for the first message. Ends once every tracer is stopped and drained. A task per
    tracer in batches() costs about as much."""
    if math.isnan(interval) or interval < 0:
        raise ValueError(f"interval must be a number of seconds, 0 or more; got {interval!r}")
    loop = asyncio.get_running_loop()
    while True:
        took = False
        watched = []
        for tracer in tracers:
            # Looked at before the take: a tracer seen stopped then has nothing left after it.
            if tracer.running:
                watched.append(tracer.fileno())
            if batch := tracer.get_messages():
                took = True
                yield tracer, batch
        if took:
            await asyncio.sleep(interval)
        elif not watched:
            return
        else:
            ready = readable(loop, watched)
            try:
                await ready
            finally:
                forget(loop, watched, ready)


def _look_and_take(tracer: Watchable, take: Callable[[], list[T]], form: _Form) -> list[T]:
    look = getattr(tracer, "_look_and_take", None)
    if look is None:
        tracer.wait(0)  # reads what the line holds
        return take()
    batch: list[T] = look(getattr(tracer, "_Form")[form])
    return batch
