"""A consumer that stops calling get_messages() never lets memory follow the backlog: the queue
keeps the newest messages within its bounds and says, once, how many it dropped. Each flood
runs isolated (see run_isolated), so that its million lists die with it."""

import pytest

from conftest import run_isolated

MAX_MESSAGES = 1 << 20
MAX_BYTES = 64 << 20
# What a full queue may add to the process: its bytes and their end offsets, the frame being
# assembled, and the allocators' slack.
RESIDENT_BOUND = MAX_BYTES + 8 * MAX_MESSAGES + (24 << 20)

FLOOD = """
    import fcntl, os, termios, time
    import Tracer
    from conftest import B115200, Device
    from harness import captured_stderr
    from tracer_monitor.device.frames import encode

    COUNT, BLOCKS = {count}, {blocks}

    def block(data):  # seven bytes make eight frame bytes, whatever came before them
        whole = encode(data)
        return whole[:-1] + bytes([whole[-1] | 0x80])

    FILLER = block(bytes(range(7)))

    def message(n):  # its number, then BLOCKS - 1 blocks of filler: 7 * BLOCKS bytes
        return n.to_bytes(4, "big") + b"abc" + bytes(range(7)) * (BLOCKS - 1)

    def frame(n):
        whole = block(n.to_bytes(4, "big") + b"abc") + FILLER * (BLOCKS - 1)
        return whole[:-1] + bytes([whole[-1] & 0x7F])

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def unread():
        return int.from_bytes(fcntl.ioctl(device.slave, termios.FIONREAD, bytes(4)), "little")

    device = Device()
    tracer = Tracer.Tracer(device.path, B115200)
    with captured_stderr(echo=False) as lines:
        assert tracer.start()
        before = resident()
        step = max(1, 4096 // BLOCKS)  # a few hundred kB at a time: the test's own garbage stays small
        for first in range(0, COUNT, step):
            device.write(b"".join(frame(n) for n in range(first, min(COUNT, first + step))))
        quiet = 0
        while quiet < 3:  # the reader has taken everything off the line
            time.sleep(0.05)
            quiet = quiet + 1 if unread() == 0 else 0
        grown = resident() - before
        first_take = tracer.get_messages()
        got = [bytes(m) for m in first_take]
        deadline = time.monotonic() + 10
        while got[-1][:4] != (COUNT - 1).to_bytes(4, "big") and time.monotonic() < deadline:
            got += [bytes(m) for m in tracer.get_messages()]
            time.sleep(0.01)
        tracer.stop()
    numbers = [int.from_bytes(m[:4], "big") for m in got]
    print("first take:", len(first_take), sum(map(len, first_take)))
    print("newest kept in order:", numbers == list(range(COUNT - len(got), COUNT)))
    print("intact:", all(m == message(n) for n, m in zip(numbers, got)))
    print("dropped:", COUNT - len(got))
    print("grown:", grown)
    print("diagnostics:", [line for line in lines if line.startswith("Tracer")])
"""


@pytest.mark.parametrize("count, blocks", [
    (MAX_MESSAGES + 250_000, 1),          # 7-byte messages: past the count bound
    (MAX_BYTES // (7 * 1500) + 1500, 1500),  # 10.5 kB messages: past the byte bound
], ids=["many small", "large"])
def test_a_flood_nobody_takes_keeps_the_newest_within_the_bounds(count, blocks):
    result = run_isolated(FLOOD.format(count=count, blocks=blocks), timeout=180)
    report = dict(line.split(": ", 1) for line in result.stdout.splitlines() if line != "Read loop")
    assert result.returncode == 0, result.stdout + result.stderr
    first_take, queued_bytes = report["first take"].split()
    assert int(first_take) <= MAX_MESSAGES and int(queued_bytes) <= MAX_BYTES
    # Room is made a block (an eighth of a bound) at a time, not by emptying the queue.
    assert int(first_take) >= min(MAX_MESSAGES, MAX_BYTES // (7 * blocks)) * 3 // 4
    assert report["newest kept in order"] == "True"
    assert report["intact"] == "True"
    dropped = int(report["dropped"])
    assert dropped > 0
    assert report["diagnostics"] == str(["Tracer: queue full, oldest messages dropped",
                                         f"Tracer: {dropped} messages dropped while the queue was full"])
    assert int(report["grown"]) < RESIDENT_BOUND, f"resident memory grew by {int(report['grown']) >> 20} MiB"
