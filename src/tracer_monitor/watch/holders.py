"""The processes that hold a device, as far as this user may see: those that lock it (as a tracer
does), else any that have it open."""

import contextlib
import os
import pwd
import stat
from dataclasses import dataclass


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


def user(uid: int) -> str:
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"
