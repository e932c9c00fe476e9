"""A hostile SDK and hostile event callables: the process survives, memory stays flat, faults are reported."""

import json
import subprocess
import sys

import pytest

import c_sdk
from _reliability import NullWriter, assert_flat, run_python
from bindings_table import BINDINGS, sample_call

pytestmark = pytest.mark.usefixtures("restore_globals")

# The faults each shape can meet on success, and what the binding then raises.
FAULTS = {
    "exchange": ("null_res", "negative_len"),
    "typed_exchange": ("null_res", "negative_len"),
    "text": ("null_text",),
    "out_text": ("null_text",),
}
CASES = [(b, fault) for b in BINDINGS for fault in FAULTS.get(b.shape, ())]


@pytest.mark.parametrize("b, fault", CASES, ids=[f"{b.name}-{f}" for b, f in CASES])
def test_unreadable_answer_raises_system_error_naming_the_sdk_function(quiet_journal, b, fault):
    quiet_journal.script(b.sdk, fault=fault, response=b"response")
    fn = getattr(c_sdk, b.name)
    args, _ = sample_call(b)

    def call():
        try:
            fn(*args)
        except SystemError as e:
            assert b.sdk in str(e)
        else:
            raise AssertionError("no SystemError")

    assert_flat(call, n=300, what=f"{b.name} {fault}")
    if b.shape != "text":  # a failure status: the answer is not read
        quiet_journal.script(b.sdk, status=3)
        assert fn(*args) in (None, (3, None))


@pytest.mark.parametrize("name", ["kqi_get_c_version", "kqi_get_encrypted_token", "kqi_get_ext_errormsg",
                                  "kqi_get_orgcode", "kqi_strerror"])
def test_entry_point_null_text_raises_system_error(sim, name):
    sim.script(name, fault="null_text")
    fn = getattr(c_sdk, name)
    with pytest.raises(SystemError, match=name):
        fn(*([1] if name == "kqi_strerror" else []))


def test_huge_response_is_copied_whole(sim):
    # 1 GiB: the copy is the only way to show that the module reads all of it.
    sim.script("kqi_get_cash_pb", fault="huge_len")
    status, response = c_sdk.py_kqi_get_cash(b"req")
    assert status == 0 and len(response) == 1 << 30
    assert response[:16] == response[-16:] == bytes(16)
    del response


class Events:
    """Collects what the event callable gets and what is reported."""

    def __init__(self, monkeypatch):
        self.got, self.reported = [], []
        monkeypatch.setattr(sys, "unraisablehook", lambda u: self.reported.append((u.exc_type, u.object)))
        monkeypatch.setattr(sys, "stderr", NullWriter())

    def types(self):
        assert {where for _, where in self.reported} <= {"c_sdk.callback_wrapper"}
        return [exc for exc, _ in self.reported]


HOSTILE_EVENTS = [
    ((b"tick", b"x", -1), SystemError),
    ((b"tick", b"x", -(2**31)), SystemError),
    ((b"\xc3\x28", b"x", None), UnicodeDecodeError),
    ((b"\xed\xa0\x80", b"x", None), UnicodeDecodeError),  # an encoded surrogate
    ((None, b"x", None), SystemError),
    ((b"tick", None, 5), SystemError),
]


@pytest.mark.parametrize("event, error", HOSTILE_EVENTS)
def test_hostile_event_is_reported_and_the_next_one_delivered(sim, monkeypatch, event, error):
    events = Events(monkeypatch)
    c_sdk.py_kqi_set_data_callback(lambda name, payload: events.got.append((name, payload)))
    sim.queue_event(*event)
    sim.queue_event(b"after", b"ok")
    assert c_sdk.kqi_poll() == 2
    assert events.types() == [error]
    assert events.got == [("after", b"ok")]


def test_events_nested_in_calls_made_by_the_callable(sim, monkeypatch):
    events = Events(monkeypatch)
    depth = []

    def f(name, payload):
        events.got.append((name, len(depth)))
        if name == "outer":
            depth.append(1)
            sim.queue_event(b"inner", b"")
            sim.queue_event(b"\xff", b"")          # reported inside the nested poll
            assert c_sdk.py_kqi_get_cash(b"r") == (0, b"")
            assert c_sdk.kqi_poll() == 3           # delivered while "outer" is running
            depth.pop()
            raise ValueError("after the nested poll")

    c_sdk.py_kqi_set_data_callback(f)
    sim.queue_event(b"outer", b"")
    sim.queue_event(b"last", b"")
    c_sdk.py_kqi_set_timer(1000)
    sim.set_horizon(3000)
    assert c_sdk.py_kqi_run() == 0
    assert events.got == [("outer", 0), ("last", 1), ("inner", 1), ("timer", 0), ("timer", 0), ("timer", 0)]
    assert events.types() == [UnicodeDecodeError, ValueError]


def test_callable_that_rebinds_deletes_and_stops(sim, monkeypatch):
    events = Events(monkeypatch)
    seen = []

    def second(name, payload):
        seen.append(("second", name))
        if name == "delete":
            del c_sdk.f
        if name == "stop":
            c_sdk.py_kqi_set_data_callback(first)
            assert c_sdk.py_kqi_stop() == 0

    def first(name, payload):
        seen.append(("first", name))
        if name == "rebind":
            c_sdk.f = second
        if name == "raise":
            raise KeyError(name)

    c_sdk.py_kqi_set_data_callback(first)
    for name in (b"raise", b"rebind", b"delete", b"lost", b"none"):
        sim.queue_event(name, b"")
    assert c_sdk.kqi_poll() == 5
    assert seen == [("first", "raise"), ("first", "rebind"), ("second", "delete")]
    c_sdk.f = None
    sim.queue_event(b"not callable", b"")
    c_sdk.kqi_poll()
    assert events.types() == [KeyError, NameError, NameError, TypeError]

    seen.clear()
    c_sdk.py_kqi_set_data_callback(second)
    for name in (b"stop", b"kept", b"kept"):
        sim.queue_event(name, b"")
    assert c_sdk.py_kqi_run() == 0
    assert seen == [("second", "stop")] and sim.pending_events() == 2


def test_system_exit_in_the_callable_ends_the_process_with_its_code():
    done = run_python(
        "import c_sdk, kqsim\n"
        "sim = kqsim.Simulator()\n"
        "def f(name, payload): raise SystemExit(37)\n"
        "c_sdk.py_kqi_set_data_callback(f)\n"
        "sim.queue_event(b'tick', b'')\n"
        "c_sdk.py_kqi_run()\n"
        "print('not reached')\n")
    assert done.returncode == 37 and b"not reached" not in done.stdout


MILLION = """
import gc, json, sys, c_sdk, kqsim
sim = kqsim.Simulator()
sim._lib.kqsim_set_journal(0)
count = [0, 0, 0]  # delivered, printed, reported
def f(name, payload):
    count[0] += 1
    if count[0] % 10 == 0:
        raise ValueError(payload)
c_sdk.py_kqi_set_data_callback(f)
# Both reports stay, made cheap: the standard printing goes through sys.excepthook.
sys.excepthook = lambda *exc: count.__setitem__(1, count[1] + 1)
sys.unraisablehook = lambda u: count.__setitem__(2, count[2] + 1)
c_sdk.py_kqi_set_timer(1)
sim.set_horizon(1000)
c_sdk.py_kqi_run()                       # warm-up: 1,000 events
gc.collect()
before = sys.getallocatedblocks()
count[:] = [0, 0, 0]
c_sdk.py_kqi_set_timer(1)
sim.set_horizon(1_000_000)
c_sdk.py_kqi_run()
gc.collect()
print(json.dumps({"delivered": count[0], "printed": count[1], "reported": count[2],
                  "growth": sys.getallocatedblocks() - before,
                  "stop": c_sdk.py_kqi_get_stop_error_code()}))
"""


def test_a_million_events_with_every_tenth_raising():
    done = run_python(MILLION, stderr=subprocess.DEVNULL, timeout=600)
    assert done.returncode == 0
    result = json.loads(done.stdout)
    assert result["delivered"] == 1_000_000 and result["printed"] == result["reported"] == 100_000
    assert result["growth"] <= 100, result
