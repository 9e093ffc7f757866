"""A device that sends numbered messages at known times, from a process of its own (a thread of
the test's own would share the interpreter lock with the consumer and shift the times it notes).

    python timed_device.py FD COUNT INTERVAL_MS [BURST]

writes COUNT four-byte numbered messages to the pty master FD, BURST at a time (1 by default),
a burst every INTERVAL_MS, then prints one JSON line: [[first number of a burst, wall-clock ns
before its write, after it], ...]. It waits for a line on standard input before it begins, so
that the consumer is ready."""

import json
import os
import sys
import time

from seven_bit import encode


def main() -> None:
    fd, count, interval = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000
    burst = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    sys.stdin.readline()
    noted = []
    due = time.monotonic()
    for first in range(0, count, burst):
        frames = b"".join(encode(n.to_bytes(4, "big")) for n in range(first, min(first + burst, count)))
        before = time.time_ns()
        os.write(fd, frames)
        noted.append([first, before, time.time_ns()])
        due += interval
        time.sleep(max(0.0, due - time.monotonic()))
    print(json.dumps(noted), flush=True)


if __name__ == "__main__":
    main()
