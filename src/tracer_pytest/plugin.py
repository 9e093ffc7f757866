"""The pytest plugin: the ports a session traces (their options: settings.py), started tracers for the
tests, every port's trace recorded from its open for the whole session, a failed test's part of
it in its report (a section per port, JUnit XML's system-out and properties) and in a pcapng
file, and captures played as the device for tests without hardware (docs/pytest.md)."""

import importlib
import importlib.util
import os
import re
import time
import warnings
import xml.etree.ElementTree as ET
from collections.abc import Callable, Generator, Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import pytest

from tracer_pytest import capture, report
from tracer_pytest._monitor import Mismatch, Player, WatchError, hint
from tracer_pytest.recorder import PortTrace, Recorder, now_ns, set_provider
from tracer_pytest.settings import Settings, pytest_addoption  # noqa: F401  (pytest finds the hook here)

if TYPE_CHECKING:
    from Tracer import Tracer

REPLAY_TIMEOUT = 5.0  # seconds a test's end waits for its replay to have taken what the test sent


def tracer_module() -> Any:
    # A free-threaded interpreter warns that importing the module turns the GIL on: the plugin's
    # users asked for the module, the warning would only be noise in every session.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "The global interpreter lock", RuntimeWarning)
        import Tracer
    return Tracer


@dataclass
class Held:
    """A port the session holds: its started tracer, or why it could not be opened."""

    name: str
    port: str
    tracer: "Tracer | None" = None
    error: str = ""
    trace: PortTrace | None = None

    def started(self) -> "Tracer":
        if self.tracer is None:
            pytest.fail(self.error, pytrace=False)
        return self.tracer


@dataclass
class Replay:
    player: Player
    tracer: "Tracer"
    capture: str
    trace: PortTrace | None


@dataclass
class Recording:
    held: Held
    capture: str
    start_ns: int


@dataclass
class TestState:
    start_ns: int = 0
    reports: list[pytest.TestReport] = field(default_factory=list)
    replays: list[Replay] = field(default_factory=list)


STATE = pytest.StashKey[TestState]()
PLUGIN = pytest.StashKey["TracerPlugin"]()


def start_tracer(port: str, settings: Settings) -> tuple["Tracer | None", int, str]:
    """A started tracer on `port`, when it opened; else None and one line that says why."""
    module = tracer_module()
    try:
        tracer = module.Tracer(port, settings.baud, dtr=settings.dtr, rts=settings.rts)
    except (ValueError, TypeError, OSError) as error:
        return None, 0, f"Tracer: cannot open {port}: {error}"
    opened = now_ns()
    if not tracer.start():
        # The module's own words for what failed, and the monitor's hint on what to do.
        failure = tracer.last_error
        said = f"Tracer: failed to open port \u201c{port}\u201d: {failure.strerror if failure else 'unknown error'}"
        advice = hint(failure, port)
        return None, 0, said + (f" ({advice})" if advice else "")
    return tracer, opened, ""


class TracerPlugin:
    def __init__(self, config: pytest.Config) -> None:
        self.config = config
        self.settings = Settings.of(config)
        self.held: dict[str, Held] = {}
        self._recorder: Recorder | None = None
        self.session_capture: capture.SessionCapture | None = None
        self.unrecorded: list[str] = []

    # --- the recording -----------------------------------------------------------------------

    def recorder(self) -> Recorder:
        if self._recorder is None:
            if self.settings.captures is not None:
                os.makedirs(self.settings.captures, exist_ok=True)
                self.session_capture = capture.SessionCapture(os.path.join(self.settings.captures, "session.pcapng"))
                self._recorder = Recorder(self.session_capture.record, self.session_capture.port)
            else:
                self._recorder = Recorder()
        return self._recorder

    def attach(self, name: str, port: str, opened_ns: int) -> PortTrace | None:
        """Records a started tracer's port; a port that cannot be watched is said once, and run."""
        try:
            return self.recorder().attach(name, port, opened_ns, holder=os.getpid())
        except WatchError as error:
            self.unrecorded.append(f"tracer: {name} is not recorded: {error}")
            return None

    def open(self, name: str, port: str) -> Held:
        tracer, opened, error = start_tracer(port, self.settings)
        held = Held(name, port, tracer, error)
        if tracer is not None:
            held.trace = self.attach(name, port, opened)
        return held

    # --- the session -------------------------------------------------------------------------

    def pytest_sessionstart(self, session: pytest.Session) -> None:
        set_provider(self.recorder)
        if self.config.option.collectonly:
            return
        # Opened before any test runs, so that what the devices say from their open is kept.
        for name, port in self.settings.ports:
            self.held[name] = self.open(name, port)

    def pytest_report_header(self, config: pytest.Config) -> list[str]:
        lines = []
        for held in self.held.values():
            named = f"{held.name}: " if held.name != held.port else ""
            lines.append(held.error if held.error else
                         f"tracer: {named}{held.port} opened at {self.settings.baud} baud, recorded")
        return lines

    def pytest_terminal_summary(self, terminalreporter: Any) -> None:
        for line in self.unrecorded:
            terminalreporter.write_line(line)
        if self.session_capture is not None:
            terminalreporter.write_line(f"tracer: the session's trace: {self.session_capture.path}")

    def pytest_sessionfinish(self, session: pytest.Session) -> None:
        for held in self.held.values():
            if held.tracer is not None:
                held.tracer.stop()
        if self._recorder is not None:
            self._recorder.close()
        if self.session_capture is not None:
            self.session_capture.close()
        set_provider(None)

    # --- each test ---------------------------------------------------------------------------

    @pytest.hookimpl(wrapper=True, tryfirst=True)
    def pytest_runtest_setup(self, item: pytest.Item) -> Generator[None, None, None]:
        state = item.stash.setdefault(STATE, TestState())
        state.start_ns = now_ns()
        if self._recorder is not None:
            self._recorder.forget_before(state.start_ns)
        return (yield)

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_call(self, item: pytest.Item) -> Generator[None, None, None]:
        result = yield
        state = item.stash.get(STATE, None)
        if state is not None:
            self.check_replays(state)
        return result

    def check_replays(self, state: TestState) -> None:
        """A replay that met a message the capture did not expect fails the test."""
        if not state.replays:
            return
        recorder = self.recorder()
        recorder.sync()
        deadline = time.monotonic() + REPLAY_TIMEOUT
        for replay in state.replays:
            sent = 0 if replay.trace is None else recorder.count(replay.trace, "tx")
            while (len(replay.player.received) < sent and not replay.player.mismatches
                   and time.monotonic() < deadline):
                time.sleep(0.005)
            mismatches: list[Mismatch] = replay.player.mismatches
            if mismatches:
                pytest.fail(f"replay of {replay.capture}: {mismatches[0]}", pytrace=False)

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_makereport(self, item: pytest.Item,
                                  call: pytest.CallInfo[None]) -> Generator[None, pytest.TestReport, pytest.TestReport]:
        made = yield
        state = item.stash.setdefault(STATE, TestState())
        state.reports.append(made)
        if made.when == "teardown":
            self.finish(item, state, made)
        return made

    def finish(self, item: pytest.Item, state: TestState, teardown: pytest.TestReport) -> None:
        """The test's part of every trace, in its report when it failed (and the captures' folder)."""
        if self._recorder is None:
            return
        failed = any(made.failed for made in state.reports)
        to_file = self.settings.captures is not None and (failed or self.settings.captures_for == "all")
        if not failed and not to_file:
            return
        self._recorder.sync()
        end_ns = now_ns()
        parts = self._recorder.between(state.start_ns, end_ns)
        if not parts and not self.unrecorded:
            return
        sections = [(f"tracer {trace.name}", report.section(trace, records, state.start_ns, end_ns))
                    for trace, records in parts]
        if self.unrecorded:
            sections.append(("tracer: not recorded", "\n".join(self.unrecorded) + "\n"))
        if to_file and parts:
            assert self.settings.captures is not None
            path = os.path.join(self.settings.captures, file_name(item.nodeid))
            capture.write_slice(path, parts)
            sections.append(("tracer capture", path + "\n"))
        if not failed:
            return
        for made in {id(made): made for made in [*state.reports, teardown] if made.failed or made is teardown}.values():
            made.sections.extend(sections)
        for title, text in sections:
            teardown.user_properties.append((title, text.rstrip("\n")))
        self.junit_out(teardown, sections)

    def junit_out(self, teardown: pytest.TestReport, sections: list[tuple[str, str]]) -> None:
        """The sections in the test case's system-out too, where CI servers show it."""
        try:
            from _pytest.junitxml import xml_key
            xml = self.config.stash.get(xml_key, None)
            if xml is None:
                return
            out = ET.Element("system-out")
            out.text = "".join(f"{f' {title} '.center(80, '-')}\n{text}" for title, text in sections)
            xml.node_reporter(teardown).append(out)
        except (ImportError, AttributeError):  # another pytest's inner workings: the properties stay
            pass


def file_name(nodeid: str) -> str:
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", nodeid).strip("_")[:150] + ".pcapng"


def pytest_configure(config: pytest.Config) -> None:
    # Where labgrid is installed, its environments may name TracerDriver without an import.
    if importlib.util.find_spec("labgrid") is not None:
        importlib.import_module("tracer_labgrid")
    config.addinivalue_line("markers", "tracer_port(name): the port a test's tracer fixture gives (its name)")
    plugin = TracerPlugin(config)
    config.stash[PLUGIN] = plugin
    config.pluginmanager.register(plugin, "tracer-session")


# --- fixtures --------------------------------------------------------------------------------

def _plugin(request: pytest.FixtureRequest) -> TracerPlugin:
    return request.config.stash[PLUGIN]


def _first(plugin: TracerPlugin, request: pytest.FixtureRequest) -> Held:
    marker = request.node.get_closest_marker("tracer_port")
    if marker is not None and marker.args:
        wanted = str(marker.args[0])
        if wanted not in plugin.held:
            pytest.fail(f"tracer: no port named {wanted} (the session has {', '.join(plugin.held) or 'none'})",
                        pytrace=False)
        return plugin.held[wanted]
    if not plugin.held:
        pytest.fail("tracer: no port to trace: give one with --tracer-port PORT or the ini key tracer_ports",
                    pytrace=False)
    return next(iter(plugin.held.values()))


@pytest.fixture(scope="session")
def session_tracers(request: pytest.FixtureRequest) -> dict[str, "Tracer"]:
    """Every port's started tracer by its name, held for the whole session; a port that could not
    be opened fails the tests that ask for it."""
    return {name: held.started() for name, held in _plugin(request).held.items()}


@pytest.fixture(scope="session")
def session_tracer(request: pytest.FixtureRequest) -> "Tracer":
    """The port's started tracer (the first port's, or the one @pytest.mark.tracer_port names)."""
    return _first(_plugin(request), request).started()


def _fresh(tracer: "Tracer") -> "Tracer":
    tracer.get_messages()  # what came before the test is in the trace, not in the test's messages
    return tracer


@pytest.fixture
def tracers(request: pytest.FixtureRequest) -> dict[str, "Tracer"]:
    """As session_tracers, each with the messages received before the test taken away."""
    return {name: _fresh(held.started()) for name, held in _plugin(request).held.items()}


@pytest.fixture
def tracer(request: pytest.FixtureRequest) -> "Tracer":
    """As session_tracer, with the messages received before the test taken away."""
    return _fresh(_first(_plugin(request), request).started())


def default_capture(request: pytest.FixtureRequest) -> str:
    name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.name)
    return os.path.join(request.path.parent, "captures", f"{request.path.stem}.{name}.pcapng")


@pytest.fixture
def tracer_replay(request: pytest.FixtureRequest) -> Iterator[Callable[..., "Tracer"]]:
    """tracer_replay(capture=None, *, port=None, speed=1.0): a started tracer on a pseudo-terminal
    where the capture (a pcapng or JSON Lines file, by default captures/MODULE.TEST.pcapng beside
    the test) plays the device; a message the capture does not expect fails the test. With
    --tracer-record, the session's tracer on `port` (by default the first) instead, and the test's
    part of its trace, when the test passes, is written to the capture for later replays."""
    plugin = _plugin(request)
    state = request.node.stash.setdefault(STATE, TestState())
    recordings: list[Recording] = []

    def replay(capture_path: str | os.PathLike[str] | None = None, *, port: str | None = None,
               speed: float = 1.0) -> "Tracer":
        path = os.fspath(capture_path) if capture_path is not None else default_capture(request)
        if not os.path.isabs(path):
            path = os.path.join(request.path.parent, path)
        if plugin.settings.record:
            held = plugin.held.get(port) if port is not None else None
            if port is not None and held is None:
                pytest.fail(f"tracer: no port named {port} to record", pytrace=False)
            chosen = held if held is not None else _first(plugin, request)
            recordings.append(Recording(chosen, path, now_ns()))
            return _fresh(chosen.started())
        if not os.path.exists(path):
            pytest.fail(f"tracer: no capture {path} to replay (record it against the device with --tracer-record)",
                        pytrace=False)
        player = Player(path, speed=speed, say=lambda text: None)
        player.__enter__()
        tracer, opened, error = start_tracer(player.path, plugin.settings)
        if tracer is None:
            player.close()
            pytest.fail(error, pytrace=False)
        trace = plugin.attach(f"replay {os.path.basename(path)}", player.path, opened)
        state.replays.append(Replay(player, tracer, path, trace))
        return tracer

    yield replay
    for played in state.replays:
        played.tracer.stop()
        if played.trace is not None:
            plugin.recorder().stopped(played.trace)
        played.player.close()
    failed = any(made.failed for made in state.reports)
    for recording in recordings:
        if failed or recording.held.trace is None:
            continue
        recorder = plugin.recorder()
        recorder.sync()
        trace = recording.held.trace
        records = next(found for kept, found in recorder.between(recording.start_ns, now_ns()) if kept is trace)
        # Its run opens where the test began: the replay's first delay counts from the host's open.
        part = PortTrace(trace.name, trace.port, recording.start_ns, 0, records)
        os.makedirs(os.path.dirname(recording.capture), exist_ok=True)
        capture.write_slice(recording.capture, [(part, part.records)])


__all__ = ["TracerPlugin", "parse_port", "session_tracer", "session_tracers", "tracer", "tracer_replay",
           "tracers"]
