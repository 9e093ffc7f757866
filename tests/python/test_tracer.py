import errno
import re
import socket
import threading
import time
from fractions import Fraction

import pytest

import Marvek
import Tracer
from conftest import B115200, B9600, descriptors_of, line_flags, line_rates, thread_count
from harness import until, wait_for_messages
from seven_bit import FrameSplitter, decode, encode


# --- the module --------------------------------------------------------------------------------

def test_namespace():
    assert Tracer.__doc__ is None
    assert {name for name in vars(Tracer) if not name.startswith("__")} == {"Tracer"}
    cls = Tracer.Tracer
    assert (cls.__name__, cls.__qualname__, cls.__module__) == ("Tracer", "Tracer", "Tracer")
    own = {name for name in vars(cls) if not name.startswith("__")}
    assert own == {"start", "stop", "get_messages", "get_timed_messages", "get_trace", "write_message", "wait",
                   "fileno", "running", "connected", "last_error", "set_lines", "modem_lines", "send_break", "ModemLines", "Record",
                   "_lend_line", "_look_and_take", "_Form", "Reader", "_pybind11_conduit_v1_"}
    assert Tracer.Tracer.ModemLines.__qualname__ == "Tracer.ModemLines"
    assert (Tracer.Tracer.Record.__qualname__, Tracer.Tracer.Record.__module__) == ("Tracer.Record", "Tracer")


def method_doc(call, sentence):
    return f"\n            {call}\n\n            {sentence}\n        "


@pytest.mark.parametrize("name, signature, body", [
    ("start", "start(self: Tracer.Tracer) -> bool",
     method_doc("start() -> boolean", "Open the serial port and start reading in a background thread.")),
    ("stop", "stop(self: Tracer.Tracer) -> None",
     method_doc("stop() -> None", "Stop the reading thread and close the serial port.")),
    ("get_messages", "get_messages(self: Tracer.Tracer) -> list[list[int]]",
     method_doc("get_messages() -> list[bytes]", "Return a list of complete messages received since the last call.")),
    ("write_message", "write_message(self: Tracer.Tracer, message: object) -> None",
     method_doc("write_message(message: bytes | list[int]) -> None",
                "Encode and send the given message over the serial port.")),
])
def test_method_docstrings(name, signature, body):
    assert getattr(Tracer.Tracer, name).__doc__ == f"{signature}\n\n{body}\n"


def test_class_and_constructor_docstrings():
    assert Tracer.Tracer.__doc__ == (
        "\n        Tracer(port: str, baud: int)\n\n"
        "        A class that manages serial communication and message decoding using 7-bit encoding.\n        ")
    # pybind11 3.1 spells the integer parameter with SupportsIndex too; earlier 3.x without it.
    assert re.fullmatch(r"__init__\(self: Tracer\.Tracer, port: str, baud: typing\.SupportsInt"
                        r"( \| typing\.SupportsIndex)?, \*, dtr: bool \| None = None, rts: bool \| None = None, "
                        r"low_latency: bool = True, exact_times: bool = True, "
                        r"reader: Tracer\.Tracer\.Reader \| None = None\) -> None\n", Tracer.Tracer.__init__.__doc__)


# --- construction ------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs", [
    (("/dev/null", 0), {}),
    (("/no/such/device", 4294967295), {}),
    (("", True), {}),
    ((b"/dev/null", B9600), {}),
    ((bytearray(b"/dev/null"), B115200), {}),
    ((), {"baud": B115200, "port": "/dev/null"}),
])
def test_accepted_constructor_arguments(args, kwargs):
    Tracer.Tracer(*args, **kwargs)


@pytest.mark.parametrize("args, kwargs", [
    (("/dev/null", -1), {}),
    (("/dev/null", 2**32), {}),
    (("/dev/null", 9600.0), {}),
    (("/dev/null", "9600"), {}),
    (("/dev/null", None), {}),
    ((5, B115200), {}),
    (("\udcff", B115200), {}),
    (("/dev/null",), {}),
    (("/dev/null", B115200, 1), {}),
    (("/dev/null",), {"baud": B115200, "parity": 0}),
])
def test_refused_constructor_arguments(args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Tracer.Tracer(*args, **kwargs)


def test_paths_are_taken_byte_for_byte(capfdbinary):
    for port in (b"/no/such/\xff", bytearray(b"/no/such/\xff")):
        assert Tracer.Tracer(port, B115200).start() is False
    err = capfdbinary.readouterr().err
    line = "Tracer: failed to open port \u201c/no/such/\udcff\u201d: No such file or directory\n"
    assert err == 2 * line.encode("utf-8", "surrogateescape")


def test_bytes_path_opens_the_device(device):
    tracer = Tracer.Tracer(device.path.encode(), B115200)
    assert tracer.start() is True
    tracer.write_message(b"\x00")
    assert device.read(2) == b"\x80\x00"
    tracer.stop()


def test_second_init_changes_nothing(device):
    tracer = Tracer.Tracer(device.path, B115200)
    for args in [(), ("/no/such/device", B115200), ("/dev/null", -1)]:
        assert tracer.__init__(*args) is None
    assert tracer.start() is True  # still the first port
    tracer.stop()


def test_uninitialised_instance_is_refused():
    bare = Tracer.Tracer.__new__(Tracer.Tracer)
    for call in (bare.start, bare.stop, bare.get_messages, lambda: bare.write_message(b"x")):
        with pytest.raises(TypeError, match="__init__ was not called"):
            call()


@pytest.mark.parametrize("member, args", [("start", ()), ("stop", ()), ("get_messages", ()),
                                          ("write_message", (b"x",))])
@pytest.mark.parametrize("not_a_tracer", [None, object(), Marvek])
def test_member_called_with_no_instance(member, args, not_a_tracer):
    with pytest.raises(TypeError, match=r"incompatible function arguments(.|\n)*self: Tracer\.Tracer"):
        getattr(Tracer.Tracer, member)(not_a_tracer, *args)


def test_subclass_must_call_base_init():
    class Skips(Tracer.Tracer):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="__init__"):
        Skips()

    class Calls(Tracer.Tracer):
        pass

    assert isinstance(Calls("/dev/null", B115200), Tracer.Tracer)


def test_init_needs_a_tracer_as_self():
    with pytest.raises(TypeError, match=r"__init__\(self, \.\.\.\) called with invalid or missing `self` argument"):
        Tracer.Tracer.__init__(None, "/dev/null", B115200)


def test_instances_take_no_new_attributes():
    with pytest.raises(AttributeError):
        Tracer.Tracer("/dev/null", B115200).colour = "red"


# --- sending -----------------------------------------------------------------------------------

class BytesSubclass(bytes):
    pass


def generator():
    yield from (1, 2, 3)


@pytest.mark.parametrize("message", [
    b"\x01\x02\x03", BytesSubclass(b"\x01\x02\x03"), bytearray(b"\x01\x02\x03"), [1, 2, 3], (1, 2, 3),
    range(1, 4), generator(), memoryview(b"\x01\x02\x03"), [True, 2, 3], frozenset({1, 2, 3}),
    dict.fromkeys([1, 2, 3]).keys(), map(int, "123"), [Fraction(1), 2, 3],
], ids=lambda m: type(m).__name__)
def test_accepted_messages(running, device, message):
    running.write_message(message)
    assert device.read(4) == encode(b"\x01\x02\x03")


def test_set_and_long_messages(running, device):
    running.write_message({7})
    assert device.read(2) == encode(b"\x07")
    message = bytes(range(256)) * 4
    running.write_message(message)
    assert decode(device.read(len(encode(message)))) == message


@pytest.mark.parametrize("message", [b"", [], bytearray()], ids=["bytes", "list", "bytearray"])
def test_empty_messages_send_nothing(running, device, message, capfd):
    running.write_message(message)
    assert device.read(1, timeout=0.2) == b""
    assert capfd.readouterr().err == ""


def yielding(*items):
    yield from items


NOT_A_MESSAGE = "a message is bytes or a sequence of ints 0..255, not "


@pytest.mark.parametrize("message, error, text", [
    ("abc", TypeError, NOT_A_MESSAGE + "str"),
    ("", TypeError, NOT_A_MESSAGE + "str"),
    (None, TypeError, NOT_A_MESSAGE + "NoneType"),
    (5, TypeError, NOT_A_MESSAGE + "int"),
    ({1: 2}, TypeError, NOT_A_MESSAGE + "dict"),
    (iter([1, 2]), TypeError, NOT_A_MESSAGE + "list_iterator"),
    ([256], ValueError, "message[0] is 256, not in 0..255"),
    ([-1], ValueError, "message[0] is -1, not in 0..255"),
    ((1, 2, 2**64), ValueError, f"message[2] is {2**64}, not in 0..255"),
    (yielding(1, 300), ValueError, "message[1] is 300, not in 0..255"),  # read once, still named
    ([Fraction(300)], ValueError, "message[0] is Fraction(300, 1), not in 0..255"),  # taken through int()
    ([10**5000], ValueError, "message[0] is an int too long to show, not in 0..255"),
    ([1.0], TypeError, "message[0] is a float, not an int 0..255"),
    ([1, "2"], TypeError, "message[1] is a str, not an int 0..255"),
    ([1, 2, None], TypeError, "message[2] is a NoneType, not an int 0..255"),
    ([[1]], TypeError, "message[0] is a list, not an int 0..255"),
], ids=["str", "empty str", "None", "int", "dict", "iterator", "256", "-1", "2**64 third", "300 generated",
        "Fraction(300)", "10**5000", "float", "str item", "None item", "list item"])
def test_refused_messages(running, device, message, error, text):
    with pytest.raises(error) as info:
        running.write_message(message)
    assert type(info.value) is error and str(info.value) == text
    assert device.read(1, timeout=0.2) == b""


def test_errors_raised_by_the_message_propagate(running, device):
    class Broken:
        def __len__(self):
            return 2

        def __getitem__(self, index):
            raise ValueError("sensor unplugged")

    with pytest.raises(ValueError, match="sensor unplugged"):
        running.write_message(Broken())
    assert device.read(1, timeout=0.2) == b""


def test_concurrent_writers_never_interleave(running, device):
    messages = {bytes([writer]) * (50 + 97 * writer) for writer in range(4)}
    total = sum(len(encode(m)) for m in messages) * 25

    def send(message):
        for _ in range(25):
            running.write_message(message)

    threads = [threading.Thread(target=send, args=(m,)) for m in messages]
    for t in threads:
        t.start()
    line = device.read(total, timeout=10)
    for t in threads:
        t.join()
    frames = FrameSplitter().feed(line)
    assert len(line) == total and len(frames) == 100
    assert all(decode(frame) in messages for frame in frames)


def test_write_releases_the_interpreter_lock(running, device):
    # Nobody reads the line, so a large frame blocks its writer until the test drains it.
    big = bytes(1 << 20)
    writer = threading.Thread(target=running.write_message, args=(big,))
    writer.start()
    time.sleep(0.2)
    assert writer.is_alive(), "the line should be full"
    ticks = 0
    deadline = time.monotonic() + 0.3
    while time.monotonic() < deadline:
        ticks += 1
    assert ticks > 1000  # this thread ran while the writer was blocked
    assert len(device.read(len(encode(big)), timeout=20)) == len(encode(big))
    writer.join(timeout=5)
    assert not writer.is_alive()


# --- receiving ---------------------------------------------------------------------------------

def test_get_messages_in_order_then_empty(running, device):
    assert running.get_messages() == []
    device.write(encode(b"abc") + encode(bytes([0x00, 0xFF])))
    assert wait_for_messages(running, 2, timeout=3) == [[0x61, 0x62, 0x63], [0, 255]]
    time.sleep(0.1)
    assert running.get_messages() == []


def test_start_failure_and_restart(device, capfd):
    tracer = Tracer.Tracer("/no/such/device", B115200)
    assert tracer.start() is False
    assert capfd.readouterr().err == "Tracer: failed to open port \u201c/no/such/device\u201d: No such file or directory\n"
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start() is True and tracer.start() is True
    tracer.stop()
    assert tracer.stop() is None
    device.write(encode(b"late"))  # sent while stopped: discarded when the port is opened again
    time.sleep(0.05)
    assert tracer.start() is True
    device.write(encode(b"on time"))
    assert wait_for_messages(tracer, 1, timeout=3) == [list(b"on time")]
    tracer.stop()
    assert capfd.readouterr().out.count("Read loop\n") == 2


def test_last_error_says_why_start_failed_as_the_system_does(device, capfd):
    """A program acts on the error's type and number, as for the system's own calls, not on the
    words of the line on standard error."""
    missing = Tracer.Tracer("/no/such/device", B115200)
    assert missing.last_error is None  # before any start()
    assert missing.start() is False
    assert isinstance(missing.last_error, FileNotFoundError)
    assert (missing.last_error.errno, missing.last_error.filename) == (errno.ENOENT, "/no/such/device")
    holder = Tracer.Tracer(device.path, B115200)
    assert holder.start() and holder.last_error is None
    second = Tracer.Tracer(device.path, B115200)
    assert second.start() is False
    assert second.last_error.errno == errno.EBUSY and second.last_error.filename == device.path
    holder.stop()
    assert second.start() is True and second.last_error is None  # a start that opens forgets it
    second.stop()
    with socket.socket() as probe:  # a port that nothing listens on
        probe.bind(("127.0.0.1", 0))
        closed = f"socket://127.0.0.1:{probe.getsockname()[1]}"
    refused = Tracer.Tracer(closed, B115200)
    assert refused.start() is False and isinstance(refused.last_error, ConnectionRefusedError)
    capfd.readouterr()


# --- the line's speed ----------------------------------------------------------------------------

# Linux's classic speed codes (the cflag's CBAUD bits) beside their rates; BOTHER marks a rate
# set through the arbitrary-rate interface.
CBAUD, BOTHER = 0o010017, 0o010000
STANDARD = [(9600, 0o15), (115200, 0o010002), (921600, 0o010007), (4000000, 0o010017)]


@pytest.mark.parametrize("baud, rate, code", [
    *[(rate, rate, code) for rate, code in STANDARD],  # a standard rate is set as its code,
    *[(code, rate, code) for rate, code in STANDARD],  # as the code itself is
    (250000, 250000, BOTHER),  # a rate without a code goes through the arbitrary-rate interface
    (74880, 74880, BOTHER),
])
def test_codes_and_rates_set_both_directions(device, capfd, baud, rate, code):
    assert line_rates(device.slave) == (38400, 38400)  # a fresh pty's
    tracer = Tracer.Tracer(device.path, baud)
    assert tracer.start() is True
    assert line_rates(device.slave) == (rate, rate)
    # What programs that read the speed with cfgetospeed() see, before and after the stop.
    assert line_flags(device.slave)[2] & CBAUD == code
    tracer.stop()
    assert line_flags(device.slave)[2] & CBAUD == code
    assert capfd.readouterr().err == ""


def test_dropping_a_running_instance_stops_and_closes(device):
    descriptors, threads = descriptors_of(device.path), thread_count()
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()
    assert (descriptors_of(device.path), thread_count()) == (descriptors + 1, threads + 1)
    del tracer
    # The descriptor is closed by then; the joined reader's task may stay listed for a moment.
    assert descriptors_of(device.path) == descriptors
    assert until(lambda: thread_count() == threads), (thread_count(), threads)
