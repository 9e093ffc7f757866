"""A device that stops draining, fork() with running tracers: the process never freezes, and
the parent's connection is never disturbed. Each scenario runs isolated (see run_isolated)."""

from conftest import run_isolated

PRELUDE = """
    import os, select, sys, threading, time, warnings
    import Tracer
    from conftest import B115200, Device
    from seven_bit import FrameSplitter, decode, encode
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
"""


def test_stop_cancels_a_writer_stuck_on_the_line():
    result = run_isolated(PRELUDE + """
    device = Device()
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()
    writer = threading.Thread(target=tracer.write_message, args=(bytes(1 << 20),))
    writer.start()
    time.sleep(0.3)  # nobody reads: the writer is blocked with the line full
    assert writer.is_alive()
    began = time.monotonic()
    tracer.stop()
    print(f"stop {time.monotonic() - began:.3f}")
    writer.join(1)
    print("writer", "returned" if not writer.is_alive() else "stuck")
    device.read(1 << 21, timeout=0.3)  # the line drains
    assert tracer.start()
    tracer.write_message(b"abc")
    print("after restart", device.read(4).hex())
    tracer.stop()
    """, timeout=30)
    lines = result.stdout.splitlines()
    stop = float(next(line for line in lines if line.startswith("stop ")).split()[1])
    assert stop < 1.0
    assert "writer returned" in lines
    assert "after restart b0d8cc30" in lines
    diagnostics = [line for line in result.stderr.splitlines() if line.startswith("Tracer")]
    assert diagnostics == ["Tracer write failed: Operation canceled"], result.stderr
    assert result.returncode == 0


def test_forked_children_never_disturb_the_parent():
    result = run_isolated(PRELUDE + """
    device = Device()
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()
    other = Tracer.Tracer(device.path, B115200)  # never started, left to the child's exit
    stop_feeding = threading.Event()
    sent = [0]
    written_by_children = bytearray()

    def feed():  # a steady stream of numbered frames; whatever the tracer sends is kept
        while not stop_feeding.is_set():
            device.write(encode(sent[0].to_bytes(4, "big") + bytes(range(40))))
            sent[0] += 1
            if select.select([device.master], [], [], 0.001)[0]:
                written_by_children.extend(os.read(device.master, 4096))

    feeder = threading.Thread(target=feed)
    feeder.start()
    received = []
    children = []
    for _ in range(30):
        time.sleep(0.02)
        received += tracer.get_messages()
        pid = os.fork()
        if pid == 0:
            tracer.get_messages()
            tracer.write_message(b"from the child")
            tracer.stop()
            sys.exit(0)  # a normal exit: finalisation destroys both inherited tracers
        children.append(pid)
    statuses = []
    deadline = time.monotonic() + 10
    for pid in children:
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        statuses.append(os.waitstatus_to_exitcode(done[1]) if done[0] else "hung")
    print("children", sorted(set(map(str, statuses))))
    stop_feeding.set()
    feeder.join()
    deadline = time.monotonic() + 5
    while len(received) < sent[0] and time.monotonic() < deadline:
        received += tracer.get_messages()
        time.sleep(0.01)
    expected = [list(n.to_bytes(4, "big") + bytes(range(40))) for n in range(sent[0])]
    print("received", "all intact" if received == expected else f"{len(received)} of {sent[0]}, wrong")
    cpu = time.process_time()
    time.sleep(1)
    print(f"idle cpu {time.process_time() - cpu:.3f}")
    print("children wrote", bytes(written_by_children).hex() or "nothing")
    tracer.stop()
    """, timeout=60)
    lines = result.stdout.splitlines()
    assert "children ['0']" in lines, result.stdout + result.stderr
    assert "received all intact" in lines, result.stdout
    assert "children wrote nothing" in lines
    assert float(next(line for line in lines if line.startswith("idle cpu")).split()[2]) < 0.3
    assert result.returncode == 0, result.stderr


def test_a_forked_child_starts_a_reader_of_its_own():
    result = run_isolated(PRELUDE + """
    device = Device()
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()
    device.write(encode(b"before"))
    time.sleep(0.2)
    go_read, go_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        print("child queued", tracer.get_messages(), flush=True)
        os.read(go_read, 1)  # the parent has stopped: the device is the child's alone
        assert tracer.start() is True
        device.write(encode(b"to the child"))
        deadline = time.monotonic() + 3
        got = []
        while not got and time.monotonic() < deadline:
            got = tracer.get_messages()
            time.sleep(0.01)
        print("child got", bytes(got[0]) if got else None, flush=True)
        tracer.write_message(b"from the child")
        print("child sent", decode(device.read(len(encode(b"from the child")))), flush=True)
        sys.exit(0)  # the destructor stops the child's own reader
    tracer.stop()
    os.write(go_write, b"x")
    print("child exit", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    print("parent queued", tracer.get_messages())
    """, timeout=30)
    lines = [line for line in result.stdout.splitlines() if line != "Read loop"]
    assert lines == [
        "child queued [[98, 101, 102, 111, 114, 101]]",
        "child got b'to the child'",
        "child sent b'from the child'",
        "child exit 0",
        "parent queued [[98, 101, 102, 111, 114, 101]]",
    ], result.stdout + result.stderr
