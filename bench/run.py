"""Benchmarks of c_sdk against hand-written C (the limit) and peers built with
Cython, nanobind, pybind11, ctypes and cffi, all calling the same simulated SDK
functions in the simulator's fast mode.

    python bench/run.py            full run: bench/results/latest.md and latest.png
    python bench/run.py --quick    every case once, results to a temporary folder

Every case runs interleaved: in each round every implementation runs once
(in a rotated order), and each reported ratio is the median over rounds of
that round's ratio to the limit, so that machine drift cancels.
"""

import argparse
import gc
import itertools
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = pathlib.Path(__file__).resolve().parent
ROOT = BENCH.parent
HOST = ROOT / "tests" / "host"
for p in (HOST, ROOT / "sim" / "python", BENCH / "build", BENCH / "peers", BENCH):
    if str(p) not in sys.path:
        sys.path.insert(0, str(p))

import build  # noqa: E402  (bench/build.py)

IMPLS = ["c_sdk", "limit", "cython", "nanobind", "pybind11", "ctypes", "cffi", "python"]
LABEL = {
    "c_sdk": "c_sdk",
    "limit": "limit",
    "cython": "Cython",
    "nanobind": "nanobind",
    "pybind11": "pybind11",
    "ctypes": "ctypes",
    "cffi": "cffi",
    "python": "pure Python",
}
REQ = b"r" * 16
RESPONSE = 16
MIB = 1 << 20
EVENTS = 100_000
EVENT_NAME = b"tick"
EVENT_PAYLOAD = b"p" * 64


# --- timing ------------------------------------------------------------------

def make_runner(stmt, ns):
    """A function run(n) -> ns for n executions of `stmt`, names bound as locals."""
    names = sorted(ns)
    body = "\n".join("        " + line for line in stmt.splitlines())
    params = "".join(f", {k}=_ns[{k!r}]" for k in names)
    src = (
        f"def run(_n, _repeat=_repeat, _clock=_clock{params}):\n"
        f"    _it = _repeat(None, _n)\n"
        f"    _t0 = _clock()\n"
        f"    for _ in _it:\n"
        f"{body}\n"
        f"    return _clock() - _t0\n"
    )
    g = {"_repeat": itertools.repeat, "_clock": time.perf_counter_ns, "_ns": ns}
    exec(src, g)
    return g["run"]


class Case:
    """One row: for each implementation a statement (with its names) or a
    custom timer; `kind` groups rows for the targets."""

    def __init__(self, name, kind, stmts, setup=None, unit=1, note=""):
        self.name, self.kind, self.stmts, self.setup, self.unit, self.note = name, kind, stmts, setup, unit, note


def calibrate(run, target_ns, quick):
    if quick:
        return 50
    n = 200
    while True:
        t = run(n)
        if t > target_ns / 10 or n > 10_000_000:
            return max(200, int(n * target_ns / max(t, 1)))
        n *= 4


def measure_calls(case, impls, rounds, target_ns, quick, reps=3):
    """Median ns per call for each implementation and median ratio to the limit."""
    if case.setup:
        case.setup()
    runners = {i: make_runner(*case.stmts[i]) for i in impls if i in case.stmts}
    empty = make_runner("pass", {})
    counts = {i: calibrate(r, target_ns, quick) for i, r in runners.items()}
    per_round = {i: [] for i in runners}
    order = list(runners)
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for rnd in range(rounds):
            rot = order[rnd % len(order):] + order[: rnd % len(order)]
            for i in rot:
                # the best of a few short bursts: robust against interruptions
                n = counts[i]
                t = min(runners[i](n) for _ in range(reps))
                base = min(empty(n) for _ in range(reps))
                per_round[i].append(max(t - base, 0) / n / case.unit)
    finally:
        if gc_was:
            gc.enable()
    return per_round


def measure_events(case, impls, rounds, quick):
    """Per-event ns: queue N events (untimed), then time the one call that
    delivers them."""
    n_events = 1000 if quick else EVENTS
    per_round = {i: [] for i in impls if i in case.stmts}
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for rnd in range(rounds):
            order = list(per_round)
            rot = order[rnd % len(order):] + order[: rnd % len(order)]
            for i in rot:
                prepare, timed = case.stmts[i]
                prepare(n_events)
                t0 = time.perf_counter_ns()
                timed(n_events)
                per_round[i].append((time.perf_counter_ns() - t0) / n_events)
    finally:
        if gc_was:
            gc.enable()
    return per_round


# --- allocations -----------------------------------------------------------

def allocations(case, impl, limit_mod, quick):
    """(allocator calls per call, allocated-block delta per call) for one
    implementation of a call case."""
    if impl not in case.stmts or isinstance(case.stmts[impl], tuple) is False:
        return None
    if case.setup:
        case.setup()
    run = make_runner(*case.stmts[impl])
    n = 200 if quick else 20_000
    run(n)  # warm up: caches, specialisation
    gc.collect()
    gc.disable()
    try:
        limit_mod.count_allocations_start()
        run(n)
        calls = limit_mod.count_allocations_stop()
        before = sys.getallocatedblocks()
        run(n)
        after = sys.getallocatedblocks()
    finally:
        gc.enable()
    return calls / n, (after - before) / n


def event_allocations(case, impl, limit_mod, quick):
    prepare, timed = case.stmts[impl]
    n = 1000 if quick else 20_000
    prepare(n)
    timed(n)
    gc.collect()
    gc.disable()
    try:
        prepare(n)
        limit_mod.count_allocations_start()
        timed(n)
        calls = limit_mod.count_allocations_stop()
        prepare(n)
        before = sys.getallocatedblocks()
        timed(n)
        after = sys.getallocatedblocks()
    finally:
        gc.enable()
    return calls / n, (after - before) / n


# --- start-up ----------------------------------------------------------------

STARTUP = """
import sys
sys.path[:0] = {paths!r}
import functools, platform, kq.constant, kq.utils
import time
t0 = time.perf_counter_ns()
import {module}
t1 = time.perf_counter_ns()
print(t1 - t0)
"""


def startup(modules, runs):
    """Median ns of `import <module>` in a fresh interpreter with the host
    package and the standard modules already imported."""
    paths = [str(HOST), str(BENCH / "build"), str(BENCH / "peers")]
    times = {m: [] for m in modules}
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    for r in range(runs):
        for m in modules:
            out = subprocess.run([sys.executable, "-I", "-c", STARTUP.format(paths=paths, module=m)],
                                 capture_output=True, text=True, env=env, check=True).stdout
            times[m].append(int(out.split()[-1]))
    return {m: statistics.median(v) for m, v in times.items()}


# --- the cases -----------------------------------------------------------------

def load_impls():
    import c_sdk
    import kqsim

    libs = build.build(verbose=True)
    import cf_peer
    import ct_peer
    import cy_peer
    import limit
    import nb_peer
    import pb_peer
    import py_records

    ct_peer.load(str(libs / "libkqsdk.so"))
    mods = {"c_sdk": c_sdk, "limit": limit, "cython": cy_peer, "nanobind": nb_peer, "pybind11": pb_peer,
            "ctypes": ct_peer, "cffi": cf_peer}
    return mods, kqsim.Simulator(), py_records, libs


def call_cases(mods, sim):
    def fast(size):
        return lambda: sim.set_fast(True, response_size=size)

    def each(stmt, **names):
        # the same statement for every implementation, `f` its function
        attr = names.pop("_attr")
        return {i: (stmt, dict(names, f=getattr(m, attr))) for i, m in mods.items() if hasattr(m, attr)}

    def unwrapped(attr):
        import gc as _gc

        out = {}
        for i, m in mods.items():
            if i == "c_sdk":
                inner = _gc.get_referents(getattr(m, attr))
                out[i] = inner[0] if len(inner) == 1 and callable(inner[0]) else None
            else:
                out[i] = getattr(m, attr + "_raw", None)
        return {i: f for i, f in out.items() if f is not None}

    err = "try:\n    f()\nexcept TypeError:\n    pass"
    cases = [
        Case("buffer exchange `py_kqi_get_symbol_infos(req)`", "shape",
             each("f(req)", req=REQ, _attr="py_kqi_get_symbol_infos"), fast(RESPONSE)),
        Case("adapted exchange, bytes `py_kqi_last_tick(b\"...\")`", "adapted",
             each("f(req)", req=REQ, _attr="py_kqi_last_tick"), fast(RESPONSE)),
        Case("adapted exchange, str `py_kqi_last_tick(\"...\")`", "adapted",
             each("f(req)", req=REQ.decode(), _attr="py_kqi_last_tick"), fast(RESPONSE)),
        Case("typed exchange `py_kqi_current(b\"s\", b\"f\", True)` (adapted)", "adapted",
             each("f(s, fl, True)", s=b"600000.SH", fl=b"price", _attr="py_kqi_current"), fast(RESPONSE)),
        Case("status call `py_kqi_subscribe(b\"s\", b\"1m\", True)` (adapted)", "adapted",
             each("f(s, q, True)", s=b"600000.SH", q=b"tick", _attr="py_kqi_subscribe"), fast(RESPONSE)),
        Case("no-result call `py_kqi_set_serv_addr_v5(a, o, s)`", "shape",
             each("f(a, o, s)", a=b"tcp://127.0.0.1:7001", o=b"org", s=b"site", _attr="py_kqi_set_serv_addr_v5"),
             fast(RESPONSE)),
        Case("text call `py_kqi_get_ext_errormsg()`", "shape", each("f()", _attr="py_kqi_get_ext_errormsg"),
             fast(RESPONSE)),
        Case("request-only call `py_kqi_cancel_all_orders(req)` (adapted)", "adapted",
             each("f(req)", req=REQ, _attr="py_kqi_cancel_all_orders"), fast(RESPONSE)),
        Case("keyword call `py_kqi_get_instruments(req=...)`", "shape",
             each("f(req=req)", req=REQ, _attr="py_kqi_get_instruments"), fast(RESPONSE)),
        Case("binding error (count TypeError) `py_kqi_get_symbol_infos()`", "shape",
             each(err, _attr="py_kqi_get_symbol_infos"), fast(RESPONSE)),
    ]
    for attr, stmt, names in (("py_kqi_last_tick", "f(req)", {"req": REQ}),
                              ("py_kqi_current", "f(s, fl, True)", {"s": b"600000.SH", "fl": b"price"})):
        fns = unwrapped(attr)
        cases.append(Case(f"unwrapped binding under `{attr}` (bytes, no adapter)", "shape",
                          {i: (stmt, dict(names, f=f)) for i, f in fns.items()}, fast(RESPONSE)))
    mib = Case("1 MiB response `py_kqi_get_symbol_infos(req)`", "mib",
               each("f(req)", req=REQ, _attr="py_kqi_get_symbol_infos"), fast(MIB))
    cases.append(mib)
    return cases


def event_cases(mods, sim):
    import c_sdk

    limit = mods["limit"]
    sink = lambda name, payload: None  # noqa: E731  (the callable that does nothing)

    def fast_events(n):
        # The simulator's fast event source: kqi_poll calls the callback n
        # times from a plain loop, so the SDK's own cost stays negligible.
        sim.set_fast(True)
        sim.set_fast_events(EVENT_NAME, EVENT_PAYLOAD, n)

    def through_sdk(mod):
        def prepare(n):
            mod.py_kqi_set_data_callback(sink)
            fast_events(n)

        return prepare, lambda n: c_sdk.kqi_poll()

    stmts = {i: through_sdk(m) for i, m in mods.items()}
    via_sdk = Case("event dispatch, per event, through `kqi_poll` (limit: C callback, same SDK delivery)",
                   "events", dict(stmts))

    def loop_prepare(n):
        limit.py_kqi_set_data_callback(sink)

    vs_loop = {i: stmts[i] for i in ("c_sdk", "cython", "nanobind", "pybind11")}
    vs_loop["limit"] = (loop_prepare, lambda n: limit.dispatch_loop(n, EVENT_NAME, EVENT_PAYLOAD))
    vs_c_loop = Case("event dispatch, per event (limit: C loop, no SDK queue)", "events_loop", vs_loop)

    def null_prepare(n):
        limit.set_null_callback()
        fast_events(n)

    sdk_only = Case("SDK's own delivery (a C callback that does nothing), per event", "info",
                    {"limit": (null_prepare, lambda n: c_sdk.kqi_poll())})
    return [via_sdk, vs_c_loop, sdk_only]


def record_cases(py_records):
    import c_sdk

    d = {"price": 10.5, "bid": 3, "symbol": "SHSE.600000"}
    t = c_sdk.TickLikeDict2(d)
    p = py_records.TickLikeDict2(d)
    return [
        Case("record property read `tick.price`", "record_read",
             {"c_sdk": ("t.price", {"t": t}), "python": ("t.price", {"t": p}), "limit": ("d.get('price')", {"d": d})}),
        Case("record item read `tick[\"price\"]`", "record_read",
             {"c_sdk": ("t['price']", {"t": t}), "python": ("t['price']", {"t": p}),
              "limit": ("d.get('price')", {"d": d})}),
        Case("record read through `__getattr__` `tick.bid`", "record",
             {"c_sdk": ("t.bid", {"t": t}), "python": ("t.bid", {"t": p}), "limit": ("d.get('bid')", {"d": d})}),
        Case("record attribute write `tick.price = 1.5` (limit: `d[\"price\"] = 1.5`)", "record",
             {"c_sdk": ("t.price = 1.5", {"t": t}), "python": ("t.price = 1.5", {"t": p}),
              "limit": ("d['price'] = 1.5", {"d": d})}),
    ]


# --- report ---------------------------------------------------------------------

def median_ratio(per_round, impl, ref="limit"):
    if impl not in per_round or ref not in per_round:
        return None
    return statistics.median(a / b for a, b in zip(per_round[impl], per_round[ref]) if b > 0)


def fmt_ns(v):
    return "—" if v is None else (f"{v:,.0f}" if v >= 100 else f"{v:.1f}")


def write_chart(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    impls = [i for i in IMPLS if i != "limit" and any(i in r["ratio"] for r in rows)]
    labels = [r["short"] for r in rows]
    fig, ax = plt.subplots(figsize=(14, 0.45 * len(rows) * len(impls) / 3 + 3))
    height = 0.8 / len(impls)
    for k, impl in enumerate(impls):
        ys = [j + k * height for j in range(len(rows))]
        xs = [r["ratio"].get(impl) or 0 for r in rows]
        ax.barh(ys, xs, height=height, label=LABEL[impl])
    ax.set_yticks([j + 0.4 - height / 2 for j in range(len(rows))])
    ax.set_yticklabels(labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.axvline(1.10, color="red", linestyle="--", linewidth=0.8, label="1.10x")
    ax.set_xlabel("time per call / limit (log scale; lower is better)")
    ax.set_title("c_sdk and peers, ratio to the hand-written limit (median of per-round ratios)")
    ax.legend(fontsize=8, loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="every case once; results to a temporary folder")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--target-ms", type=float, default=5.0, help="time of one timed burst (best of 3 per round)")
    ap.add_argument("--startup-runs", type=int, default=40)
    ap.add_argument("--out", type=pathlib.Path, default=None, help="results folder")
    args = ap.parse_args(argv)
    rounds = 1 if args.quick else args.rounds
    out = args.out or (pathlib.Path(tempfile.mkdtemp(prefix="c_sdk-bench-")) if args.quick else BENCH / "results")
    out.mkdir(parents=True, exist_ok=True)
    target_ns = args.target_ms * 1e6

    try:
        # one CPU: no migrations between the runs being compared
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[-1]})
    except (AttributeError, OSError):
        pass
    mods, sim, py_records, libs = load_impls()
    import c_sdk

    sim.reset()
    calls = call_cases(mods, sim)
    events = event_cases(mods, sim)
    records = record_cases(py_records)
    rows = []
    t_start = time.time()
    for case in calls + records:
        per_round = measure_calls(case, IMPLS, rounds, target_ns, args.quick, 1 if args.quick else 3)
        rows.append((case, per_round))
        print(f"  {case.name}: c_sdk {statistics.median(per_round['c_sdk']):.1f} ns", flush=True)
    sim.set_fast(True, response_size=RESPONSE)
    for case in events:
        per_round = measure_events(case, IMPLS, rounds, args.quick)
        rows.append((case, per_round))
        first = "c_sdk" if "c_sdk" in per_round else "limit"
        print(f"  {case.name}: {first} {statistics.median(per_round[first]):.1f} ns", flush=True)
    c_sdk.py_kqi_set_data_callback(lambda n, p: None)

    # allocations: c_sdk and the limit on every call path
    alloc = {}
    limit = mods["limit"]
    for case in calls + records:
        sim_size = MIB if case.kind == "mib" else RESPONSE
        sim.set_fast(True, response_size=sim_size)
        alloc[case.name] = {i: allocations(case, i, limit, args.quick) for i in ("c_sdk", "limit")
                            if i in case.stmts}
    sim.set_fast(True, response_size=RESPONSE)
    for case in events[:2]:
        alloc[case.name] = {"c_sdk": event_allocations(case, "c_sdk", limit, args.quick),
                            "limit": event_allocations(case, "limit", limit, args.quick)}
    c_sdk.py_kqi_set_data_callback(lambda n, p: None)
    sim.reset()

    # start-up and size
    su_modules = {"c_sdk": "c_sdk", "limit": "limit", "cython": "cy_peer", "nanobind": "nb_peer",
                  "pybind11": "pb_peer", "cffi": "cf_peer"}
    su = startup(list(su_modules.values()), 2 if args.quick else args.startup_runs)
    files = {"c_sdk": c_sdk.__file__, "limit": limit.__file__, "cython": mods["cython"].__file__,
             "nanobind": mods["nanobind"].__file__, "pybind11": mods["pybind11"].__file__,
             "cffi": sys.modules["cf_peer_ffi"].__file__}
    sizes = {i: build.strip_size(f) for i, f in files.items()}
    elapsed = time.time() - t_start

    # --- the table
    table_rows = []
    lines = []
    cols = [i for i in IMPLS if any(i in pr for _, pr in rows)]
    lines.append("# c_sdk benchmarks")
    lines.append("")
    lines.append(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs, "
                 f"{'quick smoke run (1 round, tiny counts: numbers meaningless)' if args.quick else f'{rounds} rounds'}, "
                 f"simulator fast mode. Each cell: median ns per call (per event for events), then in parentheses "
                 f"the median over rounds of the per-round ratio to the limit. Loop overhead is subtracted.")
    lines.append("")
    lines.append("| case | " + " | ".join(LABEL[c] for c in cols) + " |")
    lines.append("|---|" + "---:|" * len(cols))
    for case, pr in rows:
        ratio = {i: median_ratio(pr, i) for i in pr if i != "limit"}
        med = {i: statistics.median(v) for i, v in pr.items()}
        cells = []
        for c in cols:
            if c not in pr:
                cells.append("—")
            elif c == "limit" or ratio.get(c) is None:
                cells.append(fmt_ns(med[c]))
            else:
                cells.append(f"{fmt_ns(med[c])} ({ratio[c]:.2f}x)")
        lines.append(f"| {case.name} | " + " | ".join(cells) + " |")
        short = case.name.split("`")[0].strip().rstrip(",") or case.name
        if "`" in case.name:
            short = case.name.split("`")[1][:38]
        table_rows.append({"case": case, "pr": pr, "ratio": ratio, "med": med, "short": short})
    lines.append("")

    # 1 MiB throughput
    mib_row = next(r for r in table_rows if r["case"].kind == "mib")
    lines.append("1 MiB response, throughput of the copy into the result bytes: " + ", ".join(
        f"{LABEL[i]} {MIB / mib_row['med'][i]:.1f} GB/s" for i in cols if i in mib_row["med"]) + ".")
    lines.append("")

    # start-up
    lines.append("## Start-up and size")
    lines.append("")
    lines.append("| module | `import` (median of %d fresh interpreters) | stripped size |" %
                 (2 if args.quick else args.startup_runs))
    lines.append("|---|---:|---:|")
    for i, m in su_modules.items():
        lines.append(f"| {LABEL[i]} | {su[m] / 1000:.0f} µs | {sizes[i] / 1024:.0f} KiB |")
    lines.append("")
    lines.append("(ctypes has no module of its own; the cffi row is the import of the Python wrapper with its "
                 "compiled module.)")
    lines.append("")

    # allocations
    lines.append("## Allocations per call")
    lines.append("")
    lines.append("Allocator calls per call (a counting hook in front of the interpreter's raw, mem and object "
                 "allocators; free lists and the SDK's own malloc are not counted) and the change of "
                 "`sys.getallocatedblocks()` per call (objects kept alive).")
    lines.append("")
    lines.append("| case | c_sdk allocations | limit allocations | c_sdk block delta | limit block delta |")
    lines.append("|---|---:|---:|---:|---:|")
    alloc_ok = True
    for name, a in alloc.items():
        c = a.get("c_sdk")
        lm = a.get("limit")
        if c is None:
            continue
        if lm is not None and (c[0] > lm[0] + 0.01 or abs(c[1]) > 0.01):
            alloc_ok = False
        lines.append(f"| {name} | {c[0]:.2f} | {lm[0]:.2f} | {c[1]:+.4f} | {lm[1]:+.4f} |" if lm else
                     f"| {name} | {c[0]:.2f} | — | {c[1]:+.4f} | — |")
    lines.append("")

    # targets
    def r(kind):
        return [t for t in table_rows if t["case"].kind == kind]

    targets = []
    shapes = r("shape") + r("adapted") + r("mib")
    worst = max(shapes, key=lambda t: t["ratio"]["c_sdk"])
    targets.append(("every call shape within 1.10x of the limit", worst["ratio"]["c_sdk"] <= 1.10,
                    f"worst {worst['ratio']['c_sdk']:.2f}x ({worst['short']})"))
    slower = []
    for t in shapes:
        for peer in ("cython", "nanobind", "pybind11"):
            if peer in t["pr"] and median_ratio(t["pr"], "c_sdk", peer) >= 1.0:
                slower.append(f"{LABEL[peer]} on {t['short']} ({median_ratio(t['pr'], 'c_sdk', peer):.2f}x)")
    targets.append(("faster than Cython, nanobind and pybind11 on every call shape", not slower,
                    "; ".join(slower) or "c_sdk is faster everywhere"))
    ad = r("adapted")
    worst_ad = max(ad, key=lambda t: t["ratio"]["c_sdk"])
    targets.append(("adapted calls within 1.10x of the hand-written C adapter", worst_ad["ratio"]["c_sdk"] <= 1.10,
                    f"worst {worst_ad['ratio']['c_sdk']:.2f}x ({worst_ad['short']})"))
    ev = r("events")[0]
    evl = r("events_loop")[0]
    targets.append(("event dispatch within 1.15x of the limit per event (same SDK delivery)",
                    ev["ratio"]["c_sdk"] <= 1.15, f"{ev['ratio']['c_sdk']:.2f}x"))
    targets.append(("event dispatch within 1.15x of the pure C loop (SDK queue cost included for c_sdk only)",
                    evl["ratio"]["c_sdk"] <= 1.15, f"{evl['ratio']['c_sdk']:.2f}x"))
    for t in r("record_read"):
        vs_py = median_ratio(t["pr"], "python", "c_sdk")
        targets.append((f"{t['short']}: at least 2x faster than pure Python", vs_py >= 2.0, f"{vs_py:.2f}x faster"))
        targets.append((f"{t['short']}: within 1.5x of dict.get", t["ratio"]["c_sdk"] <= 1.5,
                        f"{t['ratio']['c_sdk']:.2f}x"))
    targets.append(("start-up under 1 ms", su["c_sdk"] < 1e6, f"{su['c_sdk'] / 1000:.0f} µs"))
    targets.append(("no allocation beyond the returned objects (c_sdk allocations <= limit's, no block growth)",
                    alloc_ok, "see the allocation table"))
    lines.append("## Targets")
    lines.append("")
    lines.append("| target | met | measured |")
    lines.append("|---|---|---|")
    for name, ok, detail in targets:
        lines.append(f"| {name} | {'yes' if ok else '**no**'} | {detail} |")
    lines.append("")
    if args.quick:
        lines.append("_Quick mode: one round with tiny counts; the numbers and the targets above mean nothing._")
        lines.append("")
    lines.append(f"Measured in {elapsed:.0f} s; chart: latest.png.")
    md = "\n".join(lines) + "\n"
    (out / "latest.md").write_text(md)
    write_chart(table_rows[: len(calls) + len(records)] + [t for t in table_rows if t["case"].kind.startswith("events")],
                out / "latest.png")
    print(md)
    print(f"wrote {out / 'latest.md'} and {out / 'latest.png'}")


if __name__ == "__main__":
    main()
