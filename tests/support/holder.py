"""A process that holds a port with a Tracer, for the tests of watching it from another process.

    python holder.py [--uid UID] [--port PORT]

Without --port it makes a pseudo-terminal of its own (after dropping to UID, when given) and plays
the device on its master side. It prints one JSON line, {"port": ..., "pid": ..., "threads": ...},
then obeys lines on standard input, one JSON line of answer each:

    send N [BURST]   the device sends N numbered four-byte messages, BURST frames a write
    write HEX        the tracer writes a message
    break MS         the tracer sends a break
    hangup           the device hangs up, then comes back
    count            {"received": n, "in_order": bool, "threads": t}: what the tracer took so far
    stop             the tracer stops, and the process ends

A consumer thread takes every message as it comes (wait() and get_messages())."""

import argparse
import fcntl
import json
import os
import struct
import sys
import threading
import time
import tty
import warnings

from seven_bit import encode

TIOCVHANGUP = 0x5437
TIOCSPTLCK = 0x40045431


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--uid", type=int)
    parser.add_argument("--port")
    args = parser.parse_args()
    # The module is taken in before the user changes: the clone may lie where only root may enter.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import Tracer
    if args.uid is not None:
        os.setgroups([])
        os.setgid(args.uid)
        os.setuid(args.uid)
    master = slave = None
    port = args.port
    if port is None:
        master, slave = os.openpty()
        tty.setraw(master)
        port = os.ttyname(slave)
    tracer = Tracer.Tracer(port, 115200)
    if not tracer.start():
        sys.exit(1)
    received = {"count": 0, "in_order": True}

    def consume() -> None:
        while tracer.running:
            if tracer.wait(0.5):
                for message in tracer.get_messages():
                    number = int.from_bytes(bytes(message), "big")
                    received["in_order"] &= number == received["count"]
                    received["count"] += 1

    consumer = threading.Thread(target=consume, daemon=True)
    consumer.start()
    threads = lambda: len(os.listdir("/proc/self/task"))  # noqa: E731
    print(json.dumps({"port": port, "pid": os.getpid(), "threads": threads()}), flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        answer: dict = {}
        if words[0] == "send" and master is not None:
            count, burst = int(words[1]), int(words[2]) if len(words) > 2 else 1
            for first in range(0, count, burst):
                frames = b"".join(encode(n.to_bytes(4, "big")) for n in range(first, min(first + burst, count)))
                os.write(master, frames)
        elif words[0] == "big" and master is not None:  # one message of N bytes from the device
            message = bytes(i % 251 for i in range(int(words[1])))
            # Seven bytes fill eight frame bytes exactly: the frame, a group at a time.
            groups = [bytearray(encode(message[at:at + 7])) for at in range(0, len(message), 7)]
            for group in groups[:-1]:
                group[-1] |= 0x80
            frame = memoryview(b"".join(groups))
            while frame:
                frame = frame[os.write(master, frame):]
        elif words[0] == "write":
            tracer.write_message(bytes.fromhex(words[1]))
        elif words[0] == "break":
            tracer.send_break(int(words[1]) / 1000)
        elif words[0] == "hangup" and master is not None:
            fcntl.ioctl(master, TIOCSPTLCK, struct.pack("i", 1))
            fcntl.ioctl(slave, TIOCVHANGUP)
            while tracer.connected:
                time.sleep(0.005)
            fcntl.ioctl(master, TIOCSPTLCK, struct.pack("i", 0))
            while not tracer.connected:
                time.sleep(0.005)
        elif words[0] == "count":
            answer = {"received": received["count"], "in_order": received["in_order"], "threads": threads()}
        elif words[0] == "stop":
            tracer.stop()
            print(json.dumps(answer), flush=True)
            return
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
