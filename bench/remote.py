"""Remote ports: the Tracer on ports that ser2net serves on 127.0.0.1, against the other
clients of the same ports and against itself on the same devices opened locally.

Round trips: an echoing device (line_tools echo) behind ser2net, one 16-byte message each way at
a time. The clients, one process each: the Tracer on rfc2217:// and socket://, waiting in
wait(); pyserial's own clients of the same URLs with Python framing; a plain Python socket on
socket://, the least a Python client does. ser2net runs with chardelay off, which sends what
the device gave at once, and again with its default, which holds it back a while first.
Many devices: the 16-device row of lines.py with every line behind one ser2net.

  python remote.py tracer|pyserial|socket URL ROUNDS WARM_UP   one client's round trips, driven
                                     by bench.py: prints the seconds they took and their CPU seconds
"""

import contextlib
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from harness import PtyPair  # noqa: E402
import lines  # noqa: E402
from ser2net import SER2NET, Ser2net  # noqa: E402
from tracer_monitor.frames import FrameSplitter, decode, encode  # noqa: E402

BAUD = 921600
ROUNDS = 10_000  # as many as the local round-trip rows
HELD_ROUNDS = 300  # with ser2net's default chardelay, which holds every answer back
ANSWER = 5.0  # seconds an answer may take before a client gives up
RUN = 120  # seconds a client's whole run may take
MESSAGE = bytes(range(16))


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


def measure(bench) -> None:
    if not os.access(SER2NET, os.X_OK):
        print(f"bench: no {SER2NET}, so no rows for remote ports", file=sys.stderr, flush=True)
        return
    exchanges(bench)
    devices(bench)


def main() -> None:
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
