"""The event bridge: registering the event callable and delivering events.

Events are queued in the simulated SDK and delivered by kqi_poll or by the run
loop (py_kqi_run); both hand each one to callback_wrapper on the calling
thread, which passes (name, payload) to whatever the module global `f` names
at that moment and reports, never propagates, any exception.
"""

import builtins
import pathlib
import subprocess
import sys
import textwrap
import traceback

import pytest

import c_sdk

ROOT = pathlib.Path(__file__).resolve().parent.parent
_MISSING = object()


class Recorder:
    """An event callable that records what it receives."""

    def __init__(self, action=None):
        self.events = []
        self.action = action

    def __call__(self, *args):
        self.events.append(args)
        if self.action:
            return self.action(*args)
        return None


class Reports:
    """What callback_wrapper reported: stderr text and unraisable-hook calls,
    with the stderr text as it was when each hook call came."""

    def __init__(self, capsys):
        self._capsys = capsys
        self._err = ""
        self.unraisable = []
        self.stderr_at_hook = []

    @property
    def stderr(self):
        self._err += self._capsys.readouterr().err
        return self._err

    def hook(self, args):
        self.unraisable.append(args)
        self.stderr_at_hook.append(self.stderr)


@pytest.fixture
def events(sim, restore_globals):
    """A Recorder registered as the event callable."""
    recorder = Recorder()
    c_sdk.py_kqi_set_data_callback(recorder)
    sim.clear_journal()
    return recorder


@pytest.fixture
def reports(monkeypatch, capsys):
    collected = Reports(capsys)
    monkeypatch.setattr(sys, "unraisablehook", collected.hook)
    for name in ("last_exc", "last_type", "last_value", "last_traceback"):
        monkeypatch.delattr(sys, name, raising=False)
    capsys.readouterr()
    return collected


def run_loop():
    """py_kqi_run with nothing scheduled: delivers the queued events, returns."""
    return c_sdk.py_kqi_run()


DRIVERS = [pytest.param(c_sdk.kqi_poll, id="kqi_poll"), pytest.param(run_loop, id="py_kqi_run")]


def assert_reported(reports, exc_type, message=None, count=1):
    """Each of `count` exceptions was printed once to stderr and then (the
    print already done) given to sys.unraisablehook as raised in
    "c_sdk.callback_wrapper"."""
    assert len(reports.unraisable) == count
    for i, hook_args in enumerate(reports.unraisable):
        exc = hook_args.exc_value
        assert type(exc) is exc_type
        assert hook_args.exc_type is exc_type
        assert hook_args.object == "c_sdk.callback_wrapper"
        if message is not None:
            assert str(exc) == message
        # The traceback starts at the C callback, the event callable's frames below it.
        assert traceback.extract_tb(exc.__traceback__)[0].name == "c_sdk.callback_wrapper"
        assert reports.stderr_at_hook[i].count(f"{exc_type.__name__}: {exc}") == i + 1
    line = f"{exc_type.__name__}: {reports.unraisable[0].exc_value}"
    assert reports.stderr.count(line) == count
    assert reports.stderr.count('File "c_sdk", line 1, in c_sdk.callback_wrapper') == count
    for name in ("last_exc", "last_type", "last_value", "last_traceback"):
        assert not hasattr(sys, name), name


# --- registration ------------------------------------------------------------


@pytest.mark.parametrize(
    "value, by_keyword",
    [(Recorder(), False), (None, True), (42, False)],
    ids=["callable", "None-by-keyword", "not-callable"],
)
def test_set_data_callback_binds_f_and_registers(sim, restore_globals, value, by_keyword):
    result = c_sdk.py_kqi_set_data_callback(pythonf=value) if by_keyword else c_sdk.py_kqi_set_data_callback(value)
    assert result is None
    assert c_sdk.f is value
    assert sim.journal() == [("kqi_set_event_callback_pb", (True,))]


def test_re_registration_replaces_the_callable(sim, restore_globals):
    first, second = Recorder(), Recorder()
    c_sdk.py_kqi_set_data_callback(first)
    c_sdk.py_kqi_set_data_callback(second)
    assert [c.fn for c in sim.journal()] == ["kqi_set_event_callback_pb"] * 2
    sim.queue_event("tick", b"1")
    assert c_sdk.kqi_poll() == 1
    assert first.events == []
    assert second.events == [("tick", b"1")]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "py_kqi_set_data_callback() takes exactly 1 positional argument (0 given)"),
        ((1,), {"pythonf": 2}, "py_kqi_set_data_callback() got multiple values for keyword argument 'pythonf'"),
    ],
)
def test_set_data_callback_binding_errors(sim, restore_globals, args, kwargs, message):
    before = vars(c_sdk).get("f", _MISSING)
    with pytest.raises(TypeError) as info:
        c_sdk.py_kqi_set_data_callback(*args, **kwargs)
    assert str(info.value) == message
    assert vars(c_sdk).get("f", _MISSING) is before
    assert sim.journal() == []


def test_f_is_looked_up_at_each_event(sim, events, monkeypatch):
    rebound = Recorder()
    c_sdk.f = rebound  # no new registration
    sim.queue_event("a", b"1")
    c_sdk.kqi_poll()
    del c_sdk.f
    from_builtins = Recorder()
    monkeypatch.setattr(builtins, "f", from_builtins, raising=False)
    sim.queue_event("b", b"2")
    c_sdk.kqi_poll()
    assert events.events == []
    assert rebound.events == [("a", b"1")]
    assert from_builtins.events == [("b", b"2")]


# --- delivery ----------------------------------------------------------------


@pytest.mark.parametrize(
    "name, payload, length, expected",
    [
        pytest.param(b"tick", b"ab\x00cd", None, ("tick", b"ab\x00cd"), id="ascii-name-nul-in-payload"),
        pytest.param(b"", b"", None, ("", b""), id="empty-name"),
        pytest.param("行情.tick".encode(), b"x", None, ("行情.tick", b"x"), id="utf8-name"),
        pytest.param(b"all", bytes(range(256)), None, ("all", bytes(range(256))), id="every-byte"),
        pytest.param(b"n", None, 0, ("n", b""), id="null-payload-length-0"),
        pytest.param(b"cut\x00hidden", b"p", None, ("cut", b"p"), id="name-up-to-nul"),
    ],
)
def test_event_reaches_f_as_str_and_bytes(sim, events, name, payload, length, expected):
    sim.queue_event(name, payload, length)
    c_sdk.kqi_poll()
    assert events.events == [expected]
    got_name, got_payload = events.events[0]
    assert type(got_name) is str and type(got_payload) is bytes


def test_the_run_loop_delivers_events_the_same_way(sim, events):
    sim.queue_event(b"tick", b"ab\x00cd")
    sim.queue_event(b"", b"")
    sim.queue_event("成交".encode(), b"\xff")
    assert c_sdk.py_kqi_run() == 0
    assert events.events == [("tick", b"ab\x00cd"), ("", b""), ("成交", b"\xff")]


def test_events_arrive_in_order_and_poll_returns_the_library_count(sim, events):
    for i in range(5):
        sim.queue_event(f"e{i}", bytes([i]))
    assert c_sdk.kqi_poll() == 5
    assert events.events == [(f"e{i}", bytes([i])) for i in range(5)]
    assert sim.pending_events() == 0


@pytest.mark.parametrize(
    "is_py2, name_type",
    [(True, bytes), ("yes", bytes), (None, str), ([], str)],
)
def test_is_py2_chooses_the_name_type(sim, events, is_py2, name_type):
    c_sdk.IS_PY2 = is_py2
    sim.queue_event("tick", b"\x00p")
    c_sdk.kqi_poll()
    assert events.events == [(b"tick" if name_type is bytes else "tick", b"\x00p")]
    assert type(events.events[0][0]) is name_type


def test_is_py2_true_passes_names_that_are_not_utf8(sim, events):
    c_sdk.IS_PY2 = True
    sim.queue_event(b"\xff\xfe", b"")
    sim.queue_event(b"", b"z")
    c_sdk.kqi_poll()
    assert events.events == [(b"\xff\xfe", b""), (b"", b"z")]


class _Loud:
    def __bool__(self):
        raise ZeroDivisionError

    def __eq__(self, other):
        raise ZeroDivisionError


def test_the_result_of_f_is_ignored(sim, restore_globals, reports):
    results = iter([1, "x", NotImplemented, _Loud()])
    recorder = Recorder(action=lambda *a: next(results))
    c_sdk.py_kqi_set_data_callback(recorder)
    for i in range(4):
        sim.queue_event(f"e{i}", b"")
    assert c_sdk.kqi_poll() == 4
    assert len(recorder.events) == 4
    assert reports.unraisable == []
    assert reports.stderr == ""


# --- error reports -----------------------------------------------------------


@pytest.mark.parametrize("deliver", DRIVERS)
def test_exception_in_f_is_reported_and_the_next_event_delivered(sim, restore_globals, reports, deliver):
    raised = []

    def fail_first(name, payload):
        if not raised:
            raised.append(ValueError("boom"))
            raise raised[0]

    recorder = Recorder(action=fail_first)
    c_sdk.py_kqi_set_data_callback(recorder)
    sim.queue_event("first", b"1")
    sim.queue_event("second", b"2")
    assert deliver() == (2 if deliver is c_sdk.kqi_poll else 0)
    assert recorder.events == [("first", b"1"), ("second", b"2")]
    assert_reported(reports, ValueError, "boom")
    assert reports.unraisable[0].exc_value is raised[0]
    assert "fail_first" in reports.stderr  # the callable's own traceback is printed


@pytest.mark.parametrize(
    "name, payload, length, exc_type, message",
    [
        pytest.param(b"\xff\xfe", b"p", None, UnicodeDecodeError, None, id="invalid-utf8-name"),
        pytest.param(b"bad", b"abc", -1, SystemError, None, id="negative-length"),
        pytest.param(None, b"p", None, None, None, id="null-name"),
        pytest.param(b"bad", None, 4, None, None, id="null-payload-positive-length"),
    ],
)
def test_bad_event_is_reported_f_not_called_next_delivered(
    sim, events, reports, name, payload, length, exc_type, message
):
    sim.queue_event(name, payload, length)
    sim.queue_event("next", b"ok")
    c_sdk.kqi_poll()
    assert events.events == [("next", b"ok")]
    assert len(reports.unraisable) == 1
    exc = reports.unraisable[0].exc_value
    if exc_type is None:  # which exception is the module's choice
        exc_type = type(exc)
        assert isinstance(exc, Exception)
    assert_reported(reports, exc_type, message)
    if length is not None and length < 0:
        assert "negative size" in str(exc).lower()


def _delete_f():
    del c_sdk.f


def _f_none():
    c_sdk.f = None


def _delete_is_py2():
    del c_sdk.IS_PY2


class _NoTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def _is_py2_without_truth():
    c_sdk.IS_PY2 = _NoTruth()


@pytest.mark.parametrize(
    "breakage, exc_type, message",
    [
        pytest.param(_delete_f, NameError, "name 'f' is not defined", id="f-deleted"),
        pytest.param(_f_none, TypeError, "'NoneType' object is not callable", id="f-None"),
        pytest.param(_delete_is_py2, NameError, "name 'IS_PY2' is not defined", id="IS_PY2-deleted"),
        pytest.param(_is_py2_without_truth, ZeroDivisionError, "no truth", id="IS_PY2-truth-raises"),
    ],
)
def test_broken_globals_report_each_event_and_the_call_continues(
    sim, events, reports, breakage, exc_type, message
):
    breakage()
    sim.queue_event("a", b"1")
    sim.queue_event("b", b"2")
    assert c_sdk.kqi_poll() == 2
    assert sim.pending_events() == 0
    assert events.events == []
    assert_reported(reports, exc_type, message, count=2)


@pytest.mark.parametrize(
    "breakage, name, length, exc_type",
    [
        pytest.param(_delete_is_py2, b"\xff", None, NameError, id="IS_PY2-read-before-the-name"),
        pytest.param(_delete_f, b"\xff", None, UnicodeDecodeError, id="name-decoded-before-f-is-read"),
        pytest.param(_delete_f, b"ok", -1, NameError, id="f-read-before-the-payload"),
    ],
)
def test_the_first_failing_step_is_reported(sim, events, reports, breakage, name, length, exc_type):
    breakage()
    sim.queue_event(name, b"abc", length)
    c_sdk.kqi_poll()
    assert_reported(reports, exc_type)


@pytest.mark.parametrize(
    "code, expected_rc, driver",
    [(3, 3, "c_sdk.kqi_poll()"), ("bye", 1, "c_sdk.py_kqi_run()")],
)
def test_system_exit_in_f_ends_the_process(code, expected_rc, driver):
    script = textwrap.dedent(
        f"""
        import sys
        sys.path[:0] = [{str(ROOT / "tests" / "host")!r}, {str(ROOT / "sim" / "python")!r}]
        import atexit, c_sdk, kqsim
        sim = kqsim.Simulator()
        sim.reset()
        atexit.register(print, "atexit")  # the interpreter's normal shutdown runs it
        def f(name, payload):
            print("event", name, flush=True)
            raise SystemExit({code!r})
        c_sdk.py_kqi_set_data_callback(f)
        sim.queue_event("first", b"")
        sim.queue_event("second", b"")
        {driver}
        print("returned", flush=True)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == expected_rc, proc.stderr
    assert proc.stdout == "event first\natexit\n"
    if isinstance(code, str):
        assert code in proc.stderr

