"""Several ports on one timeline: each followed on a thread of its own, as one port is, every
line naming its port and every time on the one clock the run opened at. The run ends when the
session of any port ends (--count counts the messages of all), with the worst status of them."""

import contextlib
import os
import threading
from collections.abc import Callable

from tracer_monitor.console import Terminated
from tracer_monitor.live.output import Output

LOOK = 0.2  # seconds between looks at the sessions, so that Ctrl-C and SIGTERM are heard

# A port's session: (port, its Output, a descriptor readable once it is to stop, whether it is
# the first port) -> the status it ends with.
Session = Callable[[str, Output, int, bool], int]


def follow_all(ports: list[str], session: Session, out: Output) -> int:
    outputs = [out.for_port(port, number) for number, port in enumerate(ports)]
    stop_read, stop_write = os.pipe()
    statuses: dict[int, int] = {}
    failures: list[BaseException] = []
    ended = threading.Event()

    def run(number: int) -> None:
        try:
            statuses[number] = session(ports[number], outputs[number], stop_read, number == 0)
        except BaseException as error:  # said by the main thread, which raises it again
            failures.append(error)
            statuses[number] = 1
        finally:
            ended.set()

    threads = [threading.Thread(target=run, args=(number,), name=f"port {port}", daemon=True)
               for number, port in enumerate(ports)]
    try:
        for thread in threads:
            thread.start()
        while not ended.wait(LOOK):
            pass
    except (KeyboardInterrupt, Terminated):
        pass
    finally:
        os.write(stop_write, b"x")
        for thread in threads:
            if thread.ident is not None:
                thread.join()
        for fd in (stop_read, stop_write):
            with contextlib.suppress(OSError):
                os.close(fd)
    if failures:
        raise failures[0]
    return max(statuses.values(), default=0)
