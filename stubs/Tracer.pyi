from _typeshed import structseq
from collections.abc import Iterable
import enum
from typing import Final, SupportsFloat, SupportsIndex, SupportsInt, final

class Tracer:
    """
    Tracer(port: str, baud: int)

    A class that manages serial communication and message decoding using 7-bit encoding.
    """

    class Reader:
        """One thread that reads the lines of many tracers: made with Tracer(port, baud, reader=shared), a
        tracer's line is followed by that thread beside the others, each packet read and stamped as it
        comes, instead of by a thread of its own."""

        def __init__(self) -> None: ...

    class ModemLines:
        """The modem lines as read back: DTR and RTS as in force, and the CTS, DSR, RI and CD the device
        drives; each True, False, or None where it cannot be known."""

        @property
        def dtr(self) -> bool | None: ...
        @property
        def rts(self) -> bool | None: ...
        @property
        def cts(self) -> bool | None: ...
        @property
        def dsr(self) -> bool | None: ...
        @property
        def ri(self) -> bool | None: ...
        @property
        def cd(self) -> bool | None: ...

    @final
    class Record(structseq[float | int | str | bytes], tuple[float, int, str, bytes, str]):
        """Record(time, time_ns, kind, data, detail): one entry of a tracer's trace, from get_trace()."""

        __match_args__: Final = ("time", "time_ns", "kind", "data", "detail")
        @property
        def time(self) -> float:
            """when: seconds since the epoch, as time.time() gives them"""
        @property
        def time_ns(self) -> int:
            """the same in nanoseconds, as time.time_ns() gives them"""
        @property
        def kind(self) -> str:
            """rx, tx, or an event: gone, back, dtr, rts, break, dropped"""
        @property
        def data(self) -> bytes:
            """the message (rx, tx); b'' for an event"""
        @property
        def detail(self) -> str:
            """an event's: why the device went, on or off, a break's length, how many were dropped"""

    def __init__(self, port: str | bytes | bytearray, baud: SupportsInt | SupportsIndex, *,
                 dtr: bool | None = None, rts: bool | None = None, low_latency: bool = True,
                 exact_times: bool = True, reader: Tracer.Reader | None = None) -> None:
        """port: the serial device's path, or a port a server such as ser2net serves over the network
        (rfc2217://HOST:PORT, socket://HOST:PORT). baud: a rate in bits per second, standard or not (115200,
        250000, 74880), or a speed code of the C library the module was built with (4098, its B115200).
        dtr, rts: the lines' state from every open on (None: as the driver has them); given, they are kept
        when the tracer lets go of the port, so that a stop() and the next start() put no edge on them.
        low_latency: ask the driver to hand over received bytes at once (a USB adapter's latency timer).
        exact_times: read every packet as it comes, so that each message's time is when it arrived; False
        lets the reader rest while packets gather, for less CPU on rigs of many busy lines, and times are
        then as late as its rests (docs/reference.md gives each setting's bound).
        reader: a Tracer.Reader whose one thread reads this tracer's line beside its other tracers' lines
        (None: a reader thread of the tracer's own); for rigs of many busy lines with exact times."""
    def start(self) -> bool:
        """Open the serial port and start reading in a background thread."""
    def stop(self) -> None:
        """Stop the reading thread and close the serial port."""
    def get_messages(self) -> list[list[int]]:
        """Return a list of complete messages received since the last call."""
    def get_timed_messages(self) -> list[tuple[float, bytes]]:
        """Return the messages received since the last call, oldest first, each as (time, message): when its
        last byte arrived, in seconds since the epoch as time.time() gives them, and its bytes."""
    def get_trace(self) -> list[Tracer.Record]:
        """Return everything since the last call, in the order it happened: the messages received (kind
        rx), the messages sent (tx) and the line's events (gone, back, dtr, rts, break, dropped), each a
        Tracer.Record with its time. From the first call on, the tracer keeps the messages sent for it too,
        and the line's events wake wait(), fileno() and tracer_asyncio as messages do."""
    def write_message(self, message: Iterable[SupportsIndex]) -> None:
        """Encode and send the given message over the serial port."""
    def wait(self, timeout: SupportsFloat | SupportsIndex | None = None) -> bool:
        """Block until a message is queued, timeout seconds have passed or the tracer is stopped, without
        holding the interpreter lock. Return True when messages are queued (they stay queued for
        get_messages()), else False. None waits without a limit and 0 only checks, reading what the line
        holds at that moment; a tracer that is not running returns at once. A signal (Ctrl-C) interrupts
        the wait as it would time.sleep()."""
    def fileno(self) -> int:
        """Return a descriptor for select, selectors or asyncio's loop.add_reader: readable while messages
        are queued, and from stop() until the next start(), as a socket is at its end, so that a watcher
        learns of the stop (look at running). It may be readable when get_messages() then finds nothing,
        but it is never unreadable while a message is queued. The same number for the tracer's whole life,
        and never the device's own descriptor."""

    # Private: the lent line of tracer_asyncio.
    class _Form(enum.IntEnum):
        """For tracer_asyncio: what _look_and_take() returns, as get_messages() (messages),
        get_timed_messages() (timed_messages) or get_trace() (trace) would."""

        messages = 0
        timed_messages = 1
        trace = 2

    def _lend_line(self) -> int:
        """For tracer_asyncio: while an answer is awaited (a message was written since the last take),
        lends the line to the event loop for a millisecond and returns a descriptor that is readable when
        the line is (the same number for the tracer's life); the loop then takes with _look_and_take(),
        which reads the line itself, without a hand-over from the reader thread. -1 otherwise."""
    def _look_and_take(self, form: Tracer._Form) -> list[object]:
        """For tracer_asyncio, once a lent line is readable: read what it holds, then take, as
        get_messages(), get_timed_messages() or get_trace() would, as `form` says."""
    def set_lines(self, *, dtr: bool | None = None, rts: bool | None = None) -> None:
        """Set DTR and/or RTS (None leaves it) in one step, in order with the messages written, and again
        whenever the device is opened anew. A change the line refuses is a line on standard error."""
    def modem_lines(self) -> Tracer.ModemLines:
        """Read back the modem lines: dtr, rts, cts, dsr, ri and cd, each None where it cannot be known (a
        pseudo-terminal, a raw TCP port, a closed device)."""
    def send_break(self, duration: float = 0.25) -> None:
        """Send a break of `duration` seconds once the messages written before it have left the line;
        messages written meanwhile follow it. Returns when it has ended."""
    @property
    def running(self) -> bool:
        """True from a start() that returned True until stop(), also while the device is away."""
    @property
    def connected(self) -> bool:
        """True while the device is open and read: from a start() that returned True until stop(),
        but for the gaps in which the device went away (unplugged, hung up) and the tracer waits for it to
        come back."""
    @property
    def last_error(self) -> OSError | None:
        """Why the last start() returned False, as the system tells it: FileNotFoundError,
        PermissionError, an OSError with errno EBUSY for a port that another holds (or whose
        server serves another client), ConnectionRefusedError, ...; its filename is the port.
        None after a start() that opened the port, and before any."""
