"""The labgrid driver against the real thing: labgrid's coordinator and an exporter on 127.0.0.1,
the exporter serving a pseudo-terminal (played here as the device) with ser2net over RFC 2217 and
raw TCP; a place acquired with labgrid-client; a pytest session through --lg-env whose failing
test's report and capture hold the place's trace. Every process runs in a session of its own and
is killed, as a group, by the test."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest
from harness import until
from ser2net import Ser2net
from test_pytest_plugin import Echo, run_inner, sections_of

from tracer_monitor.capture.files import read_capture
from tracer_monitor.capture.trace_file import Run

pytest_plugins = ["pytester"]
pytest.importorskip("labgrid", reason="labgrid comes with the dev group (the default interpreter's venv)")
pytestmark = pytest.mark.skipif(shutil.which("ser2net") is None and not os.path.exists("/usr/sbin/ser2net"),
                                reason="no ser2net (scripts/provision.sh installs it)")

BIN = os.path.dirname(sys.executable)
STEP = 60  # seconds a labgrid command may take on a loaded machine


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Processes:
    """Background processes, each the leader of a session of its own, killed as groups."""

    def __init__(self, folder) -> None:
        self.folder = folder
        self.started: list[tuple[subprocess.Popen, str]] = []

    def start(self, name: str, *command: str, env: dict | None = None) -> subprocess.Popen:
        log = self.folder / f"{name}.log"
        with open(log, "wb") as out:
            child = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                                     env=env, cwd=self.folder)
        self.started.append((child, str(log)))
        return child

    def logs(self) -> str:
        return "\n".join(f"--- {log}\n{open(log, errors='replace').read()}" for _, log in self.started)

    def end(self) -> None:
        for child, _ in reversed(self.started):
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGTERM)
        for child, _ in reversed(self.started):
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
            # ser2net, the exporter's child, is of its group: none may be left behind
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def listening(port: int) -> bool:
    with socket.socket() as probe:
        probe.settimeout(0.5)
        return probe.connect_ex(("127.0.0.1", port)) == 0


INNER = """
import time

def exchange(driver, message):
    driver.write_message(message)
    deadline = time.monotonic() + 20
    got = []
    while not got and time.monotonic() < deadline:
        driver.tracer.wait(0.1)
        got = driver.get_messages()
    return got

def test_answers(target):
    driver = target.get_driver("TracerDriver")
    assert exchange(driver, b"ping") == [b"ping"]

def test_fails(target):
    driver = target.get_driver("TracerDriver")
    exchange(driver, b"say hi")
    assert False, "the board said the wrong thing"
"""


@pytest.fixture
def farm(tmp_path, echo_device):
    """A coordinator, an exporter serving the device's pty, and a place with it, acquired."""
    processes = Processes(tmp_path)
    coordinator = f"127.0.0.1:{free_port()}"
    env = dict(os.environ, LG_COORDINATOR=coordinator, PATH=f"{BIN}{os.pathsep}{os.environ['PATH']}")
    env.pop("LG_ENV", None)
    (tmp_path / "exporter.yaml").write_text(
        f"farm:\n  RawSerialPort:\n    port: {echo_device.path}\n    speed: 115200\n")
    try:
        processes.start("coordinator", f"{BIN}/labgrid-coordinator", "-l", coordinator, env=env)
        assert until(lambda: listening(int(coordinator.rsplit(":", 1)[1])), STEP), processes.logs()
        processes.start("exporter", f"{BIN}/labgrid-exporter", "-c", coordinator, "-n", "bench",
                        "--hostname", "127.0.0.1", "exporter.yaml", env=env)

        def client(*args: str) -> str:
            done = subprocess.run([f"{BIN}/labgrid-client", "-x", coordinator, *args], capture_output=True,
                                  text=True, timeout=STEP, env=env, cwd=tmp_path, start_new_session=True)
            assert done.returncode == 0, f"labgrid-client {' '.join(args)}:\n{done.stdout}{done.stderr}\n" + \
                processes.logs()
            return done.stdout

        assert until(lambda: "bench/farm/NetworkSerialPort" in client("resources"), STEP), processes.logs()
        client("-p", "farm", "create")
        client("-p", "farm", "add-match", "bench/farm/*")
        client("-p", "farm", "acquire")
        shown = client("-p", "farm", "show")
        yield env, shown, processes
        client("-p", "farm", "release")
    finally:
        processes.end()


@pytest.fixture
def echo_device():
    device = Echo()
    yield device
    device.close()


def check_session(pytester, resources: str, url: str, captures, logs=lambda: "") -> None:
    """A pytest session through --lg-env with TracerDriver on the target: its failing test's
    report holds the place's port's part of the trace, as the capture does."""
    pytester.makefile(".yaml", env=f"targets:\n  main:\n    resources:\n{resources}"
                                    "    drivers:\n      TracerDriver: {}\n")
    pytester.makepyfile(test_board=INNER)
    result = run_inner(pytester, "--lg-env=env.yaml", f"--tracer-captures={captures}")
    outcomes = result.parseoutcomes()
    assert (outcomes.get("failed"), outcomes.get("passed")) == (1, 1), result.stdout.str() + result.stderr.str() + logs()
    sections = sections_of(result.stdout.str())
    text = sections["tracer main"]
    assert text.startswith(f"{url} opened "), text
    body = [re.sub(r"^\d+\.\d{6} ", "", line) for line in text.splitlines()[2:]]
    assert body == ["tx     6  73 61 79 20 68 69  say hi", "rx    11  6c 61 74 65 20 73 61 79 20 68 69  late say hi"]
    path = sections["tracer capture"].splitlines()[0]
    items = list(read_capture(path))
    assert isinstance(items[0], Run) and items[0].port == url
    assert [(r.kind, r.data) for r in items[1:]] == [("tx", b"say hi"), ("rx", b"late say hi")]


def test_a_place_acquired_from_a_coordinator_is_traced_through_the_driver(pytester, farm, tmp_path):
    env, shown, processes = farm
    for key, value in env.items():
        pytester._monkeypatch.setenv(key, value)
    # The port the exporter's ser2net serves the place's serial port on, as the place shows it.
    port = re.search(r"'port': (\d+)", shown)
    assert port, shown
    url = f"rfc2217://127.0.0.1:{port[1]}"
    check_session(pytester, "      RemotePlace:\n        name: farm\n", url, tmp_path / "captures", processes.logs)


@pytest.mark.parametrize("kind", ["RawSerialPort", "NetworkSerialPort raw"])
def test_a_local_port_and_a_raw_tcp_port_are_traced_through_the_driver(pytester, echo_device, tmp_path, kind):
    if kind == "RawSerialPort":
        check_session(pytester, f"      RawSerialPort:\n        port: {echo_device.path}\n        speed: 115200\n",
                      echo_device.path, tmp_path / "captures")
        return
    with Ser2net([echo_device.path], rfc2217=False) as server:
        port = server.ports[0].tcp_port
        check_session(pytester, f"      NetworkSerialPort:\n        host: 127.0.0.1\n        port: {port}\n"
                      "        protocol: raw\n        speed: 115200\n",
                      f"socket://127.0.0.1:{port}", tmp_path / "captures")
