"""A remote port: a real ser2net (tests/support/ser2net.py) serves a pseudo-terminal on
127.0.0.1, and the tracer reaches it as rfc2217:// (Telnet with COM port control) or socket://
(raw TCP). It keeps the promises it makes for a local device: frames both ways whatever TCP cuts
and whatever Telnet escapes, one owner, a lost connection as a gap, stop() bounded, a forked
child that leaves the connection alone. Scenarios that could hang run isolated (run_isolated)."""

import fcntl
import os
import signal
import socket
import subprocess
import sys
import termios
import threading
import time

import pytest

import Tracer
from conftest import B115200, SUPPORT, line_rates, run_isolated
from harness import until, wait_for_messages
from ser2net import Ser2net
from seven_bit import decode, encode

SLACK = 5.0  # how long a condition may take on a loaded machine
KINDS = ["rfc2217", "socket"]
FAILED = "Tracer: failed to open port \u201c"
ESTABLISHED, SYN_SENT, CLOSE_WAIT = "01", "02", "08"


def connections(port: int) -> list[dict]:
    """The TCP sockets of 127.0.0.1 at either end of a connection with `port`, from /proc (no
    probe, which would take a ser2net port): each end's state, whether it is the server's end
    (its local port is `port`), and its unsent and unread byte counts."""
    found = []
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            local, remote = (int(end.split(":")[1], 16) for end in fields[1:3])
            if port in (local, remote) and fields[3] != "0A":
                unsent, unread = (int(count, 16) for count in fields[4].split(":"))
                found.append({"state": fields[3], "server": local == port, "unsent": unsent, "unread": unread})
    return found


def port_of(url: str) -> int:
    return int(url.split("?")[0].rsplit(":", 1)[1])


def delivered(port: int) -> bool:
    """Whether every byte the server at `port` has sent has been read by its client."""
    return all(c["unsent" if c["server"] else "unread"] == 0 for c in connections(port))


def unread_on(fd: int) -> int:
    count = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, count)
    return int.from_bytes(count, "little")


def released(server, device) -> bool:
    """Whether ser2net has let go of the device and of every connection to it: a new one is served."""
    return not server.holds(device.path) and \
        not any(c["state"] in (ESTABLISHED, CLOSE_WAIT) for p in server.all_ports for c in connections(p))


def hello(tracer, device) -> None:
    """A message from the tracer that reached the device: ser2net has the device open and has
    done what the tracer asked before it (rate, purge), so what the device sends from now on
    reaches the tracer."""
    tracer.write_message(b"hello")
    assert device.read(len(encode(b"hello")), SLACK) == encode(b"hello")


@pytest.fixture
def server(device):
    with Ser2net([device.path]) as s:
        yield s


@pytest.fixture(params=KINDS)
def url(request, server) -> str:
    return getattr(server.ports[0], request.param)


@pytest.fixture
def traced(url, device):
    tracer = Tracer.Tracer(url, B115200)
    assert tracer.start()
    hello(tracer, device)
    yield tracer
    tracer.stop()


# Frames full of 0xFF, Telnet's IAC: doubled on the wire by rfc2217 and followed here by bytes
# that would be Telnet commands (SB, WILL, SE) if an escape were lost.
MESSAGES = [b"\x00", b"\xff", b"\xff" * 7, b"\xff" * 100, decode(bytes.fromhex("fffafffbfff0ff7f")),
            bytes(range(256)) * 3, b"plain text"]


def test_messages_both_ways(traced, device):
    device.write(b"".join(encode(m) for m in MESSAGES))
    assert [bytes(m) for m in wait_for_messages(traced, len(MESSAGES), SLACK)] == MESSAGES
    for message in MESSAGES:
        traced.write_message(message)
    frames = b"".join(encode(m) for m in MESSAGES)
    assert device.read(len(frames), SLACK) == frames
    assert device.read(1, 0.1) == b""  # nothing else: no Telnet left on the line


def test_frames_cut_across_segments(traced, device, url):
    """Each byte travels on its own: ser2net has read it from the line and the tracer has taken it
    from its socket before the next is written (a byte still in between at a look only joins the
    next segment, which makes the case weaker, never wrong)."""
    messages = [b"\xff" * 20, b"cut", bytes(range(250, 256))]
    for byte in b"".join(encode(m) for m in messages):
        device.write(bytes([byte]))
        assert until(lambda: unread_on(device.slave) == 0 and delivered(port_of(url)))
    assert [bytes(m) for m in wait_for_messages(traced, 3, SLACK)] == messages


IAC, SB, SE, NOP, COM_PORT, SET_BAUDRATE = 255, 250, 240, 241, 44, 1
# What ser2net sends a new connection at once: WILL SGA, DO SGA, WILL ECHO, DONT ECHO, DO BINARY,
# WILL BINARY, DO COM-PORT.
GREETING = bytes.fromhex("fffb03fffd03fffb01fffe01fffd00fffb00fffd2c")

# A Telnet server (a process of its own, so that it serves while start() waits for it) that
# sends every byte in a segment of its own, each read by the tracer before the next goes:
# escapes, commands and the rate's answer (whose 0xFF bytes are doubled) are cut in every place.
CUTTING_SERVER = """
import socket, sys
from seven_bit import encode
from test_remote import COM_PORT, GREETING, IAC, NOP, SB, SE, SET_BAUDRATE, SLACK, delivered, until

listener = socket.create_server(("127.0.0.1", 0))
port = listener.getsockname()[1]
print(port, flush=True)
connection, _ = listener.accept()
connection.settimeout(SLACK)

def send(data):
    for byte in data:
        connection.sendall(bytes([byte]))
        assert until(lambda: delivered(port))

send(GREETING)
rate = (65535).to_bytes(4, "big").replace(b"\\xff", b"\\xff\\xff")
request = bytes([IAC, SB, COM_PORT, SET_BAUDRATE]) + rate + bytes([IAC, SE])
asked = b""
while request not in asked:  # with its 0xFF bytes doubled
    more = connection.recv(4096)
    assert more, asked
    asked += more
frames = encode(b"\\xff" * 20).replace(b"\\xff", b"\\xff\\xff")
send(bytes([IAC, SB, COM_PORT, SET_BAUDRATE + 100]) + rate + bytes([IAC, SE]) +
     frames[:10] + bytes([IAC, NOP]) + frames[10:] + encode(b"cut"))
sys.stdin.read()  # until the test is done
"""


def test_telnet_cut_anywhere(capfd):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([SUPPORT, os.path.dirname(__file__)]))
    server = subprocess.Popen([sys.executable, "-c", CUTTING_SERVER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=environment, start_new_session=True)
    try:
        port = int(server.stdout.readline())
        tracer = Tracer.Tracer(f"rfc2217://127.0.0.1:{port}", 65535)
        assert tracer.start()
        assert [bytes(m) for m in wait_for_messages(tracer, 2, SLACK)] == [b"\xff" * 20, b"cut"]
        tracer.stop()
    finally:
        os.killpg(server.pid, signal.SIGKILL)
        server.wait()
    assert "Tracer:" not in capfd.readouterr().err  # the answer was read, and found right


# Rates whose four bytes hold 0xFF (doubled inside the Telnet subnegotiation, and in ser2net's
# answer), and a speed code, which goes out as its rate.
@pytest.mark.parametrize("baud, rate", [(255, 255), (65535, 65535), (0xFF0000FF, 0xFF0000FF), (B115200, 115200)])
def test_the_rate_reaches_the_line_exactly(device, server, capfd, baud, rate):
    tracer = Tracer.Tracer(server.ports[0].rfc2217, baud)
    assert tracer.start()
    hello(tracer, device)  # ser2net has set the rate: it came before on the connection
    assert line_rates(device.master) == (rate, rate)
    # The answer came before this message too, and was found right.
    device.write(encode(b"after the answer"))
    assert wait_for_messages(tracer, 1, SLACK) == [list(b"after the answer")]
    tracer.stop()
    assert "Tracer:" not in capfd.readouterr().err


# A second connection to a device ser2net serves: its reason, sent before it closes.
SECOND = [("rfc2217", "rfc2217", "Port already in use"), ("socket", "socket", "Port already in use"),
          ("rfc2217", "socket", "Port's device already in use"), ("socket", "rfc2217", "Port's device already in use")]


@pytest.mark.parametrize("first, second, reason", SECOND)
def test_one_owner(device, server, capfd, first, second, reason):
    ports = server.ports[0]
    owner = Tracer.Tracer(getattr(ports, first), B115200)
    assert owner.start()
    hello(owner, device)
    capfd.readouterr()
    other_url = getattr(ports, second)
    other = Tracer.Tracer(other_url, B115200)
    assert other.start() is False
    assert (other.running, other.connected) == (False, False)
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith(f"{FAILED}{other_url}\u201d: ") and reason in err[0], err
    # The owner is untouched.
    device.write(encode(b"still mine"))
    assert wait_for_messages(owner, 1, SLACK) == [list(b"still mine")]
    hello(owner, device)
    assert owner.connected
    # Its stop ends the connection, and the port serves the other.
    owner.stop()
    assert until(lambda: released(server, device))
    assert other.start() is True
    hello(other, device)
    other.stop()
    assert "Tracer:" not in capfd.readouterr().err


BAD_URLS = {
    "no port": "socket://127.0.0.1",
    "empty port": "rfc2217://127.0.0.1:",
    "port 0": "socket://127.0.0.1:0",
    "port above 65535": "rfc2217://127.0.0.1:65536",
    "port not a number": "socket://127.0.0.1:40x1",
    "unknown query parameter": "rfc2217://127.0.0.1:4001?colour=blue",
    "no closing bracket": "socket://[::1:4001",
    "IPv6 without brackets": "socket://::1:4001",
    "empty brackets": "rfc2217://[]:4001",
    "empty host": "socket://:4001",
    "unknown scheme": "telnet://127.0.0.1:4001",
}


@pytest.mark.parametrize("url", BAD_URLS.values(), ids=BAD_URLS.keys())
def test_malformed_urls_are_refused(capfd, url):
    tracer = Tracer.Tracer(url, B115200)
    assert tracer.start() is False
    assert (tracer.running, tracer.connected) == (False, False)
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith(f"{FAILED}{url}\u201d: "), err
    assert "No such file or directory" not in err[0]  # read as a URL, not opened as a path


def test_a_lost_connection_is_a_gap(traced, device, server, capfd):
    # Half a frame comes before the gap: it is never joined to what follows.
    device.write(encode(b"before") + encode(b"cut short by the gap")[:-3])
    assert wait_for_messages(traced, 1, SLACK) == [list(b"before")]
    assert until(lambda: unread_on(device.slave) == 0)
    capfd.readouterr()
    server.kill()
    assert until(lambda: not traced.connected)
    assert traced.running
    traced.write_message(b"lost")  # dropped with a line, never sent once the connection is back
    time.sleep(0.5)  # several reconnects refused meanwhile: nothing more is said
    err = sorted(capfd.readouterr().err.splitlines())  # the reader's line, and the writer's
    assert len(err) == 2 and err[0].startswith("Tracer write failed: ") and \
        err[1].startswith("Tracer: device gone: "), err
    server.start()
    assert until(lambda: traced.connected)
    hello(traced, device)  # the first bytes the device gets after the gap
    device.write(encode(b"after"))
    assert wait_for_messages(traced, 1, SLACK) == [list(b"after")]
    traced.write_message(b"answer")
    assert device.read(len(encode(b"answer")), SLACK) == encode(b"answer")
    assert capfd.readouterr().err == "Tracer: device back\n"


PRELUDE = """
    import os, socket, threading, time, warnings
    import Tracer
    from conftest import B115200, Device
    from ser2net import Ser2net
    from seven_bit import encode
    from test_remote import SLACK, connections, hello, port_of, until
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
"""


@pytest.mark.parametrize("kind", KINDS)
def test_a_forked_child_leaves_the_connection_alone(kind):
    result = run_isolated(PRELUDE + f"""
    import fcntl, gc, stat, sys
    device = Device()
    with Ser2net([device.path]) as server:
        port = server.ports[0]
        tracer = Tracer.Tracer(port.{kind}, B115200)
        assert tracer.start()
        hello(tracer, device)
        device.write(encode(b"before"))
        assert tracer.wait(SLACK)
        pid = os.fork()
        if pid == 0:
            print("child", tracer.running, tracer.connected, tracer.get_messages(), flush=True)
            tracer.write_message(b"from the child")
            tracer.stop()
            del tracer
            gc.collect()
            sys.exit(0)  # a normal exit: finalisation too
        print("child exit", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        print("parent", tracer.get_messages())
        tracer.write_message(b"parent's")
        print("device got", device.read(len(encode(b"parent's")), SLACK) == encode(b"parent's"))
        device.write(encode(b"after"))
        assert tracer.wait(SLACK)
        print("parent", tracer.get_messages(), tracer.connected)
        # A program the parent starts never inherits the connection.
        sockets = []
        for fd in map(int, os.listdir("/proc/self/fd")):
            try:
                if stat.S_ISSOCK(os.fstat(fd).st_mode):
                    sockets.append(fd)
            except OSError:  # the listing's own descriptor, closed by now
                pass
        print("close-on-exec", bool(sockets) and all(fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC for fd in sockets))
        tracer.stop()
    """, timeout=60)
    lines = [line for line in result.stdout.splitlines() if line != "Read loop"]
    assert lines == ["child False False [[98, 101, 102, 111, 114, 101]]", "child exit 0",
                     "parent [[98, 101, 102, 111, 114, 101]]", "device got True",
                     "parent [[97, 102, 116, 101, 114]] True", "close-on-exec True"], result.stdout + result.stderr
    assert "Tracer:" not in result.stderr, result.stderr


# A listener whose accept queue is full drops new connections' SYNs: connect() hangs. The URL's
# connect timeout is beyond the bound, so that a stop() that waits for the connect fails.
HANGS = {
    "start": """
    filler = socket.create_connection(("127.0.0.1", port))  # the queue is full from now on
    threading.Thread(target=lambda: started.append(tracer.start()), daemon=True).start()
    """,
    "reconnect": """
    assert tracer.start()
    connection, _ = listener.accept()
    filler = socket.create_connection(("127.0.0.1", port))  # the queue is full from now on
    connection.close()  # the connection lost: the tracer connects again, and hangs
    assert until(lambda: not tracer.connected)
    """,
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("when, returned", [("start", "[False]"), ("reconnect", "[]")])
def test_stop_during_a_connect_that_hangs(kind, when, returned):
    result = run_isolated(PRELUDE + f"""
    listener = socket.create_server(("127.0.0.1", 0), backlog=0)
    port = listener.getsockname()[1]
    tracer = Tracer.Tracer(f"{kind}://127.0.0.1:{{port}}?timeout=10", B115200)
    started = []
    """ + HANGS[when] + f"""
    assert until(lambda: started or any(c["state"] == "{SYN_SENT}" for c in connections(port))), connections(port)
    assert not started, "start() returned before this thread could look: it kept the interpreter lock"
    began = time.monotonic()
    tracer.stop()
    print(f"stop {{time.monotonic() - began:.3f}}")
    if {when!r} == "start":
        until(lambda: started)  # a start() called off returns
    print("started", started, tracer.running, tracer.connected)
    """, timeout=90)
    lines = result.stdout.splitlines()
    stop = next((line for line in lines if line.startswith("stop ")), None)
    assert stop is not None and float(stop.split()[1]) < SLACK, result.stdout + result.stderr
    assert f"started {returned} False False" in lines, result.stdout + result.stderr


@pytest.mark.parametrize("kind", KINDS)
def test_stop_while_a_writer_is_blocked(kind):
    """Nobody reads the device: the pty fills, ser2net stops reading the connection, and the
    tracer's write waits for a window that never opens."""
    result = run_isolated(PRELUDE + f"""
    device = Device()
    with Ser2net([device.path]) as server:
        port = server.ports[0]
        tracer = Tracer.Tracer(port.{kind}, B115200)
        assert tracer.start()
        hello(tracer, device)
        number = port_of(port.{kind})
        # More than the socket buffers and ser2net ever hold: the frame cannot be done.
        writer = threading.Thread(target=tracer.write_message, args=(bytes(64 << 20),))
        writer.start()
        # Backed up all the way: the tracer's end has bytes unsent and ser2net's bytes unread.
        assert until(lambda: any(c["unsent"] for c in connections(number) if not c["server"]) and
                     any(c["unread"] for c in connections(number) if c["server"]), 20), connections(number)
        began = time.monotonic()
        tracer.stop()
        print(f"stop {{time.monotonic() - began:.3f}}")
        writer.join(SLACK)
        print("writer", "returned" if not writer.is_alive() else "stuck")
    """, timeout=90)
    lines = result.stdout.splitlines()
    stop = next((line for line in lines if line.startswith("stop ")), None)
    assert stop is not None and float(stop.split()[1]) < SLACK, result.stdout + result.stderr
    assert "writer returned" in lines, result.stdout + result.stderr
    diagnostics = [line for line in result.stderr.splitlines() if line.startswith("Tracer")]
    assert diagnostics == ["Tracer write failed: Operation canceled"], result.stderr


def test_nothing_lost_after_start(device, server, capfd):
    """The device speaks the moment start() returns, round after round, each a new connection:
    every such message is delivered, as on a local port. (ser2net carries out the purge that goes
    with the settings when it reads it, emptying the device's buffer: start() returns only once it
    has answered, and so once that is done.)"""
    url = server.ports[0].rfc2217
    lost = []
    for round_number in range(250):
        assert until(lambda: released(server, device), SLACK)  # the last connection has ended
        tracer = Tracer.Tracer(url, B115200)
        assert tracer.start(), capfd.readouterr().err
        first = f"right after start() {round_number}".encode()
        device.write(encode(first))
        hello(tracer, device)
        device.write(encode(b"then"))
        got = [bytes(m) for m in wait_for_messages(tracer, 2, SLACK)]
        tracer.stop()
        if got != [first, b"then"]:
            lost.append((round_number, got))
    assert lost == [], f"{len(lost)} of 250 rounds lost a message: {lost[:5]}"
    assert "Tracer:" not in capfd.readouterr().err


def test_line_control_through_ser2net_on_a_pty(device, server, capfd):
    """A pseudo-terminal has no modem lines: ser2net answers no change of DTR or RTS, and the
    changes cost nothing for it; it answers a break's start and end (both with "on"), which is
    no refusal. Frames go in order around the changes, and nothing is said."""
    tracer = Tracer.Tracer(server.ports[0].rfc2217, B115200, dtr=False, rts=True)
    assert tracer.start()
    hello(tracer, device)
    for step, (dtr, rts) in enumerate([(False, True), (True, False), (False, False)]):
        tracer.set_lines(dtr=dtr, rts=rts)
        tracer.write_message(bytes([step]))
    tracer.send_break(0.01)
    tracer.write_message(b"after the break")
    frames = b"".join(encode(m) for m in [b"\x00", b"\x01", b"\x02", b"after the break"])
    assert device.read(len(frames), SLACK) == frames
    device.write(encode(b"answer"))
    assert wait_for_messages(tracer, 1, SLACK) == [list(b"answer")]
    # ser2net reports the lines it cannot read as off; DTR and RTS it never answered.
    lines = tracer.modem_lines()
    assert (lines.dtr, lines.rts, lines.cts, lines.dsr, lines.ri, lines.cd) == (None, None, False, False, False, False)
    tracer.stop()
    assert "Tracer:" not in capfd.readouterr().err


@pytest.fixture
def uart(device):
    """ser2net serving the pseudo-terminal with a UART's modem lines in place of its missing ones."""
    with Ser2net([device.path], tcp=False, modem_lines=True) as s:
        s.set_modem_inputs(cts=True, cd=True)
        yield s


def line_states(uart, since: int) -> list[tuple[bool, bool, bool]]:
    """DTR, RTS and the break as ser2net set them, from its `since`th request on."""
    return [(s.dtr, s.rts, s.brk) for s in uart.line_states()[since:]]


def test_ser2net_answers_the_changes(device, uart, capfd):
    """Where the device has modem lines, ser2net sets them in order and answers each change, and
    reports the device's: the tracer takes the answers as they come, finds them right, and knows
    the lines. The lines given at construction are set at every open, a reconnection's too."""
    tracer = Tracer.Tracer(uart.ports[0].rfc2217, B115200, dtr=False, rts=True)
    assert tracer.start()
    hello(tracer, device)
    # Opened: the break cleared, then DTR and RTS as given (one change each).
    assert until(lambda: line_states(uart, 0)[-2:] == [(False, True, False), (False, True, False)], SLACK), \
        uart.line_states()
    assert until(lambda: tracer.modem_lines().dtr is False and tracer.modem_lines().rts is True, SLACK)
    begun = len(uart.line_states())
    # An ESP32's reset into its boot loader, as tools do it.
    for dtr, rts in [(False, True), (True, False), (False, False)]:
        tracer.set_lines(dtr=dtr, rts=rts)
    tracer.send_break(0.01)
    tracer.write_message(b"after")
    assert device.read(len(encode(b"after")), SLACK) == encode(b"after")  # ser2net has done all before it
    assert line_states(uart, begun) == [(False, True, False), (False, True, False),  # DTR, then RTS
                                        (True, True, False), (True, False, False),
                                        (False, False, False), (False, False, False),
                                        (False, False, True), (False, False, False)]
    assert until(lambda: (tracer.modem_lines().dtr, tracer.modem_lines().rts) == (False, False), SLACK)
    lines = tracer.modem_lines()
    assert (lines.cts, lines.dsr, lines.ri, lines.cd) == (True, False, False, True)
    # ser2net looks at the device's lines now and then, and reports a change.
    uart.set_modem_inputs(dsr=True)
    assert until(lambda: (tracer.modem_lines().cts, tracer.modem_lines().dsr, tracer.modem_lines().cd) ==
                 (False, True, False), SLACK), tracer.modem_lines()
    # A reconnection sets the lines as last set.
    tracer.set_lines(rts=True)
    capfd.readouterr()
    begun = len(uart.line_states())
    uart.restart()
    assert until(lambda: tracer.connected, SLACK)
    hello(tracer, device)
    assert until(lambda: line_states(uart, begun)[-2:] == [(False, True, False), (False, True, False)], SLACK), \
        uart.line_states()
    tracer.stop()
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 2 and err[0].startswith("Tracer: device gone: ") and err[1] == "Tracer: device back", err


def test_socket_has_no_line_control(device, server, capfd):
    tracer = Tracer.Tracer(server.ports[0].socket, B115200)
    assert tracer.start()
    hello(tracer, device)
    capfd.readouterr()
    calls = [(lambda: tracer.set_lines(dtr=True), "Tracer: cannot set DTR: the port carries no line control"),
             (lambda: tracer.set_lines(rts=False), "Tracer: cannot set RTS: the port carries no line control"),
             (lambda: tracer.set_lines(dtr=False, rts=True),
              "Tracer: cannot set DTR and RTS: the port carries no line control"),
             (lambda: tracer.send_break(0.01), "Tracer: cannot send a break: the port carries no line control")]
    for call, said in calls:
        call()
        assert capfd.readouterr().err == said + "\n"
    lines = tracer.modem_lines()
    assert (lines.dtr, lines.rts, lines.cts, lines.dsr, lines.ri, lines.cd) == (None,) * 6
    hello(tracer, device)  # nothing went on the line but the frames
    assert device.read(1, 0.1) == b""
    tracer.stop()
