"""A descriptor that becomes readable when a pseudo-terminal's port is opened, so that a replay
begins as the host opens it, not at its next look: a host that sends at once would otherwise
have its request seen late, and the answer with it. Linux's inotify tells of the open; where it
is missing, `fds` is empty and the replay looks now and then."""

import contextlib
import ctypes
import os

IN_OPEN = 0x020
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000


class OpenWatch:
    def __init__(self, path: str) -> None:
        self.fds: list[int] = []
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            add_watch = libc.inotify_add_watch
            add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]
            fd = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        except (OSError, AttributeError):
            return
        if fd < 0:
            return
        if add_watch(fd, os.fsencode(path), IN_OPEN) < 0:
            os.close(fd)
            return
        self.fds = [fd]

    def drain(self) -> None:
        for fd in self.fds:
            with contextlib.suppress(BlockingIOError):
                while os.read(fd, 4096):
                    pass

    def close(self) -> None:
        for fd in self.fds:
            os.close(fd)
        self.fds = []
