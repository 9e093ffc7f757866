"""The session's recording: every traced port's records from its open on, read by one thread from
the ports' watch sockets, so that what a test takes from its tracer (get_messages(), get_trace())
is never taken from it, and what nobody reads is kept all the same."""

import contextlib
import os
import selectors
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field

from tracer_pytest._monitor import Record, Watch, WatchError

# How much nicer the recording thread is than the test's own: a core both want goes to the test
# (and to the tracers' readers, which stamp what comes) first.
NICER = 5
SYNC_TIMEOUT = 5.0  # seconds a test's end waits for the recorder to have read what was sent by then


@dataclass(eq=False)
class PortTrace:
    """A traced port: its name in reports, the port it opened, when, and what came since the
    oldest record still wanted (older ones are let go as tests end)."""

    name: str
    port: str
    opened_ns: int
    number: int  # its interface in the session's capture
    records: list[Record] = field(default_factory=list)
    closed_ns: int | None = None  # when its holder was seen to stop

    def between(self, start_ns: int, end_ns: int) -> list[Record]:
        """In the order they happened: a holder's threads send what they did as they do it, so a
        message sent can reach the watcher after the answer that followed it."""
        return sorted((record for record in self.records if start_ns <= record.time_ns <= end_ns),
                      key=lambda record: record.time_ns)


class Recorder:
    """Watches ports as tracers start on them; `sink` gets every record as it is read (the
    session's capture). One thread reads them all."""

    def __init__(self, sink: Callable[[PortTrace, Record], None] | None = None,
                 on_port: Callable[[PortTrace], None] | None = None) -> None:
        self._sink = sink
        self._on_port = on_port
        self._lock = threading.Lock()
        self._done = threading.Condition(self._lock)
        self._ports: list[PortTrace] = []
        self._pending: list[tuple[PortTrace, Watch]] = []
        self._asked = self._answered = 0
        self._closing = False
        self._selector = selectors.DefaultSelector()
        self._wake_read, self._wake_write = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
        self._selector.register(self._wake_read, selectors.EVENT_READ, None)
        self._thread = threading.Thread(target=self._run, name="tracer-pytest recorder", daemon=True)
        self._thread.start()

    @property
    def ports(self) -> list[PortTrace]:
        with self._lock:
            return list(self._ports)

    def attach(self, name: str, port: str, opened_ns: int, holder: int | None = None) -> PortTrace:
        """Watches the tracer that holds `port` (started by this process, or another of its
        user); WatchError when none does, or when it is not the process `holder`. Call it right
        after the tracer's start(): the holder sends what happens from the moment the watcher
        is attached."""
        watch = Watch(port)
        if holder is not None and watch.pid != holder:
            # Another live tracer listens under the port's name (one whose device went and whose
            # number a new one now has): its trace is not this port's.
            watch.close()
            raise WatchError(f"{port} cannot be watched: another tracer, PID {watch.pid}, listens under its name")
        with self._lock:
            names = {trace.name for trace in self._ports}
            unique, count = name, 1
            while unique in names:  # a port opened anew keeps its name, told apart in the capture
                count += 1
                unique = f"{name} ({count})"
            trace = PortTrace(unique, port, opened_ns, len(self._ports))
            self._ports.append(trace)
            self._pending.append((trace, watch))
        if self._on_port is not None:
            self._on_port(trace)
        self._wake()
        return trace

    def _wake(self) -> None:
        with contextlib.suppress(BlockingIOError):
            os.write(self._wake_write, b"x")

    def sync(self, timeout: float = SYNC_TIMEOUT) -> bool:
        """Waits until the thread has read everything the holders had sent when called."""
        with self._lock:
            self._asked += 1
            ticket = self._asked
        self._wake()
        with self._lock:
            return self._done.wait_for(lambda: self._answered >= ticket or self._closing, timeout)

    def forget_before(self, time_ns: int) -> None:
        """Lets go of the records older than `time_ns`: no test that is still to end wants them."""
        with self._lock:
            for trace in self._ports:
                keep = next((at for at, record in enumerate(trace.records) if record.time_ns >= time_ns),
                            len(trace.records))
                del trace.records[:keep]

    def between(self, start_ns: int, end_ns: int) -> list[tuple[PortTrace, list[Record]]]:
        """Each port's records from `start_ns` to `end_ns` (ports opened after the end, or closed
        before the start, left out)."""
        with self._lock:
            return [(trace, trace.between(start_ns, end_ns)) for trace in self._ports
                    if trace.opened_ns <= end_ns and (trace.closed_ns is None or trace.closed_ns >= start_ns)]

    def stopped(self, trace: PortTrace) -> None:
        """Its holder stopped the tracer: what it sent until then is read, and the port ends now
        (not when this thread comes to see its end)."""
        self.sync()
        with self._lock:
            if trace.closed_ns is None:
                trace.closed_ns = time.time_ns()

    def count(self, trace: PortTrace, kind: str) -> int:
        """How many records of `kind` the port has (of those still kept)."""
        with self._lock:
            return sum(record.kind == kind for record in trace.records)

    def close(self) -> None:
        with self._lock:
            self._closing = True
            self._done.notify_all()
        self._wake()
        self._thread.join()
        for key in list(self._selector.get_map().values()):
            if isinstance(key.data, tuple):
                key.data[1].close()
        self._selector.close()
        for fd in (self._wake_read, self._wake_write):
            os.close(fd)

    def _take(self, trace: PortTrace, watch: Watch) -> None:
        records, here = watch.take()
        if records:
            with self._lock:
                trace.records.extend(records)
            if self._sink is not None:
                for record in records:
                    self._sink(trace, record)
        if not here:
            self._selector.unregister(watch.fileno())
            watch.close()
            with self._lock:
                trace.closed_ns = time.time_ns()

    def _run(self) -> None:
        with contextlib.suppress(OSError):
            thread = threading.get_native_id()
            os.setpriority(os.PRIO_PROCESS, thread, os.getpriority(os.PRIO_PROCESS, thread) + NICER)
        while True:
            ready = self._selector.select()
            with self._lock:
                closing, asked = self._closing, self._asked
                pending, self._pending = self._pending, []
            for trace, watch in pending:
                self._selector.register(watch.fileno(), selectors.EVENT_READ, (trace, watch))
            if any(key.data is None for key, _ in ready):
                with contextlib.suppress(BlockingIOError):
                    while os.read(self._wake_read, 4096):
                        pass
            # A sync, an end or a new port: every watch is read to what it holds now.
            everyone = asked > self._answered or closing or pending
            for key in list(self._selector.get_map().values()):
                if isinstance(key.data, tuple) and (everyone or any(key is hit for hit, _ in ready)):
                    self._take(*key.data)
            with self._lock:
                self._answered = asked
                self._done.notify_all()
            if closing:
                return


# The session's recorder, made when first wanted: the plugin sets how.
_provider: Callable[[], Recorder] | None = None


def current() -> Recorder | None:
    """The session's recorder, where the plugin runs: a driver that starts a tracer of its own
    (the labgrid driver) attaches it here, so that its trace is in the reports too."""
    return None if _provider is None else _provider()


def set_provider(provider: Callable[[], Recorder] | None) -> None:
    global _provider
    _provider = provider


def now_ns() -> int:
    return time.time_ns()
