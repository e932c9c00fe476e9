"""Requests the SDK cannot take and answers the module must not trust.

- A request whose len() is 2**31 or more does not fit the SDK's 32-bit length:
  OverflowError before the SDK is called. A len() beyond the object's real
  buffer is refused with ValueError, so the SDK never reads past it.
- Success with a null response and a positive length, or with a negative
  length, raises SystemError naming the SDK function; nothing is read.
  Success with length 0 is (status, b""), with a null response as well.
- A null text (a text result, or the address of kqi_get_serv_addr on success)
  raises SystemError naming the SDK function.
- On a failure status the response is never looked at: (status, None).

The simulator's fault modes produce the bad answers; a sweep over every
binding runs in a child process, so that a crash fails a test instead of the
whole run.
"""

import json
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import c_sdk
from bindings_table import BINDINGS

ROOT = pathlib.Path(__file__).resolve().parent.parent


class LongBytes(bytes):
    """bytes claiming a length of its own; nothing else reads the buffer first."""

    length = 2**31

    def __len__(self):
        return self.length


class LongByteArray(bytearray):
    length = 2**31

    def __len__(self):
        return self.length


def sdk_named(sdk):
    """A pattern for the SDK function's own name, not the binding's py_ name."""
    return rf"(?<![\w]){re.escape(sdk)}(?![\w])"


# Python name, SDK function, arguments: one binding of each shape that returns
# a (status, response) pair.
PAIR_BINDINGS = [
    pytest.param("py_kqi_last_tick", "kqi_last_tick_pb", (b"req",), id="exchange"),
    pytest.param("py_kqi_algo_order_batch", "kqi_algo_order_batch_pb", (b"req", b"twap", b"{}"), id="exchange-typed"),
    pytest.param("py_kqi_current", "kqi_current_pb", (b"600000", b"price", True), id="typed-exchange"),
    pytest.param("py_kqi_get_accounts", "kqi_get_account_info_pb", (), id="typed-exchange-no-args"),
]


# --- requests that do not fit ---------------------------------------------------


@pytest.mark.parametrize(
    "name, rest, cls, length",
    [
        pytest.param("py_kqi_last_tick", (), LongBytes, 2**31, id="exchange"),
        pytest.param("py_kqi_get_instruments", (), LongByteArray, 2**31, id="exchange-not-adapted-bytearray"),
        pytest.param("py_kqi_algo_order_batch", (b"twap", b"{}"), LongBytes, 2**32 + 1, id="exchange-typed"),
        pytest.param("py_kqi_cancel_all_orders", (), LongBytes, 2**31, id="request-only"),
        pytest.param("py_kqi_log", (), LongByteArray, 2**62, id="request-only-not-adapted-bytearray"),
    ],
)
def test_request_of_2_31_bytes_or_more_overflows_before_the_sdk(sim, monkeypatch, name, rest, cls, length):
    monkeypatch.setattr(cls, "length", length)
    with pytest.raises(OverflowError):
        getattr(c_sdk, name)(cls(b"tiny"), *rest)
    assert sim.journal() == []


@pytest.mark.parametrize(
    "name, cls",
    [("py_kqi_last_tick", LongBytes), ("py_kqi_log", LongByteArray)],
)
def test_len_beyond_the_buffer_is_refused(sim, monkeypatch, name, cls):
    monkeypatch.setattr(cls, "length", 2**31 - 1)
    with pytest.raises(ValueError):
        getattr(c_sdk, name)(cls(b"tiny"))
    assert sim.journal() == []


@pytest.mark.parametrize("cls", [LongBytes, LongByteArray])
def test_a_shorter_len_is_the_length_the_sdk_gets(sim, monkeypatch, cls):
    monkeypatch.setattr(cls, "length", 2)
    c_sdk.py_kqi_last_tick(cls(b"abcdef"))
    assert sim.journal() == [("kqi_last_tick_pb", (b"ab", 2))]


def test_bytearray_request_passes_its_current_contents(sim):
    req = bytearray(b"first")
    c_sdk.py_kqi_last_tick(req)
    req[:] = b"second\x00longer"
    c_sdk.py_kqi_last_tick(req)
    req.clear()
    c_sdk.py_kqi_cancel_all_orders(req)
    assert sim.journal() == [
        ("kqi_last_tick_pb", (b"first", 5)),
        ("kqi_last_tick_pb", (b"second\x00longer", 13)),
        ("kqi_cancel_all_orders_pb", (b"", 0)),
    ]


# --- success with a response that cannot be read -----------------------------------


@pytest.mark.parametrize("name, sdk, args", PAIR_BINDINGS)
@pytest.mark.parametrize("fault", ["null_res", "negative_len"])
def test_success_with_unreadable_response_raises_system_error(sim, name, sdk, args, fault):
    sim.script(sdk, status=0, response=b"12345", fault=fault)
    with pytest.raises(SystemError, match=sdk_named(sdk)):
        getattr(c_sdk, name)(*args)
    assert len(sim.calls(sdk)) == 1


@pytest.mark.parametrize("name, sdk, args", PAIR_BINDINGS)
@pytest.mark.parametrize("fault", ["none", "null_empty"])
def test_success_with_empty_response_is_empty_bytes(sim, name, sdk, args, fault):
    # null_empty: res NULL with res_len 0, nothing to read
    sim.script(sdk, status=0, response=b"12345" if fault == "null_empty" else b"", fault=fault)
    assert getattr(c_sdk, name)(*args) == (0, b"")


def test_success_is_judged_by_the_host_constant(sim, restore_globals):
    c_sdk.CSDK_OPERATE_SUCCESS = 7
    sim.script("kqi_last_tick_pb", status=7, fault="negative_len")
    with pytest.raises(SystemError, match=sdk_named("kqi_last_tick_pb")):
        c_sdk.py_kqi_last_tick(b"r")
    sim.script("kqi_last_tick_pb", status=0)
    assert c_sdk.py_kqi_last_tick(b"r") == (0, None)  # 0 is a failure now


# --- failure: the response is never read -------------------------------------------


@pytest.mark.parametrize("name, sdk, args", PAIR_BINDINGS)
def test_failure_status_ignores_the_response(sim, name, sdk, args):
    # huge_len: a readable 1 GiB buffer; copying it would show the module read it
    for fault in ("null_res", "negative_len", "huge_len"):
        sim.script(sdk, status=-5, response=b"ignored", fault=fault)
        assert getattr(c_sdk, name)(*args) == (-5, None), fault


# --- null texts -----------------------------------------------------------------


@pytest.mark.parametrize(
    "call, sdk",
    [
        pytest.param(lambda: c_sdk.py_kqi_get_orgcode(), "kqi_get_orgcode", id="py_kqi_get_orgcode"),
        pytest.param(lambda: c_sdk.py_kqi_get_encrypted_token(), "kqi_get_encrypted_token", id="py_kqi_get_encrypted_token"),
        pytest.param(lambda: c_sdk.py_kqi_get_ext_errormsg(), "kqi_get_ext_errormsg", id="py_kqi_get_ext_errormsg"),
        pytest.param(lambda: c_sdk.py_kqi_strerror(3), "kqi_strerror", id="py_kqi_strerror"),
        pytest.param(lambda: c_sdk.kqi_get_c_version(), "kqi_get_c_version", id="kqi_get_c_version"),
        pytest.param(lambda: c_sdk.kqi_get_orgcode(), "kqi_get_orgcode", id="kqi_get_orgcode"),
        pytest.param(lambda: c_sdk.kqi_strerror(errorno=3), "kqi_strerror", id="kqi_strerror"),
        pytest.param(lambda: c_sdk.py_kqi_get_serv_addr(b"md"), "kqi_get_serv_addr", id="py_kqi_get_serv_addr"),
    ],
)
def test_null_text_raises_system_error_naming_the_sdk_function(sim, call, sdk):
    sim.script(sdk, fault="null_text")
    with pytest.raises(SystemError, match=sdk_named(sdk)):
        call()
    assert len(sim.calls(sdk)) == 1


def test_serv_addr_failure_with_null_address_is_none(sim):
    sim.script("kqi_get_serv_addr", status=-2, fault="null_text")
    assert c_sdk.py_kqi_get_serv_addr("md") is None


def test_serv_addr_success(sim):
    assert c_sdk.py_kqi_get_serv_addr(b"md") == b"sim://md"
    sim.script("kqi_get_serv_addr", text=b"")
    assert c_sdk.py_kqi_get_serv_addr(b"md") == b""


def test_status_fail_with_null_error_text_propagates_and_logs_nothing(sim, caplog):
    sim.script("kqi_strerror", fault="null_text")
    with caplog.at_level("DEBUG", logger="kqsdk"):
        with pytest.raises(SystemError, match=sdk_named("kqi_strerror")):
            c_sdk.c_status_fail(-1, "kqi_place_order_pb")
    assert caplog.records == []


# --- every binding, in a child process ---------------------------------------------

_SWEEP = textwrap.dedent(
    """
    import json, re, sys
    sys.path[:0] = [{tests!r}, {host!r}, {simpy!r}]
    import c_sdk, kqsim
    from bindings_table import BINDINGS

    VALUES = {{"request": b"r", "text": b"t", "int": 1, "double": 1.0, "bool": True, "object": None}}
    FAULTS = {{"exchange": ["null_res", "negative_len"], "typed_exchange": ["null_res", "negative_len"],
               "text": ["null_text"], "out_text": ["null_text"]}}
    sim = kqsim.Simulator()
    bad = []
    checked = 0
    for b in BINDINGS:
        for fault in FAULTS.get(b.shape, []):
            sim.reset()
            sim.script(b.sdk, status=0, response=b"12345", fault=fault)
            args = [VALUES[kind] for _, kind in b.params]
            try:
                result = getattr(c_sdk, b.name)(*args)
            except SystemError as e:
                if not re.search(r"(?<!\\w)" + re.escape(b.sdk) + r"(?!\\w)", str(e)):
                    bad.append([b.name, fault, "message: " + str(e)])
            except BaseException as e:
                bad.append([b.name, fault, type(e).__name__ + ": " + str(e)])
            else:
                bad.append([b.name, fault, "returned " + repr(result)[:80]])
            sim.script(b.sdk, status=-1)
            if b.shape in ("exchange", "typed_exchange"):
                result = getattr(c_sdk, b.name)(*args)
                if result != (-1, None):
                    bad.append([b.name, fault, "failure gave " + repr(result)[:80]])
            checked += 1
        if b.shape in ("exchange", "typed_exchange"):
            sim.reset()
            sim.script(b.sdk, status=0, fault="null_empty")
            try:
                result = getattr(c_sdk, b.name)(*[VALUES[kind] for _, kind in b.params])
            except BaseException as e:
                result = type(e).__name__ + ": " + str(e)
            if result != (0, b""):
                bad.append([b.name, "null_empty", "gave " + repr(result)[:80]])
            checked += 1
    sim.reset()
    print(json.dumps({{"checked": checked, "bad": bad}}))
    """
)


def test_every_binding_survives_every_bad_answer():
    script = _SWEEP.format(
        tests=str(ROOT / "tests"), host=str(ROOT / "tests" / "host"), simpy=str(ROOT / "sim" / "python")
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"child process died (rc {proc.returncode}):\n{proc.stderr[-2000:]}"
    report = json.loads(proc.stdout)
    pairs = sum(b.shape in ("exchange", "typed_exchange") for b in BINDINGS)
    texts = sum(b.shape in ("text", "out_text") for b in BINDINGS)
    assert report["checked"] == 3 * pairs + texts
    assert report["bad"] == []
