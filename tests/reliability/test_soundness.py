"""What hostile or unlucky Python code can do at the C boundary, one table per kind of fault.

Each case that could crash runs in a child process, so that a crash is a
failed test and not a lost run.
"""

import gc
import json
import os
import re
import shutil
import subprocess
import weakref

import pytest

import c_sdk
from _reliability import ROOT, run_python
from bindings_table import BINDINGS, c_positions

# --- texts that move -----------------------------------------------------------
#
# A bytearray text is converted before a later argument (C order) whose
# conversion runs Python code that resizes it: the resize must fail with
# BufferError, and the SDK must not be called with a stale pointer.

HOOK = {"int": "__int__", "double": "__float__", "bool": "__bool__"}


def text_then_python(params, order):
    """(text position, later position) in Python indexes: the first text in C
    order that is followed, in C order, by a conversion that runs Python."""
    for j, i in enumerate(order):
        if params[i] in ("text", "request"):
            for later in order[j + 1:]:
                if params[later] in HOOK:
                    return i, later
    return None


MOVING_CASES = []
for _b in BINDINGS:
    _kinds = [kind for _, kind in _b.params]
    _found = text_then_python(_kinds, c_positions(_b))
    if _found:
        MOVING_CASES.append((_b.name, _b.sdk, _kinds, *_found))
MOVING_CASES.append(("kqi_set_bus_secure", "kqi_set_bus_secure", ["int", "text", "text", "text", "bool"], 1, 4))

MOVING = """
import json, sys, c_sdk, kqsim
sim = kqsim.Simulator()
PLAIN = {"request": b"r", "text": b"t", "int": 1, "double": 1.5, "bool": True}
results = {}
for name, sdk, kinds, text_at, later_at, array_type in json.loads(sys.argv[1]):
    fn = getattr(c_sdk, name)
    base = {"bytearray": bytearray, "subclass": type("Sub", (bytearray,), {})}[array_type]
    text = base(b"SHSE.600000," * 8)
    hook = {"int": "__int__", "double": "__float__", "bool": "__bool__"}[kinds[later_at]]
    def resize(self, text=text, value={"__int__": 1, "__float__": 1.5, "__bool__": True}[hook]):
        text[:] = b"x" * 100_000  # frees the old buffer unless it is exported
        return value
    args = [PLAIN[kind] for kind in kinds]
    args[text_at] = text
    args[later_at] = type("Hostile", (), {hook: resize})()
    sim.reset()
    try:
        fn(*args)
        outcome = "no error"
    except BufferError:
        outcome = "BufferError"
    results[f"{name}/{array_type}"] = [outcome, len(sim.calls(sdk)), len(text)]
print(json.dumps(results))
"""


def test_texts_stay_exported_until_the_sdk_call_returns():
    assert {"py_kqi_subscribe", "py_kqi_current", "py_kqi_set_bus_secure", "py_kqi_set_backtest_config",
            "py_kqi_smart_reorder", "kqi_set_bus_secure"} <= {case[0] for case in MOVING_CASES}
    cases = [[*case, array_type] for case in MOVING_CASES for array_type in ("bytearray", "subclass")]
    done = run_python(MOVING, json.dumps(cases), timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    results = json.loads(done.stdout)
    # Refused resize, no SDK call, the text unchanged.
    assert {key: value for key, value in results.items() if value != ["BufferError", 0, 96]} == {}
    assert len(results) == len(cases)


def test_texts_reach_the_sdk_as_their_own_bytes_and_exports_end_with_the_call(sim):
    # A bytearray subclass's own __buffer__ is not asked: the SDK gets the
    # object's own bytes. An empty bytearray is an empty text.
    own = type("Sub", (bytearray,), {"__buffer__": lambda self, flags: memoryview(b"other")})(b"own")
    assert c_sdk.py_kqi_subscribe(own, bytearray(), True) == 0
    own += b"-grown"  # no export is left behind, after success ...
    with pytest.raises(ZeroDivisionError):
        c_sdk.py_kqi_subscribe(own, b"1m", type("Bad", (), {"__bool__": lambda self: 1 / 0})())
    own += b"-again"  # ... or after a failed conversion
    assert c_sdk.py_kqi_subscribe(type("B", (bytes,), {})(b"sym\x00x"), own, [1]) == 0
    assert [call.args for call in sim.calls("kqi_subscribe")] == [(b"own", b"", True),
                                                                  (b"sym", b"own-grown-again", True)]


# --- answers that go away ----------------------------------------------------------
#
# The SDK's response buffer stays valid only until its next call; a status
# comparison that runs Python code which calls the SDK again (here: the
# simulator's reset, which frees every scripted buffer) must not be followed
# by a read of the old buffer.

ANSWERS = """
import json, c_sdk, kqsim
from bindings_table import BINDINGS, sample_call
sim = kqsim.Simulator()
class Success:
    def __eq__(self, other):
        sim.reset()
        return other == 0
    def __ne__(self, other):
        sim.reset()
        return other != 0
    __hash__ = None
c_sdk.CSDK_OPERATE_SUCCESS = Success()
results = {}
for b in BINDINGS:
    if b.shape not in ("exchange", "typed_exchange", "out_text"):
        continue
    answer = bytes(range(256)) * 64 if b.shape != "out_text" else b"addr-" * 500
    sim.script(b.sdk, response=answer, text=answer)
    args, _ = sample_call(b)
    got = getattr(c_sdk, b.name)(*args)
    results[b.name] = got == (0, answer) if b.shape != "out_text" else got == answer
print(json.dumps(results))
"""


def test_answers_are_copied_before_the_status_comparison_runs_python_code():
    done = run_python(ANSWERS, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    results = json.loads(done.stdout)
    assert len(results) > 100 and [name for name, ok in results.items() if not ok] == []


# --- exceptions left pending by the SDK ------------------------------------------------
#
# A stand-in for every SDK function that sets a Python exception and reports
# success, preloaded ahead of the simulator: each binding, wrapped or not, and
# each entry point must fail with that exception at once.

PROTOTYPE = re.compile(r"^(?P<ret>[\w ]+?\**)\s*\b(?P<name>(?:kqi|stk)_\w+)\((?P<params>[^)]*)\);", re.M)


def raising_sdk_source():
    header = ROOT / "include" / "kqsdk" / "kqsdk.h"
    lines = [f'#include "{header}"', "extern void *PyExc_LookupError;",
             "void PyErr_SetString(void *, const char *);", 'static char answer[] = "answer";']
    for m in PROTOTYPE.finditer(header.read_text()):
        ret, name, params = m["ret"].strip(), m["name"], m["params"]
        body = [f'PyErr_SetString(PyExc_LookupError, "set by {name}");']
        if params.endswith("char **res, int *res_len"):
            body.append("*res = answer; *res_len = 6;")
        elif params.endswith("char **addr"):
            body.append("*addr = answer;")
        if ret != "void":
            body.append("return answer;" if ret.endswith("*") else "return 0;")
        lines.append(f"{ret} {name}({params}) {{ {' '.join(body)} }}")
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def raising_sdk(tmp_path_factory):
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("raising-sdk")
    (folder / "sdk.c").write_text(raising_sdk_source())
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(folder / "sdk.so"), str(folder / "sdk.c")],
                   check=True)
    return folder / "sdk.so"


PENDING = """
import gc, json, sys, c_sdk
from bindings_table import BINDINGS, sample_call
wrong = []
def expect(what, sdk, call):
    for _ in range(3):
        try:
            call()
        except LookupError as e:
            if str(e) != "set by " + sdk:
                wrong.append([what, str(e)])
            elif e.__traceback__.tb_next is None:
                wrong.append([what, "no traceback entry"])
        else:
            wrong.append([what, "returned"])
        repr(1)  # nothing is left pending
for b in BINDINGS:
    fn = getattr(c_sdk, b.name)
    args, _ = sample_call(b)
    expect(b.name, b.sdk, lambda: fn(*args))
    if b.adapted:
        expect(b.name + " unwrapped", b.sdk, lambda: fn.__closure__[0].cell_contents(*args))
for name in [n for n in vars(c_sdk) if n.startswith("kqi_")]:
    fn = getattr(c_sdk, name)
    args = [1 if p in ("mode", "errorno", "in_mode", "skip_verify") else b"x" for p in fn.__signature__.parameters]
    expect(name, name, lambda: fn(*args))
gc.collect()
before = sys.getallocatedblocks()
for _ in range(2000):
    try:
        c_sdk.py_kqi_last_tick(b"req")
    except LookupError:
        pass
gc.collect()
print(json.dumps({"wrong": wrong, "growth": sys.getallocatedblocks() - before}))
"""


def test_an_exception_set_during_any_sdk_call_fails_that_call(raising_sdk):
    done = run_python(PENDING, timeout=300, preload=raising_sdk)
    assert done.returncode == 0, done.stderr.decode()
    result = json.loads(done.stdout)
    assert result["wrong"] == [] and result["growth"] < 100


# --- lack of memory on a binding's first keyword call -------------------------------------
#
# A binding's function object is made on its first call; a keyword call needs
# it before binding. When it cannot be made, the call fails with that
# MemoryError at once: no conversion runs Python code (an __int__ run with the
# error pending raises SystemError) and the SDK is not called. Each process
# fails one allocation, a different one, in the first call of every binding.

FIRST_CALL = """
import json, sys, _testcapi, c_sdk, kqsim
from bindings_table import BINDINGS
sim = kqsim.Simulator()
class Int:
    def __int__(self):
        return 1
VALUES = {"request": b"req", "text": b"t", "int": Int(), "double": 1.5, "bool": True}
failing = int(sys.argv[1])
wrong = []
for b in BINDINGS:
    if not b.params or b.shape == "callback":
        continue
    fn = getattr(c_sdk, b.name)
    fn = fn.__closure__[0].cell_contents if b.adapted else fn
    kwargs = {"".join(list(name)): VALUES[kind] for name, kind in b.params}
    sim.clear_journal()
    _testcapi.set_nomemory(failing, failing + 1)
    try:
        fn(**kwargs)
        outcome = "ok"
    except BaseException as e:
        outcome = type(e).__name__
    finally:
        _testcapi.remove_mem_hooks()
    # Nothing after a no-result call allocates: its MemoryError came before the SDK call.
    if outcome not in ("ok", "MemoryError") or (outcome != "ok" and b.shape == "no_result" and sim.journal()):
        wrong.append([b.name, outcome, len(sim.journal())])
print(json.dumps(wrong))
"""


@pytest.mark.parametrize("failing", range(6))
def test_a_first_keyword_call_without_memory_fails_at_once(failing):
    pytest.importorskip("_testcapi")  # some distributions ship it apart (Debian: libpython3.13-testsuite)
    done = run_python(FIRST_CALL, str(failing))
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    assert json.loads(done.stdout) == []


# --- recursion through the module's own objects ----------------------------------------

RECURSION_CASES = {
    "record str": "r = c_sdk.ObjectLikeDict2(None); r.data = r; str(r)",
    "record repr": "r = c_sdk.QuoteItemLikeDict2(None); r.data = r; repr(r)",
    "record item": "r = c_sdk.ObjectLikeDict2(None); r.data = r; r['x']",
    "record attribute": "r = c_sdk.ObjectLikeDict2(None); r.data = r; r.x",
    "record property": "r = c_sdk.TickLikeDict2(None); r.data = r; r.price",
    "record contains": "r = c_sdk.BarLikeDict2(None); r.data = r; 'x' in r",
    "record write": "r = c_sdk.TickLikeDict2(None); r.data = r; r['x'] = 1",
    "wrapper chain": "f = c_sdk.py_kqi_last_tick\nfor _ in range(100_000): f = c_sdk.adapt_to_python3(f)\nf(b'x')",
    "wrapper of itself": "class F:\n    def __call__(self, *a): return self.w(*a)\n"
                         "o = F(); o.w = c_sdk.adapt_to_python3(o); o.w('x')",
}

# On a thread with a 4 MiB stack, half the usual size: a guard that counted
# only nested C calls would let these overflow it.
RECURSION = """
import sys, threading, c_sdk
def run():
    try:
        exec(sys.argv[1])
    except RecursionError:
        print("RecursionError")
threading.stack_size(4 << 20)
thread = threading.Thread(target=run)
thread.start()
thread.join()
"""


@pytest.mark.parametrize("code", RECURSION_CASES.values(), ids=RECURSION_CASES.keys())
def test_recursion_through_module_objects_raises_recursion_error(code):
    done = run_python(RECURSION, code)
    assert (done.returncode, done.stdout) == (0, b"RecursionError\n"), done.stderr.decode()[-2000:]


DEEP = """
import c_sdk, gc
f = len
for _ in range(400_000):
    f = c_sdk.adapt_to_python3(f)
del f                      # freed one inside the other
outer = [c_sdk.adapt_to_python3(len)]
for _ in range(400_000):
    w = c_sdk.adapt_to_python3(len)
    w.__doc__ = outer      # nested through __doc__ and __dict__
    w.next = outer
    outer = [w]
del w, outer
gc.collect()
print("freed")
"""


def test_deeply_nested_functions_are_freed_without_overflow():
    done = run_python(DEEP, timeout=300)
    assert (done.returncode, done.stdout) == (0, b"freed\n"), done.stderr.decode()[-2000:]


# --- cycles through every slot that Python code can set ----------------------------------

def _wrapper():
    return c_sdk.adapt_to_python3(len)


def _cycle_through_doc(fn):
    fn.__doc__ = [fn]


def _cycle_through_dict(fn):
    fn.me = fn


def _cycle_through_closure(_):
    holder = type("Holder", (), {"__call__": lambda self: None})()
    holder.wrapper = c_sdk.adapt_to_python3(holder)
    return holder.wrapper


CYCLES = {"__doc__": _cycle_through_doc, "__dict__": _cycle_through_dict, "closure": _cycle_through_closure}


@pytest.mark.parametrize("make_cycle", CYCLES.values(), ids=CYCLES.keys())
def test_cycles_through_function_slots_are_collected(make_cycle):
    refs = []
    for _ in range(2000):
        fn = _wrapper()
        made = make_cycle(fn)
        refs.append(weakref.ref(made or fn))
        del fn, made
    gc.collect()
    assert sum(ref() is not None for ref in refs) == 0


def test_existing_functions_keep_working_through_their_slots():
    # The module's own functions take the same cycles and are still callable
    # once the cycle is broken by hand.
    fn = c_sdk.c_status_ok
    saved = fn.__doc__
    fn.__doc__ = [fn]
    fn.extra = fn
    try:
        gc.collect()
        assert fn(0) is True and fn.__name__ == "c_status_ok"
    finally:
        fn.__doc__ = saved
        del fn.extra


# --- start-up with a broken host package --------------------------------------------------

BROKEN_HOSTS = {
    "kq.constant not a module": ("import types; sys.modules['kq.constant'] = types.SimpleNamespace()",
                                 "CSDK_OPERATE_SUCCESS"),
    "kq.constant an int": ("sys.modules['kq.constant'] = 42", "CSDK_OPERATE_SUCCESS"),
    "kq.constant without __name__": (
        "import kq.constant as m; saved = m.CSDK_OPERATE_SUCCESS; del m.CSDK_OPERATE_SUCCESS; del m.__name__",
        "CSDK_OPERATE_SUCCESS"),
    "kq.constant with a non-str __name__": (
        "import kq.constant as m; del m.CSDK_OPERATE_SUCCESS; m.__name__ = 3", "CSDK_OPERATE_SUCCESS"),
    "kq.utils not a module": ("import types; sys.modules['kq.utils'] = types.SimpleNamespace()", "kqsdklogger"),
}

STARTUP = """
import sys, traceback
{break_it}
try:
    import c_sdk
except ImportError as e:
    print(e)
    print(traceback.extract_tb(e.__traceback__)[-1].name)
for name in [n for n in sys.modules if n == "kq" or n.startswith("kq.")]:
    del sys.modules[name]
import c_sdk
print(c_sdk.py_kqi_strerror(2), c_sdk.CSDK_OPERATE_SUCCESS)
"""


@pytest.mark.parametrize("break_it, name", BROKEN_HOSTS.values(), ids=BROKEN_HOSTS.keys())
def test_broken_host_package_fails_the_import_cleanly(break_it, name):
    done = run_python(STARTUP.format(break_it=break_it))
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    assert done.stdout.decode().splitlines() == [f"cannot import name {name}", "init c_sdk",
                                                 "b'kqsdk error 2' 0"]


# --- SystemExit from the event callable on a worker thread ---------------------------------

EXIT = """
import sys, threading, time, c_sdk, kqsim
sim = kqsim.Simulator()
print("before", flush=False)           # still buffered: the exit must flush it
sys.stderr.write("err-before ")
def f(name, payload):
    {raise_it}
c_sdk.py_kqi_set_data_callback(f)
sim.queue_event(b"tick", b"")
def loop():
    {runner}
threading.Thread(target=loop).start()
for _ in range(1000):
    time.sleep(0.01)                    # the main thread keeps running Python code
print("not reached")
"""

EXITS = {
    "SystemExit(7)": ("raise SystemExit(7)", 7, b""),
    "sys.exit(9)": ("sys.exit(9)", 9, b""),
    "SystemExit()": ("raise SystemExit()", 0, b""),
    "SystemExit('text')": ("raise SystemExit('stopped here')", 1, b"stopped here\n"),
}
RUNNERS = {"py_kqi_run": "sim.set_horizon(10); c_sdk.py_kqi_run()", "kqi_poll": "c_sdk.kqi_poll()"}


@pytest.mark.parametrize("runner", RUNNERS.values(), ids=RUNNERS.keys())
@pytest.mark.parametrize("raise_it, code, message", EXITS.values(), ids=EXITS.keys())
def test_system_exit_on_a_worker_thread_ends_the_process_with_its_code(runner, raise_it, code, message):
    for _ in range(3):
        done = run_python(EXIT.format(raise_it=raise_it, runner=runner), timeout=60)
        assert done.returncode == code, done.stderr.decode()[-2000:]
        assert done.stdout == b"before\n"
        assert done.stderr == b"err-before " + message
