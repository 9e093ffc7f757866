/*
 * Holds the text Python shows for the module as constant C strings. The texts for types and
 * members are raw literals, so their line feeds and indentation reach Python as typed. Those for
 * the record are plain one-line strings, which tracer_convert.cpp puts into the static tables that
 * makeRecordType() builds the named tuple from. Those tables store only pointers, which stay valid
 * because string literals live as long as the process.
 */
#pragma once
// What help() shows of the module: every docstring in one place. stubs/Tracer.pyi says the same
// (tests/python/test_docstrings.py holds the two together), and each member's first line is the
// call as the stub declares it. The shape (a line feed, the call, an empty line, the text, a line
// feed and the closing indent) is the one the first members have always had.

namespace docs {

// A raw literal ends at the first closing parenthesis followed directly by a double quote, so no
// text may contain that pair; lone quotes and backslashes need no escape.
inline constexpr const char* tracer = R"(
        Tracer(port: str, baud: int)

        A class that manages serial communication and message decoding using 7-bit encoding.
        )";

inline constexpr const char* reader = R"(
        One thread that reads the lines of many tracers: made with Tracer(port, baud,
        reader=shared), a tracer's line is followed by that thread beside the others, each packet
        read and stamped as it comes, instead of by a thread of its own.
        )";

// None is a third state, not a form of False: modemLinesRepr() prints an unset line as None and a
// line that is off as False.
inline constexpr const char* modemLines = R"(
        The modem lines as read back: DTR and RTS as in force, and the CTS, DSR, RI and CD the
        device drives; each True, False, or None where it cannot be known.
        )";

inline constexpr const char* start = R"(
            start() -> boolean

            Open the serial port and start reading in a background thread.
        )";

inline constexpr const char* stop = R"(
            stop() -> None

            Stop the reading thread and close the serial port.
        )";

// The call line says list[bytes], as it always has; the messages are lists of ints, as the
// signature pybind11 writes above it and the stub say.
inline constexpr const char* getMessages = R"(
            get_messages() -> list[bytes]

            Return a list of complete messages received since the last call.
        )";

// toTimedMessages() builds these pairs with the time as a float only; the exact nanoseconds are
// found only in a Record's time_ns.
inline constexpr const char* getTimedMessages = R"(
            get_timed_messages() -> list[tuple[float, bytes]]

            Return the messages received since the last call, oldest first, each as (time,
            message): when its last byte arrived, in seconds since the epoch as time.time()
            gives them, and its bytes.
        )";

// The event names here repeat those in recordKind, so a new kind has to be added to both.
inline constexpr const char* getTrace = R"(
            get_trace() -> list[Tracer.Record]

            Return everything since the last call, in the order it happened: the messages
            received (kind rx), the messages sent (tx) and the line's events (gone, back, dtr,
            rts, break, dropped), each a Tracer.Record with its time. From the first call on,
            the tracer keeps the messages sent for it too, and the line's events wake wait(),
            fileno() and tracer_asyncio as messages do.
        )";

// messageFrom() accepts more than the call line names, such as generators and sets, and names the
// item it refuses: [1, 300] raises ValueError with "message[1] is 300, not in 0..255", while a
// float item raises TypeError.
inline constexpr const char* writeMessage = R"(
            write_message(message: bytes | list[int]) -> None

            Encode and send the given message over the serial port.
        )";

// deadlineFrom() turns the timeout into a deadline: 0 gives the present moment, 1e9 seconds or
// more counts as no limit like None, and a negative number or NaN raises ValueError.
inline constexpr const char* wait = R"(
            wait(timeout: float | None = None) -> bool

            Block until a message is queued, timeout seconds have passed or the tracer is
            stopped, without holding the interpreter lock. Return True when messages are queued
            (they stay queued for get_messages()), else False. None waits without a limit and 0
            only checks, reading what the line holds at that moment; a tracer that is not
            running returns at once. A signal (Ctrl-C) interrupts the wait as it would
            time.sleep().
        )";

// Watchers register the number once, so a descriptor replaced behind it must take over the same
// number, as OwnedFd::renew() does with dup3().
inline constexpr const char* fileno = R"(
            fileno() -> int

            Return a descriptor for select, selectors or asyncio's loop.add_reader: readable
            while messages are queued, and from stop() until the next start(), as a socket is at
            its end, so that a watcher learns of the stop (look at running). It may be readable
            when get_messages() then finds nothing, but it is never unreadable while a message is
            queued. The same number for the tracer's whole life, and never the device's own
            descriptor.
        )";

// A caller must test for -1 before registering the result, since Python's selectors raise
// ValueError for a negative descriptor.
inline constexpr const char* lendLine = R"(
            _lend_line() -> int

            For tracer_asyncio: while an answer is awaited (a message was written since the last
            take), lends the line to the event loop for a millisecond and returns a descriptor
            that is readable when the line is (the same number for the tracer's life); the loop
            then takes with _look_and_take(), which reads the line itself, without a hand-over
            from the reader thread. -1 otherwise.
        )";

inline constexpr const char* form = R"(
            For tracer_asyncio: what _look_and_take() returns, as get_messages() (messages),
            get_timed_messages() (timed_messages) or get_trace() (trace) would.
        )";

// The result is list[object] because the item type follows the form: a list of ints, a (time,
// bytes) pair or a Record.
inline constexpr const char* lookAndTake = R"(
            _look_and_take(form: Tracer._Form) -> list[object]

            For tracer_asyncio, once a lent line is readable: read what it holds, then take, as
            get_messages(), get_timed_messages() or get_trace() would, as `form` says.
        )";

// None and False must stay distinct: set_lines(dtr=False) turns DTR off and leaves RTS as it is.
// As a refusal is only reported as a diagnostic, a caller who must know reads the lines back with
// modem_lines().
inline constexpr const char* setLines = R"(
            set_lines(*, dtr: bool | None = None, rts: bool | None = None) -> None

            Set DTR and/or RTS (None leaves it) in one step, in order with the messages written,
            and again whenever the device is opened anew. A change the line refuses is a line on
            standard error.
        )";

inline constexpr const char* modemLinesNow = R"(
            modem_lines() -> Tracer.ModemLines

            Read back the modem lines: dtr, rts, cts, dsr, ri and cd, each None where it cannot
            be known (a pseudo-terminal, a raw TCP port, a closed device).
        )";

// breakLength() converts to whole microseconds, so the default 0.25 becomes 250000. It caps the
// length at 1e9 seconds before multiplying, which keeps even infinity within 64 bits, and raises
// ValueError for a negative number or NaN.
inline constexpr const char* sendBreak = R"(
            send_break(duration: float = 0.25) -> None

            Send a break of `duration` seconds once the messages written before it have left the
            line; messages written meanwhile follow it. Returns when it has ended.
        )";

// There are no parentheses in the first line because this is read as an attribute. During a gap it
// stays True while connected is False.
inline constexpr const char* running = R"(
            running -> bool

            True from a start() that returned True until stop(), also while the device is away.
        )";

inline constexpr const char* connected = R"(
            connected -> bool

            True while the device is open and read: from a start() that returned True until
            stop(), but for the gaps in which the device went away (unplugged, hung up) and the
            tracer waits for it to come back.
        )";

// Python picks the OSError subclass from errno: ENOENT gives FileNotFoundError, but EBUSY has no
// subclass, so callers must compare errno for it.
inline constexpr const char* lastError = R"(
            last_error -> OSError | None

            Why the last start() returned False, as the system tells it: FileNotFoundError,
            PermissionError, an OSError with errno EBUSY for a port that another holds (or whose
            server serves another client), ConnectionRefusedError, ...; its filename is the port.
            None after a start() that opened the port, and before any.
        )";

// Tracer.Record, a named tuple: its own line and one per field.
inline constexpr const char* record =
    "Record(time, time_ns, kind, data, detail): one entry of a tracer's trace, from get_trace().";
// The float is nanoseconds divided by 1e9. Near 1.7e9 seconds neighbouring doubles lie about 238
// ns apart, so closer records may show equal times.
inline constexpr const char* recordTime = "when: seconds since the epoch, as time.time() gives them";
inline constexpr const char* recordTimeNs = "the same in nanoseconds, as time.time_ns() gives them";
// makeRecordType() spells received and sent as rx and tx and takes the other names from
// kindName(), so a name changed there must be changed here too.
inline constexpr const char* recordKind = "rx, tx, or an event: gone, back, dtr, rts, break, dropped";
inline constexpr const char* recordData = "the message (rx, tx); b'' for an event";
// newRecord() decodes this as UTF-8 with replacement, so malformed bytes never raise; for a
// received message it is an empty string, not None.
inline constexpr const char* recordDetail =
    "an event's: why the device went, on or off, a break's length, how many were dropped";

}  // namespace docs
