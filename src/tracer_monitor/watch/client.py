"""Reading the trace that a tracer in another process sends to its watchers (its messages both
ways, with their times, and the line's events), read-only."""

import contextlib
import os
import socket
import stat
import struct
from collections.abc import Iterator

from tracer_monitor.records import Record, printable_text
from tracer_monitor.watch.holders import Holder, holders, user
from tracer_monitor.watch.naming import folder, is_url, name

HEAD = struct.Struct("<BBHIIIq")  # kind, flags, detail length, data length, whole length, spare, time
HELLO, REFUSED = 100, 101
VERSION = 1
CUT = 1
# The kinds of records, as the holder numbers them.
KINDS = ("rx", "tx", "gone", "back", "dtr", "rts", "break", "dropped", "lost")
PACKET = 1 << 20  # more than the largest packet a holder sends
TAKE = 64  # packets a take reads at most, so that a holder that sends on and on cannot hold up the watcher's loop


class WatchError(Exception):
    """Why a port cannot be watched, in one line."""


def candidates(port: str, holding: list[Holder]) -> list[str]:
    """Where a holder of `port` may listen: this user's folder, each holder's user's, and for root,
    every user's (what listens there is believed or not by `believed`)."""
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


def not_own(path: str, uid: int) -> str | None:
    """Why the socket at `path` is not believed to be `uid`'s; None when it lies in that user's own
    folder, as its holder made it: named for that user, a folder (not a link) of that user alone."""
    where = os.path.dirname(path)
    if where not in (f"/run/user/{uid}/tracer-watch", f"/tmp/tracer-watch-{uid}"):
        return f"{where} is no folder of user {user(uid)}"
    try:
        info = os.lstat(where)
    except OSError as error:
        return f"cannot look at {where}: {error.strerror}"
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != uid or stat.S_IMODE(info.st_mode) != 0o700:
        return f"{where} is not this user's alone (it is user {user(info.st_uid)}'s, mode {stat.S_IMODE(info.st_mode):o})"
    return None


def peer(sock: socket.socket) -> tuple[int, int]:
    """The PID and user of the process that listens at the other end."""
    pid, uid, _ = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
    return pid, uid


def believed(path: str, pid: int, uid: int, port: str, holding: list[Holder]) -> bool:
    """Whether what listens at `path` (process `pid` of user `uid`) is taken for a holder of
    `port`: its socket lies in its user's own folder, and another user's, for a device, is one of
    those that hold it (anyone may name a socket after any device in a folder of their own)."""
    if not_own(path, uid) is not None:
        return False
    return uid == os.geteuid() or is_url(port) or pid in {holder.pid for holder in holding}


def parse(packet: bytes) -> Iterator[tuple[int, int, bytes, str, int]]:
    """The records of a packet: kind, time, data, detail, spare."""
    for kind, time, data, detail, spare, _ in parse_whole(packet):
        yield kind, time, data, detail, spare


def parse_whole(packet: bytes) -> Iterator[tuple[int, int, bytes, str, int, int]]:
    """The records of a packet: kind, time, data, detail, spare, and a message's whole length
    (more than its data when it was cut)."""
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
        yield kind, time, data, detail, spare, whole if flags & CUT else len(data)


def listener(port: str, holding: list[Holder]) -> int | None:
    """The PID of a tracer that lets `port` be watched, without attaching to it; None when none does."""
    for path in candidates(port, holding):
        with contextlib.suppress(OSError), socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as sock:
            sock.connect(path)
            pid, uid = peer(sock)
            if believed(path, pid, uid, port, holding):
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
            self.pid, uid = peer(sock)
            if not believed(path, self.pid, uid, port, holding):
                sock.close()
                continue
            self._greet(sock)
            return sock
        # This user's own folder made by another (before this user's first tracer): no tracer of
        # this user can listen there, and what does is not believed.
        mine = f"{folder(os.geteuid())}/{name(port)}.sock"
        if os.path.lexists(os.path.dirname(mine)) and (why := not_own(mine, os.geteuid())) is not None:
            raise WatchError(f"cannot watch {port}: {why}; no tracer of this user can listen there "
                             f"and nothing there is believed: remove it")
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
            raise WatchError(f"the holder of {self.port} refused: {printable_text(detail)}")
        if kind != HELLO or spare != VERSION:
            sock.close()
            raise WatchError(f"the holder of {self.port} speaks another version ({spare}); upgrade the monitor")
        self.holder_port = printable_text(detail)  # its words reach the terminal

    def fileno(self) -> int:
        return self.sock.fileno()

    def take(self) -> tuple[list[Record], bool]:
        """What has come without waiting for more (at most TAKE packets), and whether the holder is
        still there (False once it stopped or ended, or refused this watcher)."""
        records: list[Record] = []
        for _ in range(TAKE):
            try:
                packet = self.sock.recv(PACKET, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return records, True
            except OSError:
                return records, False
            if not packet:
                return records, False
            for kind, time, data, detail, _, whole in parse_whole(packet):
                if kind == REFUSED:
                    return records, False
                if kind < len(KINDS):
                    cut_from = whole if whole > len(data) else None
                    records.append(Record(time, KINDS[kind], data, "" if cut_from else detail, cut_from))
        return records, True  # more may wait: the caller's selector says so at once

    def close(self) -> None:
        self.sock.close()
