"""The plugin's options and ini keys, and the settings a session reads from them: its ports
(`[NAME=]PORT`), their rate and lines, where captures go and for which tests, record or replay."""

import os
import re
from dataclasses import dataclass
from typing import Any

import pytest

NAME = re.compile(r"(?P<name>[A-Za-z_][A-Za-z0-9_.-]*)=(?P<port>.+)$")


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("tracer", "serial ports traced by the tracer")
    group.addoption("--tracer-port", action="append", dest="tracer_ports", metavar="[NAME=]PORT",
                    help="a port to open and trace for the whole session: a device's path or "
                         "rfc2217://HOST:PORT, socket://HOST:PORT (again for more; ini: tracer_ports)")
    group.addoption("--tracer-baud", type=int, metavar="RATE", help="the ports' rate (ini: tracer_baud; 115200)")
    group.addoption("--tracer-dtr", choices=("on", "off"), help="DTR from every open on (ini: tracer_dtr)")
    group.addoption("--tracer-rts", choices=("on", "off"), help="RTS from every open on (ini: tracer_rts)")
    group.addoption("--tracer-captures", metavar="DIR",
                    help="a folder for pcapng captures: the session's, and each test's part (ini: tracer_captures)")
    group.addoption("--tracer-captures-for", choices=("failed", "all"),
                    help="the tests whose part is written to the folder (ini: tracer_captures_for; failed)")
    group.addoption("--tracer-record", action="store_true", default=None,
                    help="tracer_replay records against the ports instead of replaying (ini: tracer_record)")
    parser.addini("tracer_ports", "ports to open and trace, one a line: [NAME=]PORT", type="linelist", default=[])
    parser.addini("tracer_baud", "the ports' rate", default="115200")
    parser.addini("tracer_dtr", "DTR from every open on: on or off", default="")
    parser.addini("tracer_rts", "RTS from every open on: on or off", default="")
    parser.addini("tracer_captures", "a folder for pcapng captures", default="")
    parser.addini("tracer_captures_for", "the tests whose part is written: failed or all", default="failed")
    parser.addini("tracer_record", "tracer_replay records instead of replaying", type="bool", default=False)


def parse_port(given: str) -> tuple[str, str]:
    """NAME=PORT, or PORT named after itself. A URL's own '=' (a query) is no name."""
    match = NAME.match(given)
    if match and "://" not in match["name"]:
        return match["name"], match["port"]
    return given, given


def _level(value: str | None, what: str) -> bool | None:
    if not value:
        return None
    if value not in ("on", "off"):
        raise pytest.UsageError(f"{what} is on or off, not {value!r}")
    return value == "on"


@dataclass
class Settings:
    ports: list[tuple[str, str]]
    baud: int
    dtr: bool | None
    rts: bool | None
    captures: str | None
    captures_for: str
    record: bool

    @classmethod
    def of(cls, config: pytest.Config) -> "Settings":
        def setting(option: str) -> Any:
            value = config.getoption(option)
            return config.getini(option) if value is None else value
        captures = config.getoption("tracer_captures")
        if captures is None and config.getini("tracer_captures"):
            captures = os.path.join(config.rootpath, config.getini("tracer_captures"))
        try:
            baud = int(setting("tracer_baud"))
        except ValueError:
            raise pytest.UsageError(f"tracer_baud is a rate, not {config.getini('tracer_baud')!r}") from None
        captures_for = setting("tracer_captures_for")
        if captures_for not in ("failed", "all"):
            raise pytest.UsageError(f"tracer_captures_for is failed or all, not {captures_for!r}")
        ports = [parse_port(given) for given in setting("tracer_ports")]
        names = [name for name, _ in ports]
        if len(set(names)) < len(names):
            raise pytest.UsageError(f"tracer: two ports of one name among {', '.join(names)}")
        return cls(ports, baud, _level(setting("tracer_dtr"), "tracer_dtr"), _level(setting("tracer_rts"), "tracer_rts"),
                   captures, captures_for, bool(setting("tracer_record")))
