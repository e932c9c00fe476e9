"""The four dict-like record classes: their class shape, reads and writes
through the wrapped mapping, the data slot, errors and where they are
reported, membership, and instances whose slot is empty."""

import pytest

import c_sdk

Quote, Tick, Bar, Obj = c_sdk.QuoteItemLikeDict2, c_sdk.TickLikeDict2, c_sdk.BarLikeDict2, c_sdk.ObjectLikeDict2

COMMON = ["__init__", "__getitem__", "__setitem__", "__getattr__", "__setattr__", "__str__", "__repr__"]
METHODS = {
    Quote: COMMON,
    Tick: COMMON,
    Bar: ["__init__", "__getitem__", "__setitem__", "__contains__", "__getattr__", "__setattr__", "__str__", "__repr__"],
    Obj: ["__init__", "__getitem__", "__getattr__", "__setitem__", "__setattr__", "__str__", "__repr__"],
}
PROPERTIES = {
    Quote: ["bid_p", "bid_v", "ask_p", "ask_v"],
    Tick: ["quotes", "symbol", "created_at", "price", "open", "high", "low", "cum_volume", "cum_amount",
           "cum_position", "last_amount", "last_volume", "trade_type", "receive_local_time"],
    Bar: ["symbol", "eob", "bob", "open", "close", "high", "low", "volume", "amount", "pre_close", "position",
          "frequency", "receive_local_time"],
    Obj: [],
}
WRITABLE = {Quote: False, Tick: True, Bar: True, Obj: False}
CLASSES = [pytest.param(cls, id=cls.__name__) for cls in METHODS]
WITH_PROPERTIES = [pytest.param(cls, id=cls.__name__) for cls in METHODS if PROPERTIES[cls]]
# Made by type() itself, not by the class body.
TYPE_MADE = {"__module__", "__doc__", "data"}


def entries(excinfo):
    names, tb = [], excinfo.tb
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


# --- class shape -------------------------------------------------------------


@pytest.mark.parametrize("cls", CLASSES)
def test_class_shape(cls):
    name = cls.__name__
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "c_sdk"
    assert cls.__qualname__ == name
    assert getattr(c_sdk, name) is cls
    assert cls.__slots__ == ["data"] and type(cls.__slots__) is list
    assert cls.__dictoffset__ == 0 and "__dict__" not in vars(cls)
    assert type(vars(cls)["data"]).__name__ == "member_descriptor"
    body = [k for k in vars(cls) if k not in TYPE_MADE]
    assert body == ["__slots__", *METHODS[cls], *PROPERTIES[cls], "__iter__"]
    assert vars(cls)["__iter__"] is None


@pytest.mark.parametrize("cls", CLASSES)
def test_methods_and_properties_are_module_functions(cls):
    function_type = type(c_sdk.c_status_ok)
    name = cls.__name__
    for method in METHODS[cls]:
        f = vars(cls)[method]
        assert type(f) is function_type, method
        assert (f.__name__, f.__qualname__, f.__module__) == (method, f"{name}.{method}", "c_sdk")
    for prop in PROPERTIES[cls]:
        p = vars(cls)[prop]
        assert type(p) is property, prop
        functions = [p.fget, p.fset] if WRITABLE[cls] else [p.fget]
        if not WRITABLE[cls]:
            assert p.fset is None and p.fdel is None
        for f in functions:
            assert type(f) is function_type, prop
            assert (f.__qualname__, f.__module__) == (f"{name}.{prop}", "c_sdk")


def test_each_class_has_its_own_functions():
    functions = []
    for cls in METHODS:
        functions += [vars(cls)[m] for m in METHODS[cls]]
        functions += [f for p in PROPERTIES[cls] for f in (vars(cls)[p].fget, vars(cls)[p].fset) if f]
    assert len({id(f) for f in functions}) == len(functions)


# --- reads and writes --------------------------------------------------------


@pytest.mark.parametrize("cls", CLASSES)
def test_reads_go_to_the_mapping(cls):
    values = {key: object() for key in PROPERTIES[cls] + ["k"]}
    d = dict(values)
    rec = cls(d)
    assert rec.data is d
    for key, value in values.items():
        assert rec[key] is value
        assert getattr(rec, key) is value
    for prop in PROPERTIES[cls]:
        assert getattr(cls, prop).fget(rec) is values[prop]
    empty = cls({})
    for key in PROPERTIES[cls] + ["k"]:
        assert empty[key] is None
        assert getattr(empty, key) is None
    d["late"] = 1
    assert rec.late == 1 and rec["late"] == 1


@pytest.mark.parametrize("cls", CLASSES)
def test_writes_go_to_the_mapping(cls):
    d = {}
    rec = cls(d)
    value = object()
    rec["x"] = value
    rec.y = value
    assert cls.__setattr__(rec, b"data", 1) is None  # only the str "data" names the slot
    assert d == {"x": value, "y": value, b"data": 1}
    assert rec.data is d
    # Any str equal to "data" names it, not only the interned one (setattr() interns its name).
    class Name(str):
        pass

    for name in ("".join(["da", "ta"]), Name("data")):
        other = {}
        assert cls.__setattr__(rec, name, other) is None
        assert rec.data is other and other == {} and "data" not in d
    rec.data = d
    for prop in PROPERTIES[cls]:
        setattr(rec, prop, [prop])  # plain assignment, read-only properties included
        assert d[prop] == [prop]
        if WRITABLE[cls]:
            assert getattr(cls, prop).fset(rec, prop) is None
            assert d[prop] == prop
    assert rec.data is d


@pytest.mark.parametrize("cls", WITH_PROPERTIES)
def test_plain_assignment_goes_through_setattr_not_the_setter(cls):
    error = LookupError("read-only mapping")

    class ReadOnly(dict):
        def __setitem__(self, key, value):
            raise error

    rec = cls(ReadOnly())
    prop = PROPERTIES[cls][0]
    with pytest.raises(LookupError) as excinfo:
        setattr(rec, prop, 1)
    assert excinfo.value is error
    assert f"c_sdk.{cls.__name__}.__setattr__" in entries(excinfo)
    assert f"c_sdk.{cls.__name__}.{prop}" not in entries(excinfo)


@pytest.mark.parametrize("cls", CLASSES)
def test_data_slot_wins_over_the_key_and_can_be_rebound(cls):
    d = {"data": 5, "a": 1}
    rec = cls(d)
    assert rec.data is d
    assert rec["data"] == 5
    e = {"a": 2}
    rec.data = e
    assert rec.data is e
    assert rec.a == 2 and rec["a"] == 2
    rec["b"] = 3
    rec.c = 4
    assert e == {"a": 2, "b": 3, "c": 4}
    assert d == {"data": 5, "a": 1}


@pytest.mark.parametrize("cls", CLASSES)
def test_str_and_repr_are_the_mappings(cls):
    d = {"a": 1}
    assert str(cls(d)) == str(d) and repr(cls(d)) == repr(d)

    class Shown(dict):
        def __str__(self):
            return "shown"

        def __repr__(self):
            return "represented"

    assert str(cls(Shown())) == "shown" and repr(cls(Shown())) == "represented"


@pytest.mark.parametrize("cls", CLASSES)
def test_init_binds_data_like_a_function(cls):
    d = {}
    assert cls(data=d).data is d
    for args, kwargs, message in [
        ((), {}, "__init__() takes exactly 2 positional arguments (1 given)"),
        ((d, d), {}, "__init__() takes exactly 2 positional arguments (3 given)"),
        ((d,), {"data": d}, "__init__() got multiple values for keyword argument 'data'"),
        ((d,), {"other": 1}, "__init__() got an unexpected keyword argument 'other'"),
    ]:
        with pytest.raises(TypeError) as excinfo:
            cls(*args, **kwargs)
        assert str(excinfo.value) == message
        assert f"c_sdk.{cls.__name__}.__init__" in entries(excinfo)


@pytest.mark.parametrize("cls", CLASSES)
def test_missing_names_read_as_none(cls):
    rec = cls({})
    assert getattr(rec, "nope", 5) is None
    assert hasattr(rec, "anything")


@pytest.mark.parametrize("cls", CLASSES)
def test_mapping_that_is_not_a_dict(cls):
    class Mapping:
        def __init__(self):
            self.stored = {}

        def get(self, key):  # one argument: the records never pass a default
            return ("got", key)

        def __setitem__(self, key, value):
            self.stored[key] = value

    m = Mapping()
    rec = cls(m)
    assert rec["a"] == ("got", "a") and rec.a == ("got", "a")
    for prop in PROPERTIES[cls]:
        assert getattr(rec, prop) == ("got", prop)
    rec["x"] = 1
    rec.y = 2
    assert m.stored == {"x": 1, "y": 2}

    class OwnGet(dict):
        def get(self, key):
            return ("own", key)

    sub = cls(OwnGet(a=1))
    assert sub["a"] == ("own", "a") and sub.a == ("own", "a")


# --- errors --------------------------------------------------------------------


class MappingError(Exception):
    pass


class Failing:
    """A mapping whose every operation raises one exception object."""

    def __init__(self):
        self.error = MappingError("from the mapping")

    def get(self, key):
        raise self.error

    def __setitem__(self, key, value):
        raise self.error

    def __contains__(self, key):
        raise self.error

    def __str__(self):
        raise self.error

    def __repr__(self):
        raise self.error


def operations(cls):
    """(label, operation on a record, method or property in the traceback)."""
    ops = [
        ("item read", lambda r: r["k"], "__getitem__"),
        ("attribute read", lambda r: r.k, "__getattr__"),
        ("item write", lambda r: r.__setitem__("k", 1), "__setitem__"),
        ("attribute write", lambda r: setattr(r, "k", 1), "__setattr__"),
        ("str", str, "__str__"),
        ("repr", repr, "__repr__"),
    ]
    if PROPERTIES[cls]:
        prop = PROPERTIES[cls][-1]
        ops.append(("property read", lambda r: getattr(r, prop), prop))
        ops.append(("property assignment", lambda r: setattr(r, prop, 1), "__setattr__"))
        if WRITABLE[cls]:
            ops.append(("property setter", lambda r: getattr(cls, prop).fset(r, 1), prop))
    if cls is Bar:
        ops.append(("in", lambda r: "k" in r, "__contains__"))
    return [pytest.param(cls, op, where, id=f"{cls.__name__}-{label}") for label, op, where in ops]


@pytest.mark.parametrize("cls, operation, where", [p for cls in METHODS for p in operations(cls)])
def test_mapping_errors_propagate_unchanged(cls, operation, where):
    mapping = Failing()
    with pytest.raises(MappingError) as excinfo:
        operation(cls(mapping))
    assert excinfo.value is mapping.error
    assert f"c_sdk.{cls.__name__}.{where}" in entries(excinfo)


@pytest.mark.parametrize("cls", CLASSES)
def test_none_data_fails_in_getattr(cls):
    rec = cls(None)
    for read in [lambda: rec.anything] + [lambda p=p: getattr(rec, p) for p in PROPERTIES[cls]]:
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'") as excinfo:
            read()
        # A getter's AttributeError sends the interpreter on to __getattr__,
        # whose own failure is the one that reaches the caller.
        assert entries(excinfo)[-1] == f"c_sdk.{cls.__name__}.__getattr__"
    with pytest.raises(AttributeError) as excinfo:
        rec["x"]
    assert entries(excinfo)[-1] == f"c_sdk.{cls.__name__}.__getitem__"


# --- membership and iteration ------------------------------------------------


def test_bar_membership_asks_the_mapping_for_keys():
    bar = Bar({"close": 0})
    assert "close" in bar and not ("close" not in bar)
    assert "open" not in bar and not ("open" in bar)
    assert 0 not in bar
    assert Bar.__contains__(bar, "close") is True
    assert Bar.__contains__(bar, key="open") is False

    class Truthy:
        def __contains__(self, key):
            return 2

    assert Bar.__contains__(Bar(Truthy()), "x") is True
    with pytest.raises(TypeError, match="unhashable") as excinfo:
        [] in Bar({})
    assert entries(excinfo)[-1] == "c_sdk.BarLikeDict2.__contains__"


@pytest.mark.parametrize("cls", CLASSES)
def test_iteration_ends_at_once(cls):
    rec = cls({0: "a", 1: "b"})
    with pytest.raises(TypeError):
        iter(rec)
    with pytest.raises(TypeError):
        list(rec)
    if cls is not Bar:
        with pytest.raises(TypeError):
            "a" in rec


# --- empty slot and subclasses -----------------------------------------------


@pytest.mark.parametrize("cls", CLASSES)
def test_empty_slot_fails_at_once(cls):
    rec = cls.__new__(cls)
    reads = [lambda: rec["x"], lambda: rec.x, lambda: rec.data, lambda: str(rec)]
    reads += [lambda p=p: getattr(rec, p) for p in PROPERTIES[cls]]
    writes = [lambda: rec.__setitem__("x", 1), lambda: setattr(rec, "x", 1)]
    if cls is Bar:
        reads.append(lambda: "x" in rec)
    for operation in reads + writes:
        with pytest.raises(AttributeError):  # not RecursionError
            operation()
    rec.data = {"x": 1}
    assert rec.x == 1 and rec["x"] == 1


@pytest.mark.parametrize("cls", CLASSES)
def test_subclass_keeps_the_record_behaviour(cls):
    class Sub(cls):
        extra = "class attribute"

    d = {"k": 1}
    sub = Sub(d)
    assert sub.data is d
    assert sub.k == 1 and sub["k"] == 1 and sub.missing is None
    assert sub.extra == "class attribute"
    sub.w = 2
    sub["v"] = 3
    assert d == {"k": 1, "w": 2, "v": 3}
    e = {}
    sub.data = e
    assert sub.data is e and sub.k is None
    for prop in PROPERTIES[cls]:
        e[prop] = prop
        assert getattr(sub, prop) == prop
    if cls is Bar:
        assert "symbol" in sub and "k" not in sub



@pytest.mark.parametrize("cls", CLASSES)
def test_many_names_read_in_turn(cls):
    # More names than any small per-class memory of names holds: each read
    # still gives the stored value, properties and missing names included.
    d = {f"name{i}": i for i in range(500)}
    d.update({prop: prop.upper() for prop in PROPERTIES[cls]})
    rec = cls(d)
    names = list(d) + [f"missing{i}" for i in range(50)]
    for _ in range(3):
        for name in names:
            assert getattr(rec, name) == d.get(name)
            assert rec[name] == d.get(name)
        names.reverse()
    class Name(str):
        pass

    for name in ("name7", *PROPERTIES[cls][:1]):
        built = "".join(name)  # equal, but not the interned object
        assert getattr(rec, built) == getattr(rec, Name(name)) == rec[Name(name)] == d[name]
    rec.data = {}
    assert all(getattr(rec, name) is None for name in names)
