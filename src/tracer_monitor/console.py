"""What the monitor tells its user on standard error, and the error that ends it before it opens
the device."""

import sys


class Usage(Exception):
    """A usage error: found before the device is opened, exit status 2."""


def say(text: str) -> None:
    # One write, so that no other line lands inside it.
    sys.stderr.write(f"tracer-monitor: {text}\n")
    sys.stderr.flush()
