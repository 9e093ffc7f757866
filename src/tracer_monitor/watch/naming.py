"""Where a tracer that holds a port listens for watchers: a Unix socket named after the port, in a
folder of its user alone (the Tracer module's watch_name.h says how; this module finds it the same
way): a terminal by its device number, so that any path of the same device finds it, a remote
port by its host and port."""

import contextlib
import os
import re
import stat


def folder(uid: int) -> str:
    """Where `uid`'s tracers listen: its runtime folder when that is its own, else /tmp."""
    runtime = f"/run/user/{uid}"
    with contextlib.suppress(OSError):
        info = os.stat(runtime)
        if stat.S_ISDIR(info.st_mode) and info.st_uid == uid:
            return f"{runtime}/tracer-watch"
    return f"/tmp/tracer-watch-{uid}"


def fnv1a(text: str) -> int:
    value = 0xCBF29CE484222325
    for byte in text.encode():
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


URL = re.compile(r"(?P<scheme>[A-Za-z][A-Za-z0-9+.-]*)://(\[(?P<ipv6>[^\]]+)\]|(?P<host>[^:/?\[\]]+)):(?P<port>\d+)/?(\?.*)?$")


def is_url(port: str) -> bool:
    return re.match(r"[A-Za-z][A-Za-z0-9+.-]*://", port) is not None


def name(port: str) -> str:
    """The socket's name for `port`; OSError when a path cannot be looked at."""
    if is_url(port):
        match = URL.match(port)
        where = f"{(match['ipv6'] or match['host']).lower()}:{int(match['port'])}" if match else port
        return f"url-{fnv1a(where):016x}"
    info = os.stat(port)
    if stat.S_ISCHR(info.st_mode):
        # The mount too, as the holder names it: two pseudo-terminal mounts number theirs alike.
        return f"tty-{info.st_dev}-{os.major(info.st_rdev)}-{os.minor(info.st_rdev)}"
    return f"file-{info.st_dev}-{info.st_ino}"
