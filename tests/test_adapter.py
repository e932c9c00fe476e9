"""The platform probes and adapt_to_python3.

The probes ask the module global `platform` at each call. The adapter's
wrapper hands its function every top-level str argument as ASCII bytes,
unless the module global IS_PY2 is true; 59 bindings are stored through it.
"""

import sys
import traceback

import pytest

import c_sdk
from bindings_table import BINDINGS, sample_call, sample_kwargs

WRAPPER = "c_sdk.adapt_to_python3.wrapper"


def module_entries(exc):
    return [e.name for e in traceback.extract_tb(exc.__traceback__) if e.filename != __file__]


def echo(*args, **kwargs):
    return args, kwargs


# --- platform probes ---------------------------------------------------------


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux only")
def test_probes_on_linux():
    assert c_sdk.is_linux() is True
    assert c_sdk.is_windows() is False


class FakePlatform:
    def __init__(self, system):
        self.system = system

    def uname(self):
        return (self.system, "host", "1.0", "#1", "x86_64")


@pytest.mark.parametrize(
    "system, windows, linux",
    [("Windows", True, False), ("WINDOWS", True, False), ("Linux", False, True), ("Darwin", False, False)],
)
def test_probes_ask_the_module_global_platform(restore_globals, system, windows, linux):
    c_sdk.platform = FakePlatform(system)
    assert c_sdk.is_windows() is windows
    assert c_sdk.is_linux() is linux


class NoUname:
    pass


class UnameRaises:
    def uname(self):
        raise OSError("uname failed")


@pytest.mark.parametrize(
    "fake, exc_type",
    [(NoUname(), AttributeError), (UnameRaises(), OSError), (FakePlatform(None), AttributeError)],
    ids=["no-uname", "uname-raises", "name-not-str"],
)
def test_probe_errors_propagate(restore_globals, fake, exc_type):
    c_sdk.platform = fake
    for probe in ("is_windows", "is_linux"):
        with pytest.raises(exc_type) as info:
            getattr(c_sdk, probe)()
        assert module_entries(info.value) == [f"c_sdk.{probe}"]


def test_probe_without_platform(restore_globals):
    del c_sdk.platform
    with pytest.raises(NameError, match="^name 'platform' is not defined$"):
        c_sdk.is_linux()


# --- adapt_to_python3 --------------------------------------------------------


def test_wrapper_identity():
    wrapper = c_sdk.adapt_to_python3(echo)
    assert wrapper.__name__ == "wrapper"
    assert wrapper.__qualname__ == "adapt_to_python3.<locals>.wrapper"
    assert wrapper.__module__ == "c_sdk"
    assert wrapper.__doc__ is None
    assert not hasattr(wrapper, "__wrapped__")
    assert c_sdk.adapt_to_python3(func=echo) is not wrapper  # a new function each time


def test_adapter_docstring():
    doc = c_sdk.adapt_to_python3.__doc__
    assert doc.startswith("\n     ") and doc.endswith("\n     ")
    assert doc.strip() and "\n" not in doc.strip()


def test_adapting_does_not_touch_the_function():
    # Nothing is called or inspected until the wrapper is.
    wrapper = c_sdk.adapt_to_python3(5)
    with pytest.raises(TypeError) as info:
        wrapper()
    assert module_entries(info.value) == [WRAPPER]


def test_adapt_len():
    assert c_sdk.adapt_to_python3(len)("abc") == 3


def test_str_arguments_become_ascii_bytes():
    args, kwargs = c_sdk.adapt_to_python3(echo)("abc", b"raw", 7, "", key="value", other=b"b", n=None)
    assert args == (b"abc", b"raw", 7, b"")
    assert kwargs == {"key": b"value", "other": b"b", "n": None}
    assert list(kwargs) == ["key", "other", "n"]
    assert all(type(a) is bytes for a in args if isinstance(a, (bytes, str)))


def test_many_arguments_are_all_converted():
    texts = [str(i) for i in range(40)]
    args, kwargs = c_sdk.adapt_to_python3(echo)(0, *texts, **{f"k{i}": t for i, t in enumerate(texts)})
    assert args == (0, *(t.encode() for t in texts))
    assert kwargs == {f"k{i}": t.encode() for i, t in enumerate(texts)}


class Upper(str):
    def encode(self, *args):
        calls.append(args)
        return b"OWN:" + str.encode(self.upper(), *args)


calls = []


def test_str_subclasses_use_their_own_encode():
    calls.clear()
    args, kwargs = c_sdk.adapt_to_python3(echo)(Upper("ab"), key=Upper("cd"))
    assert args == (b"OWN:AB",) and kwargs == {"key": b"OWN:CD"}
    assert calls == [("ascii",), ("ascii",)]


def test_containers_and_other_objects_pass_unchanged():
    items = [["s"], ("t",), {"k": "v"}, bytearray(b"x"), 1.5, None]
    args, kwargs = c_sdk.adapt_to_python3(echo)(*items, inner=["u"])
    assert all(got is given for got, given in zip(args, items, strict=True))
    assert args[0] == ["s"] and kwargs["inner"] == ["u"]


def test_callers_kwargs_are_not_changed():
    given = {"a": "text", "b": 1}
    _, received = c_sdk.adapt_to_python3(echo)(**given)
    assert given == {"a": "text", "b": 1}
    assert received == {"a": b"text", "b": 1}
    received["c"] = 3
    assert "c" not in given


@pytest.mark.parametrize(
    "args, kwargs", [(("é",), {}), (("ok", "naïve"), {}), ((), {"key": "\u4e2d"})], ids=["first", "second", "keyword"]
)
def test_non_ascii_text_raises_before_the_call(args, kwargs):
    called = []
    wrapper = c_sdk.adapt_to_python3(lambda *a, **k: called.append(a))
    with pytest.raises(UnicodeEncodeError) as info:
        wrapper(*args, **kwargs)
    assert info.value.encoding == "ascii"
    assert called == []
    assert module_entries(info.value) == [WRAPPER]


def test_exceptions_from_the_function_propagate_unchanged():
    class Failure(Exception):
        pass

    error = Failure("inner")

    def failing(*args):
        raise error

    with pytest.raises(Failure) as info:
        c_sdk.adapt_to_python3(failing)("a")
    assert info.value is error
    assert module_entries(info.value) == [WRAPPER]


@pytest.mark.parametrize("flag", [True, "yes", [0]])
def test_true_is_py2_passes_str_through(restore_globals, flag):
    c_sdk.IS_PY2 = flag
    args, kwargs = c_sdk.adapt_to_python3(echo)("abc", key="é")
    assert args == ("abc",) and kwargs == {"key": "é"}


@pytest.mark.parametrize("flag", [False, None, ""])
def test_false_is_py2_encodes(restore_globals, flag):
    c_sdk.IS_PY2 = flag
    assert c_sdk.adapt_to_python3(echo)("abc") == ((b"abc",), {})


class TruthRaises:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def test_missing_is_py2_raises(restore_globals):
    del c_sdk.IS_PY2
    with pytest.raises(NameError, match="^name 'IS_PY2' is not defined$") as info:
        c_sdk.adapt_to_python3(echo)(b"abc")
    assert module_entries(info.value) == [WRAPPER]
    c_sdk.IS_PY2 = TruthRaises()
    with pytest.raises(ZeroDivisionError) as info:
        c_sdk.adapt_to_python3(echo)("abc")
    assert module_entries(info.value) == [WRAPPER]


# --- adapted bindings --------------------------------------------------------


def test_adapted_binding_passes_ascii_bytes_to_the_sdk(sim):
    assert c_sdk.py_kqi_place_order("abc") == (0, b"")
    c_sdk.py_kqi_current(symbols="600000", fields=b"x", include_call_auction=False)
    c_sdk.py_kqi_set_bus_info("addr", user_name="me", password=b"pw")
    assert [(c.fn, c.args) for c in sim.journal()] == [
        ("kqi_place_order_pb", (b"abc", 3)),
        ("kqi_current_pb", (b"600000", False, b"x")),
        ("kqi_set_bus_info", (b"addr", b"me", b"pw")),
    ]


@pytest.mark.parametrize(
    "call",
    [
        lambda: c_sdk.py_kqi_place_order("é"),
        lambda: c_sdk.py_kqi_current(symbols="600000", fields="ß", include_call_auction=False),
        lambda: c_sdk.py_kqi_set_token(token="tökén"),
    ],
    ids=["place_order", "current", "set_token"],
)
def test_adapted_binding_non_ascii_makes_no_sdk_call(sim, call):
    with pytest.raises(UnicodeEncodeError) as info:
        call()
    assert sim.journal() == []
    assert module_entries(info.value) == [WRAPPER]


def test_is_py2_lets_bindings_see_str(sim, restore_globals):
    c_sdk.IS_PY2 = True
    with pytest.raises(TypeError) as info:
        c_sdk.py_kqi_place_order("abc")
    assert module_entries(info.value) == [WRAPPER, "c_sdk.py_kqi_place_order"]
    with pytest.raises(TypeError):
        c_sdk.py_kqi_set_token("tok")
    assert sim.journal() == []
    assert c_sdk.py_kqi_set_token(b"tok") == 0


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("py_kqi_place_order", (), "py_kqi_place_order() takes exactly 1 positional argument (0 given)"),
        ("py_kqi_set_bus_info", ("a", "b"), "py_kqi_set_bus_info() takes exactly 3 positional arguments (2 given)"),
        ("py_kqi_get_orgcode", ("x",), "py_kqi_get_orgcode() takes no arguments (1 given)"),
    ],
)
def test_count_errors_name_the_binding(sim, name, args, message):
    with pytest.raises(TypeError) as info:
        getattr(c_sdk, name)(*args)
    assert str(info.value) == message
    assert module_entries(info.value) == [WRAPPER, f"c_sdk.{name}"]
    assert sim.journal() == []


def test_non_adapted_binding_rejects_str(sim):
    with pytest.raises(TypeError):
        c_sdk.py_kqi_set_account_id("acct")
    assert sim.journal() == []


def outcome(call):
    try:
        return "returned", call()
    except Exception as e:  # every outcome is compared
        return type(e).__name__, str(e), module_entries(e)


@pytest.mark.parametrize("b", BINDINGS, ids=[b.name for b in BINDINGS])
def test_a_wrapped_binding_behaves_as_through_the_generic_call(sim, b):
    # A wrapper calls a binding of the module through its C entry; a wrapper
    # of any other callable through the generic call. Both give the same
    # results, errors and SDK calls.
    binding = getattr(c_sdk, b.name)
    binding = binding.__closure__[0].cell_contents if b.adapted else binding
    direct = c_sdk.adapt_to_python3(binding)
    generic = c_sdk.adapt_to_python3(lambda *args, **kwargs: binding(*args, **kwargs))
    args, _ = sample_call(b)
    kwargs, _ = sample_kwargs(b)
    as_str = [a.decode("latin-1") if isinstance(a, bytes) else a for a in args]
    calls = [lambda w: w(*args), lambda w: w(**kwargs), lambda w: w(*as_str), lambda w: w(*args, None),
             lambda w: w(*args, bogus=1), lambda w: w(*args[:1], **dict(list(kwargs.items())[:1]))]
    for call in calls:
        sim.reset()
        expected = outcome(lambda: call(generic)), sim.journal()
        sim.reset()
        assert (outcome(lambda: call(direct)), sim.journal()) == expected
