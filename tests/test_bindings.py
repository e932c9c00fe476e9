"""The 180 bindings, driven by the binding table: the module namespace, each
call shape against the simulated SDK's journal, argument-binding errors, str
through the adapter, conversion errors and the order in which arguments are
converted, and the bindings with a shape of their own."""

import pytest

import c_sdk
from bindings_table import (
    BINDINGS,
    BY_NAME,
    B,
    D,
    I,
    R,
    T,
    c_positions,
    of_shape,
    sample,
    sample_call,
    sample_kwargs,
    sdk_arguments,
)

SUCCESS = 0  # CSDK_OPERATE_SUCCESS of the stand-in host package
CONVERTED = (R, T, I, D, B)


def params(bindings):
    return [pytest.param(b, id=b.name) for b in bindings]


def binding_params(kinds, bindings=BINDINGS):
    return [
        pytest.param(b, i, id=f"{b.name}-{name}")
        for b in bindings
        for i, (name, kind) in enumerate(b.params)
        if kind in kinds
    ]


def fn(binding):
    return getattr(c_sdk, binding.name)


def typed(values):
    """Values with their types, so that 3 and 3.0 or 1 and True differ."""
    return [(type(v).__name__, v) for v in values]


def calls(sim):
    return [(c.fn, typed(c.args)) for c in sim.journal()]


def traceback_entries(excinfo):
    names, tb = [], excinfo.tb
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def assert_entries(excinfo, binding):
    entries = traceback_entries(excinfo)
    assert entries.count(f"c_sdk.{binding.name}") == 1
    if binding.adapted:
        assert entries.count("c_sdk.adapt_to_python3.wrapper") == 1


def call_both_ways(sim, binding):
    """Calls the binding positionally with the plain samples, then by keyword
    with the alternative ones; each makes exactly one SDK call with the
    converted values in C order. Returns both results."""
    args, sdk = sample_call(binding)
    first = fn(binding)(*args)
    assert calls(sim) == [(binding.sdk, typed(sdk))]
    sim.clear_journal()
    kwargs, sdk = sample_kwargs(binding)
    second = fn(binding)(**kwargs)
    assert calls(sim) == [(binding.sdk, typed(sdk))]
    return first, second


# --- the namespace -----------------------------------------------------------


def test_namespace_holds_exactly_the_table():
    module_names = {name for name in vars(c_sdk) if name.startswith("py_")}
    assert module_names == set(BY_NAME)
    functions = [fn(b) for b in BINDINGS]
    assert len({id(f) for f in functions}) == len(BINDINGS)
    for b, f in zip(BINDINGS, functions):
        assert callable(f), b.name
        assert f.__module__ == "c_sdk", b.name
        if b.adapted:
            assert (f.__name__, f.__qualname__) == ("wrapper", "adapt_to_python3.<locals>.wrapper"), b.name
        else:
            assert (f.__name__, f.__qualname__) == (b.name, b.name), b.name


# --- call shapes -------------------------------------------------------------

PAIR_OUTCOMES = [
    pytest.param(SUCCESS, b"\x00res\x00ponse\x00", b"\x00res\x00ponse\x00", id="success-with-nul"),
    pytest.param(SUCCESS, b"", b"", id="success-empty"),
    pytest.param(-7, b"left over", None, id="failure"),
]


def check_pair(sim, binding, status, response, expected):
    sim.script(binding.sdk, status=status, response=response)
    for result in call_both_ways(sim, binding):
        assert type(result) is tuple
        assert result == (status, expected)
        assert type(result[0]) is int


@pytest.mark.parametrize("status, response, expected", PAIR_OUTCOMES)
@pytest.mark.parametrize("binding", params(of_shape("exchange")))
def test_exchange(sim, binding, status, response, expected):
    check_pair(sim, binding, status, response, expected)


@pytest.mark.parametrize("status, response, expected", PAIR_OUTCOMES)
@pytest.mark.parametrize("binding", params(of_shape("typed_exchange")))
def test_typed_exchange(sim, binding, status, response, expected):
    check_pair(sim, binding, status, response, expected)


@pytest.mark.parametrize("status", [SUCCESS, -2147483648, 3])
@pytest.mark.parametrize("binding", params(of_shape("request_only")))
def test_request_only(sim, binding, status):
    sim.script(binding.sdk, status=status, response=b"never read")
    for result in call_both_ways(sim, binding):
        assert type(result) is int and result == status


@pytest.mark.parametrize("status", [SUCCESS, -123456])
@pytest.mark.parametrize("binding", params(of_shape("status")))
def test_status(sim, binding, status):
    sim.script(binding.sdk, status=status)
    for result in call_both_ways(sim, binding):
        assert type(result) is int and result == status


@pytest.mark.parametrize(
    "text, expected",
    [
        pytest.param(b"\xff\xfetext\x00after", b"\xff\xfetext", id="non-utf8-up-to-nul"),
        pytest.param(b"", b"", id="empty"),
    ],
)
@pytest.mark.parametrize("binding", params(of_shape("text")))
def test_text(sim, binding, text, expected):
    sim.script(binding.sdk, text=text)
    for result in call_both_ways(sim, binding):
        assert type(result) is bytes and result == expected


@pytest.mark.parametrize("binding", params(of_shape("no_result")))
def test_no_result(sim, binding):
    assert call_both_ways(sim, binding) == (None, None)


@pytest.mark.parametrize(
    "status, text, expected",
    [
        pytest.param(SUCCESS, b"host:1\x00junk", b"host:1", id="success"),
        pytest.param(SUCCESS, b"", b"", id="success-empty"),
        pytest.param(4, b"host:1", None, id="failure"),
    ],
)
@pytest.mark.parametrize("binding", params(of_shape("out_text")))
def test_out_text(sim, binding, status, text, expected):
    sim.script(binding.sdk, status=status, text=text)
    for result in call_both_ways(sim, binding):
        assert type(result) is type(expected) and result == expected


@pytest.mark.parametrize("binding", params(of_shape("callback")))
@pytest.mark.usefixtures("restore_globals")
def test_callback(sim, binding):
    (name, _), = binding.params
    first, second = object(), object()
    assert fn(binding)(first) is None
    assert c_sdk.f is first
    assert fn(binding)(**{name: second}) is None
    assert c_sdk.f is second
    # The SDK is handed the module's C callback each time.
    assert calls(sim) == [(binding.sdk, typed([True]))] * 2


def test_every_binding_has_a_shape_test():
    tested = {"exchange", "typed_exchange", "request_only", "status", "text", "no_result", "out_text", "callback"}
    assert {b.shape for b in BINDINGS} <= tested


# --- argument binding errors -------------------------------------------------


def binding_errors(b):
    """(positional, keywords, message) of calls that must fail to bind."""
    name, n = b.name, len(b.params)
    if n == 0:
        return [
            ((1,), {}, f"{name}() takes no arguments (1 given)"),
            ((), {"x": 1}, f"{name}() takes no keyword arguments"),
            ((1,), {"x": 1}, f"{name}() takes no keyword arguments"),
        ]
    args, _ = sample_call(b)
    kwargs = dict(zip(b.param_names, args))
    first = b.param_names[0]
    s = "" if n == 1 else "s"

    def count(given):
        return f"{name}() takes exactly {n} positional argument{s} ({given} given)"

    all_but_last = dict(list(kwargs.items())[:-1])
    return [
        ((), {}, count(0)),
        (args + (args[0],), {}, count(n + 1)),
        (args + (args[0],), {"bogus": 1}, count(n + 1)),
        ((), {**all_but_last, "bogus": 1}, count(n - 1)),
        ((), {**kwargs, "bogus": 1}, f"{name}() got an unexpected keyword argument 'bogus'"),
        (args[:1], kwargs, f"{name}() got multiple values for keyword argument '{first}'"),
    ]


@pytest.mark.parametrize("binding", params(BINDINGS))
def test_binding_errors_name_the_binding(sim, binding):
    for args, kwargs, message in binding_errors(binding):
        with pytest.raises(TypeError) as excinfo:
            fn(binding)(*args, **kwargs)
        assert str(excinfo.value) == message, (args, kwargs)
        assert_entries(excinfo, binding)
    assert sim.journal() == []


# --- str through the adapter -------------------------------------------------


@pytest.mark.parametrize("binding, index", binding_params((R, T)))
def test_str_text_is_accepted_exactly_by_adapted_bindings(sim, monkeypatch, binding, index):
    pairs = [sample(kind, i) for i, (_, kind) in enumerate(binding.params)]
    values = [v for v, _ in pairs]

    def calls_with(text):
        """The call positionally, then all by keyword, with `text` at `index`."""
        args = values[:index] + [text] + values[index + 1 :]
        yield lambda: fn(binding)(*args)
        yield lambda: fn(binding)(**dict(zip(binding.param_names, args)))

    if binding.adapted:
        per_param = [s for _, s in pairs]
        per_param[index] = (b"s%d" % index, 2) if binding.params[index][1] == R else (b"s%d" % index,)
        for call in calls_with("s%d" % index):
            call()
            assert calls(sim) == [(binding.sdk, typed(sdk_arguments(binding, per_param)))]
            sim.clear_journal()
        for call in calls_with("\u00e9"):
            with pytest.raises(UnicodeEncodeError):
                call()
        # With IS_PY2 set, the wrapper hands the str on and the binding refuses it.
        monkeypatch.setattr(c_sdk, "IS_PY2", True)
    for call in calls_with("s"):
        with pytest.raises(TypeError) as excinfo:
            call()
        assert_entries(excinfo, binding)
    assert sim.journal() == []


# --- conversion errors -------------------------------------------------------


class TruthError(Exception):
    pass


class BadTruth:
    def __bool__(self):
        raise TruthError("no truth value")


# A value of each kind that fails to convert, and the error it must raise
# (message: a required substring, or None where the interpreter words it).
BAD_VALUES = {
    R: (None, TypeError, None),
    T: (None, TypeError, None),
    I: ("x", TypeError, "an integer is required"),
    D: (None, TypeError, None),
    B: (BadTruth(), TruthError, "no truth value"),
}


@pytest.mark.parametrize("binding, index", binding_params(CONVERTED))
def test_conversion_error_stops_before_the_sdk(sim, binding, index):
    args = list(sample_call(binding)[0])
    bad, error, message = BAD_VALUES[binding.params[index][1]]
    args[index] = bad
    with pytest.raises(error) as excinfo:
        fn(binding)(*args)
    if message is not None:
        assert str(excinfo.value) == message
    assert_entries(excinfo, binding)
    assert sim.journal() == []


class Tagged:
    """Fails every conversion, with its class name in the error."""

    def _fail(self, *args):
        raise ValueError(type(self).__name__)

    __len__ = __int__ = __float__ = __bool__ = _fail


def tagged(index):
    # Bytes conversion names the type ("expected bytes, Bad3X found"); the
    # others raise ValueError("Bad3X"). The trailing X keeps Bad1X out of Bad10X.
    return type(f"Bad{index}X", (Tagged,), {})()


@pytest.mark.parametrize(
    "binding", params([b for b in BINDINGS if sum(k in CONVERTED for _, k in b.params) >= 2])
)
def test_first_failing_argument_in_c_order_is_reported(sim, binding):
    good = sample_call(binding)[0]
    order = c_positions(binding)
    for j in range(len(order)):
        # Good values before C position j, bad ones from there on.
        bad_from_here = set(order[j:])
        args = [tagged(i) if i in bad_from_here else good[i] for i in range(len(good))]
        with pytest.raises((TypeError, ValueError)) as excinfo:
            fn(binding)(*args)
        reported = [i for i in bad_from_here if f"Bad{i}X" in str(excinfo.value)]
        assert reported == [order[j]], (j, str(excinfo.value))
    assert sim.journal() == []


@pytest.mark.parametrize(
    "binding", params([BY_NAME[n] for n in ("py_kqi_last_tick", "py_kqi_get_cash_pb_v2", "py_kqi_log")])
)
@pytest.mark.parametrize(
    "req, error",
    [
        pytest.param(5, TypeError, id="no-length"),
        pytest.param([b"x"], TypeError, id="list"),
        pytest.param(memoryview(b"x"), TypeError, id="memoryview"),
    ],
)
def test_request_must_be_bytes_or_bytearray(sim, binding, req, error):
    with pytest.raises(error):
        fn(binding)(req)
    assert sim.journal() == []


@pytest.mark.parametrize(
    "binding", params([BY_NAME[n] for n in ("py_kqi_last_tick", "py_kqi_history_bars_pb", "py_kqi_add_parameters")])
)
def test_request_kinds_pass_whole(sim, binding):
    class Req(bytes):
        pass

    sim.script(binding.sdk, status=SUCCESS)
    for req in (b"", bytearray(), bytearray(b"\x00ab\x00"), Req(b"sub\x00class")):
        fn(binding)(req)
        assert calls(sim) == [(binding.sdk, typed([bytes(req), len(req)]))]
        sim.clear_journal()


# --- bindings with a shape of their own --------------------------------------


class Success:
    """A CSDK_OPERATE_SUCCESS that records which comparison a binding makes."""

    def __init__(self, equal):
        self.equal, self.used = equal, []

    def __eq__(self, other):
        self.used.append("==")
        return self.equal

    def __ne__(self, other):
        self.used.append("!=")
        return not self.equal

    __hash__ = None


@pytest.mark.parametrize("equal", [True, False])
def test_get_serv_addr_tests_the_status_with_ne(sim, monkeypatch, equal):
    sim.script("kqi_get_serv_addr", status=9, text=b"addr")
    success = Success(equal)
    monkeypatch.setattr(c_sdk, "CSDK_OPERATE_SUCCESS", success)
    assert c_sdk.py_kqi_get_serv_addr(serv_id="id") == (b"addr" if equal else None)
    assert success.used == ["!="]
    assert calls(sim) == [("kqi_get_serv_addr", typed([b"id"]))]


def test_get_serv_addr_missing_success_constant_raises_after_the_call(sim, monkeypatch):
    monkeypatch.delattr(c_sdk, "CSDK_OPERATE_SUCCESS")
    with pytest.raises(NameError, match="^name 'CSDK_OPERATE_SUCCESS' is not defined$"):
        c_sdk.py_kqi_get_serv_addr(b"id")
    assert [c.fn for c in sim.journal()] == ["kqi_get_serv_addr"]


def test_algo_order_batch_passes_request_then_two_texts(sim):
    sim.script("kqi_algo_order_batch_pb", status=SUCCESS, response=b"ok")
    assert c_sdk.py_kqi_algo_order_batch(b"", b"", b"") == (SUCCESS, b"ok")
    assert c_sdk.py_kqi_algo_order_batch(b"r\x00q", "twap\x00x", bytearray(b"p=1")) == (SUCCESS, b"ok")
    assert c_sdk.py_kqi_algo_order_batch(algo_params="p", req="rq", algo_name=b"n") == (SUCCESS, b"ok")
    assert calls(sim) == [
        ("kqi_algo_order_batch_pb", typed([b"", 0, b"", b""])),
        ("kqi_algo_order_batch_pb", typed([b"r\x00q", 3, b"twap", b"p=1"])),
        ("kqi_algo_order_batch_pb", typed([b"rq", 2, b"n", b"p"])),
    ]


def test_smart_reorder_converts_each_of_its_eleven(sim):
    sim.script("kqi_smart_reorder", status=-4)
    result = c_sdk.py_kqi_smart_reorder("600000.SH", 10, True, 2, 3, 4, 5, 2.9, -6, 7, "acct")
    assert result == -4
    assert calls(sim) == [
        ("kqi_smart_reorder", typed([b"600000.SH", 10.0, 1, 2, 3, 4, 5, 2, -6, 7, b"acct"])),
    ]
    sim.clear_journal()
    args = ["s", 1.0, 1, 1, 1, 1, 1, 1, 1, 1, "a"]
    for index, bad, error in [(2, "12", TypeError), (2, 2**31, OverflowError), (0, None, TypeError)]:
        with pytest.raises(error):
            c_sdk.py_kqi_smart_reorder(*args[:index], bad, *args[index + 1 :])
    assert sim.journal() == []


def test_set_backtest_config_passes_twelve_values(sim):
    sim.script("kqi_set_backtest_config", status=17)
    numbers = (1000000, 0.0, 0.0003, 0, 0.0001, 0.1, 0.2, 1.9, 0, True)
    expected = [1000000.0, 0.0, 0.0003, 0.0, 0.0001, 0.1, 0.2, 1, 0, 1]
    assert c_sdk.py_kqi_set_backtest_config(b"start", b"end", *numbers) == 17
    assert c_sdk.py_kqi_set_backtest_config("start", "end", *numbers) == 17
    assert calls(sim) == [("kqi_set_backtest_config", typed([b"start", b"end", *expected]))] * 2
    sim.clear_journal()
    with pytest.raises(TypeError) as excinfo:
        c_sdk.py_kqi_set_backtest_config(b"start", b"end", *numbers[:-1])
    assert str(excinfo.value) == "py_kqi_set_backtest_config() takes exactly 12 positional arguments (11 given)"
    with pytest.raises(TypeError, match="^an integer is required$"):
        c_sdk.py_kqi_set_backtest_config(b"start", b"end", *numbers[:-3], "1", 0, 1)
    assert sim.journal() == []


@pytest.mark.parametrize("name", ["py_kqi_get_accounts", "py_kqi_get_ext_errormsg"])
def test_bindings_without_parameters_refuse_any_argument(sim, name):
    f = getattr(c_sdk, name)
    for args, kwargs, message in [
        ((None,), {}, f"{name}() takes no arguments (1 given)"),
        ((1, 2), {}, f"{name}() takes no arguments (2 given)"),
        ((), {"req": b""}, f"{name}() takes no keyword arguments"),
        ((1,), {"req": b""}, f"{name}() takes no keyword arguments"),
    ]:
        with pytest.raises(TypeError) as excinfo:
            f(*args, **kwargs)
        assert str(excinfo.value) == message
    assert sim.journal() == []
    f()
    assert len(sim.journal()) == 1


def test_set_backtest_intraday_req_is_an_integer(sim):
    assert c_sdk.py_kqi_set_backtest_intraday(1) is None
    assert c_sdk.py_kqi_set_backtest_intraday(req=7.5) is None
    assert calls(sim) == [("kqi_set_backtest_intraday", typed([1])), ("kqi_set_backtest_intraday", typed([7]))]
    sim.clear_journal()
    for bad in (b"x", "1", None):
        with pytest.raises(TypeError, match="^an integer is required$"):
            c_sdk.py_kqi_set_backtest_intraday(bad)
    assert sim.journal() == []


def test_current_converts_and_passes_in_c_order(sim):
    sim.script("kqi_current_pb", status=SUCCESS, response=b"quotes")
    assert c_sdk.py_kqi_current(symbols="600000", fields=b"x", include_call_auction=False) == (SUCCESS, b"quotes")
    assert c_sdk.py_kqi_current(b"s", b"f", [0]) == (SUCCESS, b"quotes")
    assert calls(sim) == [
        ("kqi_current_pb", typed([b"600000", False, b"x"])),
        ("kqi_current_pb", typed([b"s", True, b"f"])),
    ]
    sim.clear_journal()
    # symbols fine, fields and the flag bad: the flag comes first in C order.
    with pytest.raises(TruthError):
        c_sdk.py_kqi_current(b"s", None, BadTruth())
    with pytest.raises(TypeError):
        c_sdk.py_kqi_current(b"s", None, True)
    assert sim.journal() == []
