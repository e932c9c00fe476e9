"""The fourteen SDK functions exposed under their own names (kqi_init, ...).

Each is a separate function object named "wrap" whose docstring and
parameters come from its C signature; it converts its arguments, calls the SDK
function once and converts the result, with no status comparison. Unlike the
bindings, it raises an exception that is pending when the SDK call returns.
"""

import ctypes
import inspect

import pytest

import c_sdk

TEXT = "wrap() -> 'const char *'"
TEXT_OF_INT = "wrap(errorno: 'int') -> 'const char *'"
INT = "wrap() -> 'int'"
LONG_LONG = "wrap() -> 'long long'"
DOUBLE = "wrap() -> float"
SET_INT = "wrap(mode: 'int') -> 'void'"
SET_TEXT = "wrap(topic: 'const char *') -> 'void'"
SEND = "wrap(topic: 'const char *', msg: 'const char *') -> 'int'"
THREE_TEXTS = (
    "wrap(server_addr: 'const char *', user_name: 'const char *', password: 'const char *') -> 'void'"
)
SECURITY = (
    "wrap(in_mode: 'int', tlsca: 'const char *', tlscert: 'const char *', tlskey: 'const char *', "
    "skip_verify: 'bool') -> 'void'"
)

# attribute: (docstring, parameter names)
ENTRY_POINTS = {
    "kqi_add_bus_topic": (SET_TEXT, ("topic",)),
    "kqi_get_c_version": (TEXT, ()),
    "kqi_get_encrypted_token": (TEXT, ()),
    "kqi_get_ext_errormsg": (TEXT, ()),
    "kqi_get_orgcode": (TEXT, ()),
    "kqi_init": (INT, ()),
    "kqi_now": (LONG_LONG, ()),
    "kqi_now_plus": (DOUBLE, ()),
    "kqi_poll": (INT, ()),
    "kqi_send_msg_to_bus": (SEND, ("topic", "msg")),
    "kqi_set_bus_info": (THREE_TEXTS, ("server_addr", "user_name", "password")),
    "kqi_set_bus_secure": (SECURITY, ("in_mode", "tlsca", "tlscert", "tlskey", "skip_verify")),
    "kqi_set_mode": (SET_INT, ("mode",)),
    "kqi_strerror": (TEXT_OF_INT, ("errorno",)),
}


def entry(name):
    return getattr(c_sdk, name)


# --- the function objects ------------------------------------------------------


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_name_docstring_and_parameters(name):
    doc, params = ENTRY_POINTS[name]
    fn = entry(name)
    assert fn.__name__ == "wrap"
    assert fn.__doc__ == doc
    parameters = list(inspect.signature(fn).parameters.values())
    assert [p.name for p in parameters] == list(params)
    for p in parameters:
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert p.default is inspect.Parameter.empty


def test_each_entry_point_is_its_own_object():
    objects = [entry(name) for name in ENTRY_POINTS]
    assert len({id(o) for o in objects}) == len(ENTRY_POINTS)
    assert c_sdk.kqi_init is not c_sdk.kqi_poll
    assert c_sdk.kqi_init.__doc__ == c_sdk.kqi_poll.__doc__ == INT
    assert c_sdk.kqi_strerror is not c_sdk.py_kqi_strerror
    assert c_sdk.kqi_add_bus_topic is not c_sdk.py_kqi_add_bus_topic


# --- binding errors ------------------------------------------------------------


@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [
        ("kqi_set_mode", (), {}, "wrap() takes exactly 1 positional argument (0 given)"),
        ("kqi_init", (1,), {}, "wrap() takes no arguments (1 given)"),
        ("kqi_poll", (), {"timeout": 1}, "wrap() takes no keyword arguments"),
        ("kqi_send_msg_to_bus", (b"t",), {}, "wrap() takes exactly 2 positional arguments (1 given)"),
        ("kqi_set_bus_secure", (), {"in_mode": 1}, "wrap() takes exactly 5 positional arguments (1 given)"),
        ("kqi_strerror", (1,), {"errorno": 2}, "wrap() got multiple values for keyword argument 'errorno'"),
        ("kqi_set_mode", (1,), {"other": 2}, "wrap() got an unexpected keyword argument 'other'"),
    ],
)
def test_binding_errors_name_wrap_and_skip_the_sdk(sim, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        entry(name)(*args, **kwargs)
    assert str(info.value) == message
    assert sim.journal() == []


@pytest.mark.parametrize(
    "name, args, exc_type, message",
    [
        ("kqi_strerror", ("3",), TypeError, "an integer is required"),
        ("kqi_strerror", (2**31,), OverflowError, None),
        ("kqi_set_mode", (b"1",), TypeError, "an integer is required"),
        ("kqi_add_bus_topic", ("topic",), TypeError, None),
        ("kqi_send_msg_to_bus", (b"t", "m"), TypeError, None),
        ("kqi_set_bus_info", (b"", b"", None), TypeError, None),
        # in_mode is converted first, so its error wins over the text's
        ("kqi_set_bus_secure", ("1", "ca", b"", b"", False), TypeError, "an integer is required"),
        ("kqi_set_bus_secure", (1, b"", b"", b"", type("B", (), {"__bool__": lambda s: 1 / 0})()), ZeroDivisionError, None),
    ],
)
def test_conversion_errors_skip_the_sdk(sim, name, args, exc_type, message):
    with pytest.raises(exc_type) as info:
        entry(name)(*args)
    if message is not None:
        assert str(info.value) == message
    assert sim.journal() == []


def test_binding_accepts_str_where_the_entry_point_does_not(sim):
    with pytest.raises(TypeError):
        c_sdk.kqi_set_bus_info("str", b"", b"")
    assert c_sdk.py_kqi_set_bus_info("str", b"", b"") is None
    assert sim.journal() == [("kqi_set_bus_info", (b"str", b"", b""))]


# --- conversions, as the SDK receives them ---------------------------------------


@pytest.mark.parametrize(
    "name, args, kwargs, sdk_args",
    [
        ("kqi_strerror", (), {"errorno": 3}, (3,)),
        ("kqi_strerror", (True,), {}, (1,)),
        ("kqi_strerror", (-2.9,), {}, (-2,)),
        ("kqi_set_mode", (), {"mode": -(2**31)}, (-(2**31),)),
        ("kqi_add_bus_topic", (bytearray(),), {}, (b"",)),
        ("kqi_add_bus_topic", (b"to\x00pic",), {}, (b"to",)),
        ("kqi_send_msg_to_bus", (), {"msg": b"m", "topic": b"t"}, (b"t", b"m")),
        ("kqi_set_bus_info", (b"addr", bytearray(b"user"), b"pass"), {}, (b"addr", b"user", b"pass")),
        ("kqi_set_bus_secure", (2.9, b"ca", b"cert", b"key", [1]), {}, (2, b"ca", b"cert", b"key", True)),
        ("kqi_set_bus_secure", (True, b"", b"", b"", []), {}, (1, b"", b"", b"", False)),
        ("kqi_init", (), {}, ()),
    ],
)
def test_each_call_reaches_the_sdk_once_with_converted_args(sim, name, args, kwargs, sdk_args):
    entry(name)(*args, **kwargs)
    assert sim.journal() == [(name, sdk_args)]


# --- results -------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, text",
    [
        ("kqi_get_c_version", b"9.8.7-sim"),
        ("kqi_get_encrypted_token", b"\xff\xfe not utf-8"),
        ("kqi_get_ext_errormsg", b""),
        ("kqi_get_orgcode", b"org\x00hidden"),
    ],
)
def test_text_results_are_bytes_up_to_nul(sim, name, text):
    sim.script(name, text=text)
    result = entry(name)()
    assert type(result) is bytes
    assert result == text.split(b"\x00")[0]


def test_strerror_matches_the_binding(sim):
    sim.script("kqi_strerror", text=b"\xe9rror")
    assert c_sdk.kqi_strerror(7) == c_sdk.py_kqi_strerror(7) == b"\xe9rror"
    assert [c.args for c in sim.calls("kqi_strerror")] == [(7,), (7,)]


@pytest.mark.parametrize(
    "name, args, status",
    [("kqi_init", (), -7), ("kqi_poll", (), -(2**31)), ("kqi_send_msg_to_bus", (b"t", b"m"), 2**31 - 1)],
)
def test_int_results_are_the_sdk_status(sim, name, args, status):
    sim.script(name, status=status)
    result = entry(name)(*args)
    assert type(result) is int and result == status


@pytest.mark.parametrize(
    "name, clock, value",
    [
        ("kqi_now", {"ms": 2**40 + 5}, 2**40 + 5),
        ("kqi_now", {"ms": -(2**63)}, -(2**63)),
        ("kqi_now_plus", {"seconds": 1.5}, 1.5),
        ("kqi_now_plus", {"seconds": -1e300}, -1e300),
    ],
)
def test_clock_results(sim, name, clock, value):
    sim.set_clock(**clock)
    result = entry(name)()
    assert type(result) is type(value) and result == value


def test_void_results_are_none(sim):
    calls = {
        "kqi_add_bus_topic": (b"t",),
        "kqi_set_bus_info": (b"a", b"u", b"p"),
        "kqi_set_bus_secure": (1, b"a", b"b", b"c", True),
        "kqi_set_mode": (3,),
    }
    for name, args in calls.items():
        assert entry(name)(*args) is None, name
    assert [c.fn for c in sim.journal()] == list(calls)


# --- an exception pending after the SDK call -------------------------------------

# The event callback that callback_wrapper normally is never leaves an
# exception behind. To leave one pending during kqi_poll, the SDK's callback is
# pointed straight at an interpreter function that sets SystemError with the
# event name in its message ("<name>:<n>: bad argument to internal function")
# and returns; extra C arguments are harmless under the platform's calling
# convention.
_SETS_ERROR = getattr(ctypes.pythonapi, "_PyErr_BadInternalCall", None)


@pytest.fixture
def raw_error_callback(sim, restore_globals):
    if _SETS_ERROR is None:
        pytest.skip("the interpreter does not export _PyErr_BadInternalCall")
    register = ctypes.CDLL("libkqsdk.so").kqi_set_event_callback_pb
    register.argtypes, register.restype = [ctypes.c_void_p], ctypes.c_int
    register(ctypes.cast(_SETS_ERROR, ctypes.c_void_p).value)
    sim.clear_journal()
    yield
    c_sdk.py_kqi_set_data_callback(None)  # callback_wrapper again


def test_pending_exception_after_the_sdk_call_is_raised(sim, raw_error_callback):
    sim.queue_event("pending-marker", b"")
    with pytest.raises(SystemError, match=r"^pending-marker:-?\d+: bad argument to internal function$"):
        c_sdk.kqi_poll()  # would have returned 1
    assert sim.calls("kqi_poll") == [("kqi_poll", ())]
    assert sim.pending_events() == 0  # the call's effect in the SDK remains
    assert c_sdk.kqi_init() == 0  # nothing stays pending
