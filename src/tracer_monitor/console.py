"""What the monitor tells its user on standard error, the error that ends it before it opens the
device, and SIGTERM heard as Ctrl-C."""

import sys
from typing import NoReturn


class Usage(Exception):
    """A usage error: found before the device is opened, exit status 2."""


class Terminated(Exception):
    """SIGTERM: end as Ctrl-C does."""


def terminate(signum: int, frame: object) -> NoReturn:
    """The SIGTERM handler of the monitor's commands."""
    raise Terminated


def say(text: str) -> None:
    # One write, so that no other line lands inside it.
    sys.stderr.write(f"tracer-monitor: {text}\n")
    sys.stderr.flush()
