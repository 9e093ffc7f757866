"""The core's folders are its subsystems: what each may include is checked here, so that a
dependency that crosses a boundary the wrong way fails a test instead of growing unseen."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

CORE = Path(__file__).resolve().parents[2] / "tracer"
INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]', re.M)

# The pure parts: the frame format, the trace, and the policies that take the time as an argument.
PURE = ("codec/", "trace/", "receive/delivery_policy.", "receive/consumer_batches.", "receive/read_pace.",
        "receive/line_loan.", "reopen_policy.", "send/line_turns.")
# What a pure part may not see: the process, its threads, its descriptors, its lines.
SYSTEM = re.compile(r"^(unistd|fcntl|termios|poll|pthread|signal)\.h$|^sys/|^(thread|mutex|"
                    r"condition_variable|atomic)$|^(pybind11/|Python\.h)")


def sources() -> dict[str, list[tuple[str, str]]]:
    found = {}
    for path in sorted(CORE.rglob("*")):
        if path.suffix in (".h", ".cpp"):
            found[path.relative_to(CORE).as_posix()] = INCLUDE.findall(path.read_text())
    return found


def test_every_quoted_include_names_a_file_of_the_core_by_its_folder() -> None:
    files = sources()
    for name, includes in files.items():
        for kind, target in includes:
            if kind == '"':
                assert target in files, f"{name} includes {target}, which is no file of the core"


@pytest.mark.parametrize("prefix", PURE)
def test_pure_parts_see_neither_the_system_nor_the_lines(prefix: str) -> None:
    files = {n: i for n, i in sources().items() if n.startswith(prefix)}
    assert files, f"nothing under {prefix}"
    for name, includes in files.items():
        for kind, target in includes:
            if kind == '"':
                assert target.startswith(PURE), f"{name} includes {target}, which is not pure"
            else:
                assert not SYSTEM.search(target), f"{name} includes <{target}>"


def test_only_the_bindings_see_python() -> None:
    for name, includes in sources().items():
        if name.startswith("python/"):
            continue
        for _, target in includes:
            assert not target.startswith(("pybind11/", "Python.h", "python/")), f"{name}: {target}"


def test_includes_run_one_way() -> None:
    files = sources()
    graph = {n: [t for k, t in i if k == '"'] for n, i in files.items()}
    # A header and its source are one unit: a circle through the pair is still a circle.
    unit = {n: n.rsplit(".", 1)[0] for n in graph}
    edges: dict[str, set[str]] = {}
    for n, targets in graph.items():
        edges.setdefault(unit[n], set()).update(unit[t] for t in targets if unit[t] != unit[n])
    state: dict[str, int] = {}

    def visit(u: str, path: list[str]) -> None:
        state[u] = 1
        for v in sorted(edges.get(u, ())):
            assert state.get(v) != 1, "include circle: " + " -> ".join(path + [u, v])
            if v not in state:
                visit(v, path + [u])
        state[u] = 2

    for u in sorted(edges):
        if u not in state:
            visit(u, [])
