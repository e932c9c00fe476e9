"""Statuses: the helpers c_status_ok and c_status_fail, the error text of a
status, and how the buffer-exchange calls decide between a response and None.

Success is equality with the module global CSDK_OPERATE_SUCCESS, looked up
afresh at every comparison; an SDK failure is never an exception.
"""

import builtins
import logging
import traceback

import pytest

import c_sdk

DEFAULT_TEXT = "kqsdk error {}"  # the simulator's error text for a code


def module_entries(exc):
    return [e.name for e in traceback.extract_tb(exc.__traceback__) if e.filename != __file__]


class FakeLogger:
    """Stands in for kqsdklogger and keeps every debug call as given."""

    def __init__(self):
        self.calls = []

    def debug(self, *args, **kwargs):
        self.calls.append((args, kwargs))


@pytest.fixture
def logger(restore_globals):
    fake = FakeLogger()
    c_sdk.kqsdklogger = fake
    return fake


@pytest.fixture
def kqsdk_log(caplog):
    caplog.set_level(logging.DEBUG, logger="kqsdk")
    return caplog


def kqsdk_messages(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "kqsdk"]


# --- c_status_ok and c_status_fail ------------------------------------------


def test_helper_docstrings_and_defaults():
    assert c_sdk.c_status_ok.__doc__ == "\n    c api 调用返回值status是否ok\n    "
    assert c_sdk.c_status_fail.__doc__ == "\n    c api 调用返回值status是否fail\n    "
    assert c_sdk.c_status_fail.__defaults__ == ("",)
    assert c_sdk.c_status_ok.__defaults__ is None


@pytest.mark.parametrize("status, ok", [(0, True), (1, False), (-1, False), (False, True), (0.0, True)])
def test_c_status_ok(sim, status, ok):
    assert c_sdk.c_status_ok(status) is ok
    assert c_sdk.c_status_ok(status=status) is ok
    assert sim.journal() == []


def test_success_is_not_a_failure_and_logs_nothing(sim, kqsdk_log, logger):
    assert c_sdk.c_status_fail(c_sdk.CSDK_OPERATE_SUCCESS) is False
    assert c_sdk.c_status_fail(0, "kqi_place_order_pb") is False
    assert logger.calls == [] and kqsdk_messages(kqsdk_log) == []
    assert sim.journal() == []  # no error text was fetched


@pytest.mark.parametrize(
    "args, message",
    [
        ((5,), "invoke c fun error code=5, error info=kqsdk error 5"),
        ((5, ""), "invoke c fun error code=5, error info=kqsdk error 5"),
        ((-3, "kqi_place_order_pb"), "invoke c fun=kqi_place_order_pb error code=-3, error info=kqsdk error -3"),
        ((7, b"x"), "invoke c fun=b'x' error code=7, error info=kqsdk error 7"),
        ((7, None), "invoke c fun error code=7, error info=kqsdk error 7"),
        ((7, [1]), "invoke c fun=[1] error code=7, error info=kqsdk error 7"),
        ((True,), "invoke c fun error code=True, error info=kqsdk error 1"),
    ],
)
def test_failure_logs_one_debug_line(sim, kqsdk_log, args, message):
    assert c_sdk.c_status_fail(*args) is True
    assert kqsdk_messages(kqsdk_log) == [(logging.DEBUG, message)]
    code = int(args[0])
    assert [c.args for c in sim.calls("kqi_strerror")] == [(code,)]


def test_failure_calls_debug_with_one_str(logger):
    assert c_sdk.c_status_fail(status=4, cfunname="kqi_x") is True
    assert logger.calls == [(("invoke c fun=kqi_x error code=4, error info=kqsdk error 4",), {})]
    assert type(logger.calls[0][0][0]) is str


def test_logged_text_comes_from_the_module_global_strerror(sim, logger):
    c_sdk.py_kqi_strerror = lambda code: b"custom %d" % code
    c_sdk.c_status_fail(9)
    assert logger.calls == [(("invoke c fun error code=9, error info=custom 9",), {})]
    assert sim.journal() == []
    # The direct entry point keeps the SDK's text.
    assert c_sdk.kqi_strerror(9) == b"kqsdk error 9"


def test_error_text_is_decoded_as_utf8(sim, logger):
    sim.script("kqi_strerror", text="连接失败".encode())
    c_sdk.c_status_fail(2)
    assert logger.calls == [(("invoke c fun error code=2, error info=连接失败",), {})]


def test_non_utf8_error_text_raises(sim, logger):
    sim.script("kqi_strerror", text=b"bad \xff text")
    with pytest.raises(UnicodeDecodeError) as info:
        c_sdk.c_status_fail(2, "kqi_x")
    assert logger.calls == []
    assert module_entries(info.value) == ["c_sdk.c_status_fail"]


def test_failing_strerror_propagates(sim, logger):
    # "3" differs from 0, and py_kqi_strerror refuses it.
    with pytest.raises(TypeError, match="^an integer is required$") as info:
        c_sdk.c_status_fail("3")
    assert module_entries(info.value) == ["c_sdk.c_status_fail", "c_sdk.py_kqi_strerror"]
    assert logger.calls == [] and sim.journal() == []


def test_missing_logger_matters_only_on_failure(restore_globals):
    del c_sdk.kqsdklogger
    assert c_sdk.c_status_fail(0) is False
    with pytest.raises(NameError, match="^name 'kqsdklogger' is not defined$"):
        c_sdk.c_status_fail(1)


@pytest.mark.parametrize("helper", ["c_status_ok", "c_status_fail"])
def test_helpers_need_the_success_value(restore_globals, helper):
    del c_sdk.CSDK_OPERATE_SUCCESS
    with pytest.raises(NameError) as info:
        getattr(c_sdk, helper)(0)
    assert str(info.value) == "name 'CSDK_OPERATE_SUCCESS' is not defined"
    assert module_entries(info.value) == [f"c_sdk.{helper}"]


class Verdict:
    """A success value whose comparisons answer with fixed objects."""

    def __init__(self, eq, ne):
        self.eq, self.ne = eq, ne

    def __eq__(self, other):
        return self.eq

    def __ne__(self, other):
        return self.ne

    __hash__ = None


def test_helpers_return_the_comparison_result_itself(restore_globals, logger):
    c_sdk.CSDK_OPERATE_SUCCESS = Verdict("equal", "differs")
    assert c_sdk.c_status_ok(0) == "equal"
    assert c_sdk.c_status_fail(0) == "differs"  # truthy: logged
    assert len(logger.calls) == 1
    c_sdk.CSDK_OPERATE_SUCCESS = Verdict([], [])
    assert c_sdk.c_status_fail(5) == []  # falsy: not logged
    assert len(logger.calls) == 1


# --- py_kqi_strerror ---------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, code",
    [((3,), {}, 3), ((), {"errorno": 3}, 3), ((True,), {}, 1), ((2.9,), {}, 2), ((-2.9,), {}, -2)],
)
def test_strerror(sim, args, kwargs, code):
    text = c_sdk.py_kqi_strerror(*args, **kwargs)
    assert text == DEFAULT_TEXT.format(code).encode()
    assert [c.args for c in sim.calls("kqi_strerror")] == [(code,)]
    assert c_sdk.kqi_strerror(code) == text


def test_strerror_rejects_text_without_calling_the_sdk(sim):
    with pytest.raises(TypeError, match="^an integer is required$") as info:
        c_sdk.py_kqi_strerror("3")
    assert sim.journal() == []
    assert module_entries(info.value) == ["c_sdk.py_kqi_strerror"]


def test_strerror_returns_the_text_unchanged(sim):
    sim.script("kqi_strerror", text=b"\xff\xfe not utf-8")
    assert c_sdk.py_kqi_strerror(1) == c_sdk.kqi_strerror(1) == b"\xff\xfe not utf-8"
    assert c_sdk.py_kqi_strerror.__doc__ is None


# --- the buffer-exchange rules ----------------------------------------------

# name, SDK function, arguments, C arguments the SDK receives
EXCHANGES = [
    ("py_kqi_last_tick", "kqi_last_tick_pb", (b"r\x00q",), (b"r\x00q", 3)),
    ("py_kqi_history_bars_pb", "kqi_history_bars_pb", (bytearray(b"req"),), (b"req", 3)),
    ("py_kqi_algo_order_batch", "kqi_algo_order_batch_pb", (b"r", "name", b"p"), (b"r", 1, b"name", b"p")),
    ("py_kqi_current", "kqi_current_pb", ("600000", b"f", 1), (b"600000", True, b"f")),
    ("py_kqi_get_accounts", "kqi_get_account_info_pb", (), ()),
]
EXCHANGE_IDS = [e[0] for e in EXCHANGES]


@pytest.mark.parametrize("name, sdk, args, c_args", EXCHANGES, ids=EXCHANGE_IDS)
def test_exchange_success_returns_the_whole_response(sim, name, sdk, args, c_args):
    for response in (b"", b"\x00resp\x00onse\x00", bytes(range(256))):
        sim.script(sdk, response=response)
        result = getattr(c_sdk, name)(*args)
        assert result == (0, response) and type(result[1]) is bytes
    assert sim.calls(sdk) == [(sdk, c_args)] * 3


@pytest.mark.parametrize("name, sdk, args, c_args", EXCHANGES, ids=EXCHANGE_IDS)
def test_exchange_failure_returns_none_whatever_the_response(sim, name, sdk, args, c_args):
    sim.script(sdk, response=b"left behind")
    for status in (1, -1, -2147483648):
        sim.script(sdk, status=status)
        assert getattr(c_sdk, name)(*args) == (status, None)


class NeverEqualInt(int):
    """An int whose own comparisons win over int's (it is the subclass)."""

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return True

    __hash__ = int.__hash__


SUCCESS_VALUES = [
    # value, statuses that count as success
    (0, {0}),
    (NeverEqualInt(0), set()),
    (0.0, {0}),
    (False, {0}),
    (5, {5}),
    ("0", set()),
    (None, set()),
    (object(), set()),
]


@pytest.mark.parametrize(
    "value, successes", SUCCESS_VALUES, ids=["0", "never-equal-int", "0.0", "False", "5", "str-0", "None", "object"]
)
def test_success_is_python_equality_with_the_module_global(sim, restore_globals, value, successes):
    c_sdk.CSDK_OPERATE_SUCCESS = value
    sim.script("kqi_last_tick_pb", response=b"tick")
    sim.script("kqi_get_account_info_pb", response=b"acct")
    for status in (0, 5):
        sim.script("kqi_last_tick_pb", status=status)
        sim.script("kqi_get_account_info_pb", status=status)
        ok = status in successes
        assert c_sdk.py_kqi_last_tick(b"r") == (status, b"tick" if ok else None)
        assert c_sdk.py_kqi_get_accounts() == (status, b"acct" if ok else None)


def test_success_value_falls_back_to_builtins(sim, restore_globals, monkeypatch):
    del c_sdk.CSDK_OPERATE_SUCCESS
    monkeypatch.setattr(builtins, "CSDK_OPERATE_SUCCESS", 3, raising=False)
    sim.script("kqi_last_tick_pb", status=3, response=b"tick")
    assert c_sdk.py_kqi_last_tick(b"r") == (3, b"tick")
    assert c_sdk.c_status_ok(3) is True


MISSING_SUCCESS = [
    ("py_kqi_last_tick", "kqi_last_tick_pb", (b"r",)),
    ("py_kqi_history_bars_pb", "kqi_history_bars_pb", (b"r",)),
    ("py_kqi_current", "kqi_current_pb", (b"s", b"f", False)),
    ("py_kqi_get_accounts", "kqi_get_account_info_pb", ()),
    ("py_kqi_get_serv_addr", "kqi_get_serv_addr", (b"id",)),
]


@pytest.mark.parametrize("name, sdk, args", MISSING_SUCCESS, ids=[m[0] for m in MISSING_SUCCESS])
def test_missing_success_value_raises_after_the_sdk_call(sim, restore_globals, name, sdk, args):
    del c_sdk.CSDK_OPERATE_SUCCESS
    with pytest.raises(NameError) as info:
        getattr(c_sdk, name)(*args)
    assert str(info.value) == "name 'CSDK_OPERATE_SUCCESS' is not defined"
    assert len(sim.calls(sdk)) == 1
    adapted = getattr(c_sdk, name).__name__ == "wrapper"
    assert module_entries(info.value) == (["c_sdk.adapt_to_python3.wrapper"] if adapted else []) + [f"c_sdk.{name}"]


def test_other_shapes_never_read_the_success_value(sim, restore_globals):
    del c_sdk.CSDK_OPERATE_SUCCESS
    for sdk in ("kqi_cancel_all_orders_pb", "kqi_log_pb", "kqi_set_token"):
        sim.script(sdk, status=4)
    assert c_sdk.py_kqi_cancel_all_orders(b"r") == 4  # request-only
    assert c_sdk.py_kqi_log(b"r") == 4
    assert c_sdk.py_kqi_set_token(b"t") == 4  # status
    assert c_sdk.py_kqi_get_orgcode() == b"org"  # text
    assert c_sdk.py_kqi_set_serv_addr(b"a") is None  # no result
    assert c_sdk.py_kqi_strerror(4) == b"kqsdk error 4"


class Raises(Exception):
    pass


class EqRaises:
    def __eq__(self, other):
        raise Raises("compare")

    __ne__ = __eq__
    __hash__ = None


class BadTruth:
    def __bool__(self):
        raise Raises("truth")


@pytest.mark.parametrize("value", [EqRaises(), Verdict(BadTruth(), BadTruth())], ids=["comparison", "truth"])
def test_comparison_errors_propagate_after_the_sdk_call(sim, restore_globals, value):
    c_sdk.CSDK_OPERATE_SUCCESS = value
    for call in (lambda: c_sdk.py_kqi_last_tick(b"r"), lambda: c_sdk.py_kqi_get_serv_addr(b"id")):
        with pytest.raises(Raises):
            call()
    assert [c.fn for c in sim.journal()] == ["kqi_last_tick_pb", "kqi_get_serv_addr"]


# --- py_kqi_get_serv_addr: success is `!=` being false -------------------------


@pytest.mark.parametrize(
    "eq, ne, exchange, serv_addr",
    [
        (True, True, (0, b"tick"), None),  # == says success, != says failure
        (False, False, (0, None), b"sim://id"),
    ],
)
def test_serv_addr_asks_not_equal(sim, restore_globals, logger, eq, ne, exchange, serv_addr):
    c_sdk.CSDK_OPERATE_SUCCESS = Verdict(eq, ne)
    sim.script("kqi_last_tick_pb", response=b"tick")
    assert c_sdk.py_kqi_last_tick(b"r") == exchange
    assert c_sdk.py_kqi_get_serv_addr(b"id") == serv_addr


@pytest.mark.parametrize("status, text, expected", [(0, "", b""), (0, "tcp://h:1", b"tcp://h:1"), (3, "stale", None)])
def test_serv_addr_result(sim, status, text, expected):
    sim.script("kqi_get_serv_addr", status=status, text=text)
    assert c_sdk.py_kqi_get_serv_addr("id") == expected
    assert sim.calls("kqi_get_serv_addr") == [("kqi_get_serv_addr", (b"id",))]
