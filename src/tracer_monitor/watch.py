"""Watching a port that a tracer in another process holds: finding its watch socket, and reading
the trace the holder sends there (its messages both ways, with their times, and the line's
events), read-only.

The holder listens on a Unix socket named after the port, in a folder of its user alone (the
Tracer module's watch_name.h says how; this module finds it the same way): a terminal by its
device number, so that any path of the same device finds it, a remote port by its host and port.
"""

import contextlib
import os
import pwd
import re
import socket
import stat
import struct
from collections.abc import Iterator
from dataclasses import dataclass

from tracer_monitor.records import Record

HEAD = struct.Struct("<BBHIIIq")  # kind, flags, detail length, data length, whole length, spare, time
HELLO, REFUSED = 100, 101
VERSION = 1
CUT = 1
# The kinds of records, as the holder numbers them.
KINDS = ("rx", "tx", "gone", "back", "dtr", "rts", "break", "dropped", "lost")
PACKET = 1 << 20  # more than the largest packet a holder sends


class WatchError(Exception):
    """Why a port cannot be watched, in one line."""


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
        return f"tty-{os.major(info.st_rdev)}-{os.minor(info.st_rdev)}"
    return f"file-{info.st_dev}-{info.st_ino}"


@dataclass(frozen=True)
class Holder:
    pid: int
    uid: int
    command: str

    def __str__(self) -> str:
        return f"PID {self.pid} ({self.command})"


def _command(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            words = file.read().split(b"\0")
    except OSError:
        return "?"
    text = " ".join(os.fsdecode(word) for word in words if word)
    return text if len(text) <= 60 else text[:59] + "…"


def _holder(pid: int) -> Holder | None:
    try:
        return Holder(pid, os.stat(f"/proc/{pid}").st_uid, _command(pid))
    except OSError:
        return None


def lockers(info: os.stat_result) -> list[int]:
    """The processes that hold a lock on the file `info` describes (a tracer holds its device so)."""
    found = []
    with contextlib.suppress(OSError), open("/proc/locks") as locks:
        for line in locks:
            words = line.split()
            if len(words) < 6 or words[1] != "FLOCK" or words[-1] == "->":
                continue
            major, minor, inode = words[5].split(":")
            if (os.makedev(int(major, 16), int(minor, 16)), int(inode)) == (info.st_dev, info.st_ino):
                found.append(int(words[4]))
    return found


def holders(port: str) -> list[Holder]:
    """The processes that hold the device `port` names: those that lock it (as a tracer does), else
    any that have it open, as far as this user may see."""
    try:
        wanted = os.stat(port)
    except OSError:
        return []
    locking = [holder for pid in dict.fromkeys(lockers(wanted)) if (holder := _holder(pid)) is not None]
    if locking:
        return locking
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        with contextlib.suppress(OSError):
            for fd in os.listdir(f"/proc/{entry}/fd"):
                with contextlib.suppress(OSError):
                    info = os.stat(f"/proc/{entry}/fd/{fd}")
                    same = info.st_rdev == wanted.st_rdev if stat.S_ISCHR(wanted.st_mode) else \
                        (info.st_dev, info.st_ino) == (wanted.st_dev, wanted.st_ino)
                    if same and stat.S_IFMT(info.st_mode) == stat.S_IFMT(wanted.st_mode):
                        if (holder := _holder(int(entry))) is not None:
                            found.append(holder)
                        break
    return found


def candidates(port: str, holding: list[Holder]) -> list[str]:
    """Where a holder of `port` may listen: this user's folder, each holder's user's, and for root,
    every user's."""
    uids = [os.geteuid()] + [holder.uid for holder in holding]
    paths = [f"{folder(uid)}/{name(port)}.sock" for uid in dict.fromkeys(uids)]
    if os.geteuid() == 0:
        key = f"{name(port)}.sock"
        with contextlib.suppress(OSError):
            for entry in sorted(os.listdir("/tmp")):
                if entry.startswith("tracer-watch-"):
                    paths.append(f"/tmp/{entry}/{key}")
        with contextlib.suppress(OSError):
            for entry in sorted(os.listdir("/run/user")):
                paths.append(f"/run/user/{entry}/tracer-watch/{key}")
    return list(dict.fromkeys(paths))


def user(uid: int) -> str:
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


def parse(packet: bytes) -> Iterator[tuple[int, int, bytes, str, int]]:
    """The records of a packet: kind, time, data, detail, spare."""
    at = 0
    while at + HEAD.size <= len(packet):
        kind, flags, detail_size, data_size, whole, spare, time = HEAD.unpack_from(packet, at)
        at += HEAD.size
        detail = packet[at:at + detail_size].decode("utf-8", "replace")
        at += detail_size
        data = packet[at:at + data_size]
        at += data_size
        if flags & CUT:
            detail = f"cut: {whole} bytes, the first {data_size} shown"
        yield kind, time, data, detail, spare


def listener(port: str, holding: list[Holder]) -> int | None:
    """The PID of a tracer that lets `port` be watched, without attaching to it; None when none does."""
    for path in candidates(port, holding):
        with contextlib.suppress(OSError), socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as sock:
            sock.connect(path)
            pid: int = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                           struct.calcsize("3i")))[0]
            return pid
    return None


class Watch:
    """A watcher attached to a holder: `records()` gives what it sends, as it comes."""

    def __init__(self, port: str) -> None:
        self.port = port  # as the watcher named it
        self.holder_port = port  # as the holder named it (its hello)
        self.pid = 0
        self.sock = self._connect(port)

    def _connect(self, port: str) -> socket.socket:
        try:
            holding = [] if is_url(port) else holders(port)
            paths = candidates(port, holding)
        except OSError as error:
            raise WatchError(f"cannot watch {port}: {error.strerror}") from None
        denied: str | None = None
        for path in paths:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_CLOEXEC)
            try:
                sock.connect(path)
            except PermissionError:
                denied = path
                sock.close()
                continue
            except OSError:
                sock.close()
                continue
            credentials = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            self.pid, uid, _ = struct.unpack("3i", credentials)
            # Only a holder of this user (or root) is believed: a socket another user could have made
            # is not this user's folder, but a socket is checked on its own too.
            if uid not in (os.geteuid(), 0) and os.geteuid() != 0:
                sock.close()
                continue
            self._greet(sock)
            return sock
        if holding:
            holder = holding[0]
            if denied is not None or (holder.uid != os.geteuid() and os.geteuid() != 0):
                raise WatchError(f"{port} is held by {holder} of user {user(holder.uid)}; "
                                 f"only that user (or root) may watch it")
            raise WatchError(f"{port} is held by {holder}; it is not a tracer, so there is nothing to watch")
        raise WatchError(f"nobody holds {port}" + ("" if is_url(port) else " (a tracer that holds it can be watched)"))

    def _greet(self, sock: socket.socket) -> None:
        sock.settimeout(5)
        try:
            packet = sock.recv(PACKET)
        except OSError as error:
            sock.close()
            raise WatchError(f"the holder of {self.port} did not answer: {error}") from None
        sock.settimeout(None)
        first = next(parse(packet), None)
        if first is None:
            sock.close()
            raise WatchError(f"the holder of {self.port} closed the connection")
        kind, _, _, detail, spare = first
        if kind == REFUSED:
            sock.close()
            raise WatchError(f"the holder of {self.port} refused: {detail}")
        if kind != HELLO or spare != VERSION:
            sock.close()
            raise WatchError(f"the holder of {self.port} speaks another version ({spare}); upgrade the monitor")
        self.holder_port = detail

    def fileno(self) -> int:
        return self.sock.fileno()

    def take(self) -> tuple[list[Record], bool]:
        """What has come without waiting for more, and whether the holder is still there (False once
        it stopped or ended, or refused this watcher)."""
        records: list[Record] = []
        while True:
            try:
                packet = self.sock.recv(PACKET, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return records, True
            except OSError:
                return records, False
            if not packet:
                return records, False
            for kind, time, data, detail, _ in parse(packet):
                if kind == REFUSED:
                    return records, False
                if kind < len(KINDS):
                    records.append(Record(time, KINDS[kind], data, detail))

    def close(self) -> None:
        self.sock.close()
