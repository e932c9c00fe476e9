"""A short run of every c_sdk path, for valgrind memcheck (see tests/reliability/test_leaks.py).

Calls each binding and entry point on its success, binding-error,
conversion-error and SDK-failure paths, delivers good and bad events, reads
hostile SDK answers and uses the record classes; then the hostile cases that
free memory under the module's feet: a bytearray text resized by a later
argument's conversion, a status constant whose comparison frees the SDK's
answer, record keys whose __hash__ or __eq__ rebind the record's data, and
records that contain themselves. Run it with PYTHONMALLOC=malloc, so that
every object is a block of its own that memcheck watches. Prints
"valgrind-calls: done".

    valgrind-calls.py [GROUP...]   groups: paths texts answers recursion records (default: all)
"""

import inspect
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
for path in (ROOT / "tests" / "host", ROOT / "sim" / "python", ROOT / "tests"):
    sys.path.insert(0, str(path))

import c_sdk  # noqa: E402
import kqsim  # noqa: E402
from bindings_table import BINDINGS, c_positions, sample_call, sample_kwargs  # noqa: E402

sim = kqsim.Simulator()
BAD = {"request": None, "text": 1, "int": b"1", "double": b"x", "bool": None}


def attempt(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except Exception as e:  # every error path is wanted here
        return e


HOOKS = {"int": ("__int__", 1), "double": ("__float__", 1.5), "bool": ("__bool__", True)}
RECORDS = (c_sdk.QuoteItemLikeDict2, c_sdk.TickLikeDict2, c_sdk.BarLikeDict2, c_sdk.ObjectLikeDict2)


def moving_texts():
    """Each binding whose C order converts a text before an int, real or flag."""
    for b in BINDINGS:
        kinds = [kind for _, kind in b.params]
        order = c_positions(b)
        for j, i in enumerate(order):
            later = [k for k in order[j + 1:] if kinds[k] in HOOKS]
            if kinds[i] in ("text", "request") and later:
                args, _ = sample_call(b)
                args = list(args)
                text = args[i] = bytearray(b"SHSE.600000," * 8)
                hook, value = HOOKS[kinds[later[0]]]

                def resize(self, text=text, value=value):
                    text[:] = b"x" * 100_000
                    return value

                args[later[0]] = type("Hostile", (), {hook: resize})()
                attempt(getattr(c_sdk, b.name), *args)
                break


def answers_freed_by_the_comparison():
    class Success:
        def __eq__(self, other):
            sim.reset()
            return other == 0

        def __ne__(self, other):
            sim.reset()
            return other != 0

    saved, c_sdk.CSDK_OPERATE_SUCCESS = c_sdk.CSDK_OPERATE_SUCCESS, Success()
    for b in BINDINGS:
        if b.shape in ("exchange", "typed_exchange", "out_text"):
            sim.script(b.sdk, response=b"answer" * 50, text=b"answer" * 50)
            getattr(c_sdk, b.name)(*sample_call(b)[0])
    c_sdk.CSDK_OPERATE_SUCCESS = saved


def records_under_hostile_keys():
    class Rebinding:
        """A key equal in hash to `name` whose __hash__ and __eq__, once armed, rebind the record's data."""

        def __init__(self, name):
            self.name, self.record = name, None

        def __hash__(self):
            if self.record is not None:
                self.record.data = {"other": 1}
            return hash(self.name)

        def __eq__(self, other):
            if self.record is not None:
                self.record.data = {"other": 2}
            return False

    for cls in RECORDS:
        for op in ("get", "set", "contains", "attribute", "property", "write"):
            inside, key = Rebinding("price"), Rebinding("price")
            rec = cls({"price": 1, "symbol": 2, inside: 3})  # the mapping only the record holds
            inside.record = key.record = rec
            actions = {"get": lambda: rec[key], "set": lambda: rec.__setitem__(key, 1),
                       "contains": lambda: key in rec, "attribute": lambda: rec.price,
                       "property": lambda: rec.symbol, "write": lambda: setattr(rec, "price", 4)}
            attempt(actions[op])
            attempt(str, rec)
            inside.record = key.record = None


def records_containing_themselves():
    for cls in RECORDS:
        rec = cls(None)
        rec.data = rec
        for action in (str, repr, lambda r: r["x"], lambda r: r.x, lambda r: r.price, lambda r: "x" in r):
            attempt(action, rec)
        rec.data = None


def main(groups):
    sys.stderr = open("/dev/null", "w")
    sys.unraisablehook = lambda u: None
    c_sdk.kqsdklogger = type("Quiet", (), {"debug": staticmethod(lambda m: None)})()
    for repeat in range(3 if "paths" in groups else 0):
        for b in BINDINGS:
            sim.reset()
            fn = getattr(c_sdk, b.name)
            args, _ = sample_call(b)
            kwargs, _ = sample_kwargs(b)
            fn(*args)
            fn(**kwargs)
            attempt(fn, *args, None)
            attempt(fn, *args, bogus=1)
            for i, (_, kind) in enumerate(b.params):
                if kind in BAD:
                    bad = list(args)
                    bad[i] = BAD[kind]
                    attempt(fn, *bad)
            sim.script(b.sdk, status=5)
            fn(*args)
            for fault in ("null_res", "null_empty", "negative_len", "null_text"):
                sim.reset()
                sim.script(b.sdk, fault=fault, response=b"resp")
                attempt(fn, *args)
        for name in [n for n in vars(c_sdk) if n.startswith("kqi_") and n != "kqi_poll"]:
            fn = getattr(c_sdk, name)
            params = list(inspect.signature(fn).parameters)
            args = [b"x" if p not in ("mode", "errorno", "in_mode", "skip_verify") else 1 for p in params]
            fn(*args)
            attempt(fn, *args, None)
            attempt(fn, *([b"bad"] * len(params)))
            sim.script(name, fault="null_text")
            attempt(fn, *args)
        sim.reset()
        seen = []
        c_sdk.py_kqi_set_data_callback(lambda name, payload: seen.append((name, payload)))
        for event in ((b"tick", b"a\x00b", None), (b"", b"", None), (b"\xff", b"x", None), (None, b"x", None),
                      (b"tick", None, 3), (b"tick", None, 0), (b"tick", b"x", -1), (b"tick", b"x", 9)):
            sim.queue_event(*event)
        c_sdk.kqi_poll()
        c_sdk.py_kqi_set_data_callback(lambda name, payload: 1 / 0)
        sim.queue_event(b"tick", b"x")
        c_sdk.kqi_poll()
        c_sdk.py_kqi_set_timer(10)
        sim.set_horizon(100)
        c_sdk.py_kqi_set_data_callback(lambda name, payload: seen.append(name))
        c_sdk.py_kqi_run()
        for cls in (c_sdk.QuoteItemLikeDict2, c_sdk.TickLikeDict2, c_sdk.BarLikeDict2, c_sdk.ObjectLikeDict2):
            rec = cls({"a": 1})
            rec.b = 2
            rec["c"] = 3
            rec.a, rec["a"], rec.missing, str(rec), repr(rec)
            attempt(lambda: cls(None).a)
            attempt(cls)
        c_sdk.c_status_fail(3, "kqi_x")
        c_sdk.c_status_ok(0)
        c_sdk.adapt_to_python3(len)("abc")
        c_sdk.is_linux()
    sim.reset()
    for group, run in (("texts", moving_texts), ("answers", answers_freed_by_the_comparison),
                       ("recursion", records_containing_themselves), ("records", records_under_hostile_keys)):
        if group in groups:
            run()
    sim.reset()
    print("valgrind-calls: done")


main(set(sys.argv[1:]) or {"paths", "texts", "answers", "recursion", "records"})
