"""What the monitor adds when the Tracer module cannot open a port: the module's own line says
what failed, the hint what to do about it, told by the error the tracer keeps (its kind and
number), never by the line's words."""

import contextlib
import errno

from tracer_monitor.watch.client import listener
from tracer_monitor.watch.holders import holders
from tracer_monitor.watch.naming import is_url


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


def hint(error: OSError | None, port: str) -> str:
    """The hint for a start() that failed with `error` (the tracer's last_error)."""
    number = error.errno if error is not None else None
    if is_url(port):
        if number == errno.EBUSY:  # the server serves another client
            with contextlib.suppress(OSError):
                if (pid := listener(port, [])) is not None:
                    return f"hint: {port} is held by PID {pid} here, a tracer; watch it with: tracer-monitor --watch {port}"
            return f"hint: another client is connected to {port}; the server serves one at a time"
        if number == errno.ECONNREFUSED:
            return f"hint: nothing listens at {port}; is ser2net running there, on that port?"
        return ""
    if number == errno.EBUSY:
        return held(port)
    if number in (errno.EACCES, errno.EPERM):
        return "hint: add your user to the dialout group (sudo usermod -aG dialout $USER), then log in again"
    if number == errno.ENOENT:
        return "hint: tracer-monitor --list shows the serial devices of this machine"
    return ""
