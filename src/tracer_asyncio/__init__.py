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
import weakref
from collections.abc import AsyncIterator, Callable, Iterable, Sequence
from typing import TYPE_CHECKING, Protocol, TypeVar

if TYPE_CHECKING:
    from Tracer import Tracer

__all__ = ["Watchable", "get_messages", "batches", "batches_from", "get_timed_messages", "timed_batches",
           "get_trace", "trace_batches"]

T = TypeVar("T")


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
    return await _get(tracer, timeout, tracer.get_messages)


async def get_timed_messages(tracer: TimedWatchable, timeout: float | None = None) -> list[tuple[float, bytes]]:
    """As get_messages(), each message as (time it arrived, bytes): see Tracer.get_timed_messages()."""
    _check(timeout)
    return await _get(tracer, timeout, tracer.get_timed_messages)


async def get_trace(tracer: TimedWatchable, timeout: float | None = None) -> "list[Tracer.Record]":
    """As get_messages(), for the whole trace: messages both ways and the line's events, each with
    its time (see Tracer.get_trace()); an event wakes it as a message does."""
    _check(timeout)
    return await _get(tracer, timeout, tracer.get_trace)


async def _get(tracer: Watchable, timeout: float | None, take: Callable[[], list[T]]) -> list[T]:
    batch = take()
    if batch or not tracer.running or timeout == 0:
        return batch
    loop = asyncio.get_running_loop()
    return await _next_batch(tracer, loop, None if timeout is None else loop.time() + timeout, take)


def batches(tracer: Watchable) -> AsyncIterator[list[list[int]]]:
    """Each batch of messages as it comes, oldest first; ends once the tracer is stopped and
    every message queued before the stop has been yielded. A message on a quiet line comes at
    once; a busy line's come in batches at most 8 ms apart (a thread in wait() gets them at most
    12 ms apart)."""
    return _batches(tracer, tracer.get_messages)


def timed_batches(tracer: TimedWatchable) -> AsyncIterator[list[tuple[float, bytes]]]:
    """As batches(), each message as (time it arrived, bytes)."""
    return _batches(tracer, tracer.get_timed_messages)


def trace_batches(tracer: TimedWatchable) -> "AsyncIterator[list[Tracer.Record]]":
    """As batches(), for the whole trace: messages both ways and the line's events (a gap, a change
    of the lines, a break), each a Tracer.Record with its time, in the order they happened."""
    return _batches(tracer, tracer.get_trace)


async def _batches(tracer: Watchable, take: Callable[[], list[T]]) -> AsyncIterator[list[T]]:
    loop = asyncio.get_running_loop()
    beat = _beat(loop)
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
        batch = await _next_batch(tracer, loop, None, take)
        if not batch and not tracer.running:
            return


async def _next_batch(tracer: Watchable, loop: asyncio.AbstractEventLoop, deadline: float | None,
                      take: Callable[[], list[T]]) -> list[T]:
    """Waits for the descriptor, then takes: the messages, or [] at the deadline or the stop."""
    fds = (tracer.fileno(),)
    lend: Callable[[], int] | None = getattr(tracer, "_lend_line", None)
    while True:
        ready = _readable(loop, fds)
        # An answer awaited: the line is lent to the loop, which reads the answer itself as a
        # thread in wait() would, rather than be handed it by the tracer's reader thread.
        lent = _lent(loop, lend(), ready) if lend is not None else None
        timer = None if deadline is None else loop.call_at(deadline, _expire, ready)
        try:
            await ready
        finally:
            if timer is not None:
                timer.cancel()
            _forget(loop, fds, ready, lent)
        # Nothing awaits between the wake and the take: a cancellation either came before the
        # take, and nothing was taken, or it comes after the return. Woken by the lent line, the
        # take reads what the line holds first.
        batch = _look_and_take(tracer, take) if lent is not None and lent.take_look() else take()
        if ready.result():
            _taken(loop, fds[0])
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
            ready = _readable(loop, watched)
            try:
                await ready
            finally:
                _forget(loop, watched, ready)


# The loop's beat: how far apart a busy line's batches are taken. The beat looks at each line
# (wait(0) reads what it holds), so the tracer's reader need not wake for it; a task's wake costs
# the loop less than a thread's, hence a shorter bound than a thread in wait() gets.
BEAT = 0.008


class _Beat:
    """Wakes the task of each busy line that asked, all on one timer: a task per device then costs
    a wake per batch of the loop's, not one of its descriptor's each. It hands over a wake, never
    messages, so that a task cancelled with its wake pending has taken none."""

    __slots__ = ("loop", "waiting", "timer", "next")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.waiting: list[tuple[Watchable, asyncio.Future[None]]] = []
        self.timer: asyncio.TimerHandle | None = None
        self.next = 0.0  # when the next beat is due

    def wake(self, tracer: Watchable) -> "asyncio.Future[None]":
        """Done on the next beat, once the tracer's line has been looked at."""
        future: asyncio.Future[None] = self.loop.create_future()
        self.waiting.append((tracer, future))
        if self.timer is None:
            # A beat after the last, however long that one took, but not at once: a line that has
            # just got busy gets a batch, not a message.
            self.timer = self.loop.call_at(max(self.next, self.loop.time() + BEAT / 2), self._beat)
        return future

    def _beat(self) -> None:
        self.timer = None
        self.next = self.loop.time() + BEAT
        waiting, self.waiting = self.waiting, []
        for tracer, future in waiting:
            if future.done():  # its task was cancelled
                continue
            try:
                tracer.wait(0)
            except Exception as error:  # for its task alone
                future.set_exception(error)
            else:
                future.set_result(None)


_beats: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Beat]" = weakref.WeakKeyDictionary()


def _beat(loop: asyncio.AbstractEventLoop) -> _Beat:
    beat = _beats.get(loop)
    if beat is None:
        beat = _beats[loop] = _Beat(loop)
    return beat


class _Watch:
    """One descriptor watched in one event loop: the loop takes one reader callback per
    descriptor, so that callback wakes every future waiting on it."""

    __slots__ = ("futures", "stale")

    def __init__(self) -> None:
        self.futures: set[asyncio.Future[bool]] = set()
        # A take since the loop last looked: its next report of this descriptor is likely old.
        self.stale = False


_watches: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, dict[int, _Watch]]" = weakref.WeakKeyDictionary()
# The loop looked up last, and its watches: one exchange looks them up four times.
_last: "tuple[weakref.ref[asyncio.AbstractEventLoop], dict[int, _Watch]] | None" = None


def _watching(loop: asyncio.AbstractEventLoop) -> dict[int, _Watch]:
    global _last
    last = _last
    if last is not None and last[0]() is loop:
        return last[1]
    watching = _watches.get(loop)
    if watching is None:
        watching = _watches[loop] = {}
    _last = (weakref.ref(loop), watching)
    return watching


def _readable(loop: asyncio.AbstractEventLoop, fds: Iterable[int]) -> "asyncio.Future[bool]":
    """A future that is done once one of `fds` is readable (True), or at a timeout (False).
    Whoever awaits it calls _forget() when done with it, however it ended."""
    future: asyncio.Future[bool] = loop.create_future()
    watching = _watching(loop)
    for fd in fds:
        watch = watching.get(fd)
        if watch is None:
            watch = watching[fd] = _Watch()
            loop.add_reader(fd, _wake, loop, fd, watch)
        watch.futures.add(future)
    return future


def _wake(loop: asyncio.AbstractEventLoop, fd: int, watch: _Watch) -> None:
    if not watch.futures:
        # Readable with nobody waiting: the reader goes, or it would fire again until a take.
        del _watching(loop)[fd]
        loop.remove_reader(fd)
        return
    if watch.stale:
        # The loop looked before this turn's callbacks ran, and one of them (a task woken last
        # turn, that took its messages and waits for the next) took what it saw. Should more
        # have come, the descriptor is still readable, and the loop says so again next turn.
        watch.stale = False
        return
    futures = list(watch.futures)
    watch.futures.clear()
    for future in futures:
        if not future.done():
            future.set_result(True)


def _taken(loop: asyncio.AbstractEventLoop, fd: int) -> None:
    """A waiter woken by the descriptor has taken the messages. A report the loop collected
    before the take comes in this turn, if at all: from the next turn on, reports are fresh
    (a busy line's next batch must not wait for one more turn of the loop)."""
    watch = _watching(loop).get(fd)
    if watch is not None and not watch.stale:
        watch.stale = True
        loop.call_soon(_fresh, watch)


def _fresh(watch: _Watch) -> None:
    watch.stale = False


def _look_and_take(tracer: Watchable, take: Callable[[], list[T]]) -> list[T]:
    look = getattr(tracer, "_look_and_take", None)
    form = _FORMS.get(getattr(take, "__name__", ""))
    if look is None or form is None:
        tracer.wait(0)  # reads what the line holds
        return take()
    batch: list[T] = look(form)
    return batch


_FORMS = {"get_messages": 0, "get_timed_messages": 1, "get_trace": 2}


class _Lent:
    """A tracer's line lent to one loop (Tracer._lend_line()), watched through a descriptor that is
    the tracer's for its life: kept from one wait to the next of a request/response exchange, and
    dropped once a turn of the loop has passed with nobody waiting on it (a busy line would keep
    waking a loop that has no use for it)."""

    __slots__ = ("loop", "fd", "futures", "looked", "dropping")

    def __init__(self, loop: asyncio.AbstractEventLoop, fd: int) -> None:
        self.loop = loop
        self.fd = fd
        self.futures: set[asyncio.Future[bool]] = set()
        self.looked = False  # the line was readable since the last take
        self.dropping = False
        loop.add_reader(fd, self._ready)

    def _ready(self) -> None:
        if not self.futures:
            self._drop()
            return
        self.looked = True
        for future in self.futures:
            if not future.done():
                future.set_result(False)  # not the ready descriptor's: nothing to note as taken
        self.futures.clear()

    def idle(self) -> None:
        """A turn of the loop after the last wait on it ended (see _forget())."""
        self.dropping = False
        if not self.futures:
            self._drop()

    def _drop(self) -> None:
        lent = _lents.get(self.loop)
        if lent is not None and lent.get(self.fd) is self:
            del lent[self.fd]
            self.loop.remove_reader(self.fd)

    def take_look(self) -> bool:
        looked, self.looked = self.looked, False
        return looked


_lents: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, dict[int, _Lent]]" = weakref.WeakKeyDictionary()


def _lent(loop: asyncio.AbstractEventLoop, fd: int, future: "asyncio.Future[bool]") -> "_Lent | None":
    """The lent line's watch in this loop, with `future` waiting on it; None when nothing was lent."""
    if fd < 0:
        return None
    lent = _lents.get(loop)
    if lent is None:
        lent = _lents[loop] = {}
    watch = lent.get(fd)
    if watch is None:
        watch = lent[fd] = _Lent(loop, fd)
    watch.futures.add(future)
    return watch


def _expire(future: "asyncio.Future[bool]") -> None:
    if not future.done():
        future.set_result(False)


def _forget(loop: asyncio.AbstractEventLoop, fds: Iterable[int], future: "asyncio.Future[bool]",
            lent: "_Lent | None" = None) -> None:
    """A future that is done (woken, timed out or cancelled) waits no more. A descriptor (or a
    lent line) that nobody waits for loses its reader, though not at once: a request/response
    exchange is back with the next wait within this turn of the loop, and keeps the reader it has.
    One callback looks at them all."""
    watching = _watching(loop)
    idle: list[tuple[int, _Watch]] = []
    for fd in fds:
        watch = watching.get(fd)
        if watch is None:
            continue
        watch.futures.discard(future)
        if not watch.futures:
            idle.append((fd, watch))
    if lent is not None:
        lent.futures.discard(future)
        if lent.futures or lent.dropping:
            lent = None
        else:
            lent.dropping = True
    if idle or lent is not None:
        loop.call_soon(_unwatch, loop, idle, lent)


def _unwatch(loop: asyncio.AbstractEventLoop, idle: list[tuple[int, _Watch]], lent: "_Lent | None") -> None:
    watching = _watching(loop)
    for fd, watch in idle:
        if watching.get(fd) is watch and not watch.futures:
            del watching[fd]
            loop.remove_reader(fd)
    if lent is not None:
        lent.idle()
