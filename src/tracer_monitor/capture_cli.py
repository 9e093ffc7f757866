"""The monitor's commands on capture files: --read prints one as the live monitor prints what it
sees, --replay plays one back as the device on a pseudo-terminal."""

import argparse
import os
import signal
import sys
from typing import NoReturn

from tracer_monitor import records
from tracer_monitor.capture import read_capture
from tracer_monitor.console import Usage, say
from tracer_monitor.records import Record
from tracer_monitor.replay import Player, Rule, any_message, exact, prefix
from tracer_monitor.trace_file import CaptureError, Run

DRAIN = 2.0  # seconds that a replay at its end waits for the host to read its last messages
LOOK = 0.2  # seconds between looks at the replay, so that Ctrl-C and SIGTERM are heard


def add_options(p: argparse.ArgumentParser) -> None:
    """The options of captures read and replayed, for the monitor's parser."""
    p.add_argument("--read", metavar="FILE",
                   help="print a capture (JSON Lines or pcapng) as the monitor prints what it sees; with --json, "
                        "--count N, --direction")
    p.add_argument("--direction", choices=("rx", "tx"),
                   help="with --read: only the messages received (rx) or sent (tx), no events")
    p.add_argument("--replay", metavar="FILE",
                   help="play a capture back as the device on a pseudo-terminal, whose path is said on standard error")
    p.add_argument("--loop", action="store_true", help="with --replay: start over at the capture's end")
    p.add_argument("--speed", type=float, metavar="X", help="with --replay: play X times as fast (default 1)")
    p.add_argument("--match", metavar="RULE",
                   help="with --replay: which message from the host is the one the capture expects: exact "
                        "(the default), any, or prefix:N (the same first N bytes)")
    p.add_argument("--on-mismatch", choices=("end", "ignore"),
                   help="with --replay: a message that does not match ends the replay with status 1 (end, the "
                        "default) or is ignored; either way it is said")


def parse_match(text: str) -> Rule:
    if text == "exact":
        return exact
    if text == "any":
        return any_message
    kind, _, length = text.partition(":")
    if kind == "prefix" and length.isascii() and length.isdigit() and int(length) > 0:
        return prefix(int(length))
    raise Usage(f"not a rule to match by: {text!r}; give exact, any or prefix:N")


def check(args: argparse.Namespace) -> None:
    if args.read is not None and args.replay is not None:
        raise Usage("give --read or --replay, not both")
    if args.port is not None or args.simulate:
        raise Usage("--read and --replay take no PORT and no --simulate")
    belongs = (("--direction", args.direction, "--read"), ("--count", args.count, "--read"),
               ("--json", args.json or None, "--read"), ("--loop", args.loop or None, "--replay"),
               ("--speed", args.speed, "--replay"), ("--match", args.match, "--replay"),
               ("--on-mismatch", args.on_mismatch, "--replay"))
    for name, value, command in belongs:
        if value is not None and getattr(args, command[2:]) is None:
            raise Usage(f"{name} goes with {command}")
    if args.count is not None and args.count <= 0:
        raise Usage("--count must be positive")
    if args.speed is not None and not args.speed > 0:
        raise Usage("--speed must be positive")


def main(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    """--read or --replay, as the monitor's options give them: the exit status."""
    try:
        check(args)
        match = parse_match(args.match or "exact")
    except Usage as error:
        parser.print_usage(sys.stderr)
        say(str(error))
        return 2
    if args.read is not None:
        return read(args.read, args.json, args.count, args.direction)
    return replay(args.replay, args.speed or 1.0, args.loop, match, args.on_mismatch != "ignore")


def read(path: str, as_json: bool, count: int | None, direction: str | None) -> int:
    """Prints the capture's records; times since the open of the run each is in (the run's first
    record, where the capture does not say when it opened)."""
    shown = 0
    opened: int | None = None
    port = path
    try:
        for item in read_capture(path):
            if isinstance(item, Run):
                opened, port = item.opened_ns, item.port or path
                continue
            if opened is None:
                opened = item.time_ns
            if direction is not None and item.kind != direction:
                continue
            if not item.is_message and not as_json:
                # As the monitor did: its text lines are messages; an event is told in words.
                sys.stdout.flush()
                say(records.told(item, port))
                continue
            print(line(item, opened, as_json))
            shown += item.is_message
            if count is not None and shown >= count:
                break
        sys.stdout.flush()
    except BrokenPipeError:  # the reader has had enough (| head): no more output, and no traceback
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as error:
        sys.stdout.flush()
        say(f"cannot read {path}: {error.strerror}")
        return 1
    except CaptureError as error:
        sys.stdout.flush()
        say(str(error))
        return 1
    return 0


def line(record: Record, opened_ns: int, as_json: bool) -> str:
    return records.json_line(record, opened_ns) if as_json else records.text_line(record, opened_ns)


class Terminated(Exception):
    """SIGTERM: end as Ctrl-C does."""


def terminate(signum: int, frame: object) -> NoReturn:
    raise Terminated


def replay(path: str, speed: float, loop: bool, match: Rule, end_on_mismatch: bool) -> int:
    """Serves the capture until it has been played (forever with `loop`), Ctrl-C or SIGTERM:
    status 1 when it cannot be read, or ends on a mismatch."""
    try:
        player = Player(path, speed=speed, loop=loop, match=match, end_on_mismatch=end_on_mismatch)
    except OSError as error:
        say(f"cannot read {path}: {error.strerror}")
        return 1
    except CaptureError as error:
        say(f"cannot replay: {error}")
        return 1
    signal.signal(signal.SIGTERM, terminate)
    with player:
        say(f"replaying {path} on {player.path}")
        try:
            while not player.wait(LOOK):
                pass
            if not player.failed:
                player.drain(DRAIN)
        except (KeyboardInterrupt, Terminated):
            pass
    say(f"replayed {len(player.sent)} messages, received {len(player.received)}")
    return 1 if player.failed else 0
