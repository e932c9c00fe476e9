"""Import edge cases, each in a fresh process: second interpreters, a failed then a good import."""

import json
import textwrap

from _reliability import run_python

INTERPRETER = """
import json, sys, _interpreters
import c_sdk
outcome = {}
for name in ("legacy", "isolated"):
    interp = _interpreters.create(_interpreters.new_config(name))
    code = "import sys; sys.path[:0] = %r\\nimport c_sdk" % (sys.path,)
    error = _interpreters.exec(interp, code)
    outcome[name] = None if error is None else [error.type.__name__, error.msg]
    _interpreters.destroy(interp)
c_sdk.py_kqi_strerror(1)  # the first interpreter's module still works
print(json.dumps(outcome))
"""


def test_second_interpreter_gets_import_error():
    done = run_python(INTERPRETER)
    assert done.returncode == 0, done.stderr.decode()
    outcome = json.loads(done.stdout)
    assert outcome["legacy"] == ["ImportError", "Interpreter change detected - this module can only be "
                                                "loaded into one interpreter per process."]
    assert outcome["isolated"][0] == "ImportError"


def test_module_first_imported_by_a_destroyed_interpreter():
    # The process-wide module belongs to an interpreter that is gone: the main
    # interpreter is refused, and nothing crashes on the way or at exit.
    done = run_python(textwrap.dedent("""
        import sys, _interpreters
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        assert _interpreters.exec(interp, "import sys; sys.path[:0] = %r\\nimport c_sdk" % (sys.path,)) is None
        _interpreters.destroy(interp)
        try:
            import c_sdk
        except ImportError as e:
            print("refused:", e)
        """))
    assert done.returncode == 0, done.stderr.decode()
    assert b"refused: Interpreter change detected" in done.stdout


def test_failed_import_then_a_good_one():
    done = run_python(textwrap.dedent("""
        import sys, kq.constant
        saved = kq.constant.CSDK_OPERATE_SUCCESS
        del kq.constant.CSDK_OPERATE_SUCCESS
        try:
            import c_sdk
        except ImportError as e:
            print("first:", e)
        assert "c_sdk" not in sys.modules
        kq.constant.CSDK_OPERATE_SUCCESS = saved
        import c_sdk
        assert c_sdk.py_kqi_strerror(2) == b"kqsdk error 2" and c_sdk.IS_PY2 is False
        print("second: ok")
        """))
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.splitlines() == [b"first: cannot import name CSDK_OPERATE_SUCCESS", b"second: ok"]

