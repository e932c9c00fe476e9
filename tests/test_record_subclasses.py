"""Record classes against pure-Python classes written from the same
definition: every operation on the classes themselves and on subclasses that
change what `data` means (a property giving a transformed view, their own
__getattribute__ or __getattr__, a mixin, a plain class attribute), and the
same after the classes or their subclasses are changed while instances exist.

The pure-Python classes are also the reference of the hostile-input tests in
tests/reliability/test_record_hostile.py."""

import json
import pathlib
import sys

import pytest

import c_sdk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "reliability"))
from _reliability import run_python  # noqa: E402

RECORDS = {
    "QuoteItemLikeDict2": (["bid_p", "bid_v", "ask_p", "ask_v"], False),
    "TickLikeDict2": (["quotes", "symbol", "created_at", "price", "open", "high", "low", "cum_volume",
                       "cum_amount", "cum_position", "last_amount", "last_volume", "trade_type",
                       "receive_local_time"], True),
    "BarLikeDict2": (["symbol", "eob", "bob", "open", "close", "high", "low", "volume", "amount", "pre_close",
                      "position", "frequency", "receive_local_time"], True),
    "ObjectLikeDict2": ([], False),
}


def reference_class(name):
    """The record class `name` as plain Python code: every operation through self.data."""
    properties, writable = RECORDS[name]
    cls = None

    def __init__(self, data):
        self.data = data

    def __getitem__(self, item):
        return self.data.get(item)

    def __setitem__(self, item, value):
        self.data[item] = value

    def __contains__(self, key):
        return key in self.data

    def __getattr__(self, item):
        return self.data.get(item)

    def __setattr__(self, item, value):
        if item != "data":
            self.data[item] = value
        else:
            super(cls, self).__setattr__(item, value)

    def __str__(self):
        return self.data.__str__()

    def __repr__(self):
        return self.data.__repr__()

    def prop(key):
        def get(self):
            return self.data.get(key)

        def set(self, value):
            self.data[key] = value

        return property(get, set if writable else None)

    ns = {"__slots__": ["data"], "__init__": __init__, "__getitem__": __getitem__, "__setitem__": __setitem__}
    if name == "BarLikeDict2":
        ns["__contains__"] = __contains__
    ns.update(__getattr__=__getattr__, __setattr__=__setattr__, __str__=__str__, __repr__=__repr__)
    ns.update({key: prop(key) for key in properties})
    ns["__iter__"] = None
    cls = type(name, (object,), ns)
    return cls


REFERENCE = {name: reference_class(name) for name in RECORDS}


class View:
    """A transformed view of a dict, as a subclass's `data` property may give."""

    def __init__(self, backing):
        self.backing = backing

    def get(self, key):
        return ("view", self.backing.get(key))

    def __setitem__(self, key, value):
        self.backing[f"view:{key}"] = value

    def __contains__(self, key):
        return f"view:{key}" in self.backing

    def __str__(self):
        return f"view of {self.backing}"

    def __repr__(self):
        return f"View({self.backing!r})"


def subclass(base, variant):
    """A subclass of `base` of the kind `variant`, and a function making an instance over a dict."""
    slot = vars(base)["data"]  # the base's own slot descriptor

    def construct(cls):
        return lambda backing: cls(backing)

    if variant == "plain":
        class Sub(base):
            pass
    elif variant == "empty slots":
        class Sub(base):
            __slots__ = ()
    elif variant == "data property":
        class Sub(base):
            @property
            def data(self):
                return View(slot.__get__(self))

            @data.setter
            def data(self, value):
                slot.__set__(self, value)
    elif variant == "own __getattribute__":
        class Sub(base):
            def __getattribute__(self, name):
                value = object.__getattribute__(self, name)
                return View(value) if name == "data" else value
    elif variant == "own __getattr__":
        class Sub(base):
            def __getattr__(self, name):
                return ("sub", name)
    elif variant == "property overridden":
        class Sub(base):
            price = property(lambda self: ("overridden", self.data.get("price")))
            bid_p = symbol = price
    elif variant == "mixin data first":
        class Mixin:
            @property
            def data(self):
                return View(self.__dict__["backing"])

            @data.setter
            def data(self, value):
                self.__dict__["backing"] = value

        class Sub(Mixin, base):
            pass
    elif variant == "mixin data after":
        class Mixin:
            data = property(lambda self: "never read")

        class Sub(base, Mixin):
            pass
    elif variant == "data class attribute":
        shared = {"price": "shared", "k": "shared k"}

        class Sub(base):
            data = shared

        def construct(cls):  # __init__ cannot assign a read-only name: the instance reads the class's dict
            return lambda backing: cls.__new__(cls)
    else:
        raise AssertionError(variant)
    Sub.__qualname__ = f"{base.__name__}.{variant}"
    return Sub, construct(Sub)


VARIANTS = ["exact", "plain", "empty slots", "data property", "own __getattribute__", "own __getattr__",
            "property overridden", "mixin data first", "mixin data after", "data class attribute"]


def operations(name):
    """(label, operation) for every operation of the record class `name`; each returns a value."""
    properties, writable = RECORDS[name]
    ops = [
        ("item", lambda r: r["k"]),
        ("missing item", lambda r: r["absent"]),
        ("unhashable item", lambda r: r[[]]),
        ("attribute", lambda r: r.k),
        ("missing attribute", lambda r: r.absent),
        ("getattr default", lambda r: getattr(r, "absent", "default")),
        ("data", lambda r: r.data),
        ("item write", lambda r: r.__setitem__("w", 1)),
        ("item write via []", lambda r: exec("r['v'] = 2", {"r": r})),
        ("attribute write", lambda r: setattr(r, "x", 3)),
        ("bytes name write", lambda r: type(r).__setattr__(r, b"data", 4)),
        ("str", str),
        ("repr", repr),
        ("in", lambda r: "k" in r),
        ("not in", lambda r: "absent" not in r),
        ("iter", lambda r: list(r)),
    ]
    for prop in properties[:2] + ["price"] * ("price" in properties):
        ops.append((f"property {prop}", lambda r, p=prop: getattr(r, p)))
        ops.append((f"property assignment {prop}", lambda r, p=prop: setattr(r, p, 5)))
        if writable:
            ops.append((f"property setter {prop}", lambda r, p=prop: getattr(type(r), p).fset(r, 6)))
    return ops


def outcome(operation, record, backing):
    """What an operation gives: its result or its exception, and the backing dict afterwards."""
    try:
        result = ("value", repr(operation(record)))
    except Exception as e:  # noqa: BLE001 - every outcome is compared
        result = ("raises", type(e).__name__, str(e))
    return result, repr(backing)


def backing_dict(name):
    properties, _ = RECORDS[name]
    return {"k": "value k", "data": "key named data", **{p: f"value {p}" for p in properties}}


CASES = [(name, variant) for name in RECORDS for variant in VARIANTS]


@pytest.mark.parametrize("name, variant", CASES, ids=[f"{n}-{v}" for n, v in CASES])
def test_every_operation_matches_the_python_definition(name, variant):
    made = {}
    for impl, base in (("c_sdk", getattr(c_sdk, name)), ("python", REFERENCE[name])):
        cls, make = (base, base) if variant == "exact" else subclass(base, variant)
        results = []
        for label, operation in operations(name):
            backing = backing_dict(name)
            results.append((label, *outcome(operation, make(backing), backing)))
        made[impl] = results
    for ours, reference in zip(made["c_sdk"], made["python"]):
        assert ours == reference


# --- changes to the classes while instances exist ------------------------------
# Each scenario runs in a fresh interpreter (it changes the module's classes),
# on the module's class and on the pure-Python one, and records what every
# read and write gives before and after each change.

SCENARIOS = r'''
import json, sys
import c_sdk
from test_record_subclasses import REFERENCE

NAME = sys.argv[1]
P = {"TickLikeDict2": "price", "BarLikeDict2": "close"}[NAME]  # a property of the class

def observe(r, names=(P, "symbol", "k", "extra", "data")):
    seen = []
    for name in names:
        for read in (lambda: getattr(r, name), lambda: r[name]):
            try:
                seen.append(repr(read()))
            except Exception as e:
                seen.append(f"{type(e).__name__}: {e}")
    return seen

CHANGES = [
    "cls.P = property(lambda self: 'new P')",
    "cls.extra = property(lambda self: 'new extra')",
    "del cls.extra",
    "cls.P = original",
    "original.__init__(lambda self: 'getter replaced in place')",
    "original.__init__(getter, setter)",
    "Sub.P = property(lambda self: 'sub P')",
    "Sub.symbol = 'plain class attribute'",
    "cls.alias = original",
    "cls.k = staticmethod(len)",
    "del cls.k",
    "cls.__getattr__ = lambda self, name: ('replaced __getattr__', name)",
    "cls.__getitem__ = lambda self, key: ('replaced __getitem__', key)",
    "cls.__setattr__ = lambda self, name, value: (object.__setattr__(self, name, value) if name == 'data' "
    "else self.data.__setitem__('set:' + name, value))",
    "cls.slot = cls.data; cls.data = property(lambda self: {P: 'from a data property', 'k': 'dk'}, cls.slot.__set__)",
    "cls.__getattribute__ = lambda self, name: ({P: 'getattribute'} if name == 'data' "
    "else object.__getattribute__(self, name))",
]

def run(cls):
    d = {P: 1.5, "symbol": "S", "k": "k", "extra": "stored extra"}
    r = cls(d)
    sub_cls = type("Sub", (cls,), {})
    s = sub_cls(dict(d))
    log = [observe(r), observe(s)]
    original = vars(cls)[P]
    names = {"cls": cls, "Sub": sub_cls, "original": original, "getter": original.fget, "setter": original.fset,
             "P": P}
    for change in CHANGES:
        exec(change.replace(".P ", f".{P} "), names)
        log.append((change, observe(r), observe(s)))
        r.written = 1
        s.written = 1
        log.append(("after writes", dict(d), repr(s)))
    return log

def churn(cls):
    # More changes than a class has version tags for: the answers stay right.
    d = {P: 0, "n": 0}
    r = cls(d)
    seen = []
    for i in range(1500):
        cls.counter = i
        d[P] = i
        seen.append((getattr(r, P), r.n, r[P], r.counter))
        r.n = i
    return [seen[0], seen[999], seen[-1], d["n"]]

ours = getattr(c_sdk, NAME)
print(json.dumps({"ours": run(ours), "reference": run(REFERENCE[NAME]),
                  "ours churn": churn(ours), "reference churn": churn(REFERENCE[NAME])}, default=repr))
'''


@pytest.mark.parametrize("name", ["TickLikeDict2", "BarLikeDict2"])
def test_changing_a_class_changes_every_instance_at_once(name):
    done = run_python(SCENARIOS.replace("sys.argv[1]", repr(name)))
    assert done.returncode == 0, done.stderr.decode()
    seen = json.loads(done.stdout)
    for ours, reference in zip(seen["ours"], seen["reference"]):
        assert ours == reference
    assert seen["ours churn"] == seen["reference churn"]
