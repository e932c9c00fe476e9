"""Checks the simulated kqsdk through kqsim.py and direct ctypes calls.

Needs KQSIM_LIB=/path/to/libkqsdk.so (a build of sim/); skipped otherwise.
"""

import ctypes
import json
import math
import os
import re
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "sim" / "python"))
import kqsim  # noqa: E402

LIB = os.environ.get("KQSIM_LIB")
pytestmark = pytest.mark.skipif(not LIB, reason="KQSIM_LIB not set")

EPOCH = kqsim.DEFAULT_EPOCH_MS
DAY = 86_400_000
HUGE = 1 << 30

CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int)
NO_CALLBACK = CALLBACK()  # a NULL function pointer
CTYPES = {
    "void": None,
    "int": ctypes.c_int,
    "long long": ctypes.c_longlong,
    "double": ctypes.c_double,
    "bool": ctypes.c_bool,
    "const char *": ctypes.c_char_p,
    "char **": ctypes.POINTER(ctypes.c_void_p),
    "int *": ctypes.POINTER(ctypes.c_int),
    "kqi_event_callback": CALLBACK,
}


def _split(param):
    m = re.fullmatch(r"(.*?)\s*(\w+)", param)
    return " ".join(m.group(1).replace("*", " *").split()).replace("* *", "**"), m.group(2)


def _header():
    text = re.sub(r"/\*.*?\*/", "", (ROOT / "include/kqsdk/kqsdk.h").read_text(), flags=re.S)
    out = {}
    for ret, name, params in re.findall(r"^([A-Za-z][^;()]*?)\b(\w+)\(([^)]*)\);", text, re.M):
        params = " ".join(params.split())
        out[name] = (" ".join(ret.replace("*", " *").split()),
                     [] if params == "void" else [_split(p.strip()) for p in params.split(",")])
    return out


SDK = _header()


@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL(LIB)
    for name, (ret, params) in SDK.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = CTYPES[ret], [CTYPES[t] for t, _ in params]
    return lib


@pytest.fixture
def sim(lib):
    s = kqsim.Simulator(LIB)
    s.reset()
    lib.kqi_set_event_callback_pb(NO_CALLBACK)
    s.clear_journal()
    yield s
    lib.kqi_set_event_callback_pb(NO_CALLBACK)
    s.reset()


def sample(name):
    """Arguments for a generic call, the journal args they should give, and the out-params."""
    _, params = SDK[name]
    values, expected, outs = [], [], {}
    i = 0
    while i < len(params):
        ctype, pname = params[i]
        if ctype == "const char *" and i + 1 < len(params) and params[i + 1][1] == "req_len":
            req = b"\x00r\xffq" + bytes([i])
            values += [req, len(req)]
            expected += [req, len(req)]
            i += 2
            continue
        if ctype == "const char *":
            v = f"{pname}:{i}".encode()
        elif ctype == "int":
            v = 100 + i
        elif ctype == "double":
            v = i + 0.25
        elif ctype == "bool":
            v = i % 2 == 0
        elif ctype == "kqi_event_callback":
            values.append(NO_CALLBACK)
            expected.append(False)
            i += 1
            continue
        else:  # out-parameters are not journaled
            outs[pname] = (ctypes.c_void_p if ctype == "char **" else ctypes.c_int)(12345)
            values.append(ctypes.byref(outs[pname]))
            i += 1
            continue
        values.append(v)
        expected.append(v)
        i += 1
    return values, tuple(expected), outs


def read_res(outs):
    ptr, n = outs["res"].value, outs["res_len"].value
    return None if ptr is None else ctypes.string_at(ptr, n)


DEFAULT_RESULTS = {
    "kqi_user_timer": 1,
    "kqi_schedule": -1,  # the sample texts are no valid rules
    "kqi_set_backtest_config": kqsim.BACKTEST_BAD_CONFIG,  # nor valid times
    "kqi_now": EPOCH,
    "kqi_now_plus": EPOCH / 1000,
    "kqi_get_c_version": b"kqsdk-sim 1.0",
    "kqi_strerror": b"kqsdk error 100",
    "kqi_get_ext_errormsg": b"",
    "kqi_get_encrypted_token": b"enc-token",
    "kqi_get_orgcode": b"org",
}


@pytest.mark.parametrize("name", sorted(SDK))
def test_every_function_journals_its_arguments_and_defaults(sim, lib, name):
    values, expected, outs = sample(name)
    ret = getattr(lib, name)(*values)
    assert sim.journal() == [kqsim.Call(name, expected)]
    default = None if SDK[name][0] == "void" else 0
    assert ret == DEFAULT_RESULTS.get(name, default)
    if "res" in outs:
        assert read_res(outs) == b""
    if "addr" in outs:
        assert ctypes.string_at(outs["addr"].value) == b"sim://serv_id:0"


@pytest.mark.parametrize("name", sorted(n for n, (r, _) in SDK.items() if r in ("int", "const char *")))
def test_every_result_can_be_scripted(sim, lib, name):
    sim.script(name, status=-7, response=b"\x00r\x00", text="t\u00e9")
    values, _, outs = sample(name)
    ret = getattr(lib, name)(*values)
    assert ret == (-7 if SDK[name][0] == "int" else "t\u00e9".encode())
    if "res" in outs:
        assert read_res(outs) == b"\x00r\x00"
    if "addr" in outs:
        assert ctypes.string_at(outs["addr"].value) == "t\u00e9".encode()


def test_library_exports_exactly_the_sdk_and_controls():
    nm = shutil.which("nm")
    if not nm:
        pytest.skip("nm not available")
    out = subprocess.run([nm, "-D", "--defined-only", LIB], capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    controls = set(re.findall(r"\b(kqsim_\w+)\(", (ROOT / "sim/include/kqsim.h").read_text()))
    assert exported == set(SDK) | controls
    assert set(kqsim._PROTOS) <= controls


def test_unknown_names_and_faults_are_rejected(sim):
    with pytest.raises(ValueError):
        sim.script("kqi_no_such_function", status=1)
    with pytest.raises(ValueError):
        sim.script("kqi_get_cash_pb", fault="explode")
    with pytest.raises(ValueError):
        sim.calls("nope")


@pytest.mark.parametrize("req, n, recorded", [
    (b"abc", 3, b"abc"),
    (b"ab\x00cdef", 4, b"ab\x00c"),
    (b"", 0, b""),
    (None, 5, None),
    (b"abc", -1, None),
])
def test_request_pointer_is_recorded_by_length(sim, lib, req, n, recorded):
    lib.kqi_log_pb(req, n)
    lib.kqi_get_cash_pb(req, n, ctypes.byref(ctypes.c_void_p()), ctypes.byref(ctypes.c_int()))
    assert sim.journal() == [kqsim.Call("kqi_log_pb", (recorded, n)), kqsim.Call("kqi_get_cash_pb", (recorded, n))]


def test_texts_doubles_bools_and_callback_flags(sim, lib):
    lib.kqi_set_serv_addr_v5(None, b"", b"\xff\xfe")
    lib.kqi_set_backtest_config(b"s", None, math.nan, math.inf, -math.inf, -0.0, 1e300, 0.0, 2.5, -1, 0, 2**31 - 1)
    lib.kqi_set_bus_secure(3, b"ca", None, b"key", True)
    keep = CALLBACK(lambda *a: None)
    lib.kqi_set_event_callback_pb(keep)
    lib.kqi_set_event_callback_pb(NO_CALLBACK)
    j = sim.journal()
    assert j[0] == ("kqi_set_serv_addr_v5", (None, b"", b"\xff\xfe"))
    cfg = j[1].args
    assert cfg[:2] == (b"s", None) and math.isnan(cfg[2])
    assert cfg[3:] == (math.inf, -math.inf, -0.0, 1e300, 0.0, 2.5, -1, 0, 2**31 - 1)
    assert math.copysign(1, cfg[5]) == -1 and isinstance(cfg[9], int)
    assert j[2] == ("kqi_set_bus_secure", (3, b"ca", None, b"key", True))
    assert [c.args for c in sim.calls("kqi_set_event_callback_pb")] == [(True,), (False,)]


def test_response_outputs_need_no_initialisation_and_stay_valid(sim, lib):
    res, n = ctypes.c_void_p(0xDEAD), ctypes.c_int(12345)
    sim.script("kqi_get_orders_pb", response=b"first\x00")
    assert lib.kqi_get_orders_pb(b"", 0, ctypes.byref(res), ctypes.byref(n)) == 0
    first = res.value
    sim.script("kqi_get_orders_pb", response=b"")
    lib.kqi_get_cash_pb(b"", 0, ctypes.byref(ctypes.c_void_p()), ctypes.byref(ctypes.c_int()))
    assert ctypes.string_at(first, 6) == b"first\x00"
    lib.kqi_get_orders_pb(b"", 0, ctypes.byref(res), ctypes.byref(n))
    assert res.value and n.value == 0


@pytest.mark.parametrize("fault, response, null, length", [
    ("null_res", b"abc", True, 3),
    ("null_res", b"", True, 8),
    ("null_empty", b"abc", True, 0),
    ("negative_len", b"abc", False, -1),
    ("huge_len", b"", False, HUGE),
    ("none", b"ok", False, 2),
])
def test_response_faults(sim, lib, fault, response, null, length):
    sim.script("kqi_get_positions_pb", status=-3, response=response, fault=fault)
    res, n = ctypes.c_void_p(1), ctypes.c_int(1)
    assert lib.kqi_get_positions_pb(b"x", 1, ctypes.byref(res), ctypes.byref(n)) == -3
    assert (res.value is None) == null and n.value == length
    if fault == "huge_len":
        assert ctypes.string_at(res.value + HUGE - 1, 1) == b"\x00"


def test_null_text_fault(sim, lib):
    for fn in ("kqi_get_c_version", "kqi_strerror", "kqi_get_orgcode", "kqi_get_serv_addr"):
        sim.script(fn, fault="null_text")
    sim.script("kqi_get_serv_addr", status=-9)
    assert lib.kqi_get_c_version() is None and lib.kqi_strerror(1) is None and lib.kqi_get_orgcode() is None
    addr = ctypes.c_void_p(1)
    assert lib.kqi_get_serv_addr(b"a", ctypes.byref(addr)) == -9 and addr.value is None
    sim.script("kqi_get_orgcode", fault="none")
    assert lib.kqi_get_orgcode() == b"org"


class Recorder:
    """An event callback that keeps (name, data, len) and runs an optional hook."""

    def __init__(self, lib, hook=None):
        self.events, self.hook = [], hook
        self.cb = CALLBACK(self._on)
        assert lib.kqi_set_event_callback_pb(self.cb) == 0

    def _on(self, name, data, n):
        self.events.append((None if name is None else ctypes.string_at(name),
                            None if data is None else ctypes.string_at(data, max(n, 0)), n))
        if self.hook:
            self.hook(self, self.events[-1])

    def names(self):
        return [e[0] for e in self.events]


@pytest.mark.parametrize("name, payload, length, seen", [
    (b"quote", b"a\x00b", None, (b"quote", b"a\x00b", 3)),
    (b"", b"", None, (b"", b"", 0)),
    (b"\xff\xfe", b"x", None, (b"\xff\xfe", b"x", 1)),
    (None, None, None, (None, None, 0)),
    (b"n", None, 4, (b"n", None, 4)),
    (b"n", b"abcd", 2, (b"n", b"ab", 2)),
    (b"n", b"ab", 40, (b"n", b"ab" + bytes(38), 40)),
    (b"n", b"ab", -1, (b"n", b"", -1)),
])
def test_poll_delivers_events_as_queued(sim, lib, name, payload, length, seen):
    rec = Recorder(lib)
    sim.queue_event(name, payload, length)
    sim.queue_event(b"second", b"2")
    assert sim.pending_events() == 2
    assert lib.kqi_poll() == 2
    assert rec.events == [seen, (b"second", b"2", 1)]
    assert sim.pending_events() == 0 and lib.kqi_poll() == 0


def test_callback_may_reenter_the_library(sim, lib):
    nested = []

    def hook(rec, event):
        if event[0] == b"a":
            sim.queue_event(b"b", b"")
            lib.kqi_log_pb(b"inside", 6)
            nested.append(lib.kqi_poll())
            sim.queue_event(b"c", b"")
            nested.append(lib.kqi_stop())

    rec = Recorder(lib, hook)
    sim.queue_event(b"a", b"")
    assert lib.kqi_poll() == 2  # a, then c queued during delivery; b went to the nested poll
    assert rec.names() == [b"a", b"b", b"c"] and nested == [1, 0]
    assert [c.fn for c in sim.journal()] == [
        "kqi_set_event_callback_pb", "kqi_poll", "kqi_log_pb", "kqi_poll", "kqi_stop"]


def test_replacing_the_callback_and_dropping_without_one(sim, lib):
    sim.queue_event(b"lost", b"")
    assert lib.kqi_poll() == 0 and sim.pending_events() == 0
    first, second = Recorder(lib), Recorder(lib)
    sim.queue_event(b"x", b"")
    lib.kqi_poll()
    assert first.events == [] and second.names() == [b"x"]


def test_run_delivers_queued_events_then_timers_until_stop(sim, lib):
    def hook(rec, event):
        if len(rec.events) == 4:
            lib.kqi_stop()

    rec = Recorder(lib, hook)
    lib.kqi_set_timer(1000)
    sim.queue_event(b"first", b"1")
    sim.queue_event(b"second", b"2")
    assert lib.kqi_run() == 0
    assert rec.names() == [b"first", b"second", b"timer", b"timer"]
    assert [json.loads(e[1]) for e in rec.events[2:]] == [{"now": EPOCH + 1000}, {"now": EPOCH + 2000}]
    assert lib.kqi_get_stop_error_code() == 0 and lib.kqi_now() == EPOCH + 2000


def test_run_stop_leaves_later_events_queued(sim, lib):
    rec = Recorder(lib, lambda rec, e: lib.kqi_stop() if e[0] == b"2" else None)
    for n in (b"1", b"2", b"3"):
        sim.queue_event(n, b"")
    assert lib.kqi_run() == 0
    assert rec.names() == [b"1", b"2"] and sim.pending_events() == 1
    assert lib.kqi_get_stop_error_code() == 0


def test_run_with_nothing_to_do_returns_at_once(sim, lib):
    Recorder(lib)
    lib.kqi_set_timer(1000)
    lib.kqi_set_timer(0)
    lib.kqi_user_timer_stop(lib.kqi_user_timer(10, 0))
    lib.kqi_user_timer_stop(999)
    assert lib.kqi_run() == 0
    assert lib.kqi_get_stop_error_code() == 0 and lib.kqi_now() == EPOCH


def test_timers_fire_in_time_order_up_to_the_horizon(sim, lib):
    seen = []

    def hook(rec, event):
        p = json.loads(event[1])
        seen.append((event[0].decode(), p["now"] - EPOCH, p.get("timer_id"), lib.kqi_now() - EPOCH))

    Recorder(lib, hook)
    lib.kqi_set_timer(1000)
    tid = lib.kqi_user_timer(1500, 500)
    once = lib.kqi_user_timer(0, 2500)
    assert 0 < tid < once
    sim.set_horizon(3000)
    assert lib.kqi_run() == 0
    assert seen == [(n, at, i, at) for n, at, i in [
        ("user_timer", 500, tid), ("timer", 1000, None), ("timer", 2000, None),
        ("user_timer", 2000, tid), ("user_timer", 2500, once), ("timer", 3000, None)]]
    assert lib.kqi_get_stop_error_code() == kqsim.STOP_HORIZON and lib.kqi_now() == EPOCH + 3000


def test_user_timer_stopped_from_the_callback(sim, lib):
    rec = Recorder(lib, lambda rec, e: lib.kqi_user_timer_stop(tid) if len(rec.events) == 2 else None)
    tid = lib.kqi_user_timer(100, 0)
    assert lib.kqi_run() == 0
    assert [json.loads(e[1])["now"] - EPOCH for e in rec.events] == [0, 100]
    assert lib.kqi_get_stop_error_code() == 0


def test_default_horizon_is_one_day(sim, lib):
    rec = Recorder(lib)
    lib.kqi_set_timer(3_600_000)
    assert lib.kqi_run() == 0
    assert len(rec.events) == 24 and lib.kqi_now() == EPOCH + DAY
    assert lib.kqi_get_stop_error_code() == kqsim.STOP_HORIZON


@pytest.mark.parametrize("date_rule, time_rule, offsets", [
    (b"1d", b"10:00:00", [1_800_000, DAY + 1_800_000, 2 * DAY + 1_800_000]),
    (b"1d", b"09:30:00", [DAY, 2 * DAY, 3 * DAY]),  # strictly after the call
    (b"2d", b"09:29:59", [DAY - 1000, 3 * DAY - 1000]),
    (b"1d", b"00:00:00", [52_200_000, DAY + 52_200_000, 2 * DAY + 52_200_000]),
])
def test_schedules_fire_at_utc8_wall_time(sim, lib, date_rule, time_rule, offsets):
    rec = Recorder(lib)
    assert lib.kqi_schedule(date_rule, time_rule) == 0
    sim.set_horizon(3 * DAY)
    assert lib.kqi_run() == 0
    payloads = [json.loads(e[1]) for e in rec.events]
    assert [p["now"] - EPOCH for p in payloads] == offsets
    assert all(p["date_rule"] == date_rule.decode() and p["time_rule"] == time_rule.decode() for p in payloads)
    assert set(rec.names()) == {b"schedule"}


@pytest.mark.parametrize("date_rule, time_rule", [
    (b"", b"10:00:00"), (b"0d", b"10:00:00"), (b"1w", b"10:00:00"), (b"d", b"10:00:00"),
    (b"1d", b"24:00:00"), (b"1d", b"9:30:00"), (b"1d", b"10:00"), (b"1d", b"10:60:00"),
    (None, b"10:00:00"), (b"1d", None),
])
def test_bad_schedule_rules_are_refused(sim, lib, date_rule, time_rule):
    assert lib.kqi_schedule(date_rule, time_rule) < 0
    assert lib.kqi_run() == 0 and lib.kqi_now() == EPOCH


def test_scripted_clock(sim, lib):
    sim.set_clock(ms=42)
    assert lib.kqi_now() == 42 and lib.kqi_now_plus() == EPOCH / 1000
    sim.set_clock(seconds=1.5)
    assert lib.kqi_now() == 42 and lib.kqi_now_plus() == 1.5


def test_fast_mode_skips_journal_and_scripts(sim, lib):
    sim.script("kqi_get_cash_pb", status=-3, response=b"scripted")
    sim.script("kqi_get_orgcode", text=b"scripted")
    sim.set_fast(True, response_size=5)
    res, n = ctypes.c_void_p(), ctypes.c_int()
    assert lib.kqi_get_cash_pb(b"q", 1, ctypes.byref(res), ctypes.byref(n)) == 0
    assert ctypes.string_at(res.value, n.value) == b"\x00" * 5
    assert lib.kqi_get_orgcode() == b"org" and lib.kqi_log_pb(b"x", 1) == 0
    addr = ctypes.c_void_p()
    assert lib.kqi_get_serv_addr(b"id", ctypes.byref(addr)) == 0 and ctypes.string_at(addr.value) == b"sim://"
    sim.set_fast(True, response_size=0)
    lib.kqi_get_cash_pb(b"q", 1, ctypes.byref(res), ctypes.byref(n))
    assert res.value and n.value == 0
    assert sim.journal() == []
    sim.set_fast(False)
    assert lib.kqi_get_cash_pb(b"q", 1, ctypes.byref(res), ctypes.byref(n)) == -3
    assert sim.journal() == [kqsim.Call("kqi_get_cash_pb", (b"q", 1))]


def test_concurrent_callers_keep_per_thread_order(sim, lib):
    threads, per_thread = 8, 300

    def work(t):
        for i in range(per_thread):
            lib.kqi_log_pb(f"{t}:{i}".encode(), len(f"{t}:{i}"))

    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    for th in pool:
        th.join()
    journal = sim.journal()
    assert len(journal) == threads * per_thread
    for t in range(threads):
        mine = [c.args[0] for c in journal if c.args[0].startswith(f"{t}:".encode())]
        assert mine == [f"{t}:{i}".encode() for i in range(per_thread)]


def test_reset_restores_defaults_but_keeps_the_callback(sim, lib):
    rec = Recorder(lib)
    sim.script("kqi_get_orgcode", text=b"x", fault="null_text")
    sim.set_clock(ms=1)
    sim.set_horizon(1)
    lib.kqi_set_timer(10)
    sim.queue_event(b"gone", b"")
    sim.set_fast(True)
    sim.reset()
    assert sim.journal() == [] and sim.pending_events() == 0
    assert lib.kqi_get_orgcode() == b"org" and lib.kqi_now() == EPOCH
    assert lib.kqi_user_timer(1, 0) == 1  # ids start over
    lib.kqi_user_timer_stop(1)
    sim.queue_event(b"kept", b"")
    assert lib.kqi_run() == 0 and rec.names() == [b"kept"]
    assert len(sim.journal()) == 5


def test_simulator_finds_the_loaded_library_by_soname(sim, lib):
    found = kqsim.Simulator()
    found.clear_journal()
    lib.kqi_init()
    assert found.calls("kqi_init") == [kqsim.Call("kqi_init", ())]
