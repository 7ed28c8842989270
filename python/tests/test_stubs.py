"""The type stubs of the compiled module agree with it: the same names, the same
kinds (class, function, property, method, constant), the same parameters in
the same order with defaults in the same places, overload for overload."""
import ast
import inspect
import pathlib
import re

import pytest

import tessara
from tessara import _tessara

STUB = pathlib.Path(tessara.__file__).with_name("_tessara.pyi")
# Names the stub may add for its own use: private ones.
PRIVATE = re.compile(r"^_(?!_version__$)")


def public(name):
    return not PRIVATE.match(name) and not (name.startswith("__") and name != "__version__")


def stub_tree():
    return ast.parse(STUB.read_text(), filename=str(STUB))


def split_top_level(text):
    """Splits at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def runtime_signatures(obj, name):
    """[(parameter names, which have defaults)] per overload, from pybind11's docstring."""
    doc = obj.__doc__ or ""
    signatures = []
    for match in re.finditer(r"^(?:\d+\. )?" + re.escape(name) + r"\((.*)\) -> ", doc, re.M):
        params = [p for p in split_top_level(match.group(1)) if p not in ("*args", "**kwargs")]
        names = [p.split(":")[0].strip() for p in params]
        signatures.append((names, [" = " in p for p in params]))
    return signatures


def stub_signature(node):
    args = node.args.args
    defaults = [False] * (len(args) - len(node.args.defaults)) + [True] * len(node.args.defaults)
    return [a.arg for a in args], defaults


def without_self(signature):
    names, defaults = signature
    return (names[1:], defaults[1:]) if names and names[0] == "self" else signature


def stub_functions(body):
    """name -> [signature per overload], name -> decorated as a property."""
    functions, properties = {}, set()
    for node in body:
        if isinstance(node, ast.FunctionDef):
            decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
            if "property" in decorators:
                properties.add(node.name)
            else:
                functions.setdefault(node.name, []).append(stub_signature(node))
    return functions, properties


def stub_names(body):
    names = set()
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    return {n for n in names if public(n)}


def test_the_stub_ships_with_the_package():
    assert STUB.is_file()
    assert STUB.with_name("py.typed").is_file()


def test_same_names_as_the_module():
    module = {n for n in dir(_tessara) if public(n)}
    stub = stub_names(stub_tree().body)
    assert sorted(module - stub) == [], "in the module, not in the stub"
    assert sorted(stub - module) == [], "in the stub, not in the module"


def test_same_kinds_and_signatures_of_the_functions():
    functions, _ = stub_functions(stub_tree().body)
    for name in sorted(n for n in dir(_tessara) if public(n)):
        obj = getattr(_tessara, name)
        if inspect.isclass(obj) or not callable(obj):
            assert name not in functions, f"{name} is no function in the module"
            continue
        assert name in functions, f"{name} is a function in the module"
        assert functions[name] == runtime_signatures(obj, name), name


@pytest.mark.parametrize("name", sorted(n for n in dir(_tessara) if public(n) and inspect.isclass(getattr(_tessara, n))))
def test_same_members_of_each_class(name):
    cls = getattr(_tessara, name)
    node = next(n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == name)
    stub_bases = {b.id for b in node.bases if isinstance(b, ast.Name)}
    runtime_bases = {b.__name__ for b in cls.__bases__} - {"pybind11_object"}
    assert stub_bases == runtime_bases
    functions, properties = stub_functions(node.body)
    members = {m: v for m, v in vars(cls).items() if not m.startswith("__")}
    assert properties == {m for m, v in members.items() if isinstance(v, property)}
    methods = {m for m, v in members.items() if not isinstance(v, property)}
    assert set(functions) - {"__init__"} == methods
    for method in methods:
        expected = [without_self(s) for s in runtime_signatures(members[method], method)]
        assert [without_self(s) for s in functions[method]] == expected, f"{name}.{method}"
    # A constructor in the stub exactly where the module has one.
    constructor = [without_self(s) for s in runtime_signatures(cls.__init__, "__init__")]
    assert [without_self(s) for s in functions.get("__init__", [])] == constructor
