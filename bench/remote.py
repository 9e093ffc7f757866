"""Remote ports: the Tracer on ports that ser2net serves on 127.0.0.1, against the other
clients of the same ports and against itself on the same devices opened locally.

Round trips: an echoing device (line_tools echo) behind ser2net, one 16-byte message each way at
a time. The clients, one process each: the Tracer on rfc2217:// and socket://, waiting in
wait(); pyserial's own clients of the same URLs with Python framing; a plain Python socket on
socket://, the least a Python client does. ser2net runs with chardelay off, which sends what
the device gave at once, and again with its default, which holds it back a while first.
Many devices: the 16-device row of lines.py with every line behind one ser2net.
Reset sequences: an ESP32's reset into its boot loader as tools drive DTR and RTS, through
ser2net serving a pseudo-terminal with a UART's modem lines played in (tests/support/
modem_lines.cpp), so that ser2net sets and answers them as on a serial port: set_lines() against
pyserial's RFC 2217 client setting .dtr and .rts, from the first change to the last one applied
on the exporter.

  python remote.py tracer|pyserial|socket URL ROUNDS WARM_UP   one client's round trips, driven
                                     by bench.py: prints the seconds they took and their CPU seconds
  python remote.py reset tracer|pyserial|pyserial-ign URL LOG REPEATS   one client's reset
                                     sequences: prints the seconds each took until ser2net applied
                                     its last change (LOG: the modem lines' log)
"""

import contextlib
import os
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from harness import PtyPair  # noqa: E402
import lines  # noqa: E402
from ser2net import SER2NET, LineState, Ser2net  # noqa: E402
from tracer_monitor.device.frames import FrameSplitter, decode, encode  # noqa: E402

BAUD = 921600
ROUNDS = 10_000  # as many as the local round-trip rows
HELD_ROUNDS = 300  # with ser2net's default chardelay, which holds every answer back
ANSWER = 5.0  # seconds an answer may take before a client gives up
RUN = 120  # seconds a client's whole run may take
MESSAGE = bytes(range(16))
# esptool's classic reset into the boot loader: DTR and RTS at each step, then its wait (EN held
# low for 0.1 s, then IO0 low while EN rises, for 0.05 s).
RESET = [((False, True), 0.1), ((True, False), 0.05), ((False, False), 0.0)]
RESET_CHANGES = 2 * len(RESET)  # each step sets both lines, DTR first
RESET_REPEATS = 5


# --- clients (child processes) ------------------------------------------------------------

def give_up_after(deadline: float) -> None:
    if time.monotonic() > deadline:
        raise SystemExit(f"remote: no answer within {ANSWER} s")


def tracer_client(url: str):
    import Tracer
    tracer = Tracer.Tracer(url, BAUD)
    assert tracer.start()

    def exchange() -> None:
        tracer.write_message(MESSAGE)
        deadline = time.monotonic() + ANSWER
        while not (tracer.wait(1) and tracer.get_messages()):
            give_up_after(deadline)
    return exchange, tracer.stop


def pyserial_client(url: str):
    import serial
    # ign_set_control: ser2net leaves unanswered the control requests pyserial would wait for.
    port = serial.serial_for_url(url + "?ign_set_control" if url.startswith("rfc2217") else url, BAUD, timeout=1)
    splitter = FrameSplitter()
    frame = encode(MESSAGE)

    def exchange() -> None:
        port.write(frame)
        deadline = time.monotonic() + ANSWER
        while not [decode(f) for f in splitter.feed(port.read(port.in_waiting or 1))]:
            give_up_after(deadline)
    return exchange, port.close


def socket_client(url: str):
    host, port = url.removeprefix("socket://").split(":")
    sock = socket.create_connection((host, int(port)), timeout=ANSWER)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # as the other clients do
    frame = encode(MESSAGE)

    def exchange() -> None:
        sock.sendall(frame)
        while sock.recv(256)[-1] & 0x80:  # a timeout or a closed connection fails the run
            pass
    return exchange, sock.close


def round_trips(how: str, url: str, rounds: int, warm_up: int) -> tuple[float, float]:
    exchange, close = {"tracer": tracer_client, "pyserial": pyserial_client, "socket": socket_client}[how](url)
    for _ in range(warm_up):
        exchange()
    began, cpu = time.perf_counter(), time.process_time()
    for _ in range(rounds):
        exchange()
    result = time.perf_counter() - began, time.process_time() - cpu
    close()
    return result


def reset_client(how: str, url: str):
    """One reset sequence's changes as the client makes them, and how to close it."""
    if how == "tracer":
        import Tracer
        tracer = Tracer.Tracer(url, BAUD)
        assert tracer.start()

        def sequence() -> None:
            for (dtr, rts), wait in RESET:
                tracer.set_lines(dtr=dtr, rts=rts)
                time.sleep(wait)
        return sequence, tracer.stop
    import serial
    # Without ign_set_control each change waits for ser2net's answer; with it, pyserial waits
    # 0.1 s instead (ser2net's advice for servers that do not answer).
    port = serial.serial_for_url(url + ("?ign_set_control" if how == "pyserial-ign" else ""), BAUD, timeout=1)

    def by_pyserial() -> None:
        for (dtr, rts), wait in RESET:
            port.dtr = dtr
            port.rts = rts
            time.sleep(wait)
    return by_pyserial, port.close


def applied(log: str, since: float) -> float:
    """When ser2net applied the last change of a sequence begun at `since`, as its modem lines'
    log says (the same clock as time.monotonic())."""
    deadline = time.monotonic() + ANSWER
    while True:
        with open(log) as rows:
            states = [LineState(int(ns) / 1e9, dtr == "1", rts == "1", brk == "1")
                      for ns, dtr, rts, brk in (row.split() for row in rows)]
        changes = [state for state in states if state.time >= since]
        if len(changes) >= RESET_CHANGES:
            return changes[RESET_CHANGES - 1].time
        give_up_after(deadline)
        time.sleep(0.001)


def resets(how: str, url: str, log: str, repeats: int) -> list[float]:
    sequence, close = reset_client(how, url)
    took = []
    for _ in range(repeats):
        time.sleep(0.2)  # the board has booted; the last sequence's changes are all in the log
        began = time.monotonic()
        sequence()
        took.append(applied(log, began) - began)
    close()
    return took


# --- the driver (bench.py) ----------------------------------------------------------------

def cpu_seconds(pid: int) -> float:
    """The CPU time of a running process so far, all its threads."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def on(cpus):
    """What a child runs first to keep to `cpus` (None: anywhere)."""
    return None if cpus is None else (lambda: os.sched_setaffinity(0, cpus))


def client(command: list[str], cpus) -> tuple[float, float]:
    """One client's run on `cpus`, bounded: its seconds and CPU seconds."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, preexec_fn=on(cpus))
    try:
        out, _ = proc.communicate(timeout=RUN)
    except subprocess.TimeoutExpired:
        raise SystemExit(f"bench: {' '.join(command)} took over {RUN} s") from None
    finally:
        proc.kill()
        proc.wait()
    if proc.returncode != 0:
        raise SystemExit(f"bench: {' '.join(command)} failed")
    seconds, cpu = map(float, out.split()[-2:])
    return seconds, cpu


class RoundTrips:
    """Runs of one client each against a fresh echoing device behind a fresh ser2net."""

    def __init__(self, bench):
        self.bench = bench
        # As in the local rows, the device answers from a core of its own, and its server,
        # which stands for the far end, runs there too.
        cores = sorted(os.sched_getaffinity(0))
        self.device, self.mine = ({cores[-1]}, set(cores[:-1])) if len(cores) > 1 else (None, None)

    def run(self, how: str, scheme: str, chardelay: bool, rounds: int) -> tuple[float, float]:
        """Round trips/s and process CPU per round trip in us; scheme "local": the local wait() row's
        exchange on the terminal itself."""
        pty = PtyPair()
        echo = subprocess.Popen(self.bench.tool("echo", pty.master), pass_fds=[pty.master],
                                preexec_fn=on(self.device))
        try:
            if scheme == "local":
                seconds, cpu = client([*self.bench.me, "chatty", "wait", pty.path, str(rounds)], self.mine)
            else:
                with Ser2net([pty.path], rfc2217=scheme == "rfc2217", tcp=scheme == "socket", chardelay=chardelay,
                             line=f"{BAUD}n81", cpus=self.device) as server:
                    url = getattr(server.ports[0], scheme)
                    seconds, cpu = client([sys.executable, os.path.abspath(__file__), how, url, str(rounds),
                                           str(min(200, rounds // 10))], self.mine)
            return rounds / seconds, cpu / rounds * 1e6
        finally:
            echo.kill()
            echo.wait()
            pty.close()

    def series(self, clients, chardelay: bool, rounds: int) -> dict:
        """Each client's runs, interleaved."""
        measures = [lambda c=c: self.run(*c, chardelay, rounds) for c in clients]
        return dict(zip(clients, self.bench.interleaved(*measures)))


def rate(series):
    return [m[0] for m in series]


def cpu(series):
    return [m[1] for m in series]


def exchanges(bench) -> None:
    """Round trips through ser2net: each client in turn, the local wait() row's exchange beside."""
    trips = RoundTrips(bench)
    tracer_rfc, tracer_socket, floor = ("tracer", "rfc2217"), ("tracer", "socket"), ("socket", "socket")
    pyserial_rfc, pyserial_socket = ("pyserial", "rfc2217"), ("pyserial", "socket")
    clients = [tracer_rfc, tracer_socket, floor] + ([pyserial_rfc, pyserial_socket] if bench.pyserial else [])
    got = trips.series([*clients, ("tracer", "local")], False, ROUNDS)
    names = {floor: "a Python socket on socket://", pyserial_rfc: "pyserial rfc2217:// + Python framing",
             pyserial_socket: "pyserial socket:// + Python framing", ("tracer", "local"): "the same on the local pty"}

    def rows(got, prefix, mine, reference, targets=(None, None), ceiling=None):
        """Rate and CPU of `mine` against `reference`; beside a target not met, how `ceiling` fares."""
        for what, at, unit, target, higher in (("round trips/s", rate, "1/s", targets[0], True),
                                               ("process CPU per round trip", cpu, "us", targets[1], False)):
            best = (names[ceiling], bench.ratio(at(got[ceiling]), at(got[reference]))) if ceiling else None
            bench.row(f"{prefix}: {what}", at(got[mine]), at(got[reference]), unit, names[reference], target,
                      higher_is_better=higher, ceiling=best)

    if bench.pyserial:
        # Beside a target not met: what a bare Python socket gets against the same reference.
        rows(got, "remote 16 B, rfc2217:// in wait()", tracer_rfc, pyserial_rfc, (1.5, 0.5), ceiling=floor)
        rows(got, "remote 16 B, socket:// in wait()", tracer_socket, pyserial_socket)
    rows(got, "remote 16 B, rfc2217:// in wait()", tracer_rfc, floor)
    rows(got, "remote 16 B, socket:// in wait()", tracer_socket, floor)
    rows(got, "remote 16 B, rfc2217:// in wait()", tracer_rfc, ("tracer", "local"))
    # ser2net's default chardelay holds each answer back: every client waits alike.
    held_back = trips.series(clients, True, HELD_ROUNDS)
    held = "ser2net's default chardelay"
    if bench.pyserial:
        rows(held_back, f"remote 16 B, {held}, rfc2217:// in wait()", tracer_rfc, pyserial_rfc)
        rows(held_back, f"remote 16 B, {held}, socket:// in wait()", tracer_socket, pyserial_socket)
    rows(held_back, f"remote 16 B, {held}, rfc2217:// in wait()", tracer_rfc, floor)


@contextlib.contextmanager
def behind_ser2net(paths: list[str], used: dict):
    """The terminals behind one ser2net, chardelay off, each on rfc2217://; records in `used`
    ser2net's CPU seconds over its life."""
    with Ser2net(paths, tcp=False, line=f"{BAUD}n81") as server:
        yield [port.rfc2217 for port in server.ports]
        used["ser2net"] = cpu_seconds(server.pid)


@contextlib.contextmanager
def behind_exporters(paths: list[str], used: dict, per: int):
    """The terminals behind ser2nets of `per` lines each, as many exporters, each on socket://
    (chardelay off); records in `used` their CPU seconds over their lives, all together."""
    with contextlib.ExitStack() as stack:
        servers = [stack.enter_context(Ser2net(paths[at:at + per], rfc2217=False, line=f"{BAUD}n81"))
                   for at in range(0, len(paths), per)]
        yield [port.socket for server in servers for port in server.ports]
        used["ser2net"] = sum(cpu_seconds(server.pid) for server in servers)


def shared_sockets(bench, count: int = 256, per: int = 16, seconds: float = 3.0, pairs: int = 3) -> None:
    """`count` socket:// ports through ser2net on 127.0.0.1, as a farm's test host sees them: the
    local many-devices lines and feeder behind ser2nets of `per` ports each, as many exporters (one
    ser2net is one thread, whose core is full well before 256 busy ports), followed by Tracers on
    one shared reader with a polling consumer, in turn with the floor reading the same sockets."""
    if not os.access(SER2NET, os.X_OK):
        print(f"bench: no {SER2NET}, so no rows for socket:// ports", file=sys.stderr, flush=True)
        return

    def one(receiver: str) -> dict:
        used: dict = {}
        if receiver != "floor":
            os.environ["BENCH_SHARED"] = "1"
        try:
            run = lines.measure(bench.tools, receiver, count, BAUD, seconds,
                                lambda paths: behind_exporters(paths, used, per))
        finally:
            os.environ.pop("BENCH_SHARED", None)
        run["ser2net"] = used["ser2net"] / seconds
        print(f"bench: {lines.describe(run)}; socket:// through {count // per} ser2nets, which used "
              f"{run['ser2net'] * 100:.0f} % of a core", file=sys.stderr, flush=True)
        return run

    mine, floor = bench.interleaved(lambda: one("tracer"), lambda: one("floor"))
    lost = lambda run: 0 if run["kept_up"] else max(1, run["missing"] + run["wrong"])  # noqa: E731
    where = f"{count} socket:// ports at {BAUD} through {count // per} ser2nets, shared reader, polling consumer"
    reference = "floor: one C++ epoll thread on the same sockets"
    bench.row(f"{where}: process CPU", [r["cpu"] * 100 for r in mine], [r["cpu"] * 100 for r in floor], "% core",
              reference, higher_is_better=False)
    bench.row(f"{where}: messages lost", [lost(r) for r in mine], [lost(r) for r in floor], "msgs", reference,
              higher_is_better=False, absolute_target=0)
    bench.row(f"{count} socket:// ports at {BAUD} through {count // per} ser2nets: ser2net's own CPU",
              [r["ser2net"] * 100 for r in mine], [r["cpu"] * 100 for r in mine], "% core",
              "the polling tracer process")


def devices(bench, count: int = 16, seconds: float = 3.0, pairs: int = 3) -> None:
    """The local many-devices row's lines and feeder with the lines behind ser2net, in turn with
    the same lines opened locally: the polling consumer of that row, and a thread per device in
    wait(), whose thread reads the line itself while it waits."""
    def one(receiver: str, where: str) -> dict:
        if where == "local":
            run = lines.measure(bench.tools, receiver, count, BAUD, seconds)
            said = lines.describe(run)
        else:
            used: dict = {}
            run = lines.measure(bench.tools, receiver, count, BAUD, seconds, lambda paths: behind_ser2net(paths, used))
            run["ser2net"] = used["ser2net"] / seconds
            said = f"{lines.describe(run)}; through ser2net, which used {run['ser2net'] * 100:.1f} % of a core"
        print(f"bench: {said}", file=sys.stderr, flush=True)
        return run

    runs: dict = {}
    for _ in range(pairs):
        for receiver in ("tracer", "threads"):
            for where in ("local", "remote"):
                runs.setdefault((receiver, where), []).append(one(receiver, where))
    lost = lambda run: 0 if run["kept_up"] else max(1, run["missing"] + run["wrong"])  # noqa: E731
    locally = "the same on local ptys"
    for receiver, how in (("tracer", ""), ("threads", ", a thread per device in wait()")):
        remote, local = runs[receiver, "remote"], runs[receiver, "local"]
        where = f"{count} devices at {BAUD} through ser2net, rfc2217://{how}"
        bench.row(f"{where}: messages lost", [lost(r) for r in remote], [lost(r) for r in local], "msgs", locally,
                  higher_is_better=False, absolute_target=0)
        bench.row(f"{where}: CPU per device", [r["per_line"] * 100 for r in remote],
                  [r["per_line"] * 100 for r in local], "% core", locally, 2.0 if receiver == "tracer" else None,
                  higher_is_better=False)
        if receiver == "tracer":
            bench.row(f"{where}: process CPU", [r["cpu"] * 100 for r in remote], [r["cpu"] * 100 for r in local],
                      "% core", locally, higher_is_better=False)
        for name, index in (("median", 0), ("99th percentile", 1)):
            bench.row(f"{where}: age when taken, {name}", [r["age"][index] * 1000 for r in remote],
                      [r["age"][index] * 1000 for r in local], "ms", locally, higher_is_better=False)
    polled = runs["tracer", "remote"]
    bench.row(f"{count} devices at {BAUD} through ser2net: ser2net's own CPU", [r["ser2net"] * 100 for r in polled],
              [r["cpu"] * 100 for r in polled], "% core", "the polling tracer process")


def reset_run(how: str, cpus) -> float:
    """One client's reset sequences through a fresh ser2net with modem lines: the median time
    from the first change to the last one applied, in ms."""
    pty = PtyPair()
    try:
        with Ser2net([pty.path], tcp=False, line=f"{BAUD}n81", cpus=cpus, modem_lines=True) as server:
            command = [sys.executable, os.path.abspath(__file__), "reset", how, server.ports[0].rfc2217,
                       server.lines_log, str(RESET_REPEATS)]
            proc = subprocess.run(command, stdout=subprocess.PIPE, text=True, timeout=RUN)
            if proc.returncode != 0:
                raise SystemExit(f"bench: {' '.join(command)} failed")
            return statistics.median(float(seconds) for seconds in proc.stdout.split()) * 1000
    finally:
        pty.close()


def reset_sequences(bench) -> None:
    """An ESP32's reset into its boot loader through ser2net: set_lines() against pyserial's
    RFC 2217 client, which waits for each answer (or, with ign_set_control, 0.1 s)."""
    if not bench.pyserial or not os.access(SER2NET, os.X_OK):
        print(f"bench: no pyserial or no {SER2NET}, so no rows for reset sequences", file=sys.stderr, flush=True)
        return
    device = RoundTrips(bench).device
    waits = sum(wait for _, wait in RESET) * 1000
    mine, answered, ignored = bench.interleaved(*(lambda how=how: reset_run(how, device)
                                                  for how in ("tracer", "pyserial", "pyserial-ign")))
    name = f"remote reset sequence (ESP32, {RESET_CHANGES} changes, {waits:.0f} ms of waits), rfc2217://"
    bench.row(f"{name}: first change to last applied", mine, answered, "ms", "pyserial, waiting for answers",
              higher_is_better=False)
    bench.row(f"{name}: first change to last applied", mine, ignored, "ms", "pyserial ?ign_set_control",
              higher_is_better=False)
    bench.row(f"{name}: past its waits", [m - waits for m in mine], [a - waits for a in answered], "ms",
              "pyserial, waiting for answers", higher_is_better=False)


def measure(bench) -> None:
    if not os.access(SER2NET, os.X_OK):
        print(f"bench: no {SER2NET}, so no rows for remote ports", file=sys.stderr, flush=True)
        return
    exchanges(bench)
    devices(bench)


def main() -> None:
    if sys.argv[1] == "reset":
        how, url, log, repeats = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
        sys.stdout.flush()
        report = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)
        print(*resets(how, url, log, repeats), file=os.fdopen(report, "w"), flush=True)
        return
    how, url, rounds, warm_up = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    # The module's own lines go to /dev/null; the figures go to a copy of standard output.
    sys.stdout.flush()
    report = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    print(*round_trips(how, url, rounds, warm_up), file=os.fdopen(report, "w"), flush=True)


if __name__ == "__main__":
    main()
