"""What the monitor adds when the Tracer module cannot open a port: the module's own line says
what failed, the hint what to do about it."""

import contextlib
import os
import sys
import tempfile
from collections.abc import Iterator

from tracer_monitor.watch.client import listener
from tracer_monitor.watch.holders import holders
from tracer_monitor.watch.naming import is_url


@contextlib.contextmanager
def captured_stderr(echo: bool = True) -> Iterator[list[str]]:
    """Collects what is written to descriptor 2 meanwhile (the Tracer's diagnostics), and
    passes it on when `echo` is set."""
    sys.stderr.flush()
    saved = os.dup(2)
    lines: list[str] = []
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 2)
        try:
            yield lines
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            sink.seek(0)
            text = sink.read().decode("utf-8", "replace")
            if echo:
                sys.stderr.write(text)
                sys.stderr.flush()
            lines.extend(text.splitlines())


def held(port: str) -> str:
    """Who holds a port the tracer found busy, and whether it can be watched."""
    holding = holders(port)
    try:
        tracer = listener(port, holding)
    except OSError:
        tracer = None
    if tracer is not None:
        who = next((str(holder) for holder in holding if holder.pid == tracer), f"PID {tracer}")
        return f"hint: {port} is held by {who}, a tracer; watch it with: tracer-monitor --watch {port}"
    if holding:
        return f"hint: {port} is held by {', '.join(map(str, holding))}; it is not a tracer, so it cannot be watched"
    return f"hint: another program has {port} open (fuser -v {port} shows which)"


def hint(lines: list[str], port: str) -> str:
    text = "\n".join(lines)
    if is_url(port):
        if "Port already in use" in text or "device already in use" in text:
            with contextlib.suppress(OSError):
                if (pid := listener(port, [])) is not None:
                    return f"hint: {port} is held by PID {pid} here, a tracer; watch it with: tracer-monitor --watch {port}"
            return f"hint: another client is connected to {port}; the server serves one at a time"
        if "Connection refused" in text:
            return f"hint: nothing listens at {port}; is ser2net running there, on that port?"
        return ""
    if "Device or resource busy" in text:
        return held(port)
    if "Permission denied" in text:
        return "hint: add your user to the dialout group (sudo usermod -aG dialout $USER), then log in again"
    if "No such file or directory" in text:
        return "hint: tracer-monitor --list shows the serial devices of this machine"
    return ""
