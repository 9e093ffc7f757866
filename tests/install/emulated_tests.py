"""The Python tests on the Arm wheel, run by its arm64 CPython 3.14 under user-mode emulation.

  python emulated_tests.py --venv VENV [--all]

VENV is the install check's venv of the Arm wheel (check_install.py --arm64), whose `python` runs
the Arm interpreter through qemu-aarch64. The test tools (pure Python, pinned by constraints.txt)
go into it beside the wheel, and the tests of tests/python import the installed modules from
there, as a user's Arm machine would. Run by the project's venv, whose pip installs the tools.

Emulated, the tests take about four times as long as on the machine itself, so `make test` runs
the part named in MAKE_TEST (the module's own behaviour on a line, waiting, fork, line control:
what an Arm build could get wrong) and `--all` (`make arm64-test-all`) everything that can run
emulated.
What cannot is in NOT_EMULATED with the reason; those tests run on x86-64 in `make test`.
"""

import argparse
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# What the emulator does not pass on to the kernel (it answers ENOTTY), and what it shows of itself.
HANG_UP = "plays an unplugged adapter with TIOCVHANGUP, which the emulator does not pass on"
BREAK = "sends a break, whose TIOCSBRK and TIOCCBRK the emulator does not pass on"
COMMAND_LINE = "reads a holder's command line, which under emulation is the emulator's"
EXCLUSIVE = "reads the line's exclusive flag with TIOCGEXCL, which the emulator does not pass on"
# A closed pseudo-terminal's number goes to the next one opened on the machine: emulated, the wait
# for a reopen that must not come lasts long enough for another process's new terminal to take it.
REUSED = "waits, emulated, long enough for another process's new pseudo-terminal to take the closed one's number"

NOT_EMULATED = {
    "tests/python/test_layout.py": "reads the source tree, not the installed modules",
    "tests/python/test_types.py": "runs mypy on the installed stubs, as the install check already does under emulation",
    "tests/python/test_modules.py::test_installed_distribution":
        "checks the working tree's own build; the install check checks the release wheel's tag and files",
    "tests/python/test_modules.py::test_another_interpreter_version_is_refused":
        "the CPython 3.15 at hand is an x86-64 one, which loads no Arm module at all",
    "tests/python/test_gaps.py::test_gone_is_said_once_and_the_dead_descriptor_closed[hung up]": HANG_UP,
    "tests/python/test_gaps.py::test_gone_is_said_once_and_the_dead_descriptor_closed[master closed]": REUSED,
    "tests/python/test_gaps.py::test_back_under_the_same_path_with_everything_in_order_and_owned_again[hung up]": HANG_UP,
    "tests/python/test_gaps.py::test_half_a_frame_from_before_a_gap_is_never_joined_to_what_follows": HANG_UP,
    "tests/python/test_gaps.py::test_twenty_hang_ups_under_writers_and_waiters": HANG_UP,
    "tests/python/test_line_control.py::test_lines_given_at_construction_are_asked_for_at_every_open": HANG_UP,
    "tests/python/test_line_control.py::test_breaks_between_streams_of_frames_cut_none": BREAK,
    "tests/python/test_line_control.py::test_whoever_waits_for_the_line_gets_it_in_turn[breaks-all]": BREAK,
    "tests/python/test_line_control.py::test_whoever_waits_for_the_line_gets_it_in_turn[breaks-two]": BREAK,
    "tests/python/test_line_control.py::test_whoever_waits_for_the_line_gets_it_in_turn[both-all]": BREAK,
    "tests/python/test_line_control.py::test_whoever_waits_for_the_line_gets_it_in_turn[both-two]": BREAK,
    "tests/python/test_monitor.py::test_reconnect_follows_the_device_through_a_gap[hung up]": HANG_UP,
    "tests/python/test_monitor.py::test_reconnect_follows_the_device_through_a_gap[hung up briefly]": HANG_UP,
    "tests/python/test_monitor.py::test_a_device_gone_ends_the_monitor_without_reconnect[hung up]": HANG_UP,
    "tests/python/test_monitor.py::test_a_device_gone_ends_the_monitor_without_reconnect[hung up briefly]": HANG_UP,
    "tests/python/test_monitor.py::test_line_changes_at_open_and_from_input": BREAK,
    "tests/python/test_monitor.py::test_port_in_use_by_another_program": COMMAND_LINE,
    "tests/python/test_monitor.py::test_port_held_by_a_program_that_is_no_tracer": COMMAND_LINE,
    "tests/python/test_ownership.py::test_a_second_opener_is_refused_until_the_owner_stops": EXCLUSIVE,
    "tests/python/test_ownership.py::test_an_ordinary_user_gets_the_port_once_the_owner_stopped_or_died": EXCLUSIVE,
    "tests/python/test_trace.py::test_the_trace_holds_both_ways_and_the_events_in_order": HANG_UP,
    "tests/python/test_trace.py::test_events_wake_a_consumer_that_takes_the_trace_and_no_other": HANG_UP,
    "tests/python/test_trace.py::test_request_and_answer_in_asyncio_go_on_through_a_gap": HANG_UP,
    "tests/python/test_watch.py::test_a_gap_is_seen_by_the_watcher": HANG_UP,
    "tests/python/test_watch.py::test_a_held_port_is_watched_live_both_ways_with_times": BREAK,
}

MAKE_TEST = [
    "tests/python/test_tracer.py",
    "tests/python/test_waiting.py",
    "tests/python/test_process_events.py",
    "tests/python/test_marvek.py",
    "tests/python/test_modules.py",
    "tests/python/test_line_control.py",
]

TOOLS = ["pytest", "pyserial", "python-pcapng"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--venv", required=True, help="the install check's venv of the Arm wheel")
    parser.add_argument("--all", action="store_true", help="every test that can run under emulation")
    args = parser.parse_args()
    python = os.path.join(os.path.abspath(args.venv), "bin", "python")

    start = time.monotonic()
    subprocess.run([sys.executable, "-m", "pip", "--python", python, "install", "--quiet",
                    "--constraint", os.path.join(ROOT, "constraints.txt"), *TOOLS],
                   check=True, cwd=ROOT)
    print(f"emulated-tests: {', '.join(TOOLS)} installed beside the wheel in {time.monotonic() - start:.0f} s",
          flush=True)

    selection = ["tests/python"] if args.all else MAKE_TEST
    excluded = []
    for node, reason in NOT_EMULATED.items():
        path = node.split("::")[0]
        if any(path == s or path.startswith(s.rstrip("/") + "/") for s in selection):
            print(f"emulated-tests: not run: {node}: {reason}")
            excluded += ["--deselect", node] if "::" in node else ["--ignore", node]
    if not args.all:
        print("emulated-tests: the rest of tests/python runs emulated in make arm64-test-all")
    command = [python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rs", *excluded, *selection]
    start = time.monotonic()
    done = subprocess.run(command, cwd=ROOT)
    print(f"emulated-tests: {'passed' if done.returncode == 0 else 'FAILED'} in {time.monotonic() - start:.0f} s "
          f"on {subprocess.run([python, '-c', 'import platform; print(platform.machine())'], capture_output=True, text=True).stdout.strip()}",
          flush=True)
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
