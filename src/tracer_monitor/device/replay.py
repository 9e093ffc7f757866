"""A capture played back as the device, on the master side of a pseudo-terminal: what the device
sent ("rx" records) it sends again, once what it received before ("tx" records) has come again
from the host, each at its recorded time.

A message the device sent is due at its distance in the capture from the last thing the device
waited for: the request it followed, as that came in, or the host's open of the port (as in the
capture, the run's open). So answers keep their delay after their request whenever the host
sends, and the device's own messages their times, however many there are (schedule.py). The play
begins when the host opens the port (an open wakes the replay at once) and pauses while it has it
closed; with `loop` each open starts it over. After an open nothing is sent for SETTLE, unless
the host sends first: what a host does as it opens a line (a flush) would take it. Events are
not played.
"""

import contextlib
import errno
import fcntl
import os
import select
import struct
import termios
import threading
import time
import tty
from collections import deque
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from types import TracebackType

from tracer_monitor.capture.files import read_entries, split_ports
from tracer_monitor.console import say
from tracer_monitor.device.frames import FrameSplitter, decode, encode
from tracer_monitor.device.opens import OpenWatch
from tracer_monitor.device.schedule import Schedule
from tracer_monitor.records import Record
from tracer_monitor.capture.trace_file import Run

SETTLE = 0.1  # seconds from the host's open to the first message sent
LONGEST = 3600.0  # seconds of the longest single wait: a longer delay is waited in turns
AWAY_LOOK = 0.01  # seconds between looks for a host that has the port closed: nothing wakes for it

# Whether a message the host sent is the one the capture expects next.
Rule = Callable[[bytes, bytes], bool]  # (received, expected)


def exact(received: bytes, expected: bytes) -> bool:
    return received == expected


def any_message(received: bytes, expected: bytes) -> bool:
    return True


def prefix(length: int) -> Rule:
    """Messages that agree in their first `length` bytes."""
    def rule(received: bytes, expected: bytes) -> bool:
        return received[:length] == expected[:length]
    return rule


@dataclass(frozen=True, slots=True)
class Step:
    """A message of the capture: to send (rx), or to receive (tx); `delay_ns` after the message
    before it (the first of a run, after the run's open), at `time_ns` of the capture. The first
    of a run holds what its times count from (`reference_ns`: the run's open, or this message)."""

    send: bool
    data: bytes
    delay_ns: int = 0
    time_ns: int = 0
    reference_ns: int | None = None


def _waiting(fd: int) -> bool:
    """Whether bytes sent to the host are still on the port (a descriptor of it) for it to read.
    A poll of the port first has the kernel hand on what the master wrote and it still holds."""
    poll = select.poll()
    poll.register(fd, select.POLLIN)
    poll.poll(0)
    return bool(struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0])


def steps(items: Iterable[Run | Record]) -> list[Step]:
    """The capture's messages in order; each with its delay after the message before it (the
    first of a run, after the run's open), which counts for those the device sent."""
    out: list[Step] = []
    previous: int | None = None
    begins = True
    for item in items:
        if isinstance(item, Run):
            previous, begins = item.opened_ns, True
        elif item.is_message:
            delay = 0 if previous is None else max(0, item.time_ns - previous)
            reference = (item.time_ns if previous is None else previous) if begins else None
            out.append(Step(item.kind == "rx", item.data, delay, item.time_ns, reference))
            previous, begins = item.time_ns, False
    return out


def port_items(path: str, port: str | None) -> list[Run | Record]:
    """The runs and records of one port of the capture at `path`: its only one, or the one named.
    Raises ValueError for a port it does not hold, or none named of several."""
    ports = split_ports(read_entries(path))
    if port is None and len(ports) > 1:
        raise ValueError(f"{path} holds several ports ({', '.join(name for name, _ in ports)}): name one")
    for name, items in ports:
        if port is None or name == port:
            return items
    if port is None:
        return []
    raise ValueError(f"{path} holds no port {port}")


@dataclass(frozen=True, slots=True)
class Mismatch:
    received: bytes
    expected: bytes
    number: int  # the expected message's place among the capture's messages, from 1

    def __str__(self) -> str:
        return f"received {self.received.hex(' ')}, expected {self.expected.hex(' ')} (message {self.number})"


class Player:
    """Serves a capture on a thread of its own; `path` is the port to give the host (and `link`,
    where one is asked for, a symbolic link to it that lives as long as the replay). With `loop`
    it starts over at its end and at each open. A message from the host that the capture does
    not expect next is said; then the replay ends, failed (`end_on_mismatch`), or the message is
    let pass as the one expected, and the replay plays on to the capture's end. Of a capture of
    several ports it plays the one named (`port`)."""

    def __init__(self, capture: str | Iterable[Run | Record], *, speed: float = 1.0, loop: bool = False,
                 match: Rule = exact, end_on_mismatch: bool = True, say: Callable[[str], None] = say,
                 port: str | None = None, link: str | None = None) -> None:
        if speed <= 0:
            raise ValueError(f"speed must be positive, not {speed}")
        self._steps = steps(port_items(capture, port) if isinstance(capture, str) else capture)
        self._speed, self._loop, self._match = speed, loop, match
        self._end_on_mismatch, self._say = end_on_mismatch, say
        self.master, slave = os.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(slave)
        # Only the host holds the slave open, so the master tells when it has it (no POLLHUP).
        os.close(slave)
        os.set_blocking(self.master, False)
        self._opens = OpenWatch(self.path)
        self.link = link
        if link is not None:
            try:
                make_link(self.path, link)
            except OSError:
                self._opens.close()
                os.close(self.master)
                raise
        self._wake_read, self._wake_write = os.pipe()
        self._lock = threading.Lock()
        self._sent: list[bytes] = []
        self._received: list[bytes] = []
        self._mismatches: list[Mismatch] = []
        self.failed = False  # ended on a mismatch, or on an error (`error`)
        self.error: str | None = None  # what ended the replay's thread, if something did
        self.rounds = 0  # times the capture was played to its end
        self._at = 0  # the next step
        self.host_here = False  # whether the host has the port open, as the replay last saw
        self._ended = threading.Event()
        if not self._steps:  # nothing to play: over before it begins
            self._ended.set()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="replay", daemon=True)

    @property
    def sent(self) -> list[bytes]:
        with self._lock:
            return list(self._sent)

    @property
    def received(self) -> list[bytes]:
        with self._lock:
            return list(self._received)

    @property
    def mismatches(self) -> list[Mismatch]:
        with self._lock:
            return list(self._mismatches)

    def __enter__(self) -> "Player":
        self._thread.start()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.close()

    def wait(self, timeout: float | None = None) -> bool:
        """Whether the replay has ended (played to its end without `loop`, or failed)."""
        return self._ended.wait(timeout)

    def close(self) -> None:
        if self.link is not None:  # first: a host that looks for the port again finds none, not a stranger's
            remove_link(self.path, self.link)
            self.link = None
        self._stop.set()
        with contextlib.suppress(OSError):
            os.write(self._wake_write, b"x")
        if self._thread.is_alive():
            self._thread.join()
        self._opens.close()
        for fd in (self.master, self._wake_read, self._wake_write):
            with contextlib.suppress(OSError):
                os.close(fd)

    @property
    def played(self) -> int:
        """How many of the capture's messages this round has played."""
        return self._at

    @property
    def messages(self) -> int:
        return len(self._steps)

    def drain(self, timeout: float) -> None:
        """Waits up to `timeout` seconds for the host to read what was sent (the master cannot tell,
        a descriptor of the port can)."""
        with contextlib.suppress(OSError):
            fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                deadline = time.monotonic() + timeout
                while _waiting(fd) and time.monotonic() < deadline and not self._stop.is_set():
                    time.sleep(AWAY_LOOK)
            finally:
                os.close(fd)

    def _host_here(self) -> bool:
        poll = select.poll()
        poll.register(self.master, select.POLLIN)
        return not any(events & select.POLLHUP for _, events in poll.poll(0))

    def _send(self, message: bytes) -> None:
        frame = memoryview(encode(message))
        while frame and not self._stop.is_set():
            try:
                frame = frame[os.write(self.master, frame):]
            except BlockingIOError:  # the host reads slowly: wait for room, or a stop
                select.select([self._wake_read], [self.master], [])
        if not frame:
            with self._lock:
                self._sent.append(message)

    def _serve(self) -> None:
        try:
            self._play()
        except Exception as error:  # the replay ends with its reason, not a thread that is gone unseen
            self.error = f"{type(error).__name__}: {error}"
            self.failed = True
            self._ended.set()

    def _play(self) -> None:
        splitter = FrameSplitter()
        inbox: deque[tuple[float, bytes]] = deque()  # what the host sent, and when it came
        schedule = Schedule(self._speed)
        settled = 0.0  # when the host's open is over
        here = False
        while not self._stop.is_set():
            if not here:
                if not self._host_here():
                    select.select([self._wake_read] + self._opens.fds, [], [], AWAY_LOOK)
                    self._opens.drain()
                    continue
                here, splitter = True, FrameSplitter()
                self.host_here = True
                now = time.monotonic()
                settled = now + SETTLE
                if self._loop and not self._ended.is_set():  # a new host: from the start
                    self._at = 0
                    inbox.clear()
                self._resume(schedule, now)
            timeout: float | None = None
            at = self._at
            if self._ended.is_set():
                inbox.clear()  # over: what comes is only taken in
            elif at == len(self._steps):
                self.rounds += 1
                if not self._loop:
                    self._ended.set()
                self._at = 0
                self._resume(schedule, time.monotonic())
                continue
            elif self._steps[at].send:
                if schedule.due(self._steps[at].time_ns) < settled:  # held by the open: the rest with it
                    schedule.anchor_at(settled, self._steps[at].time_ns)
                due = schedule.due(self._steps[at].time_ns)
                timeout = due - time.monotonic()
                if timeout <= 0:
                    self._send(self._steps[at].data)
                    self._advance(schedule, time.monotonic())
                    continue
            elif inbox:
                came, message = inbox.popleft()
                if not self._match(message, self._steps[at].data):
                    self._mismatch(message, at)
                if not self._ended.is_set():
                    schedule.anchor_at(came, self._steps[at].time_ns)
                    self._advance(schedule, came)
                continue
            # A capture's delay may be days long; a wait is one look of at most LONGEST.
            ready, _, _ = select.select([self.master, self._wake_read], [], [],
                                        None if timeout is None else min(timeout, LONGEST))
            if self.master in ready:
                try:
                    data = os.read(self.master, 4096)
                except OSError:  # the host closed the port
                    here = self.host_here = False
                    continue
                came = time.monotonic()
                settled = 0.0  # a host that sends is through with its open
                for frame in splitter.feed(data):
                    message = decode(frame)
                    inbox.append((came, message))
                    with self._lock:
                        self._received.append(message)

    def _resume(self, schedule: Schedule, now: float) -> None:
        """The play (re)begins at `now`: the next message waits its delay after the record before
        it (a run's first, after the run's open)."""
        if self._at < len(self._steps):
            step = self._steps[self._at]
            reference = step.reference_ns if step.reference_ns is not None else self._steps[self._at - 1].time_ns
            schedule.anchor_at(now, reference)

    def _advance(self, schedule: Schedule, now: float) -> None:
        """On to the next step, the current one done at `now`; a run that begins counts from then."""
        self._at += 1
        if self._at < len(self._steps) and (reference := self._steps[self._at].reference_ns) is not None:
            schedule.anchor_at(now, reference)

    def _mismatch(self, received: bytes, at: int) -> None:
        mismatch = Mismatch(received, self._steps[at].data, at + 1)
        with self._lock:
            self._mismatches.append(mismatch)
        self._say(f"replay: {mismatch}, " + ("the replay ends" if self._end_on_mismatch else "ignored"))
        if self._end_on_mismatch:
            self.failed = True
            self._ended.set()


def make_link(target: str, link: str) -> None:
    """A symbolic link at `link` to the port; one that is there (left by a replay that was
    killed) is replaced at once, anything else there is refused (FileExistsError)."""
    if os.path.lexists(link) and not os.path.islink(link):
        raise FileExistsError(errno.EEXIST, "it is there and is no symbolic link", link)
    fresh = f"{link}.{os.getpid()}.new"
    with contextlib.suppress(FileNotFoundError):
        os.unlink(fresh)
    os.symlink(target, fresh)
    os.replace(fresh, link)


def remove_link(target: str, link: str) -> None:
    """Removes the link if it still names the port (another replay may have taken the name)."""
    with contextlib.suppress(OSError):
        if os.readlink(link) == target:
            os.unlink(link)
