"""Changes of the line the monitor makes: DTR and RTS set or pulsed, and breaks, from its options
and from lines of input that start with a colon."""

import time
from dataclasses import dataclass
from typing import TYPE_CHECKING

from tracer_monitor.console import Usage, say

if TYPE_CHECKING:
    import Tracer

LINES = ("dtr", "rts")
PULSE_MS = 100  # a pulse's default length: a reset pin's capacitor is through with it by then
BREAK_MS = 250  # a break's default length, as terminal programs send it


def parse_level(text: str) -> bool:
    """A line's state: 1 or on (asserted), 0 or off."""
    levels = {"1": True, "on": True, "0": False, "off": False}
    if text.lower() not in levels:
        raise Usage(f"not a line state: {text!r}; give 1 or 0 (on or off)")
    return levels[text.lower()]


def parse_ms(text: str, what: str) -> int:
    if not (text.isascii() and text.isdigit()) or not 0 <= int(text) <= 3_600_000:
        raise Usage(f"not a length for {what}: {text!r}; give milliseconds, e.g. {BREAK_MS}")
    return int(text)


@dataclass(frozen=True)
class Control:
    """A change of the line: a line set, a pulse of one (to the other state and back) or a break."""

    kind: str  # "dtr", "rts", "pulse" or "break"
    line: str = ""  # for a pulse: "dtr" or "rts"
    level: bool = True  # for "dtr" and "rts"
    ms: int = 0  # for a pulse or a break


def parse_pulse(text: str) -> Control:
    """LINE or LINE:MS, for --pulse."""
    line, _, ms = text.lower().partition(":")
    if line not in LINES:
        raise Usage(f"not a line to pulse: {text!r}; give dtr or rts, optionally with :MS")
    return Control("pulse", line=line, ms=parse_ms(ms, "a pulse") if ms else PULSE_MS)


def parse_command(text: str) -> Control:
    """An input line that starts with a colon: ":dtr 0|1", ":rts 0|1", ":pulse dtr|rts [MS]", ":break [MS]"."""
    words = text[1:].split()
    if len(words) == 2 and words[0].lower() in LINES:
        return Control(words[0].lower(), level=parse_level(words[1]))
    if len(words) in (2, 3) and words[0].lower() == "pulse":
        return parse_pulse(":".join(words[1:]))
    if len(words) in (1, 2) and words[0].lower() == "break":
        return Control("break", ms=parse_ms(words[1], "a break") if len(words) == 2 else BREAK_MS)
    raise Usage(f"not a command: {text!r}; give :dtr 0|1, :rts 0|1, :pulse dtr|rts [MS] or :break [MS]")


class Lines:
    """The monitor's changes of the line, each said on standard error. The tracer records each
    change it makes as an event of its trace (one the line refuses is not made, and says so)."""

    def __init__(self, tracer: "Tracer.Tracer", dtr: bool | None, rts: bool | None) -> None:
        self.tracer = tracer
        # The lines as given, or as the open left them: raised, on any port whose speed is set.
        self.levels = {"dtr": True if dtr is None else dtr, "rts": True if rts is None else rts}

    def set(self, line: str, level: bool) -> None:
        self.tracer.set_lines(**{line: level})
        self.levels[line] = level
        say(f"{line.upper()} {'on' if level else 'off'}")

    def apply(self, control: Control) -> None:
        if control.kind == "break":
            say(f"break of {control.ms} ms")
            self.tracer.send_break(control.ms / 1000)
        elif control.kind == "pulse":
            level = self.levels[control.line]
            self.set(control.line, not level)
            time.sleep(control.ms / 1000)
            self.set(control.line, level)
        else:
            self.set(control.kind, control.level)
