"""A descriptor that becomes readable when a device may have gone, so that the monitor learns
of an unplugged adapter or a hung-up line without looking again and again.

Linux's inotify watches the path itself (a stable name under /dev/serial/by-id is a link, which
is watched, not followed), the node it names, and the folders of both for names that go away
(a pseudo-terminal whose other side has closed leaves no word on its node). The node also wakes
it when a descriptor of it is closed: a tracer closes a hung-up line at once, while its path may
stay and the tracer may have it open again within a tenth of a second, too soon for a look now
and then to see the gap. What comes into those folders does not wake it. Where inotify is
missing, or for a remote port (no path: `path` None), `fd` is None.
"""

import contextlib
import ctypes
import os

IN_ATTRIB = 0x004
IN_CLOSE_WRITE = 0x008
IN_CLOSE_NOWRITE = 0x010
IN_MOVED_FROM = 0x040
IN_DELETE = 0x200
IN_DELETE_SELF = 0x400
IN_MOVE_SELF = 0x800
IN_DONT_FOLLOW = 0x2000000
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000

GONE = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF
CLOSED = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE
GONE_FROM_FOLDER = IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF


class PathWatch:
    def __init__(self, path: str | None) -> None:
        self.path = path or ""
        self.fd: int | None = None
        if path is None:
            return
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            self._add_watch = libc.inotify_add_watch
            self._add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]
            fd = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        except (OSError, AttributeError):
            return
        if fd >= 0:
            self.fd = fd
            self.rewatch()

    def rewatch(self) -> None:
        """Watches what the path names now (after it came back, or a link changed)."""
        if self.fd is None:
            return
        # A name that is gone is not watched: the caller has just seen it there. The node comes
        # after the path, as a path that is the node itself gets the last mask given.
        target = os.path.realpath(self.path)
        for name, events in ((self.path, GONE | IN_DONT_FOLLOW), (target, GONE | CLOSED),
                             (os.path.dirname(os.path.abspath(self.path)), GONE_FROM_FOLDER),
                             (os.path.dirname(target), GONE_FROM_FOLDER)):
            self._add_watch(self.fd, os.fsencode(name), events)

    def drain(self) -> None:
        """Takes the pending events (which only say: look at the path again) and watches anew."""
        if self.fd is None:
            return
        with contextlib.suppress(BlockingIOError):
            while os.read(self.fd, 4096):
                pass
        self.rewatch()

    def close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
