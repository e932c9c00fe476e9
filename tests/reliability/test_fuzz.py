"""Fuzzing: arbitrary arguments to every binding, and arbitrary events.

Each example is checked against a pure-Python model of the calling rules:
either the SDK was called once with exactly the converted values and the
result has the binding's shape, or the model's exception was raised and the
SDK was not called. Budget: the hypothesis profile "ci" (default) or "long"
(HYPOTHESIS_PROFILE=long); C_SDK_FUZZ_EXAMPLES sets the examples per test.
"""

import math
import os
import struct
import sys
import warnings

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import c_sdk
from _reliability import NullWriter
from bindings_table import BINDINGS, c_positions

_common = dict(deadline=None, suppress_health_check=list(HealthCheck), database=None)
settings.register_profile("ci", max_examples=int(os.environ.get("C_SDK_FUZZ_EXAMPLES", "4000")), **_common)
settings.register_profile("long", max_examples=int(os.environ.get("C_SDK_FUZZ_EXAMPLES", "200000")), **_common)
PROFILE = settings.get_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))
INT_MIN, INT_MAX = -(2**31), 2**31 - 1


# --- hostile objects -----------------------------------------------------------

class Boom(Exception):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


class BytesSub(bytes):
    pass


class ByteArraySub(bytearray):
    pass


class StrSub(str):
    pass


def _behaviour(result):
    def method(self):
        if result is Boom:
            raise Boom("from a dunder method")
        return result
    return method


_classes = {}


def dunder(method, result):
    """An object whose only special method `method` returns `result` (or raises Boom)."""
    key = (method, type(result).__name__ if result is not Boom else "Boom")
    if key not in _classes:
        _classes[key] = type(f"Has{method.strip('_').title()}", (), {"__slots__": ("result",),
                             method: lambda self: _behaviour(self.result)(self)})
    obj = _classes[key]()
    obj.result = result
    return obj


def lying_length(base, data, length):
    """A bytes or bytearray subclass whose len() is `length` (or raises)."""
    cls = type("Lying" + base.__name__, (base,), {"__len__": _behaviour(length)})
    return cls(data)


ints = st.one_of(
    st.integers(INT_MIN, INT_MAX),
    st.sampled_from([INT_MIN, INT_MAX, INT_MIN - 1, INT_MAX + 1, 2**63 - 1, -(2**63), 2**64, -(2**100), 0, -1]),
    st.integers(),
)
floats = st.one_of(st.floats(), st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 2.0**31, -(2.0**31) - 1]))
texts = st.one_of(st.text(st.characters(max_codepoint=127), max_size=12), st.text(max_size=6))
binaries = st.binary(max_size=16)
results = st.one_of(ints, floats, st.sampled_from([Boom, "x", None, True, b"x"]), ints.map(IntSub),
                    floats.map(FloatSub))
hostile = st.one_of(
    st.builds(dunder, st.sampled_from(["__int__", "__float__", "__index__", "__bool__", "__len__"]), results),
    st.builds(lying_length, st.sampled_from([BytesSub, ByteArraySub]), binaries,
              st.one_of(st.integers(-2, 40), st.sampled_from([2**31, 2**31 + 5, 2**64, Boom, "3"]))),
)
anything = st.one_of(
    st.none(), st.booleans(), ints, floats, texts, binaries, binaries.map(bytearray), binaries.map(memoryview),
    binaries.map(BytesSub), binaries.map(ByteArraySub), texts.map(StrSub), ints.map(IntSub), floats.map(FloatSub),
    st.lists(st.integers(), max_size=2), st.just(object()), hostile,
)
# Values that a kind accepts, so that many examples reach the SDK.
fitting = {
    "request": st.one_of(binaries, binaries.map(bytearray), binaries.map(BytesSub)),
    "text": st.one_of(binaries, binaries.map(bytearray), binaries.map(ByteArraySub)),
    "int": st.one_of(st.integers(INT_MIN, INT_MAX), st.booleans(), st.floats(-1e9, 1e9)),
    "double": st.one_of(st.floats(), st.integers(-(2**60), 2**60)),
    "bool": anything,
    "object": anything,
}


# --- the model of the calling rules ------------------------------------------

class Expected(Exception):
    """The model's verdict that the call raises `exc`."""

    def __init__(self, exc):
        self.exc = exc


def _guard(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # the model records which exception the rule raises
        raise Expected(type(e)) from None


def model_int(x, warned):
    if isinstance(x, int):
        value = int.__int__(x)
    elif hasattr(type(x), "__int__"):
        value = _guard(type(x).__int__, x)
        if type(value) is not int:
            if not isinstance(value, int):
                raise Expected(TypeError)
            warned.append(DeprecationWarning)
            value = int.__int__(value)
    else:
        raise Expected(TypeError)
    if not INT_MIN <= value <= INT_MAX:
        raise Expected(OverflowError)
    return (value,)


def _as_float(value):
    return _guard(float, value)


def model_double(x, warned):
    if isinstance(x, float):
        return (float.__float__(x),)
    if hasattr(type(x), "__float__"):
        value = _guard(type(x).__float__, x)
        if type(value) is not float:
            if not isinstance(value, float):
                raise Expected(TypeError)
            warned.append(DeprecationWarning)
        return (float.__float__(value),)
    if hasattr(type(x), "__index__"):
        value = _guard(type(x).__index__, x)
        if type(value) is not int:
            if not isinstance(value, int):
                raise Expected(TypeError)
            warned.append(DeprecationWarning)
        return (_as_float(int.__int__(value)),)
    raise Expected(TypeError)


def model_bool(x, warned):
    return (_guard(bool, x),)


def model_text(x, warned):
    if not isinstance(x, (bytes, bytearray)):
        raise Expected(TypeError)
    return (memoryview(x).tobytes().split(b"\0")[0],)


def model_request(x, warned):
    size = _guard(len, x)
    if not isinstance(x, (bytes, bytearray)):
        raise Expected(TypeError)
    if size > INT_MAX:
        raise Expected(OverflowError)
    data = memoryview(x).tobytes()
    if size > len(data):
        raise Expected(ValueError)
    return (data[:size], size)


MODELS = {"int": model_int, "double": model_double, "bool": model_bool, "text": model_text,
          "request": model_request, "object": lambda x, warned: ()}


def model_call(b, args, kwargs):
    """(SDK arguments, DeprecationWarning expected) or raises Expected."""
    if b.adapted:
        args = [_guard(a.encode, "ascii") if isinstance(a, str) else a for a in args]
        kwargs = {k: _guard(v.encode, "ascii") if isinstance(v, str) else v for k, v in kwargs.items()}
    names = b.param_names
    if not kwargs:
        if len(args) != len(names):
            raise Expected(TypeError)
        bound = list(args)
    else:
        if len(args) > len(names):
            raise Expected(TypeError)
        bound = list(args)
        for name in names[len(args):]:
            if name not in kwargs:
                raise Expected(TypeError)
            bound.append(kwargs[name])
        if set(kwargs) - set(names[len(args):]):
            raise Expected(TypeError)
    warned = []
    sdk = []
    for i in c_positions(b):
        sdk.extend(MODELS[b.params[i][1]](bound[i], warned))
    if b.shape == "callback":
        sdk = [True]
    return tuple(sdk), bool(warned)


def result_fits(shape, result):
    if shape in ("exchange", "typed_exchange"):
        return result == (0, b"") and type(result[1]) is bytes
    if shape in ("request_only", "status"):
        return type(result) is int
    if shape in ("no_result", "callback"):
        return result is None
    return type(result) is bytes  # text, out_text


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("d", a) == struct.pack("d", b) or (math.isnan(a) and math.isnan(b))
    return type(a) is type(b) and a == b


# --- the tests -------------------------------------------------------------------

@st.composite
def calls(draw):
    b = draw(st.sampled_from(BINDINGS))
    values = [draw(st.one_of(fitting[kind], anything) if draw(st.integers(0, 3)) else anything)
              for _, kind in b.params]
    if b.adapted and values and draw(st.booleans()):
        i = draw(st.integers(0, len(values) - 1))
        values[i] = draw(texts)
    count = draw(st.sampled_from([len(values)] * 10 + [max(len(values) - 1, 0), len(values) + 1]))
    values = (values + [draw(anything) for _ in range(count - len(values))])[:count]
    split = draw(st.integers(0, len(values)))
    args = values[:split]
    kwargs = dict(zip(b.param_names[split:], values[split:]))
    if draw(st.integers(0, 9)) == 0:
        kwargs[draw(st.sampled_from(list(b.param_names) + ["bogus", "req", "self"]))] = draw(anything)
    return b, args, kwargs


def snapshot():
    return dict(vars(c_sdk))


def restore(saved):
    for name in list(vars(c_sdk)):
        if name not in saved:
            delattr(c_sdk, name)
    for name, value in saved.items():
        setattr(c_sdk, name, value)


@settings(PROFILE)
@given(calls())
def test_binding_calls_follow_the_model(sim, call):
    b, args, kwargs = call
    try:
        expected, warns = model_call(b, args, kwargs)
        expected_exc = None
    except Expected as verdict:
        expected_exc = verdict.exc
    saved = snapshot()
    sim.reset()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = getattr(c_sdk, b.name)(*args, **kwargs)
                raised = None
            except Exception as e:  # compared with the model below
                raised = e
    finally:
        restore(saved)
    journal = sim.journal()
    sim.reset()
    assert not isinstance(raised, SystemError), raised
    event(f"raised {expected_exc.__name__}" if expected_exc else "SDK called")
    if expected_exc is not None:
        assert isinstance(raised, expected_exc), (b.name, args, kwargs, raised)
        assert journal == [], journal
        return
    assert raised is None, (b.name, args, kwargs, raised)
    assert [c.fn for c in journal] == [b.sdk]
    got = journal[0].args
    assert len(got) == len(expected) and all(map(same, got, expected)), (got, expected)
    assert any(issubclass(w.category, DeprecationWarning) for w in caught) == warns
    assert result_fits(b.shape, result), (b.name, result)


@st.composite
def events(draw):
    name = draw(st.one_of(st.none(), st.binary(max_size=8), st.text(max_size=6).map(lambda t: t.encode())))
    payload = draw(st.one_of(st.none(), st.binary(max_size=24)))
    size = 0 if payload is None else len(payload)
    length = draw(st.one_of(st.none(), st.integers(-5, size + 8), st.sampled_from([-(2**31), -1])))
    return name, payload, length


def model_event(name, payload, length, is_py2):
    """(name, payload) that the callable gets, or the exception reported."""
    size = 0 if payload is None else len(payload)
    length = size if length is None else length
    if name is None:
        return SystemError
    name = name.split(b"\0")[0]
    if not is_py2:
        try:
            name = name.decode("utf-8")
        except UnicodeDecodeError:
            return UnicodeDecodeError
    if length < 0 or (payload is None and length > 0):
        return SystemError
    return name, (payload or b"").ljust(length, b"\0")[:length]


@settings(PROFILE, max_examples=max(PROFILE.max_examples // 16, 50))
@given(st.lists(events(), min_size=1, max_size=8), st.booleans())
def test_events_follow_the_model(sim, queued, is_py2):
    got, reported = [], []
    saved, hook, stderr = snapshot(), sys.unraisablehook, sys.stderr
    sys.unraisablehook = lambda u: reported.append((u.exc_type, u.object))
    sys.stderr = NullWriter()
    sim.reset()
    try:
        c_sdk.IS_PY2 = is_py2
        c_sdk.py_kqi_set_data_callback(lambda name, payload: got.append((name, payload)))
        for event in queued:
            sim.queue_event(*event)
        delivered = c_sdk.kqi_poll()
    finally:
        sys.unraisablehook, sys.stderr = hook, stderr
        restore(saved)
        sim.reset()
    expected = [model_event(*event, is_py2) for event in queued]
    assert delivered == len(queued)
    assert got == [e for e in expected if isinstance(e, tuple)]
    assert [type(n) for n, _ in got] == [bytes if is_py2 else str] * len(got)
    assert reported == [(e, "c_sdk.callback_wrapper") for e in expected if not isinstance(e, tuple)]
