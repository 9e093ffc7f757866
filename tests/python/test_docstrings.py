"""What help() shows of the module and what the stub declares say the same, member by member: the
signature pybind11 writes from the bound types, the call line the docstring begins with, and the
text. The stub is read as source, with ast."""

import ast
import os
import re

import pytest

import Tracer

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
STUB = os.path.join(ROOT, "stubs", "Tracer.pyi")

# Call lines that keep the words they have always had, each as it stands; what the member takes
# and gives is the stub's, and the signature pybind11 writes above the line says so.
KEPT_CALL_LINES = {
    "start": "start() -> boolean",
    "get_messages": "get_messages() -> list[bytes]",
    "write_message": "write_message(message: bytes | list[int]) -> None",
}
# Arguments the binding converts itself, so that pybind11's signature names a wider or plainer
# type than the one the stub gives a type checker.
CONVERTED_BY_THE_BINDING = {
    ("__init__", "port"): "str",  # bytes and bytearray are taken as well
    ("write_message", "message"): "object",
    ("wait", "timeout"): "float | None",  # any number pybind11 takes as a float
}


def stub_class(tree: ast.Module | ast.ClassDef, name: str) -> ast.ClassDef:
    return next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == name)


def stub_members(cls: ast.ClassDef) -> dict[str, ast.FunctionDef | ast.ClassDef]:
    return {node.name: node for node in cls.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}


with open(STUB, encoding="utf-8") as file:
    STUB_CLASS = stub_class(ast.parse(file.read()), "Tracer")
STUB_MEMBERS = stub_members(STUB_CLASS)

RUNTIME_MEMBERS = sorted(name for name in vars(Tracer.Tracer)
                         if (name == "__init__" or not name.startswith("__")) and name != "_pybind11_conduit_v1_")
METHODS = [name for name in RUNTIME_MEMBERS if callable(vars(Tracer.Tracer)[name])
           and not isinstance(vars(Tracer.Tracer)[name], type)]
PROPERTIES = [name for name in RUNTIME_MEMBERS if isinstance(vars(Tracer.Tracer)[name], property)]


def type_text(annotation: ast.expr | None) -> str | None:
    """An annotation as the stub would write it inside class Tracer."""
    if annotation is None:
        return None
    return ast.unparse(annotation).replace("typing.", "").replace("Tracer.Tracer.", "Tracer.")


def parameters(function: ast.FunctionDef) -> list[tuple[str, str, str | None, str | None]]:
    """(name, kind, default, type) of each parameter but self."""
    args = function.args
    plain = args.posonlyargs + args.args
    defaults = [None] * (len(plain) - len(args.defaults)) + args.defaults
    found = [(a.arg, "positional", d, a.annotation) for a, d in zip(plain, defaults)]
    found += [(a.arg, "keyword", d, a.annotation) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    assert args.vararg is None and args.kwarg is None
    return [(name, kind, None if d is None else ast.unparse(d), type_text(t))
            for name, kind, d, t in found if name != "self"]


def parsed(line: str) -> ast.FunctionDef:
    """A signature line (`name(params) -> type`, or a property's `name -> type`) as a def."""
    if re.fullmatch(r"\w+ -> .*", line):
        line = line.replace(" ->", "() ->", 1)
    function = ast.parse(f"def {line}: ...").body[0]
    assert isinstance(function, ast.FunctionDef)
    return function


def without_types(params: list[tuple[str, str, str | None, str | None]]) -> list[tuple[str, str, str | None]]:
    return [(name, kind, default) for name, kind, default, _ in params]


def stub_function(name: str) -> ast.FunctionDef:
    assert name in STUB_MEMBERS, f"the stub does not declare Tracer.{name}"
    function = STUB_MEMBERS[name]
    assert isinstance(function, ast.FunctionDef)
    return function


def doc_text(doc: str | None) -> str:
    """A docstring's words, whatever their wrapping and indent."""
    return " ".join((doc or "").split())


def split_method_doc(name: str) -> tuple[str, str]:
    """A bound method's __doc__: pybind11's signature line, then the docstring it was given."""
    signature, _, given = Tracer.Tracer.__dict__[name].__doc__.partition("\n")
    return signature, given


def test_the_stub_declares_every_member_and_no_other():
    declared = {name for name in STUB_MEMBERS if name == "__init__" or not name.startswith("__")}
    assert declared == set(RUNTIME_MEMBERS)


@pytest.mark.parametrize("name", METHODS)
def test_pybind11s_signature_is_the_stubs(name):
    signature, _ = split_method_doc(name)
    runtime = parsed(signature)
    stub = stub_function(name)
    assert runtime.name == name
    assert type_text(runtime.returns) == type_text(stub.returns)
    assert without_types(parameters(runtime)) == without_types(parameters(stub))
    for (param, _, _, runtime_type), (_, _, _, stub_type) in zip(parameters(runtime), parameters(stub)):
        assert runtime_type == CONVERTED_BY_THE_BINDING.get((name, param), stub_type), param


@pytest.mark.parametrize("name", [name for name in METHODS + PROPERTIES if name != "__init__"])
def test_the_call_line_is_the_stubs(name):
    doc = split_method_doc(name)[1] if name in METHODS else Tracer.Tracer.__dict__[name].__doc__
    call = doc.strip().splitlines()[0]
    if name in KEPT_CALL_LINES:
        assert call == KEPT_CALL_LINES[name]
        return
    stub = stub_function(name)
    line = parsed(call)
    assert line.name == name
    assert type_text(line.returns) == type_text(stub.returns)
    assert without_types(parameters(line)) == without_types(parameters(stub))


def runtime_texts() -> list[tuple[str, str | None, str | None]]:
    """(name, the module's text, the stub's text) of every class and member with a docstring."""
    texts = [("Tracer", Tracer.Tracer.__doc__, ast.get_docstring(STUB_CLASS))]
    for name in METHODS + PROPERTIES:
        if name == "__init__":
            continue  # the module's __init__ has no text of its own; the stub's is the only one
        doc = split_method_doc(name)[1] if name in METHODS else Tracer.Tracer.__dict__[name].__doc__
        _, _, text = doc.strip().partition("\n")
        stub = STUB_MEMBERS.get(name)  # one missing fails the test of the members
        texts.append((name, text, ast.get_docstring(stub) if isinstance(stub, ast.FunctionDef) else None))
    for nested in ("ModemLines", "Record", "_Form", "Reader"):
        cls = getattr(Tracer.Tracer, nested, None)
        stub = STUB_MEMBERS.get(nested)
        if cls is None or not isinstance(stub, ast.ClassDef):
            texts.append((nested, getattr(cls, "__doc__", None), None))
            continue
        texts.append((nested, cls.__doc__, ast.get_docstring(stub)))
        for member, node in stub_members(stub).items():
            if isinstance(node, ast.FunctionDef) and not member.startswith("__"):
                texts.append((f"{nested}.{member}", getattr(cls, member).__doc__, ast.get_docstring(node)))
    return texts


TEXTS = runtime_texts()


@pytest.mark.parametrize("name, runtime, stub", TEXTS, ids=[name for name, _, _ in TEXTS])
def test_the_text_is_the_stubs(name, runtime, stub):
    assert doc_text(runtime) == doc_text(stub), name
