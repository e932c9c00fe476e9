"""How every module function binds its arguments and converts them to C.

The messages of argument binding are exact and name the function that binds
(the binding, never the adapter's wrapper). Conversions follow the C type of
each SDK parameter, in the order of the C parameters; any failure raises
before the SDK is called, with one traceback entry for the function.
"""

import json
import os
import pathlib
import re
import subprocess
import sys
import traceback
import warnings

import pytest

import c_sdk

WRAPPER = "c_sdk.adapt_to_python3.wrapper"
ROOT = pathlib.Path(__file__).resolve().parent.parent


def module_entries(exc):
    """Names of the traceback entries that the module added (this file's own
    frames, the test and any Python hook it defines, left out)."""
    return [e.name for e in traceback.extract_tb(exc.__traceback__) if e.filename != __file__]


def raises_from(sim, exc_type, message, fn, *args, **kwargs):
    """Calls fn, expecting exc_type with exactly `message` (None: any text)
    and no SDK call; returns the exception."""
    sim.clear_journal()
    with pytest.raises(exc_type) as info:
        fn(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert sim.journal() == []
    return info.value


def last_args(sim, fn):
    calls = sim.calls(fn)
    assert len(calls) == 1
    return calls[0].args


# --- binding messages --------------------------------------------------------

CURRENT = "py_kqi_current"  # (symbols, fields, include_call_auction), adapted
V5 = "py_kqi_set_serv_addr_v5"  # (addr, orgcode, site_id), not adapted

BINDING_ERRORS = [
    # name, args, kwargs, message
    ("py_kqi_history_ticks_pb", (), {}, "py_kqi_history_ticks_pb() takes exactly 1 positional argument (0 given)"),
    ("py_kqi_history_ticks_pb", (b"a", b"b"), {}, "py_kqi_history_ticks_pb() takes exactly 1 positional argument (2 given)"),
    ("py_kqi_history_ticks_pb", (b"a",), {"other": 1}, "py_kqi_history_ticks_pb() got an unexpected keyword argument 'other'"),
    ("py_kqi_history_ticks_pb", (b"a",), {"req": b"b"}, "py_kqi_history_ticks_pb() got multiple values for keyword argument 'req'"),
    (V5, (b"a",), {}, f"{V5}() takes exactly 3 positional arguments (1 given)"),
    (V5, (), {"orgcode": b"o", "site_id": b"s"}, f"{V5}() takes exactly 3 positional arguments (0 given)"),
    (V5, (b"a",), {"site_id": b"s"}, f"{V5}() takes exactly 3 positional arguments (1 given)"),
    (V5, (b"a", b"o"), {"bogus": 1}, f"{V5}() takes exactly 3 positional arguments (2 given)"),
    (V5, (b"a", b"o", b"s", b"x"), {"site_id": b"s"}, f"{V5}() takes exactly 3 positional arguments (4 given)"),
    # All parameters found by keyword, then the first offending keyword in call order decides.
    (V5, (b"a",), {"addr": b"a", "orgcode": b"o", "site_id": b"s", "zz": 1}, f"{V5}() got multiple values for keyword argument 'addr'"),
    (V5, (b"a",), {"zz": 1, "orgcode": b"o", "site_id": b"s", "addr": b"a"}, f"{V5}() got an unexpected keyword argument 'zz'"),
    ("c_status_fail", (), {}, "c_status_fail() takes at least 1 positional argument (0 given)"),
    ("c_status_fail", (1, "a", 3), {}, "c_status_fail() takes at most 2 positional arguments (3 given)"),
    ("c_status_fail", (1, "a", 3), {"cfunname": "b"}, "c_status_fail() takes at most 2 positional arguments (3 given)"),
    ("c_status_fail", (), {"cfunname": "a"}, "c_status_fail() takes at least 1 positional argument (0 given)"),
    ("c_status_fail", (1,), {"status": 1}, "c_status_fail() got multiple values for keyword argument 'status'"),
    ("adapt_to_python3", (), {"function": len}, "adapt_to_python3() takes exactly 1 positional argument (0 given)"),
    # No parameters: the keyword check comes first.
    ("is_linux", (1,), {}, "is_linux() takes no arguments (1 given)"),
    ("is_linux", (1,), {"x": 1}, "is_linux() takes no keyword arguments"),
    ("py_kqi_run", (1, 2), {}, "py_kqi_run() takes no arguments (2 given)"),
    ("py_kqi_get_accounts", (), {"req": b"r"}, "py_kqi_get_accounts() takes no keyword arguments"),
    # Adapted bindings: the binding reports, with its own name.
    ("py_kqi_last_tick", (), {}, "py_kqi_last_tick() takes exactly 1 positional argument (0 given)"),
    ("py_kqi_last_tick", ("a",), {"req": "b"}, "py_kqi_last_tick() got multiple values for keyword argument 'req'"),
    (CURRENT, (b"s",), {"include_call_auction": True}, f"{CURRENT}() takes exactly 3 positional arguments (1 given)"),
    (CURRENT, (), {"symbols": "s"}, f"{CURRENT}() takes exactly 3 positional arguments (1 given)"),
    ("py_kqi_get_encrypted_token", ("a",), {}, "py_kqi_get_encrypted_token() takes no arguments (1 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, message", BINDING_ERRORS)
def test_binding_messages(sim, name, args, kwargs, message):
    exc = raises_from(sim, TypeError, message, getattr(c_sdk, name), *args, **kwargs)
    adapted = getattr(c_sdk, name).__name__ == "wrapper"
    assert module_entries(exc) == ([WRAPPER] if adapted else []) + [f"c_sdk.{name}"]


class Recorded:
    """A flag that notes each time its truth value is taken."""

    def __init__(self, log, value=True):
        self.log, self.value = log, value

    def __bool__(self):
        self.log.append("bool")
        return self.value


def test_binding_errors_come_before_any_conversion(sim):
    log = []
    raises_from(
        sim, TypeError, f"{CURRENT}() got an unexpected keyword argument 'extra'",
        c_sdk.py_kqi_current, 5, b"f", Recorded(log), extra=1,
    )
    assert log == []


def test_keywords_bind_like_positions(sim):
    c_sdk.py_kqi_set_serv_addr_v5(site_id=b"s", addr=b"a", orgcode=b"o")
    c_sdk.py_kqi_set_serv_addr_v5(b"a", site_id=b"s", orgcode=b"o")
    # A keyword built at run time is not the interned parameter name.
    c_sdk.py_kqi_set_serv_addr_v5(b"a", b"o", **{"".join(["site", "_id"]): b"s"})
    assert [c.args for c in sim.calls("kqi_set_serv_addr_v5")] == [(b"a", b"o", b"s")] * 3


# --- int parameters ----------------------------------------------------------


class IntSub(int):
    pass


class IntSubOwnInt(int):
    def __int__(self):
        return 99


class HasInt:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class IndexOnly:
    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, 1),
        (2.9, 2),
        (-2.9, -2),
        (2147483647, 2147483647),
        (-2147483648, -2147483648),
        (IntSubOwnInt(7), 7),  # an int subclass is read directly, not through __int__
        (HasInt(12), 12),
    ],
)
def test_int_accepts(sim, value, expected):
    c_sdk.py_kqi_set_max_wait_time(value)
    assert last_args(sim, "kqi_set_max_wait_time") == (expected,)


@pytest.mark.parametrize(
    "value, exc_type, message",
    [
        (2**31, OverflowError, None),
        (-(2**31) - 1, OverflowError, None),
        (1e20, OverflowError, None),
        ("3", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (IndexOnly(), TypeError, "an integer is required"),
        (HasInt(2.5), TypeError, "__int__ returned non-int (type float)"),
    ],
)
def test_int_rejects(sim, value, exc_type, message):
    exc = raises_from(sim, exc_type, message, c_sdk.py_kqi_set_max_wait_time, value)
    assert module_entries(exc) == ["c_sdk.py_kqi_set_max_wait_time"]


DEPRECATED = (
    "__int__ returned non-int (type IntSub).  The ability to return an instance of a strict subclass of int "
    "is deprecated, and may be removed in a future version of Python."
)


def test_int_from_an_int_subclass_result_warns_then_converts(sim):
    with pytest.warns(DeprecationWarning, match=f"^{re.escape(DEPRECATED)}$"):
        c_sdk.py_kqi_set_max_wait_time(HasInt(IntSub(5)))
    assert last_args(sim, "kqi_set_max_wait_time") == (5,)


def test_int_deprecation_as_error_fails_the_conversion(sim):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        exc = raises_from(sim, DeprecationWarning, DEPRECATED, c_sdk.py_kqi_set_max_wait_time, HasInt(IntSub(5)))
    assert module_entries(exc) == ["c_sdk.py_kqi_set_max_wait_time"]


# --- double parameters -------------------------------------------------------


class HasFloat:
    def __float__(self):
        return 1.25


def reorder(price):
    """py_kqi_smart_reorder with `price` as its one double."""
    return c_sdk.py_kqi_smart_reorder(b"s", price, 1, 2, 3, 4, 5, 6, 7, 8, b"acct")


@pytest.mark.parametrize(
    "value, expected",
    [(2.5, 2.5), (3, 3.0), (HasFloat(), 1.25), (IndexOnly(), 3.0), (-1.0, -1.0)],
)
def test_double_accepts(sim, value, expected):
    reorder(value)
    got = last_args(sim, "kqi_smart_reorder")[1]
    assert type(got) is float and got == expected


# -1.0 is also the float conversion's error value: from anything but an exact
# float it is a failure only when an exception is set. Misread, the call fails
# with no exception and the process crashes: so in a child process.
MINUS_ONE = """
import json, c_sdk, kqsim
sim = kqsim.Simulator()
class MinusOne:
    def __float__(self):
        return -1.0
got = []
for value in (-1, MinusOne(), type("F", (float,), {})(-1.0)):
    sim.clear_journal()
    c_sdk.py_kqi_smart_reorder(b"s", value, 1, 2, 3, 4, 5, 6, 7, 8, b"acct")
    got.append(sim.calls("kqi_smart_reorder")[0].args[1])
print(json.dumps(got))
"""


def test_double_minus_one_from_any_number_is_a_value():
    paths = [str(p) for p in (ROOT / "tests" / "host", ROOT / "sim" / "python")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths + [os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", MINUS_ONE], capture_output=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    assert json.loads(done.stdout) == [-1.0, -1.0, -1.0]


@pytest.mark.parametrize(
    "value, exc_type", [(None, TypeError), ("1.5", TypeError), (b"1.5", TypeError), (2**1024, OverflowError)]
)
def test_double_rejects(sim, value, exc_type):
    exc = raises_from(sim, exc_type, None, reorder, value)
    assert module_entries(exc) == [WRAPPER, "c_sdk.py_kqi_smart_reorder"]


# --- bool parameters ---------------------------------------------------------


class Boom(Exception):
    pass


class BadBool:
    def __bool__(self):
        raise Boom("no truth")


@pytest.mark.parametrize(
    "value, expected",
    [([], False), ([1], True), (None, False), (0.0, False), ("x", True)],
)
def test_bool_takes_the_truth_value(sim, value, expected):
    c_sdk.py_kqi_subscribe(b"s", b"1d", value)
    assert last_args(sim, "kqi_subscribe") == (b"s", b"1d", expected)


def test_bool_truth_error_propagates(sim):
    exc = raises_from(sim, Boom, "no truth", c_sdk.py_kqi_subscribe, b"s", b"1d", BadBool())
    assert module_entries(exc) == [WRAPPER, "c_sdk.py_kqi_subscribe"]


# --- text parameters ---------------------------------------------------------


class BytesSub(bytes):
    pass


class ByteArraySub(bytearray):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (b"acct", b"acct"),
        (bytearray(), b""),
        (bytearray(b"ab"), b"ab"),
        (BytesSub(b"sub"), b"sub"),
        (ByteArraySub(b"bsub"), b"bsub"),
        (b"ab\x00cd", b"ab"),  # the SDK reads up to the NUL
    ],
)
def test_text_accepts(sim, value, expected):
    c_sdk.py_kqi_set_account_id(value)
    assert last_args(sim, "kqi_set_account_id") == (expected,)


@pytest.mark.parametrize("value", ["acct", None, memoryview(b"m")])
def test_text_rejects(sim, value):
    exc = raises_from(sim, TypeError, None, c_sdk.py_kqi_set_account_id, value)
    assert module_entries(exc) == ["c_sdk.py_kqi_set_account_id"]


def test_later_text_failure_stops_the_call(sim):
    exc = raises_from(sim, TypeError, None, c_sdk.py_kqi_set_serv_addr_v5, b"a", b"o", "site")
    assert module_entries(exc) == ["c_sdk.py_kqi_set_serv_addr_v5"]


# --- request parameters ------------------------------------------------------


class LenRaises:
    def __len__(self):
        raise Boom("no length")


class BytesLenRaises(bytes):
    def __len__(self):
        raise Boom("no length")


class BytesLen(bytes):
    def __new__(cls, data, length):
        self = super().__new__(cls, data)
        self.length = length
        return self

    def __len__(self):
        return self.length


class ByteArrayLen(bytearray):
    def __init__(self, data, length):
        super().__init__(data)
        self.length = length

    def __len__(self):
        return self.length


@pytest.mark.parametrize(
    "value, expected",
    [
        (b"r\x00q\x00", (b"r\x00q\x00", 4)),  # passed whole, with its length
        (bytearray(b"\x00ab"), (b"\x00ab", 3)),
        (bytearray(), (b"", 0)),
        (BytesSub(b"sub"), (b"sub", 3)),
        (BytesLen(b"abcd", 2), (b"ab", 2)),  # the length is len(), not the buffer's size
        (BytesLen(b"abcd", 4), (b"abcd", 4)),
        (ByteArrayLen(b"abcd", 4), (b"abcd", 4)),
    ],
)
def test_request_accepts(sim, value, expected):
    assert c_sdk.py_kqi_history_ticks_pb(value) == (0, b"")
    assert c_sdk.py_kqi_log(value) == 0
    assert last_args(sim, "kqi_history_ticks_pb") == last_args(sim, "kqi_log_pb") == expected


@pytest.mark.parametrize(
    "value, exc_type, no_len",
    [
        (5, TypeError, True),  # no len()
        (None, TypeError, True),
        ([1, 2], TypeError, False),  # has a len(), is not bytes
        ("req", TypeError, False),
        (LenRaises(), Boom, False),  # len() is taken before the conversion
        (BytesLenRaises(b"ab"), Boom, False),
        (BytesLen(b"ab", 100), ValueError, False),  # never read past the buffer
        (BytesLen(b"abcd", 5), ValueError, False),  # not even by one byte
        (ByteArrayLen(b"abcd", 5), ValueError, False),
    ],
    ids=["int", "None", "list", "str", "len-raises", "bytes-len-raises", "bytes-len-too-large",
         "bytes-len-one-past", "bytearray-len-one-past"],
)
def test_request_rejects(sim, value, exc_type, no_len):
    exc = raises_from(sim, exc_type, None, c_sdk.py_kqi_history_ticks_pb, value)
    assert no_len == ("has no len()" in str(exc))
    assert module_entries(exc) == ["c_sdk.py_kqi_history_ticks_pb"]
    raises_from(sim, exc_type, None, c_sdk.py_kqi_log, value)


# --- conversion order --------------------------------------------------------


def test_conversions_follow_the_c_order(sim):
    # kqi_current_pb(symbols, include_call_auction, fields, ...): the flag is
    # converted before fields, the symbols before the flag.
    raises_from(sim, Boom, "no truth", c_sdk.py_kqi_current, b"s", 5, BadBool())
    log = []
    raises_from(sim, TypeError, None, c_sdk.py_kqi_current, b"s", 5, Recorded(log))
    assert log == ["bool"]
    raises_from(sim, TypeError, None, c_sdk.py_kqi_current, 5, b"f", BadBool())
    c_sdk.py_kqi_current(b"s", b"f", [])
    assert last_args(sim, "kqi_current_pb") == (b"s", False, b"f")


def test_first_failing_conversion_wins(sim):
    # price (double) comes before volume (int) in C order.
    raises_from(sim, TypeError, None, c_sdk.py_kqi_smart_reorder, b"s", None, None, 2, 3, 4, 5, 6, 7, 8, b"a")
    exc = raises_from(
        sim, TypeError, "an integer is required",
        c_sdk.py_kqi_smart_reorder, b"s", 1.0, None, 2, 3, 4, 5, 6, 7, 8, b"a",
    )
    assert module_entries(exc) == [WRAPPER, "c_sdk.py_kqi_smart_reorder"]


# --- results -----------------------------------------------------------------


def test_text_result_is_not_decoded(sim):
    sim.script("kqi_get_ext_errormsg", text=b"\xff\xfeoops")
    assert c_sdk.py_kqi_get_ext_errormsg() == b"\xff\xfeoops"


@pytest.mark.parametrize("status", [0, -1, 2147483647, -2147483648])
def test_status_result_is_returned_unchanged(sim, status):
    sim.script("kqi_set_token", status=status)
    result = c_sdk.py_kqi_set_token(b"t")
    assert type(result) is int and result == status
