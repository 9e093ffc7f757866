"""Many tracers on one Tracer.Reader: one thread follows all their lines, and each tracer keeps
all it promises on a reader of its own. Healthy lines lose nothing, in order, each message
stamped between its send and its take, however the consumer waits, and beside a line at fault
in each way a rig meets one. Every scenario runs isolated (a hang fails one test), without the
interpreter lock where the build allows."""

import sysconfig

import pytest

from conftest import run_isolated

TIMEOUT = 120.0
NO_GIL = {"PYTHON_GIL": "0"} if sysconfig.get_config_var("Py_GIL_DISABLED") else {}

# The rig: `HEALTHY` lines on one reader, each streamed `COUNT` numbered messages by a thread of
# its own, and `check(got, began)`, which each consumer's messages must pass.
RIG = """
import asyncio, fcntl, os, socket, threading, time
import Tracer, tracer_asyncio
from harness import PtyPair, until
from seven_bit import encode

HEALTHY, COUNT = 8, 200
reader = Tracer.Tracer.Reader()
pairs = [PtyPair() for _ in range(HEALTHY)]
tracers = [Tracer.Tracer(p.path, 115200, reader=reader, exact_times=EXACT) for p in pairs]
assert all(t.start() for t in tracers)
began = time.time()

def stream():
    def device(pair):
        for n in range(COUNT):
            os.write(pair.master, encode(n.to_bytes(2, "big") + b"\\x55"))
            time.sleep(0.0005)
    threads = [threading.Thread(target=device, args=(p,)) for p in pairs]
    for t in threads:
        t.start()
    return threads

def check(got, taken_by):
    assert [int.from_bytes(m[:2], "big") for _, m in got] == list(range(COUNT)), got[:5]
    assert all(began <= t <= taken_by for t, _ in got)

def poll_all(limit=60.0):
    got = [[] for _ in tracers]
    deadline = time.monotonic() + limit
    while any(len(g) < COUNT for g in got) and time.monotonic() < deadline:
        for g, t in zip(got, tracers):
            g += t.get_timed_messages()
        time.sleep(0.001)
    now = time.time()
    for g in got:
        check(g, now)
"""


@pytest.mark.parametrize("exact", [True, False], ids=["exact times", "exact_times=False"])
@pytest.mark.parametrize("way", ["polling", "wait", "asyncio", "batches_from"])
def test_lines_lose_nothing_however_the_consumer_waits(way, exact):
    code = f"EXACT = {exact}\n" + RIG + f"way = {way!r}\n" + """
del reader  # the tracers hold it
threads = stream()
if way == "polling":
    poll_all()
elif way == "wait":
    results = [None] * HEALTHY
    def consumer(k):
        got = []
        while len(got) < COUNT:
            if tracers[k].wait(10.0):
                got += tracers[k].get_timed_messages()
        results[k] = (got, time.time())
    consumers = [threading.Thread(target=consumer, args=(k,)) for k in range(HEALTHY)]
    for c in consumers: c.start()
    for c in consumers: c.join()
    for got, by in results: check(got, by)
elif way == "asyncio":
    async def one(t):
        got = []
        async for batch in tracer_asyncio.timed_batches(t):
            got += batch
            if len(got) >= COUNT:
                return got, time.time()
    async def main():
        return await asyncio.wait_for(asyncio.gather(*(one(t) for t in tracers)), 60)
    for got, by in asyncio.run(main()): check(got, by)
else:
    async def main():
        got = {id(t): [] for t in tracers}
        async for tracer, batch in tracer_asyncio.batches_from(tracers):
            got[id(tracer)] += [(time.time(), bytes(m)) for m in batch]
            if all(len(g) >= COUNT for g in got.values()):
                return got
    got = asyncio.run(asyncio.wait_for(main(), 60))
    for g in got.values():
        assert [int.from_bytes(m[:2], "big") for _, m in g] == list(range(COUNT))
for t in threads: t.join()
for t in tracers: t.stop()
print("ok")
"""
    result = run_isolated(code, TIMEOUT, NO_GIL)
    assert result.stdout.splitlines() == ["Read loop", "ok"], result.stderr


FAULTS = {
    # A line that floods: bytes as fast as the pseudo-terminal takes them.
    "flood": """
fd = PtyPair(); bad = Tracer.Tracer(fd.path, 115200, reader=reader); assert bad.start()
os.set_blocking(fd.master, False)
frames = encode(b"flood!") * 512
def fault():
    while not done.is_set():
        try: os.write(fd.master, frames)
        except BlockingIOError: time.sleep(0.0001)
        bad.get_messages()
""",
    # A line hung up again and again: each gap said, followed and closed, the line back each time.
    "hang ups": """
fd = PtyPair(); bad = Tracer.Tracer(fd.path, 115200, reader=reader); assert bad.start()
def fault():
    for _ in range(30):
        assert until(lambda: bad.connected, 10)
        line = os.open(fd.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        fcntl.ioctl(line, 0x5437)  # TIOCVHANGUP: what an unplugged adapter's line goes through
        os.close(line)
        assert until(lambda: not bad.connected, 10)
    assert until(lambda: bad.connected, 10)
""",
    # A consumer that never takes, on a line that floods: its bound drops, nothing else does.
    "never takes": """
fd = PtyPair(); bad = Tracer.Tracer(fd.path, 115200, reader=reader); assert bad.start()
os.set_blocking(fd.master, False)
frames = encode(b"!") * 4096
def fault():
    sent = 0
    while sent < 1_300_000:
        try: sent += os.write(fd.master, frames) // 2
        except BlockingIOError: time.sleep(0.0001)
""",
    # A remote port whose server says nothing and reads nothing, then goes, and refuses the
    # tracer's reconnects.
    "black hole": """
server = socket.socket(); server.bind(("127.0.0.1", 0)); server.listen(1)
bad = Tracer.Tracer(f"socket://127.0.0.1:{server.getsockname()[1]}", 115200, reader=reader)
assert bad.start()
held, _ = server.accept()
def fault():
    for _ in range(200):
        bad.write_message(b"into the void")
    time.sleep(0.05)
    server.close(); held.close()
    assert until(lambda: not bad.connected, 10)
""",
}


@pytest.mark.parametrize("fault", FAULTS)
def test_a_faulty_line_never_holds_the_others(fault):
    code = "EXACT = True\n" + RIG + "done = threading.Event()\n" + FAULTS[fault] + """
faulty = threading.Thread(target=fault)
faulty.start()
threads = stream()
poll_all()
done.set()
faulty.join()
for t in threads: t.join()
for t in tracers: t.stop()
bad.get_messages()
bad.stop()
print("ok")
"""
    result = run_isolated(code, TIMEOUT, NO_GIL)
    assert result.returncode == 0 and result.stdout.splitlines()[-1:] == ["ok"], result.stderr[-3000:]
    if fault == "never takes":
        assert "messages dropped while the queue was full" in result.stderr  # its bound dropped, as on a reader of its own
    if fault == "hang ups":
        assert result.stderr.count("Tracer: device gone:") == 30


def test_one_tracer_stopped_and_started_while_the_others_stream():
    code = "EXACT = True\n" + RIG + """
threads = stream()
got = [[] for _ in tracers]
for round in range(20):
    tracers[0].stop()
    assert not tracers[0].running
    assert tracers[0].start()
    for g, t in zip(got[1:], tracers[1:]):
        g += t.get_timed_messages()
deadline = time.monotonic() + 60
while any(len(g) < COUNT for g in got[1:]) and time.monotonic() < deadline:
    for g, t in zip(got[1:], tracers[1:]):
        g += t.get_timed_messages()
    time.sleep(0.001)
now = time.time()
for g in got[1:]: check(g, now)
for t in threads: t.join()
# The restarted one reads its line as before.
tracers[0].get_messages()
os.write(pairs[0].master, encode(b"after"))
assert until(lambda: tracers[0].get_messages() == [list(b"after")], 10)
for t in tracers: t.stop()
print("ok")
"""
    result = run_isolated(code, TIMEOUT, NO_GIL)
    assert result.stdout.splitlines()[-1:] == ["ok"], result.stderr[-3000:]


def test_a_forked_childs_copy_is_stopped_and_the_parent_reads_on():
    code = "EXACT = True\n" + RIG + """
os.write(pairs[0].master, encode(b"before"))
assert until(lambda: tracers[0].get_messages() == [list(b"before")], 10)
pid = os.fork()
if pid == 0:
    ok = not any(t.running for t in tracers)
    # The child's reader has no thread of the parent's: a tracer of its own on it is read.
    mine = PtyPair()
    own = Tracer.Tracer(mine.path, 115200, reader=reader)
    ok = ok and own.start()
    os.write(mine.master, encode(b"child"))
    ok = ok and until(lambda: own.get_messages() == [list(b"child")], 10)
    own.stop()
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0
threads = stream()
poll_all()
for t in threads: t.join()
for t in tracers: t.stop()
print("ok")
"""
    result = run_isolated(code, TIMEOUT, NO_GIL)
    assert result.stdout.splitlines()[-1:] == ["ok"], result.stderr[-3000:]
