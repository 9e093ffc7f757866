"""One timer per event loop that wakes the task of every busy line."""

import asyncio
import weakref
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from . import Watchable

# The loop's beat: how far apart a busy line's batches are taken. The beat looks at each line
# (wait(0) reads what it holds), so the tracer's reader need not wake for it; a task's wake costs
# the loop less than a thread's, hence a shorter bound than a thread in wait() gets.
BEAT = 0.008


class Beat:
    """Wakes the task of each busy line that asked, all on one timer: a task per device then costs
    a wake per batch of the loop's, not one of its descriptor's each. It hands over a wake, never
    messages, so that a task cancelled with its wake pending has taken none."""

    __slots__ = ("loop", "waiting", "timer", "next")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.waiting: list[tuple["Watchable", asyncio.Future[None]]] = []
        self.timer: asyncio.TimerHandle | None = None
        self.next = 0.0  # when the next beat is due

    def wake(self, tracer: "Watchable") -> "asyncio.Future[None]":
        """Done on the next beat, once the tracer's line has been looked at."""
        future: asyncio.Future[None] = self.loop.create_future()
        self.waiting.append((tracer, future))
        if self.timer is None:
            # A beat after the last, however long that one took, but not at once: a line that has
            # just got busy gets a batch, not a message.
            self.timer = self.loop.call_at(max(self.next, self.loop.time() + BEAT / 2), self._ring)
        return future

    def _ring(self) -> None:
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


_beats: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, Beat]" = weakref.WeakKeyDictionary()


def loop_beat(loop: asyncio.AbstractEventLoop) -> Beat:
    beat = _beats.get(loop)
    if beat is None:
        beat = _beats[loop] = Beat(loop)
    return beat
