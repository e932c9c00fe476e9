"""Start-up of c_sdk: the namespace that one import builds, the one module
object per process, the names functions report, and imports that fail.

Whatever depends on a fresh interpreter (the namespace order, `f` being
absent, a failing host package, a second import) runs in a child process, so
that the tests in this process, which rebind globals, cannot disturb it.
"""

import builtins
import functools
import inspect
import json
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import textwrap

import pytest

import c_sdk
import kq.constant
import kq.utils
from bindings_table import BINDINGS, BY_NAME

ROOT = pathlib.Path(__file__).resolve().parent.parent
HOST = ROOT / "tests" / "host"

HEAD = [
    "__builtins__",
    "functools",
    "platform",
    "CSDK_OPERATE_SUCCESS",
    "kqsdklogger",
    "IS_PY2",
    "IS_PY3",
    "QuoteItemLikeDict2",
    "TickLikeDict2",
    "BarLikeDict2",
    "ObjectLikeDict2",
    "is_windows",
    "is_linux",
    "adapt_to_python3",
    "c_status_ok",
    "c_status_fail",
]
ENTRY_POINTS = [
    "kqi_add_bus_topic",
    "kqi_get_c_version",
    "kqi_get_encrypted_token",
    "kqi_get_ext_errormsg",
    "kqi_get_orgcode",
    "kqi_init",
    "kqi_now",
    "kqi_now_plus",
    "kqi_poll",
    "kqi_send_msg_to_bus",
    "kqi_set_bus_info",
    "kqi_set_bus_secure",
    "kqi_set_mode",
    "kqi_strerror",
]
# What the import machinery itself may put into a module's namespace.
MACHINERY = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__path__", "__cached__"}


def run_child(code, host=HOST, cwd=None):
    """Runs `code` in a fresh interpreter that sees the host package `host`
    and the simulator's control module; returns the JSON of its last line."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(host), str(ROOT / "sim" / "python")])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        cwd=cwd or host,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture
def host_copy(tmp_path):
    """A private copy of the host package, free to be broken and mended."""
    shutil.copytree(HOST / "kq", tmp_path / "kq")
    return tmp_path


# --- the namespace -----------------------------------------------------------


def test_namespace_is_bound_in_order():
    names = run_child(
        """
        import json, c_sdk
        print(json.dumps(list(vars(c_sdk))))
        """
    )
    start = names.index("__builtins__")
    assert "__name__" in names[:start] and set(names[:start]) <= MACHINERY
    body = names[start:]
    assert body[: len(HEAD)] == HEAD
    bindings = body[len(HEAD) : -len(ENTRY_POINTS) - 1]
    assert bindings[0] == "py_kqi_set_data_callback"
    assert len(bindings) == 180 and set(bindings) == set(BY_NAME)
    assert body[-len(ENTRY_POINTS) - 1 :] == ["__test__"] + ENTRY_POINTS
    assert "f" not in names


def test_fresh_module_state():
    state = run_child(
        """
        import json, c_sdk
        print(json.dumps([hasattr(c_sdk, "f"), c_sdk.__test__, type(c_sdk.__test__).__name__,
                          c_sdk.IS_PY2 is False, c_sdk.IS_PY3 is True, c_sdk.__doc__]))
        """
    )
    assert state == [False, {}, "dict", True, True, None]


def test_imported_values_are_the_host_and_standard_objects():
    assert c_sdk.__builtins__ is builtins
    assert c_sdk.functools is functools
    assert c_sdk.platform is platform
    assert c_sdk.kqsdklogger is kq.utils.kqsdklogger
    assert c_sdk.CSDK_OPERATE_SUCCESS == kq.constant.CSDK_OPERATE_SUCCESS == 0
    assert c_sdk.__doc__ is None
    assert c_sdk.__name__ == "c_sdk"


def test_start_up_makes_no_sdk_call():
    journal = run_child(
        """
        import json
        import c_sdk
        import kqsim
        sim = kqsim.Simulator()  # the library c_sdk loaded, journal untouched
        print(json.dumps([c.fn for c in sim.journal()]))
        """
    )
    assert journal == []


# --- one module object per process -----------------------------------------

SECOND_IMPORTS = {
    "import": "import c_sdk as again",
    "after del sys.modules": "del sys.modules['c_sdk']\nimport c_sdk as again",
    "importlib.import_module": "del sys.modules['c_sdk']\nagain = importlib.import_module('c_sdk')",
    "importlib.reload": "again = importlib.reload(c_sdk)",
}


@pytest.mark.parametrize("second", SECOND_IMPORTS.values(), ids=SECOND_IMPORTS.keys())
def test_second_import_gives_the_same_module_without_rerunning_the_body(second):
    before = """
        import importlib, json, sys
        import c_sdk
        first = c_sdk
        # Marks that a second run of the body would undo.
        c_sdk.IS_PY2 = "marked"
        del c_sdk.__test__
        c_sdk.py_kqi_run = None
        """
    after = """
        print(json.dumps([again is first, sys.modules["c_sdk"] is first, again.IS_PY2,
                          hasattr(again, "__test__"), again.py_kqi_run]))
        """
    result = run_child("\n".join(textwrap.dedent(part) for part in (before, second, after)))
    assert result == [True, True, "marked", False, None]


def test_a_second_interpreter_cannot_load_the_module(tmp_path):
    out = tmp_path / "sub.json"
    result = run_child(
        f"""
        import json
        import c_sdk
        try:
            import _interpreters
            interp = _interpreters.create("legacy")
        except (ImportError, AttributeError, TypeError, ValueError) as exc:
            print(json.dumps(["skip", repr(exc)]))
            raise SystemExit
        _interpreters.run_string(interp, '''
        import json
        try:
            import c_sdk
        except ImportError as exc:
            result = [type(exc).__name__, str(exc)]
        else:
            result = ["imported", ""]
        with open({str(out)!r}, "w") as fh:
            json.dump(result, fh)
        ''')
        print(open({str(out)!r}).read())
        """
    )
    if result[0] == "skip":
        pytest.skip(f"no legacy subinterpreters: {result[1]}")
    assert result == [
        "ImportError",
        "Interpreter change detected - this module can only be loaded into one interpreter per process.",
    ]


# --- names of the module's functions ----------------------------------------


def test_bindings_report_their_own_names_or_the_wrapper():
    expected, seen = {}, {}
    for b in BINDINGS:
        fn = getattr(c_sdk, b.name)
        seen[b.name] = (fn.__name__, fn.__qualname__, fn.__module__)
        if b.adapted:
            expected[b.name] = ("wrapper", "adapt_to_python3.<locals>.wrapper", "c_sdk")
        else:
            expected[b.name] = (b.name, b.name, "c_sdk")
    assert seen == expected


def test_helpers_report_their_names():
    for name in ("is_windows", "is_linux", "adapt_to_python3", "c_status_ok", "c_status_fail", "py_kqi_strerror"):
        fn = getattr(c_sdk, name)
        assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "c_sdk")


def test_record_class_methods_report_the_module():
    for cls in (c_sdk.QuoteItemLikeDict2, c_sdk.TickLikeDict2, c_sdk.BarLikeDict2, c_sdk.ObjectLikeDict2):
        methods = [m for m in vars(cls).values() if type(m) is type(c_sdk.is_linux)]
        assert methods, cls
        assert {m.__module__ for m in methods} == {"c_sdk"}, cls


def test_a_bindings_first_call_may_fail_and_reports_as_every_later_one():
    # Each call fails in conversion (an int for the first parameter, the
    # first call of all) or in binding (an unknown keyword): the error of a
    # binding's very first call, in a fresh interpreter, must be the one its
    # later calls give.
    reports = run_child(
        """
        import json, traceback, c_sdk
        from bindings_table import BINDINGS

        def report(call):
            try:
                call()
            except Exception as exc:
                return [type(exc).__name__, str(exc), [e.name for e in traceback.extract_tb(exc.__traceback__)][1:]]
            return None

        out = []
        for b in BINDINGS:
            f = getattr(c_sdk, b.name)
            for call in (lambda: f(12345), lambda: f(no_such_parameter=1)):
                out.append([b.name, report(call), report(call)])
        print(json.dumps(out))
        """,
        host=HOST,
        cwd=ROOT / "tests",
    )
    assert len(reports) == 2 * 180
    assert [r for r in reports if r[1] != r[2]] == []
    assert all(r[1][0] == "TypeError" for r in reports[1::2])


@pytest.mark.parametrize(
    "name, signature",
    [
        ("c_status_fail", "(status, cfunname='')"),
        ("adapt_to_python3", "(func)"),
        ("is_linux", "()"),
        ("py_kqi_strerror", "(errorno)"),
        ("py_kqi_set_serv_addr_v5", "(addr, orgcode, site_id)"),
        ("py_kqi_current", "(*args, **kwargs)"),
    ],
)
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(c_sdk, name))) == signature


# --- a failing host package --------------------------------------------------

BREAKS = {
    "constant": ("constant.py", "", "CSDK_OPERATE_SUCCESS = 0\n", "CSDK_OPERATE_SUCCESS"),
    "logger": ("utils.py", "", "import logging\nkqsdklogger = logging.getLogger('kqsdk')\n", "kqsdklogger"),
}


@pytest.mark.parametrize("broken, empty, mended, name", BREAKS.values(), ids=BREAKS.keys())
def test_import_fails_on_a_missing_host_name_then_succeeds_once_mended(host_copy, broken, empty, mended, name):
    (host_copy / "kq" / broken).write_text(empty)
    result = run_child(
        f"""
        import importlib, json, sys, traceback
        attempts = []
        for _ in range(2):
            try:
                import c_sdk
            except ImportError as exc:
                names = [e.name for e in traceback.extract_tb(exc.__traceback__)]
                attempts.append([str(exc), names.count("init c_sdk"), "c_sdk" in sys.modules])
        # Mend the host package in this same process.
        with open({str(host_copy / "kq" / broken)!r}, "w") as fh:
            fh.write({mended!r})
        importlib.reload(sys.modules["kq.{broken[:-3]}"])
        import c_sdk
        print(json.dumps([attempts, getattr(c_sdk, {name!r}) is getattr(sys.modules["kq.{broken[:-3]}"], {name!r}),
                          c_sdk.__test__, sum(n.startswith(("py_kqi_", "py_stk_", "py_get_")) for n in vars(c_sdk)),
                          list(vars(c_sdk))[-1]]))
        """,
        host=host_copy,
    )
    attempts, same, test_dict, bindings, last = result
    failure = [f"cannot import name {name}", 1, False]
    assert attempts == [failure, failure]
    assert same and test_dict == {} and bindings == 180 and last == "kqi_strerror"


def test_missing_host_name_is_taken_from_the_module_table(host_copy):
    (host_copy / "kq" / "constant.py").write_text("")
    value = run_child(
        """
        import json, sys
        import kq.constant
        sys.modules["kq.constant.CSDK_OPERATE_SUCCESS"] = 42
        import c_sdk
        print(json.dumps(c_sdk.CSDK_OPERATE_SUCCESS))
        """,
        host=host_copy,
    )
    assert value == 42


def test_import_fails_without_a_host_package(tmp_path):
    result = run_child(
        """
        import json, sys, traceback
        try:
            import c_sdk
        except ImportError as exc:
            names = [e.name for e in traceback.extract_tb(exc.__traceback__)]
            print(json.dumps([type(exc).__name__, exc.name, "init c_sdk" in names, "c_sdk" in sys.modules]))
        """,
        host=tmp_path,
    )
    assert result == ["ModuleNotFoundError", "kq", True, False]


# --- the success value is read from the module, not the host package ---------


def test_rebinding_the_host_constant_after_import_changes_nothing(sim, monkeypatch):
    monkeypatch.setattr(kq.constant, "CSDK_OPERATE_SUCCESS", 5)
    sim.script("kqi_last_tick_pb", response=b"tick")
    assert c_sdk.py_kqi_last_tick(b"r") == (0, b"tick")
    assert c_sdk.c_status_ok(0) is True


def test_rebinding_the_module_constant_changes_every_later_call(sim, restore_globals):
    sim.script("kqi_last_tick_pb", response=b"tick")
    c_sdk.CSDK_OPERATE_SUCCESS = 5
    assert c_sdk.py_kqi_last_tick(b"r") == (0, None)
    assert c_sdk.c_status_ok(0) is False
    sim.script("kqi_last_tick_pb", status=5)
    assert c_sdk.py_kqi_last_tick(b"r") == (5, b"tick")
    assert c_sdk.c_status_ok(5) is True
