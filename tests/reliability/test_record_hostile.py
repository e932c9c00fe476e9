"""Record classes under hostile Python code: keys and mappings that rebind a
record's data in the middle of a read or write, records that wrap themselves
or long chains of records, and cycles through the data slot.

Each table runs in a child process (a crash is a failure there, not a lost
run) with PYTHONMALLOC=malloc, so that the sanitizer build and valgrind see
every freed block; every outcome is compared with the pure-Python classes of
tests/test_record_subclasses.py, which follow the same definition."""

import gc
import json
import os
import subprocess
import sys
import textwrap

import pytest

import c_sdk
from _reliability import ROOT, assert_flat, memcheck_possible, run_python

# Runs every hostile case on the module's classes and on the pure-Python
# ones; prints one JSON line per case. The name of each case goes to stderr
# first, so that a crash names it.
HOSTILE = r'''
import json, sys
import c_sdk
from test_record_subclasses import RECORDS, REFERENCE

class Rebinder:
    """A key equal in hash to `like`; comparing it or hashing it rebinds the record's data (once)."""
    def __init__(self, like, on_hash=False):
        self.like, self.on_hash, self.record = like, on_hash, None
    def rebind(self):
        if self.record is not None:
            record, self.record = self.record, None
            record.data = {"replacement": 1}
    def __hash__(self):
        if self.on_hash:
            self.rebind()
        return hash(self.like)
    def __eq__(self, other):
        if not self.on_hash:
            self.rebind()
            return False
        return other == self.like
    def __repr__(self):
        return f"Rebinder({self.like!r})"

def rebinding_mapping(record_box):
    """A dict whose own methods rebind the record's data before answering."""
    class Rebinding(dict):
        def rebind(self):
            if record_box:
                record_box.pop().data = {"replacement": 1}
        def get(self, key):
            self.rebind()
            return dict.get(self, key)
        def __setitem__(self, key, value):
            self.rebind()
            dict.__setitem__(self, key, value)
        def __contains__(self, key):
            self.rebind()
            return dict.__contains__(self, key)
        def __str__(self):
            self.rebind()
            return "str " + dict.__repr__(self)
        def __repr__(self):
            self.rebind()
            return "repr " + dict.__repr__(self)
    return Rebinding

def operations(name):
    properties, writable = RECORDS[name]
    prop = properties[0] if properties else None
    ops = [  # (label, key the operation looks up, operation taking the record and that key)
        ("item read", "k", lambda r, k: r[k]),
        ("attribute read", "k", lambda r, k: getattr(r, k)),
        ("missing attribute read", "absent", lambda r, k: getattr(r, k)),
        ("item write", "k", lambda r, k: r.__setitem__(k, "written")),
        ("attribute write", "k", lambda r, k: setattr(r, k, "written")),
        ("str", None, lambda r, k: str(r)),
        ("repr", None, lambda r, k: repr(r)),
    ]
    if prop:
        ops.append(("property read", prop, lambda r, k: getattr(r, k)))
        ops.append(("property assignment", prop, lambda r, k: setattr(r, k, "written")))
        if writable:
            ops.append(("property setter", prop, lambda r, k: getattr(type(r), k).fset(r, "written")))
    if name == "BarLikeDict2":
        ops.append(("in", "k", lambda r, k: k in r))
    return ops

def attempt(operation, record, key):
    try:
        result = ("value", repr(operation(record, key)))
    except Exception as e:
        result = ("raises", type(e).__name__, str(e))
    return [result, repr(record.data)]

def cases(name, cls):
    properties, _ = RECORDS[name]
    for label, key, operation in operations(name):
        if key is not None:
            # A colliding key in the dict, compared during the lookup or store.
            rebinder = Rebinder(key)
            record = cls({rebinder: "collider", key: "value", **{p: "v" for p in properties}})
            rebinder.record = record
            yield f"{label}, colliding key", lambda: attempt(operation, record, key)
            # The key itself rebinds the data when it is hashed.
            if label in ("item read", "item write", "in"):
                rebinder = Rebinder(key, on_hash=True)
                record = cls({key: "value"})
                rebinder.record = record
                yield f"{label}, key hashing", lambda: attempt(operation, record, rebinder)
        # The mapping's own methods rebind the data.
        box = []
        record = cls(rebinding_mapping(box)({(key or "k"): "value"}))
        box.append(record)
        yield f"{label}, mapping method", lambda: attempt(operation, record, key)

for name in RECORDS:
    for impl, cls in (("c_sdk", getattr(c_sdk, name)), ("python", REFERENCE[name])):
        for case, run in cases(name, cls):
            print(f"{name} {case}", file=sys.stderr, flush=True)
            print(json.dumps({"class": name, "impl": impl, "case": case, "seen": run()}), flush=True)
'''


def child_environment(**extra):
    return dict(os.environ, PYTHONMALLOC="malloc", **extra)


def compare(stdout):
    seen = {}
    for line in stdout.decode().splitlines():
        row = json.loads(line)
        seen.setdefault((row["class"], row["case"]), {})[row["impl"]] = row["seen"]
    assert seen
    for (name, case), by_impl in seen.items():
        assert by_impl["c_sdk"] == by_impl["python"], f"{name} {case}"
    return seen


def test_data_rebound_during_an_operation_is_held_until_it_ends():
    done = run_python(HOSTILE, env=child_environment())
    last = done.stderr.decode().strip().splitlines()[-1:] or ["(none)"]
    assert done.returncode == 0, f"the child died (exit {done.returncode}) in: {last[0]}"
    cases = compare(done.stdout)
    assert len(cases) > 60


@pytest.mark.skipif(not memcheck_possible(), reason="needs valgrind (and no sanitizer runtime)")
def test_data_rebound_during_an_operation_under_valgrind():
    env = child_environment(PYTHONPATH=os.pathsep.join(
        str(p) for p in (ROOT / "tests" / "host", ROOT / "sim" / "python", ROOT / "tests")))
    done = subprocess.run(["valgrind", "--tool=memcheck", "--error-exitcode=99", "-q", sys.executable, "-c", HOSTILE],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=600)
    report = [line for line in done.stderr.decode().splitlines() if line.startswith("==")]
    assert done.returncode == 0 and not report, "\n".join(report[:60])
    compare(done.stdout)


# --- recursion -----------------------------------------------------------------
# A record that wraps itself, and long chains of records: every operation ends
# in the exception a pure-Python class gives (RecursionError), never in a crash.

RECURSION = r'''
import functools, json, operator, sys
import c_sdk
from test_record_subclasses import RECORDS, REFERENCE

def operations(name):
    properties, writable = RECORDS[name]
    ops = {
        "str": str, "repr": repr, "item read": lambda r: r["x"], "attribute read": lambda r: r.x,
        "item write": lambda r: r.__setitem__("x", 1), "attribute write": lambda r: setattr(r, "x", 1),
        "in": lambda r: "x" in r, "iteration": list,
    }
    if properties:
        ops["property read"] = lambda r: getattr(r, properties[0])
    if writable:
        ops["property setter"] = lambda r: getattr(type(r), properties[0]).fset(r, 1)
    return ops

def attempt(operation, record):
    try:
        return ["value", repr(operation(record))]
    except Exception as e:
        return ["raises", type(e).__name__]

def wraps_itself(cls):
    r = cls(None)
    r.data = r
    return r

def chain(cls, depth=20_000):
    r = cls({"x": "end"})
    for _ in range(depth):
        r = cls(r)
    return r

class Unguarded:
    """A key whose hash reads record[key] again through C code alone (no Python frame)."""
    record = None

def looping_key(cls):
    r = cls({})
    key = Unguarded()
    Unguarded.__hash__ = staticmethod(functools.partial(operator.itemgetter(key), r))
    return r, key

kinds = {"wraps itself": wraps_itself, "chain": chain}
for name in RECORDS:
    for kind, make in kinds.items():
        for label, operation in operations(name).items():
            print(f"{name} {kind} {label}", file=sys.stderr, flush=True)
            seen = {impl: attempt(operation, make(cls))
                    for impl, cls in (("c_sdk", getattr(c_sdk, name)), ("python", REFERENCE[name]))}
            print(json.dumps({"case": f"{name} {kind} {label}", **seen}), flush=True)
    print(f"{name} key hashing through C", file=sys.stderr, flush=True)
    seen = {}
    for impl, cls in (("c_sdk", getattr(c_sdk, name)), ("python", REFERENCE[name])):
        r, key = looping_key(cls)
        seen[impl] = attempt(lambda r: r[key], r)
    print(json.dumps({"case": f"{name} key hashing through C", **seen}), flush=True)
'''


def on_a_thread(code, stack_size):
    """`code` run on a thread with a stack of `stack_size` bytes."""
    body = textwrap.indent(code, "    ")
    return (f"import threading\nthreading.stack_size({stack_size})\ndef main():\n{body}\n"
            "thread = threading.Thread(target=main)\nthread.start()\nthread.join()\n")


@pytest.mark.parametrize("where", ["main thread", "thread with a 1 MiB stack"])
def test_recursion_through_records_raises_like_python(where):
    code = RECURSION if where == "main thread" else on_a_thread(RECURSION, 1 << 20)
    done = run_python(code, env=child_environment())
    last = done.stderr.decode().strip().splitlines()[-1:] or ["(none)"]
    assert done.returncode == 0, f"the child died (exit {done.returncode}) in: {last[0]}"
    rows = [json.loads(line) for line in done.stdout.decode().splitlines()]
    assert len(rows) > 60
    for row in rows:
        assert row["c_sdk"] == row["python"], row["case"]
    assert any(row["c_sdk"] == ["raises", "RecursionError"] for row in rows)


def test_freeing_long_chains_of_records():
    code = r'''
import c_sdk
for cls in (c_sdk.TickLikeDict2, c_sdk.ObjectLikeDict2):
    r = cls({})
    for _ in range(400_000):
        r = cls(r)
    del r                       # nested through the slot
    r = cls({})
    for _ in range(400_000):
        r = cls({"next": r})    # nested through the mappings
    del r
print("freed")
'''
    done = run_python(code, env=child_environment())
    assert done.returncode == 0 and done.stdout.strip() == b"freed", done.stderr.decode()[-2000:]


# --- cycles ----------------------------------------------------------------------


@pytest.mark.parametrize("cls", [c_sdk.QuoteItemLikeDict2, c_sdk.TickLikeDict2, c_sdk.BarLikeDict2,
                                 c_sdk.ObjectLikeDict2], ids=lambda cls: cls.__name__)
def test_cycles_through_the_data_slot_are_collected(cls):
    class Sub(cls):
        __slots__ = ()

    def cycles():
        for _ in range(20):
            r = cls(None)
            r.data = r                    # the record itself
            s = Sub({})
            s.data["self"] = s            # through its mapping
            t = cls({"price": 1.0})
            t.data["sub"] = Sub(t)        # through another record
            t.price, t["price"], t.absent, s.price  # the read paths, with their cache
            t.written = t

    assert_flat(cycles, n=1000, what=f"{cls.__name__} cycles")
    gc.collect()
