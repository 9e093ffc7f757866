"""--replay: a capture played back as the device on a pseudo-terminal (each port of a capture
of several on one of its own), until it has been played, --seconds, Ctrl-C or SIGTERM."""

import contextlib
import signal
import time

from tracer_monitor.capture.files import read_entries, split_ports
from tracer_monitor.capture.trace_file import CaptureError
from tracer_monitor.console import Terminated, Usage, say, terminate
from tracer_monitor.device.replay import Player, Rule

DRAIN = 2.0  # seconds that a replay at its end waits for the host to read its last messages
LOOK = 0.2  # seconds between looks at the replay, so that Ctrl-C and SIGTERM are heard


def replay(path: str, speed: float, loop: bool, match: Rule, end_on_mismatch: bool,
           seconds: float | None = None, links: list[str] | None = None) -> int:
    """Serves the capture until it has been played (forever with `loop`), `seconds`, Ctrl-C or
    SIGTERM: status 1 when it cannot be read, ends on a mismatch, or --seconds end it before
    it has been played. Each port's pty gets its link, where `links` names one per port."""
    links = links or []
    try:
        ports = split_ports(read_entries(path))
    except OSError as error:
        say(f"cannot read {path}: {error.strerror}")
        return 1
    except CaptureError as error:
        say(f"cannot replay: {error}")
        return 1
    if links and len(links) != max(1, len(ports)):
        raise Usage(f"{path} holds {len(ports)} ports: give --link once for each, in their order")
    several = len(ports) > 1
    players: list[Player] = []
    signal.signal(signal.SIGTERM, terminate)
    with contextlib.ExitStack() as stack:
        for number, (_, items) in enumerate(ports or [("", [])]):
            link = links[number] if links else None
            try:
                players.append(stack.enter_context(Player(items, speed=speed, loop=loop, match=match,
                                                          end_on_mismatch=end_on_mismatch, link=link)))
            except OSError as error:
                say(f"cannot make the link {link}: {error.strerror}")
                return 1
        for (name, _), player in zip(ports, players):
            shown = player.path if player.link is None else f"{player.path} ({player.link})"
            say(f"replaying {path}" + (f": {name}" if several else "") + f" on {shown}")
        if not ports:
            say(f"replaying {path} on {players[0].path}")
        began = time.monotonic()
        over = False  # --seconds ended it
        try:
            while not all(player.wait(0) for player in players) and not any(player.failed for player in players):
                if seconds is not None and time.monotonic() - began >= seconds:
                    over = True
                    break
                players[0].wait(LOOK if seconds is None else max(0.0, min(LOOK, began + seconds - time.monotonic())))
            if not over and not any(player.failed for player in players):
                for player in players:
                    player.drain(DRAIN)
        except (KeyboardInterrupt, Terminated):
            pass
    unplayed = over and not loop and not all(player.wait(0) for player in players)
    for (name, _), player in zip(ports or [("", [])], players):
        if player.error is not None:
            say(f"replay stopped: {player.error}")
        if unplayed and not player.wait(0):
            say(f"replay: {seconds:g} s are over" + (f" on {name}" if several else "")
                + f", at message {player.played + 1} of {player.messages}")
        say(f"replayed {len(player.sent)} messages" + (f" on {name}" if several else "")
            + f", received {len(player.received)}")
    return 1 if unplayed or any(player.failed for player in players) else 0
