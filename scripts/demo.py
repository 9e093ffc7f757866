"""Exchange messages with a device through the Tracer module.

Without arguments it talks to a simulated device on a pseudo-terminal, checks every answer
and exits non-zero when one is missing or wrong. With --port it talks to a real device:
it sends the --send messages and prints what arrives.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import Tracer  # noqa: E402
from harness import wait_for_messages  # noqa: E402
from simulated_device import SimulatedDevice, answer  # noqa: E402

MESSAGES = [
    b"\x00",
    b"\xff",
    b"hello",
    bytes([0x00, 0xFF, 0x7F, 0x80, 0x01]),
    b"seven b",
    b"a message longer than seven bytes",
    bytes(range(256)),
]


def speed_code(name: str) -> int:
    """The value of a speed constant such as B115200 in the C library the module is built
    with. Python's own termios may come from another C library whose codes differ, so the
    constant is read by compiling it with the same compiler and headers."""
    if not re.fullmatch(r"B[0-9]+", name):
        raise SystemExit(f"demo: {name!r} is not a speed constant name such as B115200")
    source = f'#include <termios.h>\n#include <stdio.h>\nint main(void) {{ printf("%lu\\n", (unsigned long){name}); return 0; }}\n'
    with tempfile.TemporaryDirectory() as folder:
        program = os.path.join(folder, "speed")
        built = subprocess.run([os.environ.get("CC", "cc"), "-x", "c", "-", "-o", program],
                               input=source, text=True, capture_output=True)
        if built.returncode != 0:
            raise SystemExit(f"demo: {name} is not a speed constant of this C library")
        return int(subprocess.run([program], capture_output=True, text=True, check=True).stdout)


def show(message) -> str:
    data = bytes(message)
    text = data.hex(" ")
    return text if len(data) <= 16 else f"{data[:16].hex(' ')} ... ({len(data)} bytes)"


def simulated(baud: int) -> int:
    with SimulatedDevice() as device:
        tracer = Tracer.Tracer(device.path, baud)
        if not tracer.start():
            return 1
        print(f"simulated device on {device.path}")
        failures = 0
        for sequence, message in enumerate(MESSAGES, start=1):
            tracer.write_message(message)
            got = wait_for_messages(tracer, 1, timeout=2.0)
            expected = list(answer(sequence, message))
            ok = got == [expected]
            failures += not ok
            print(f"  sent {show(message)}")
            print(f"  got  {show(got[0]) if got else 'nothing'}  {'ok' if ok else 'WRONG, expected ' + show(expected)}")
        tracer.stop()
    print(f"{len(MESSAGES) - failures} of {len(MESSAGES)} answers correct")
    return 1 if failures else 0


def real(port: str, baud: int, sends: list[bytes], seconds: float) -> int:
    tracer = Tracer.Tracer(port, baud)
    if not tracer.start():
        return 1
    try:
        for message in sends:
            tracer.write_message(message)
            print(f"sent {show(message)}")
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for message in tracer.get_messages():
                print(f"got  {show(message)}")
            time.sleep(0.01)
    except KeyboardInterrupt:
        pass
    finally:
        tracer.stop()
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", help="serial device path; without it a simulated device answers")
    parser.add_argument("--baud", default="B115200", help="speed constant name (default B115200)")
    parser.add_argument("--send", action="append", default=[], type=bytes.fromhex,
                        metavar="HEX", help="message to send to a real device, in hex (repeatable)")
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to listen to a real device")
    args = parser.parse_args()
    baud = speed_code(args.baud)
    if args.port is None:
        return simulated(baud)
    return real(args.port, baud, args.send, args.seconds)


if __name__ == "__main__":
    sys.exit(main())
