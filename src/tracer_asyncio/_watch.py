"""Descriptors watched in an event loop: one reader callback per descriptor and loop, shared by
every future that waits on it, and kept across the waits of a request/response exchange."""

import asyncio
import weakref
from collections.abc import Iterable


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


def readable(loop: asyncio.AbstractEventLoop, fds: Iterable[int]) -> "asyncio.Future[bool]":
    """A future that is done once one of `fds` is readable (True), or at a timeout (False).
    Whoever awaits it calls forget() when done with it, however it ended."""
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


def taken(loop: asyncio.AbstractEventLoop, fd: int) -> None:
    """A waiter woken by the descriptor has taken the messages. A report the loop collected
    before the take comes in this turn, if at all: from the next turn on, reports are fresh
    (a busy line's next batch must not wait for one more turn of the loop)."""
    watch = _watching(loop).get(fd)
    if watch is not None and not watch.stale:
        watch.stale = True
        loop.call_soon(_fresh, watch)


def _fresh(watch: _Watch) -> None:
    watch.stale = False



class Lent:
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
        """A turn of the loop after the last wait on it ended (see forget())."""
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


_lents: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, dict[int, Lent]]" = weakref.WeakKeyDictionary()


def watch_lent(loop: asyncio.AbstractEventLoop, fd: int, future: "asyncio.Future[bool]") -> "Lent | None":
    """The lent line's watch in this loop, with `future` waiting on it; None when nothing was lent."""
    if fd < 0:
        return None
    lent = _lents.get(loop)
    if lent is None:
        lent = _lents[loop] = {}
    watch = lent.get(fd)
    if watch is None:
        watch = lent[fd] = Lent(loop, fd)
    watch.futures.add(future)
    return watch


def expire(future: "asyncio.Future[bool]") -> None:
    if not future.done():
        future.set_result(False)


def forget(loop: asyncio.AbstractEventLoop, fds: Iterable[int], future: "asyncio.Future[bool]",
            lent: "Lent | None" = None) -> None:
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


def _unwatch(loop: asyncio.AbstractEventLoop, idle: list[tuple[int, _Watch]], lent: "Lent | None") -> None:
    watching = _watching(loop)
    for fd, watch in idle:
        if watching.get(fd) is watch and not watch.futures:
            del watching[fd]
            loop.remove_reader(fd)
    if lent is not None:
        lent.idle()
