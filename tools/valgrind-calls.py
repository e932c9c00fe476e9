"""A short run of every c_sdk path, for valgrind memcheck (see tests/reliability/test_leaks.py).

Calls each binding and entry point on its success, binding-error,
conversion-error and SDK-failure paths, delivers good and bad events, reads
hostile SDK answers and uses the record classes. Prints "valgrind-calls: done".
"""

import inspect
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
for path in (ROOT / "tests" / "host", ROOT / "sim" / "python", ROOT / "tests"):
    sys.path.insert(0, str(path))

import c_sdk  # noqa: E402
import kqsim  # noqa: E402
from bindings_table import BINDINGS, sample_call, sample_kwargs  # noqa: E402

sim = kqsim.Simulator()
BAD = {"request": None, "text": 1, "int": b"1", "double": b"x", "bool": None}


def attempt(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except Exception as e:  # every error path is wanted here
        return e


def main():
    sys.stderr = open("/dev/null", "w")
    sys.unraisablehook = lambda u: None
    c_sdk.kqsdklogger = type("Quiet", (), {"debug": staticmethod(lambda m: None)})()
    for repeat in range(3):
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
            for fault in ("null_res", "negative_len", "null_text"):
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
    print("valgrind-calls: done")


main()
