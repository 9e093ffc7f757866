"""ser2net serving pseudo-terminals on 127.0.0.1, for the tests and the benchmarks: a remote
port without a remote machine.

Each device path gets an RFC 2217 accepter (Telnet with COM port control) and/or a raw TCP
accepter on free ports of 127.0.0.1. The process can be killed and started again on the same
ports, which is how a connection is lost and comes back.

    from harness import PtyPair
    from ser2net import Ser2net

    device = PtyPair()                          # the test plays the device on device.master
    with Ser2net([device.path]) as server:      # started; every port listens
        port = server.ports[0]
        tracer = Tracer.Tracer(port.rfc2217, 115200)   # "rfc2217://127.0.0.1:PORT"
        ...                                            # port.socket: "socket://127.0.0.1:PORT"
        server.holds(device.path)               # whether ser2net has the device open now
        server.kill()                           # every connection lost, the ports refused
        server.start()                          # listening again on the same ports
    # stopped, its folder removed

A pseudo-terminal has no modem lines: ser2net can neither set nor report them, and leaves a
change of DTR or RTS unanswered. With modem_lines=True it is given a UART's in their place
(modem_lines.cpp, built on first use and loaded with LD_PRELOAD): it sets and answers DTR and RTS,
server.line_states() tells what reached the line and when, and server.set_modem_inputs() plays
the device's CTS, DSR, RI and CD, which ser2net reports.

ser2net stays in the caller's process group, so a test child killed as a group takes it along.
Ports are chosen free but not held between the choice and ser2net's bind; that nothing else on
the machine takes one in between is a test run's assumption.
"""

import hashlib
import os
import shutil
import socket
import subprocess
import tempfile
import time
from collections.abc import Collection, Sequence
from dataclasses import dataclass
from types import TracebackType

SER2NET = "/usr/sbin/ser2net"
HOST = "127.0.0.1"
LISTEN = "0A"  # a socket's state in /proc/net/tcp while it listens
MODEM_LINES_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "modem_lines.cpp")
# The bits of the modem inputs, as Linux numbers them (TIOCM_*).
TIOCM_CD, TIOCM_RI, TIOCM_DSR, TIOCM_CTS = 0x040, 0x080, 0x100, 0x020


@dataclass(frozen=True)
class LineState:
    """DTR, RTS and the break as ser2net set them, at `time` (time.monotonic()'s clock)."""

    time: float
    dtr: bool
    rts: bool
    brk: bool


def modem_lines_library() -> str:
    """The modem lines for ser2net (modem_lines.cpp), built once for each version of the source,
    in the system's temporary folder; its path."""
    with open(MODEM_LINES_SOURCE, "rb") as source:
        digest = hashlib.sha256(source.read()).hexdigest()[:16]
    library = os.path.join(tempfile.gettempdir(), f"tracer-modem-lines-{digest}.so")
    if not os.path.exists(library):
        # Built under another name and renamed: a concurrent run never loads half a file.
        partial = f"{library}.{os.getpid()}"
        subprocess.run(["c++", "-std=c++20", "-O2", "-shared", "-fPIC", "-o", partial, MODEM_LINES_SOURCE, "-ldl"],
                       check=True)
        os.replace(partial, library)
    return library


@dataclass(frozen=True)
class Exported:
    """One device and the ports that serve it (None: no such accepter)."""

    device: str
    rfc2217_port: int | None
    tcp_port: int | None

    @property
    def rfc2217(self) -> str:
        assert self.rfc2217_port is not None, "this device has no RFC 2217 accepter"
        return f"rfc2217://{HOST}:{self.rfc2217_port}"

    @property
    def socket(self) -> str:
        assert self.tcp_port is not None, "this device has no raw TCP accepter"
        return f"socket://{HOST}:{self.tcp_port}"


def free_port() -> int:
    return free_ports(1)[0]


def free_ports(count: int) -> list[int]:
    """`count` ports free now, all different: each probe is held until all are chosen, as the
    kernel may otherwise hand out a port twice, and two accepters would share it."""
    probes = [socket.socket(socket.AF_INET, socket.SOCK_STREAM) for _ in range(count)]
    try:
        for probe in probes:
            probe.bind((HOST, 0))
        return [int(probe.getsockname()[1]) for probe in probes]
    finally:
        for probe in probes:
            probe.close()


def listening_ports() -> set[int]:
    """The TCP ports of 127.0.0.1 (or any IPv4 address) that listen, read without connecting:
    a probe connection would take a ser2net port, whose device serves one connection."""
    ports = set()
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            address, port = fields[1].split(":")
            if fields[3] == LISTEN and address in ("0100007F", "00000000"):
                ports.add(int(port, 16))
    return ports


class Ser2net:
    """ser2net exporting `devices` (paths of terminals) on 127.0.0.1.

    rfc2217, tcp: which accepters each device gets. chardelay: ser2net's option of that name
    (False sends what the device gives at once rather than gathering it for a while).
    line: the connector's settings, ser2net's notation. folder: where the configuration, the
    pid file and ser2net's output go; a temporary one (removed by stop()) by default.
    cpus: the cores ser2net runs on (None: any), so that a benchmark keeps it off the client's.
    modem_lines: a UART's modem lines in place of the pseudo-terminal's missing ones (above); one
    device only, as they are one set for the process. clients: how many connections a port
    serves at once (ser2net's max-connections)."""

    def __init__(self, devices: Sequence[str], *, rfc2217: bool = True, tcp: bool = True,
                 chardelay: bool = False, line: str = "115200n81", folder: str | None = None,
                 program: str = SER2NET, cpus: Collection[int] | None = None, modem_lines: bool = False,
                 clients: int = 1) -> None:
        assert rfc2217 or tcp, "a device needs an accepter"
        chosen = iter(free_ports(len(devices) * (rfc2217 + tcp)))
        self.ports = [Exported(path, next(chosen) if rfc2217 else None, next(chosen) if tcp else None)
                      for path in devices]
        self._own_folder = folder is None
        self.folder = folder if folder is not None else tempfile.mkdtemp(prefix="ser2net-")
        self.config = os.path.join(self.folder, "ser2net.yaml")
        self.pidfile = os.path.join(self.folder, "ser2net.pid")
        self.log = os.path.join(self.folder, "ser2net.log")
        self._program = program
        self._cpus = cpus
        self._process: subprocess.Popen[bytes] | None = None
        self._environment = dict(os.environ)
        self.lines_log = os.path.join(self.folder, "modem_lines.log")
        self.inputs = os.path.join(self.folder, "modem_inputs")
        if modem_lines:
            assert len(devices) == 1, "the modem lines are one set for the process"
            self._environment.update(LD_PRELOAD=modem_lines_library(), MODEM_LINES_LOG=self.lines_log,
                                     MODEM_LINES_INPUTS=self.inputs)
        with open(self.config, "w") as config:
            config.write(self._yaml(chardelay, line, clients))

    def _yaml(self, chardelay: bool, line: str, clients: int = 1) -> str:
        text = "%YAML 1.1\n---\n"
        for number, port in enumerate(self.ports):
            accepters = {"rfc2217": (f"telnet(rfc2217,mode=server),tcp,{HOST}", port.rfc2217_port),
                         "tcp": (f"tcp,{HOST}", port.tcp_port)}
            for kind, (accepter, tcp_port) in accepters.items():
                if tcp_port is not None:
                    text += (f"connection: &{kind}_{number}\n"
                             f"  accepter: {accepter},{tcp_port}\n"
                             f"  connector: serialdev(nouucplock=true),{port.device},{line},local\n"
                             f"  options:\n"
                             f"    chardelay: {str(chardelay).lower()}\n"
                             + (f"    max-connections: {clients}\n" if clients > 1 else ""))
        return text

    @property
    def all_ports(self) -> list[int]:
        return [p for port in self.ports for p in (port.rfc2217_port, port.tcp_port) if p is not None]

    @property
    def pid(self) -> int | None:
        return self._process.pid if self._process is not None else None

    def holds(self, path: str) -> bool:
        """Whether ser2net has `path` open now: it opens a device for a connection and closes it
        once the connection has ended."""
        if self._process is None:
            return False
        folder = f"/proc/{self._process.pid}/fd"
        try:
            names = os.listdir(folder)
        except OSError:  # it has died
            return False
        for name in names:
            try:
                if os.readlink(os.path.join(folder, name)) == path:
                    return True
            except OSError:  # closed meanwhile
                pass
        return False

    def line_states(self) -> list[LineState]:
        """Each request of ser2net's for DTR, RTS or the break so far (with modem_lines), oldest
        first, over all its runs."""
        try:
            with open(self.lines_log) as log:
                rows = [line.split() for line in log]
        except FileNotFoundError:
            return []
        return [LineState(int(ns) / 1e9, dtr == "1", rts == "1", brk == "1") for ns, dtr, rts, brk in rows]

    def set_modem_inputs(self, *, cts: bool = False, dsr: bool = False, ri: bool = False, cd: bool = False) -> None:
        """The device's modem lines as ser2net reads them from now on (with modem_lines)."""
        bits = (TIOCM_CTS if cts else 0) | (TIOCM_DSR if dsr else 0) | (TIOCM_RI if ri else 0) | (TIOCM_CD if cd else 0)
        partial = f"{self.inputs}.new"
        with open(partial, "w") as inputs:
            inputs.write(f"{bits:#x}\n")
        os.replace(partial, self.inputs)  # never read half written

    def output(self) -> str:
        """What ser2net has printed so far, over all its runs."""
        try:
            with open(self.log, errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def start(self, timeout: float = 10.0) -> None:
        """Starts ser2net and returns once every port listens; fails with ser2net's output if
        they do not within `timeout` seconds."""
        assert self._process is None, "ser2net is running already"
        with open(self.log, "ab") as log:
            self._process = subprocess.Popen(
                [self._program, "-n", "-c", self.config, "-P", self.pidfile],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=self._pin, env=self._environment)
        wanted = set(self.all_ports)
        deadline = time.monotonic() + timeout
        while not wanted <= listening_ports():
            status = self._process.poll()
            if status is not None or time.monotonic() > deadline:
                self.kill()
                state = f"exited with status {status}" if status is not None else f"after {timeout} s"
                raise RuntimeError(f"ser2net does not listen on {sorted(wanted - listening_ports())}"
                                   f" ({state}); its output:\n{self.output()}")
            time.sleep(0.005)

    def _pin(self) -> None:
        if self._cpus is not None:
            os.sched_setaffinity(0, self._cpus)

    def kill(self) -> None:
        """Kills ser2net at once: its connections end, its ports refuse until start()."""
        if self._process is None:
            return
        self._process.kill()
        self._process.wait()
        self._process = None

    def restart(self, timeout: float = 10.0) -> None:
        self.kill()
        self.start(timeout)

    def stop(self) -> None:
        """Kills ser2net and removes the folder it was given by default."""
        self.kill()
        if self._own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self) -> "Ser2net":
        self.start()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.stop()
