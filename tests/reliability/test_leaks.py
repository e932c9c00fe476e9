"""Memory: many calls on every path leave the heap and the arguments' reference counts as they were.

Each path is called LEAK_CALLS times (C_SDK_LEAK_CALLS, default 10,000) with
the simulator's journal off; growth of sys.getallocatedblocks() beyond a small
constant fails. A short script under valgrind memcheck looks for invalid
accesses and definite leaks in the module and the simulator.
"""

import gc
import inspect
import itertools
import re
import sys

import pytest

import c_sdk
from _reliability import (BLOCK_SLACK, LEAK_CALLS, NullWriter, assert_flat, block_growth, memcheck_possible,
                          memcheck_required)
from bindings_table import BINDINGS, c_positions, sample_call, sample_kwargs

pytestmark = pytest.mark.usefixtures("restore_globals")


class Boom(Exception):
    pass


class FalseyBoom:
    def __bool__(self):
        raise Boom


# A value that each kind's conversion rejects, and the exception it raises.
BAD = {
    "request": (None, TypeError),
    "text": (12, TypeError),
    "int": (b"12", TypeError),
    "double": (b"x", TypeError),
    "bool": (FalseyBoom(), Boom),
}
FAILING_STATUS = 7
STATUS_SHAPES = {"exchange", "typed_exchange", "request_only", "status", "out_text", "callback"}


def expect(exc, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{fn.__name__}: {exc.__name__} not raised")


def alternate(*calls):
    """One call that makes each of `calls` in turn."""
    turns = itertools.cycle(calls)
    return lambda: next(turns)()


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def binding_paths(sim, b):
    """(path name, setup, call) for each path of binding b."""
    fn = getattr(c_sdk, b.name)
    args, _ = sample_call(b)
    kwargs, _ = sample_kwargs(b)

    ok = alternate(lambda: fn(*args), lambda: fn(**kwargs))
    binding_error = alternate(lambda: expect(TypeError, fn, *args, None),
                              lambda: expect(TypeError, fn, *args, no_such_parameter=1))

    paths = [("success", lambda: None, ok), ("binding error", lambda: None, binding_error)]
    convertible = [i for i in c_positions(b) if b.params[i][1] in BAD]
    if convertible:
        last = convertible[-1]  # every parameter before it converts first
        bad_value, exc = BAD[b.params[last][1]]
        bad = list(args)
        bad[last] = bad_value
        paths.append(("conversion error", lambda: None, lambda: expect(exc, fn, *bad)))
        if b.adapted:
            strs = [a.decode("latin-1") if isinstance(a, bytes) else a for a in args]
            strs[last] = "\u00e9"
            paths.append(("adapter error", lambda: None, lambda: expect(UnicodeEncodeError, fn, *strs)))
    if b.shape in STATUS_SHAPES:
        paths.append(("SDK failure", lambda: sim.script(b.sdk, status=FAILING_STATUS), ok))
    elif b.shape == "text":
        paths.append(("SDK null text", lambda: sim.script(b.sdk, fault="null_text"),
                      lambda: expect(SystemError, fn, *args)))
    return paths, list(args) + list(kwargs.values())


@pytest.mark.parametrize("b", BINDINGS, ids=lambda b: b.name)
def test_binding_paths_leave_memory_flat(quiet_journal, b):
    paths, arguments = binding_paths(quiet_journal, b)
    counts = refcounts(arguments)
    leaks = {}
    for name, setup, call in paths:
        quiet_journal.reset()
        quiet_journal._lib.kqsim_set_journal(0)
        setup()
        growth = block_growth(call)
        if growth > BLOCK_SLACK:
            leaks[name] = growth
    assert not leaks, f"blocks left after {LEAK_CALLS} calls per path: {leaks}"
    assert refcounts(arguments) == counts


# Entry point: (arguments, index of a parameter to break or None, SDK failure setup).
ENTRY_POINTS = {
    "kqi_add_bus_topic": ((b"topic-a",), 0, None),
    "kqi_get_c_version": ((), None, {"fault": "null_text"}),
    "kqi_get_encrypted_token": ((), None, {"fault": "null_text"}),
    "kqi_get_ext_errormsg": ((), None, {"fault": "null_text"}),
    "kqi_get_orgcode": ((), None, {"fault": "null_text"}),
    "kqi_init": ((), None, {"status": FAILING_STATUS}),
    "kqi_now": ((), None, None),
    "kqi_now_plus": ((), None, None),
    "kqi_poll": ((), None, {"status": FAILING_STATUS}),
    "kqi_send_msg_to_bus": ((b"topic-b", b"message"), 1, {"status": FAILING_STATUS}),
    "kqi_set_bus_info": ((b"addr", b"user", b"password"), 2, None),
    "kqi_set_bus_secure": ((3, b"ca", b"cert", b"key", True), 4, None),
    "kqi_set_mode": ((1 << 20,), 0, None),
    "kqi_strerror": ((1 << 21,), 0, {"fault": "null_text"}),
}
KIND_OF = {int: "int", bytes: "text", bool: "bool"}


def test_entry_points_are_all_listed():
    assert sorted(ENTRY_POINTS) == sorted(n for n in vars(c_sdk) if n.startswith("kqi_"))


@pytest.mark.parametrize("name", sorted(ENTRY_POINTS))
def test_entry_point_paths_leave_memory_flat(quiet_journal, name):
    args, broken, failure = ENTRY_POINTS[name]
    fn = getattr(c_sdk, name)
    kwargs = dict(zip(inspect.signature(fn).parameters, args))
    paths = [("success", None, alternate(lambda: fn(*args), lambda: fn(**kwargs))),
             ("binding error", None, alternate(lambda: expect(TypeError, fn, *args, None),
                                               lambda: expect(TypeError, fn, *args, bogus=1)))]
    if broken is not None:
        bad_value, exc = BAD[KIND_OF[type(args[broken])]]
        bad = list(args)
        bad[broken] = bad_value
        paths.append(("conversion error", None, lambda: expect(exc, fn, *bad)))
    if failure and "fault" in failure:
        paths.append(("SDK failure", failure, lambda: expect(SystemError, fn, *args)))
    elif failure:
        paths.append(("SDK failure", failure, lambda: fn(*args)))
    counts = refcounts(list(args))
    for path, script, call in paths:
        quiet_journal.reset()
        quiet_journal._lib.kqsim_set_journal(0)
        if script:
            quiet_journal.script(name, **script)
        assert_flat(call, what=f"{name} {path}")
    assert refcounts(list(args)) == counts


def test_status_helpers_leave_memory_flat(quiet_journal, monkeypatch):
    monkeypatch.setattr(c_sdk, "kqsdklogger", type("Quiet", (), {"debug": staticmethod(lambda message: None)})())
    fail_name = "kqi_place_order_pb"
    assert_flat(lambda: (c_sdk.c_status_ok(0), c_sdk.c_status_fail(0), c_sdk.c_status_fail(5, fail_name),
                         c_sdk.c_status_fail(6), c_sdk.c_status_fail(status=7, cfunname=b"x")), what="helpers")
    assert_flat(lambda: (expect(TypeError, c_sdk.c_status_fail), expect(TypeError, c_sdk.c_status_fail, "5"),
                         expect(TypeError, c_sdk.c_status_ok, 1, 2)), what="helper errors")
    assert_flat(lambda: (c_sdk.is_linux(), c_sdk.is_windows(), c_sdk.adapt_to_python3(len)("abc")), what="probes")


RECORDS = {
    c_sdk.QuoteItemLikeDict2: ("bid_p", False),
    c_sdk.TickLikeDict2: ("price", True),
    c_sdk.BarLikeDict2: ("close", True),
    c_sdk.ObjectLikeDict2: (None, False),
}


@pytest.mark.parametrize("cls", RECORDS, ids=lambda c: c.__name__)
def test_record_methods_leave_memory_flat(cls):
    prop, settable = RECORDS[cls]
    data, other = {"k": 1}, {}
    key, value = "-".join(["some", "key"]), object()  # no constant: counts that only this test moves

    def success():
        rec = cls(data)
        rec[key] = value
        rec.attr = value
        rec["k"], rec.k, rec.missing, rec["missing"], str(rec), repr(rec)
        rec.data = other
        rec.data = data
        if prop:
            getattr(rec, prop)
            if settable:
                getattr(cls, prop).fset(rec, value)
        if cls is c_sdk.BarLikeDict2:
            key in rec, "nope" in rec

    def errors():
        expect(TypeError, cls)
        expect(TypeError, cls, data, data)
        broken = cls(None)
        expect(AttributeError, lambda: broken["k"])
        expect(AttributeError, lambda: broken.anything)
        expect(TypeError, broken.__setitem__, "k", 1)
        expect(TypeError, lambda: cls(data)[[]])
        if prop:
            expect(AttributeError, getattr, broken, prop)
        if cls is c_sdk.BarLikeDict2:
            expect(TypeError, lambda: [] in cls(data))

    success()
    counts = refcounts([data, other, key, value])
    assert_flat(success, what=f"{cls.__name__} success")
    assert_flat(errors, what=f"{cls.__name__} errors")
    assert refcounts([data, other, key, value]) == counts


# Event paths: (name, payload, length) queued, what the callable does, the error reported.
def _raise(name, payload):
    raise Boom


EVENT_PATHS = {
    "delivered": ((b"tick", b"pay\x00load", None), lambda name, payload: None, None),
    "callable raises": ((b"tick", b"payload", None), _raise, Boom),
    "f not callable": ((b"tick", b"payload", None), 42, TypeError),
    "f missing": ((b"tick", b"payload", None), "delete", NameError),
    "name not UTF-8": ((b"\xff\xfe", b"payload", None), lambda name, payload: None, UnicodeDecodeError),
    "null name": ((None, b"payload", None), lambda name, payload: None, SystemError),
    "null payload": ((b"tick", None, 4), lambda name, payload: None, SystemError),
    "negative length": ((b"tick", b"payload", -3), lambda name, payload: None, SystemError),
}


@pytest.mark.parametrize("path", EVENT_PATHS)
def test_event_paths_leave_memory_flat(sim, monkeypatch, path):
    (name, payload, length), f, error = EVENT_PATHS[path]
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_type))
    monkeypatch.setattr(sys, "stderr", NullWriter())
    c_sdk.py_kqi_set_data_callback(f)
    if f == "delete":
        del c_sdk.f

    def poll(n):
        reported.clear()
        sim.reset()
        sim._lib.kqsim_set_journal(0)
        for _ in range(n):
            sim.queue_event(name, payload, length)
        assert c_sdk.kqi_poll() == n
        assert reported == ([error] * n if error else [])
        reported.clear()

    def growth():
        gc.collect()
        before = sys.getallocatedblocks()
        poll(LEAK_CALLS)
        gc.collect()
        return sys.getallocatedblocks() - before

    poll(100)
    first = growth()
    left = first if first <= BLOCK_SLACK else min(first, growth())  # a leak grows again
    assert left <= BLOCK_SLACK, f"{path}: {left} blocks left after {LEAK_CALLS} events"


OURS = ("c_sdk.cpython", "libkqsdk")
ACCESS_ERRORS = ("Invalid read", "Invalid write", "Invalid free", "Mismatched free", "uninitialised",
                 "Source and destination overlap")


def memcheck_findings(log):
    """Access errors anywhere, and definite leaks allocated by the module or the simulator.

    The interpreter itself leaves definitely lost blocks at exit (interned
    strings, for one); a leak counts as ours when a frame of the module or the
    simulator comes before any frame of the interpreter's evaluation loop in
    its allocation stack, that is when no Python code ran in between.
    """
    findings = []
    for record in re.split(r"\n==\d+== \n", log):
        if any(kind in record for kind in ACCESS_ERRORS):
            findings.append(record)
        elif "definitely lost in loss record" in record:
            for line in record.splitlines()[1:]:
                if any(name in line for name in OURS):
                    findings.append(record)
                    break
                if "_PyEval_EvalFrameDefault" in line:
                    break
    return findings


@pytest.mark.skipif(not memcheck_possible() and not memcheck_required(),
                    reason="valgrind is not installed, or this is a sanitizer build")
def test_valgrind_finds_no_invalid_access_and_no_definite_leak(memcheck):
    done, stdout = memcheck.wait(timeout=300), memcheck.stdout.read()
    report = memcheck.log.read_text()
    assert done == 0 and b"valgrind-calls: done" in stdout, stdout.decode()[-3000:] + report[-3000:]
    assert "ERROR SUMMARY" in report
    findings = memcheck_findings(report)
    assert not findings, "\n\n".join(findings[:5])
