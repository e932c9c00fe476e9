"""The stub package c_sdk-stubs matches the module: names, parameters, defaults; and it is up to date."""

import ast
import inspect
import pathlib
import re
import subprocess
import sys
import sysconfig

import c_sdk
import pytest

from bindings_table import BINDINGS

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB_FILE = ROOT / "c_sdk-stubs" / "__init__.pyi"
TREE = ast.parse(STUB_FILE.read_text())


def _names(body):
    out = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            out.setdefault(node.name, node)  # the property getter, not its setter
        elif isinstance(node, ast.AnnAssign):
            out[node.target.id] = node
        elif isinstance(node, ast.Assign):
            out.update({t.id: node for t in node.targets})
        elif isinstance(node, ast.Import):
            out.update({a.asname or a.name: node for a in node.names})
    return out


STUB = _names(TREE.body)
PUBLIC = sorted(n for n in dir(c_sdk) if not n.startswith("_"))
FUNCTIONS = [n for n in PUBLIC if callable(getattr(c_sdk, n)) and not isinstance(getattr(c_sdk, n), type)]


def _unwrapped(obj):
    if obj.__name__ == "wrapper":  # an adapted binding: the binding it holds
        return obj.__closure__[0].cell_contents
    return obj


def _stub_params(node, skip_self=False):
    args = node.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg), node.name
    names = [a.arg for a in args.args][1 if skip_self else 0:]
    defaults = [ast.literal_eval(d) for d in args.defaults]
    return names, defaults


def _module_params(obj):
    params = inspect.signature(obj).parameters.values()
    return [p.name for p in params], [p.default for p in params if p.default is not p.empty]


def test_every_public_name_is_in_the_stub():
    assert [n for n in PUBLIC if n not in STUB] == []
    assert len([n for n in FUNCTIONS if isinstance(STUB[n], ast.FunctionDef)]) == 180 + 14 + 5


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_parameters_and_defaults_match(name):
    names, defaults = _stub_params(STUB[name])
    assert (names, defaults) == _module_params(_unwrapped(getattr(c_sdk, name)))


def test_adapted_bindings_take_str_and_the_others_do_not():
    for b in BINDINGS:
        node = STUB[b.name]
        texts = [ast.unparse(a.annotation) for a, (_, kind) in zip(node.args.args, b.params) if kind in ("text", "request")]
        assert all(t == ("_AdaptedText" if b.adapted else "_Text") for t in texts), b.name
        shape_result = {"exchange": "_Response", "typed_exchange": "_Response", "status": "int", "request_only": "int"}
        if b.shape in shape_result:
            assert ast.unparse(node.returns) == shape_result[b.shape], b.name


@pytest.mark.parametrize("cls_name", ["QuoteItemLikeDict2", "TickLikeDict2", "BarLikeDict2", "ObjectLikeDict2"])
def test_record_classes_match(cls_name):
    cls = getattr(c_sdk, cls_name)
    members = _names(STUB[cls_name].body)
    for name, value in vars(cls).items():
        if name in ("__module__", "__doc__"):
            continue
        assert name in members, f"{cls_name}.{name}"
        node = members[name]
        if isinstance(value, property):
            assert node.decorator_list and ast.unparse(node.decorator_list[0]) == "property"
            setters = [n for n in STUB[cls_name].body if isinstance(n, ast.FunctionDef) and n.name == name
                       and n.decorator_list and ast.unparse(n.decorator_list[0]) == f"{name}.setter"]
            assert bool(setters) == (value.fset is not None), f"{cls_name}.{name}"
        elif inspect.isroutine(value) or callable(value):
            names, defaults = _stub_params(node, skip_self=True)
            module_names, module_defaults = _module_params(value)
            assert (["self"] + names, defaults) == (module_names, module_defaults), f"{cls_name}.{name}"


def test_every_binding_has_a_one_line_docstring_and_a_row_in_the_reference():
    rows = [line for line in (ROOT / "docs" / "bindings.md").read_text().splitlines() if line.startswith("| `py")]
    named = [re.match(r"\| `(\w+)\(", row).group(1) for row in rows]
    assert named == [b.name for b in BINDINGS]
    for b, row in zip(BINDINGS, rows):
        doc = ast.get_docstring(STUB[b.name])
        assert doc and "\n" not in doc and "; returns " in doc, b.name
        assert f"| `{b.sdk}` | {b.shape} |" in row and f"| {'yes' if b.adapted else 'no'} |" in row, b.name


def test_stub_is_up_to_date():
    proc = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_stubs.py"), "--check"],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_the_installed_stub_package_is_the_generated_stub():
    # PEP 561: type checkers find c_sdk's types in the stub-only package c_sdk-stubs.
    platlib = pathlib.Path(sysconfig.get_paths()["platlib"])
    installed = platlib / "c_sdk-stubs" / "__init__.pyi"
    assert pathlib.Path(c_sdk.__file__).parent == platlib
    assert installed.read_text() == STUB_FILE.read_text()
    assert not (platlib / "c_sdk.pyi").exists()
