"""A started tracer owns its port: every other opener is refused until it stops or dies, and no
program the process starts inherits the device. Scenarios with fork() run isolated (see
run_isolated)."""

import os
import subprocess

import pytest

import Tracer
from conftest import B115200, descriptors_of, run_isolated

PRELUDE = """
    import ast, fcntl, os, struct, subprocess, sys, warnings
    import Tracer
    from conftest import B115200, Device
    from harness import wait_for_messages
    from seven_bit import encode
    from harness import captured_stderr
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running

    TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int)

    def exclusive():
        return struct.unpack("i", fcntl.ioctl(device.slave, TIOCGEXCL, bytes(4)))[0]

    def in_child(act):
        # What act() returns when a forked child runs it.
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(write_end, repr(act()).encode())
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as result:
            answer = ast.literal_eval(result.read())
        os.waitpid(pid, 0)
        return answer

    device = Device()
"""

# How the second opener comes: (started, its diagnostic lines).
OPENERS = {
    "another object": """
    def attempt(owner):
        other = Tracer.Tracer(device.path, B115200)
        with captured_stderr(echo=False) as lines:
            started = other.start()
        other.stop()
        return started, lines
    """,
    "another process": """
    def attempt(owner):
        code = f"import Tracer; print(Tracer.Tracer({device.path!r}, {B115200}).start())"
        done = subprocess.run([sys.executable, "-W", "ignore::RuntimeWarning", "-c", code],
                              capture_output=True, text=True, timeout=20)
        return "True" in done.stdout.split(), done.stderr.splitlines()
    """,
    "a forked child starting the owner's copy": """
    def attempt(owner):
        def start_the_copy():
            with captured_stderr(echo=False) as lines:
                started = owner.start()
            owner.stop()
            return started, lines
        return in_child(start_the_copy)
    """,
}


@pytest.mark.parametrize("opener", OPENERS)
def test_a_second_opener_is_refused_until_the_owner_stops(opener):
    result = run_isolated(PRELUDE + OPENERS[opener] + """
    print("device", device.path)
    owner = Tracer.Tracer(device.path, B115200)
    assert owner.start()
    print("exclusive while open", exclusive())
    print("while owned", attempt(owner))
    print("exclusive after the attempt", exclusive())
    device.write(encode(b"still the owner's"))
    print("owner got", bytes(wait_for_messages(owner, 1, timeout=3)[0]))
    print("still refused", attempt(owner)[0])
    owner.stop()
    print("exclusive after stop", exclusive())
    print("after the owner stopped", attempt(owner))
    print("owner starts again", owner.start())
    owner.stop()
    """, timeout=60)
    lines = [line for line in result.stdout.splitlines() if line != "Read loop"]
    assert lines and lines[0].startswith("device "), result.stdout + result.stderr
    busy = ["Tracer: failed to open port \u201c" + lines[0].split()[1] + "\u201d: Device or resource busy"]
    assert lines[1:] == [
        "exclusive while open 0",  # a pseudo-terminal is held by the lock alone
        f"while owned {(False, busy)}",
        "exclusive after the attempt 0",
        "owner got b\"still the owner's\"",
        "still refused False",
        "exclusive after stop 0",
        "after the owner stopped (True, [])",
        "owner starts again True",
    ], result.stdout + result.stderr
    assert result.returncode == 0, result.stderr


NOBODY = 65534


@pytest.mark.skipif(os.geteuid() != 0, reason="becoming another user needs root")
@pytest.mark.parametrize("end", ["stop", "kill"], ids=["stopped", "killed"])
def test_an_ordinary_user_gets_the_port_once_the_owner_stopped_or_died(end):
    # Root passes a terminal's exclusive mode: the second opener is an ordinary user. The owner
    # is another process, and the pty's master stays open throughout, as a simulator's would.
    result = run_isolated(PRELUDE + f"""
    os.chmod(device.path, 0o666)

    def attempt():
        def as_nobody():
            os.setgroups([])
            os.setgid({NOBODY})
            os.setuid({NOBODY})
            with captured_stderr(echo=False) as lines:
                tracer = Tracer.Tracer(device.path, B115200)
                started = tracer.start()
                tracer.stop()
            return started, lines
        return in_child(as_nobody)

    # The owner reports on standard error: its reader's "Read loop" goes to standard output.
    code = ("import sys, Tracer; tracer = Tracer.Tracer(sys.argv[1], int(sys.argv[2])); "
            "print(tracer.start(), file=sys.stderr); sys.stdin.readline(); tracer.stop(); "
            "print('stopped', file=sys.stderr); sys.stdin.readline()")
    owner = subprocess.Popen([sys.executable, "-u", "-W", "ignore::RuntimeWarning", "-c", code, device.path,
                              str(B115200)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)

    def owner_says():
        return owner.stderr.readline().strip()

    print("device", device.path)
    print("owner started", owner_says())
    print("while the owner runs", attempt())
    if {end!r} == "stop":
        owner.stdin.write("\\n")
        owner.stdin.flush()
        print("owner", owner_says())
    else:
        owner.kill()  # SIGKILL: the owner never gets to stop
        owner.wait()
    print("exclusive", exclusive())
    print("after the owner", attempt())
    owner.kill()
    owner.wait()
    """, timeout=60)
    lines = [line for line in result.stdout.splitlines() if line != "Read loop"]
    assert lines and lines[0].startswith("device "), result.stdout + result.stderr
    busy = ["Tracer: failed to open port \u201c" + lines[0].split()[1] + "\u201d: Device or resource busy"]
    assert lines[1:] == [
        "owner started True",
        f"while the owner runs {(False, busy)}",
        *(["owner stopped"] if end == "stop" else []),
        "exclusive 0",
        "after the owner (True, [])",
    ], result.stdout + result.stderr
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("how", ["subprocess with close_fds=False", "os.system"])
def test_started_programs_never_inherit_the_device(device, tmp_path, how):
    tracer = Tracer.Tracer(device.path, B115200)
    assert tracer.start()
    assert descriptors_of(device.path) == 2  # the test's own slave, and the tracer's
    listing = tmp_path / "fds"
    command = f"ls -l /proc/self/fd/ > {listing}"
    if how == "os.system":
        assert os.system(command) == 0
    else:
        subprocess.run(command, shell=True, close_fds=False, check=True)
    tracer.stop()
    seen = listing.read_text()
    assert "/proc/" in seen  # the listing names the listed folder itself: it saw its own descriptors
    assert device.path not in seen, seen
