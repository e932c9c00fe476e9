"""The run loop, its timers and schedules: py_kqi_run, py_kqi_stop,
py_kqi_set_timer, py_kqi_schedule, py_kqi_user_timer, py_kqi_user_timer_stop,
py_kqi_get_stop_error_code.

First the argument rules (what reaches the SDK, and what never does), then real
runs on the simulator's virtual clock, where timers and schedules fire events
into the event callable while py_kqi_run is inside kqi_run.
"""

import json
import traceback

import kqsim
import pytest

import c_sdk

EPOCH = kqsim.DEFAULT_EPOCH_MS  # 2026-01-05 09:30:00 UTC+8


# --- arguments -------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, args, kwargs, sdk, sdk_args",
    [
        ("py_kqi_set_timer", (), {"interval": 500}, "kqi_set_timer", (500,)),
        ("py_kqi_set_timer", (True,), {}, "kqi_set_timer", (1,)),
        ("py_kqi_set_timer", (2.9,), {}, "kqi_set_timer", (2,)),
        ("py_kqi_user_timer", (), {"start_delay": 0, "period": 1000}, "kqi_user_timer", (1000, 0)),
        ("py_kqi_user_timer", (2**31 - 1, -(2**31)), {}, "kqi_user_timer", (2**31 - 1, -(2**31))),
        ("py_kqi_user_timer_stop", (), {"timer_id": 12345}, "kqi_user_timer_stop", (12345,)),
        ("py_kqi_schedule", ("1d", "09:31:00"), {}, "kqi_schedule", (b"1d", b"09:31:00")),
        ("py_kqi_schedule", (), {"time_rule": "t", "date_rule": bytearray(b"d")}, "kqi_schedule", (b"d", b"t")),
        ("py_kqi_schedule", (b"", ""), {}, "kqi_schedule", (b"", b"")),
        ("py_kqi_schedule", (b"1d\x00x", "09:31:00\x00y"), {}, "kqi_schedule", (b"1d", b"09:31:00")),
    ],
)
def test_arguments_reach_the_library_converted(sim, name, args, kwargs, sdk, sdk_args):
    getattr(c_sdk, name)(*args, **kwargs)
    assert sim.journal() == [(sdk, sdk_args)]


@pytest.mark.parametrize(
    "name, args, sdk, status",
    [
        ("py_kqi_run", (), "kqi_run", -3),
        ("py_kqi_stop", (), "kqi_stop", 2**31 - 1),
        ("py_kqi_get_stop_error_code", (), "kqi_get_stop_error_code", 42),
        ("py_kqi_user_timer", (1000, 0), "kqi_user_timer", -7),
        ("py_kqi_schedule", (b"1d", b"09:31:00"), "kqi_schedule", -(2**31)),
    ],
)
def test_status_calls_return_the_library_integer(sim, name, args, sdk, status):
    sim.script(sdk, status=status)
    result = getattr(c_sdk, name)(*args)
    assert type(result) is int and result == status
    assert [c.fn for c in sim.journal()] == [sdk]


def test_no_result_calls_return_none(sim):
    assert c_sdk.py_kqi_set_timer(100) is None
    assert c_sdk.py_kqi_user_timer_stop(12345) is None  # never issued; still passed on
    assert [c.fn for c in sim.journal()] == ["kqi_set_timer", "kqi_user_timer_stop"]


def test_schedule_texts_before_nul_are_what_the_library_parses(sim):
    # The simulator rejects rules it cannot parse (-1): the tails after the NUL
    # bytes would make both rules invalid.
    assert c_sdk.py_kqi_schedule(b"1d\x00junk", b"09:31:00\x00junk") == 0
    assert c_sdk.py_kqi_schedule(b"", b"") == -1


@pytest.mark.parametrize(
    "name, args, kwargs, exc_type, message",
    [
        ("py_kqi_run", (1,), {}, TypeError, "py_kqi_run() takes no arguments (1 given)"),
        ("py_kqi_stop", (), {"now": True}, TypeError, "py_kqi_stop() takes no keyword arguments"),
        ("py_kqi_set_timer", (), {}, TypeError, "py_kqi_set_timer() takes exactly 1 positional argument (0 given)"),
        ("py_kqi_user_timer", (1,), {}, TypeError, "py_kqi_user_timer() takes exactly 2 positional arguments (1 given)"),
        ("py_kqi_user_timer", (1, 2), {"period": 3}, TypeError, "py_kqi_user_timer() got multiple values for keyword argument 'period'"),
        ("py_kqi_schedule", (b"d",), {"time": b"t"}, TypeError, "py_kqi_schedule() takes exactly 2 positional arguments (1 given)"),
        ("py_kqi_user_timer_stop", (), {"timer_id": 1, "extra": 2}, TypeError, "py_kqi_user_timer_stop() got an unexpected keyword argument 'extra'"),
        ("py_kqi_set_timer", (2147483648,), {}, OverflowError, None),
        ("py_kqi_user_timer", (1, -2147483649), {}, OverflowError, None),
        ("py_kqi_set_timer", ("500",), {}, TypeError, "an integer is required"),
        ("py_kqi_set_timer", (None,), {}, TypeError, "an integer is required"),
        ("py_kqi_user_timer", ("1000", 0), {}, TypeError, "an integer is required"),
        ("py_kqi_user_timer", (0,), {"start_delay": "1"}, TypeError, "an integer is required"),
        ("py_kqi_user_timer_stop", ("1",), {}, TypeError, "an integer is required"),
        # period is converted before start_delay, date_rule before time_rule
        ("py_kqi_user_timer", (2**31, "x"), {}, OverflowError, None),
        ("py_kqi_user_timer", ("x", 2**31), {}, TypeError, "an integer is required"),
        ("py_kqi_schedule", (None, b"t"), {}, TypeError, None),
        ("py_kqi_schedule", ("é", b"t"), {}, UnicodeEncodeError, None),
    ],
)
def test_argument_errors_never_reach_the_library(sim, name, args, kwargs, exc_type, message):
    with pytest.raises(exc_type) as info:
        getattr(c_sdk, name)(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert sim.journal() == []
    if exc_type is not UnicodeEncodeError:  # the adapter raises that one
        assert f"c_sdk.{name}" in [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]


# --- runs on the virtual clock ------------------------------------------------------


class Strategy:
    """An event callable that records (name, payload, kqi_now()) and may act."""

    def __init__(self, on_event=None):
        self.seen = []
        self.on_event = on_event

    def __call__(self, name, payload):
        self.seen.append((name, json.loads(payload) if payload else payload, c_sdk.kqi_now()))
        if self.on_event:
            self.on_event(self, name, payload)

    def names(self):
        return [name for name, _, _ in self.seen]


@pytest.fixture
def strategy(sim, restore_globals):
    sim.set_horizon(60_000)  # no run lasts longer than a virtual minute
    s = Strategy()
    c_sdk.py_kqi_set_data_callback(s)
    return s


def stop_after(count):
    def on_event(strategy, name, payload):
        if len(strategy.seen) == count:
            assert c_sdk.py_kqi_stop() == 0
    return on_event


def test_user_timer_fires_during_run_and_stop_from_the_callable_ends_it(sim, strategy):
    strategy.on_event = stop_after(3)
    timer_id = c_sdk.py_kqi_user_timer(1000, 500)
    assert c_sdk.kqi_now() == EPOCH
    assert c_sdk.py_kqi_run() == 0
    assert strategy.seen == [
        ("user_timer", {"timer_id": timer_id, "now": EPOCH + t}, EPOCH + t) for t in (500, 1500, 2500)
    ]
    assert c_sdk.kqi_now() == EPOCH + 2500  # the run ended at the stop, not at the horizon
    assert c_sdk.py_kqi_get_stop_error_code() == 0
    assert [c.fn for c in sim.journal()].count("kqi_stop") == 1


def test_run_until_the_horizon_reports_the_library_stop_code(sim, strategy):
    sim.set_horizon(3000)
    c_sdk.py_kqi_set_timer(interval=1000)
    assert c_sdk.py_kqi_run() == 0
    assert strategy.names() == ["timer"] * 3
    assert [now for _, _, now in strategy.seen] == [EPOCH + 1000, EPOCH + 2000, EPOCH + 3000]
    assert c_sdk.py_kqi_get_stop_error_code() == kqsim.STOP_HORIZON


def test_schedule_fires_at_its_time(sim, strategy):
    sim.set_horizon(86_400_000)  # one virtual day: the next firing is a day later
    assert c_sdk.py_kqi_schedule("1d", "09:31:00") == 0
    assert c_sdk.py_kqi_run() == 0
    assert strategy.seen == [
        ("schedule", {"date_rule": "1d", "time_rule": "09:31:00", "now": EPOCH + 60_000}, EPOCH + 60_000)
    ]


def test_user_timer_stop_from_the_callable_stops_that_timer(sim, strategy):
    def on_event(strategy, name, payload):
        if name == "user_timer" and len(strategy.seen) == 2:
            assert c_sdk.py_kqi_user_timer_stop(fast) is None

    strategy.on_event = on_event
    fast = c_sdk.py_kqi_user_timer(100, 100)
    once = c_sdk.py_kqi_user_timer(0, 1000)  # period 0: fires once
    assert c_sdk.py_kqi_run() == 0  # nothing left to fire: the run ends by itself
    assert [(p["timer_id"], now - EPOCH) for _, p, now in strategy.seen] == [(fast, 100), (fast, 200), (once, 1000)]


def test_user_timer_stop_before_the_run(sim, strategy):
    kept = c_sdk.py_kqi_user_timer(0, 300)
    dropped = c_sdk.py_kqi_user_timer(0, 200)
    c_sdk.py_kqi_user_timer_stop(timer_id=dropped)
    c_sdk.py_kqi_run()
    assert [p["timer_id"] for _, p, _ in strategy.seen] == [kept]


def test_nested_binding_calls_inside_the_callable(sim, strategy):
    sim.script("kqi_last_tick_pb", response=b"tick\x00bytes")
    nested = []

    def on_event(strategy, name, payload):
        if name == "user_timer":
            nested.append(c_sdk.py_kqi_last_tick(b"600000"))
            nested.append(c_sdk.py_kqi_strerror(5))
            c_sdk.py_kqi_schedule("1d", "09:30:05")  # adds a source to the running loop
            sim.queue_event("queued", b"")
            assert c_sdk.kqi_poll() == 1  # a poll nested in the run delivers into this same callable
        elif name == "schedule":
            c_sdk.py_kqi_stop()

    strategy.on_event = on_event
    c_sdk.py_kqi_user_timer(0, 1000)
    assert c_sdk.py_kqi_run() == 0
    assert strategy.names() == ["user_timer", "queued", "schedule"]
    assert strategy.seen[-1][2] == EPOCH + 5000
    assert nested == [(0, b"tick\x00bytes"), b"kqsdk error 5"]


def test_queued_events_are_delivered_by_the_run(sim, strategy):
    sim.queue_event("order", b"")
    sim.queue_event("tick", b"")
    assert c_sdk.py_kqi_run() == 0
    assert strategy.names() == ["order", "tick"]


def test_errors_in_the_callable_do_not_end_the_run(sim, strategy, monkeypatch, capsys):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)

    def on_event(strategy, name, payload):
        raise RuntimeError(len(strategy.seen))

    strategy.on_event = on_event
    sim.set_horizon(500)
    c_sdk.py_kqi_set_timer(100)
    assert c_sdk.py_kqi_run() == 0
    assert len(strategy.seen) == 5
    assert [str(r.exc_value) for r in reported] == ["1", "2", "3", "4", "5"]
    assert capsys.readouterr().err.count("RuntimeError:") == 5
    assert c_sdk.py_kqi_get_stop_error_code() == kqsim.STOP_HORIZON

