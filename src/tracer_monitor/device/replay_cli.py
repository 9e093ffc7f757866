"""--replay: a capture played back as the device on a pseudo-terminal, until it has been played,
Ctrl-C or SIGTERM."""

import signal

from tracer_monitor.capture.trace_file import CaptureError
from tracer_monitor.console import Terminated, say, terminate
from tracer_monitor.device.replay import Player, Rule

DRAIN = 2.0  # seconds that a replay at its end waits for the host to read its last messages
LOOK = 0.2  # seconds between looks at the replay, so that Ctrl-C and SIGTERM are heard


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
    if player.error is not None:
        say(f"replay stopped: {player.error}")
    say(f"replayed {len(player.sent)} messages, received {len(player.received)}")
    return 1 if player.failed else 0
