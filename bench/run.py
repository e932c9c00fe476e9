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
import collections
import gc
import importlib
import importlib.util
import itertools
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = pathlib.Path(__file__).resolve().parent
ROOT = BENCH.parent
HOST = ROOT / "tests" / "host"
BUILD = BENCH / "build"
# The import system remembers a missing folder on sys.path as "nothing here";
# the peers' folder must exist before it goes on the path.
BUILD.mkdir(parents=True, exist_ok=True)
for p in (HOST, ROOT / "sim" / "python", BUILD, BENCH / "peers", BENCH):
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
COMPILED_PEERS = ("cython", "nanobind", "pybind11")
REQ = b"r" * 16
RESPONSE = 16
MIB = 1 << 20
EVENTS = 100_000
EVENT_NAME = b"tick"
EVENT_PAYLOAD = b"p" * 64
# bench/update_readme.py copies the parts of latest.md between these markers
# into the README.
def readme_part(name, lines):
    return [f"<!-- readme:{name} -->", *lines, f"<!-- /readme:{name} -->"]


TIME_BUDGET_S = 180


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
    """One row: for each implementation a statement with its names (call
    cases) or a (prepare, timed) pair (event cases). `label` is the row's
    short, distinct name in the chart; `kind` groups rows for the targets;
    `main` rows go into the README's table and the chart, the others are
    diagnostics shown in latest.md only."""

    def __init__(self, name, label, kind, stmts, setup=None, main=True):
        self.name, self.label, self.kind, self.stmts, self.setup, self.main = name, label, kind, stmts, setup, main


def calibrate(run, target_ns, quick):
    if quick:
        return 50
    n = 200
    while True:
        t = run(n)
        if t > target_ns / 10 or n > 10_000_000:
            return max(200, int(n * target_ns / max(t, 1)))
        n *= 4


def rotated(order, rnd):
    k = rnd % len(order)
    return order[k:] + order[:k]


def measure_calls(case, rounds, target_ns, quick, reps):
    """Per implementation, the ns per call of each round (best of `reps`
    bursts, the empty loop's time per iteration subtracted)."""
    if case.setup:
        case.setup()
    runners = {i: make_runner(*case.stmts[i]) for i in IMPLS if i in case.stmts}
    empty = make_runner("pass", {})
    counts = {i: calibrate(r, target_ns, quick) for i, r in runners.items()}
    empty_count = max(counts.values())
    per_round = {i: [] for i in runners}
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for rnd in range(rounds):
            # the implementations' bursts alternate, so that each round's
            # numbers are taken side by side
            order = rotated(list(runners), rnd)
            best = dict.fromkeys(order, float("inf"))
            loop = float("inf")  # ns per iteration of the empty loop
            for _ in range(reps):
                for i in order:
                    best[i] = min(best[i], runners[i](counts[i]))
                loop = min(loop, empty(empty_count) / empty_count)
            for i in order:
                per_round[i].append(max(best[i] / counts[i] - loop, 0))
    finally:
        if gc_was:
            gc.enable()
    return per_round


def measure_events(case, rounds, quick):
    """Per-event ns: arm N events (untimed), then time the one call that
    delivers them."""
    n_events = 1000 if quick else EVENTS
    per_round = {i: [] for i in IMPLS if i in case.stmts}
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for rnd in range(rounds):
            for i in rotated(list(per_round), rnd):
                prepare, timed = case.stmts[i]
                prepare(n_events)
                t0 = time.perf_counter_ns()
                timed(n_events)
                per_round[i].append((time.perf_counter_ns() - t0) / n_events)
    finally:
        if gc_was:
            gc.enable()
    return per_round


def pin_to_idlest_cpu():
    """With --pin: one CPU, the one of ours that was idlest over a quarter of a
    second, so that nothing migrates between the runs being compared. Off by
    default: on a shared machine another process may land on that CPU for the
    whole run, while an unpinned process moves to an idle one."""
    try:
        allowed = os.sched_getaffinity(0)
    except AttributeError:
        return

    def idle():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name[3:].isdigit():
                    out[int(name[3:])] = int(fields[3]) + int(fields[4])  # idle + iowait
        return out

    try:
        first = idle()
        time.sleep(0.25)
        second = idle()
        cpu = max(allowed, key=lambda c: (second.get(c, 0) - first.get(c, 0), c))
    except (OSError, ValueError, IndexError):
        cpu = max(allowed)
    try:
        os.sched_setaffinity(0, {cpu})
    except OSError:
        pass


# --- allocations -----------------------------------------------------------

def allocations(case, impl, limit_mod, quick):
    """(allocator calls per call, allocated-block delta per call) for one
    implementation of a call case."""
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

# implementation -> the module whose import is timed; the limit's column holds
# the floor: a module that links the same SDK library and does nothing else.
STARTUP_MODULES = {"c_sdk": "c_sdk", "limit": "minimal", "cython": "cy_peer", "nanobind": "nb_peer",
                   "pybind11": "pb_peer", "cffi": "cf_peer"}


def startup_folder():
    """A fresh folder holding every module whose import is timed, c_sdk (with
    the library folder its RUNPATH names) included: each import then scans the
    same folders of sys.path and finds its module in the same one, so that
    the times differ only by what loading and running each module costs."""
    import c_sdk
    import cf_peer
    folder = pathlib.Path(tempfile.mkdtemp(prefix="startup-", dir=BUILD))
    module = pathlib.Path(c_sdk.__file__)
    shutil.copy2(module, folder)
    libs = module.parent / "c_sdk.libs"
    if libs.is_dir():
        (folder / "c_sdk.libs").symlink_to(libs)  # the very library the others load
    for built in BUILD.glob("*.so"):
        shutil.copy2(built, folder)
    shutil.copy2(cf_peer.__file__, folder)
    return folder


def startup(runs):
    """Per implementation, the ns of `import <module>` in each fresh
    interpreter (host package and standard modules already imported); one
    round imports each module once, in a rotated order."""
    folder = startup_folder()
    paths = [str(HOST), str(folder)]
    per_round = {i: [] for i in STARTUP_MODULES}
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    try:
        for rnd in range(runs):
            for i in rotated(list(STARTUP_MODULES), rnd):
                src = STARTUP.format(paths=paths, module=STARTUP_MODULES[i])
                out = subprocess.run([sys.executable, "-I", "-c", src], capture_output=True, text=True, env=env,
                                     check=True).stdout
                per_round[i].append(int(out.split()[-1]))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return per_round


# --- end-to-end backtest (bench/backtest_rate.py, when present) ---------------

def backtest_rate(bench=BENCH):
    """The dict of backtest_rate.measure() (events, seconds,
    events_per_second), measured in a child process; None when there is no
    bench/backtest_rate.py; {"error": text} when it fails."""
    if not (bench / "backtest_rate.py").exists():
        return None
    src = ("import json, sys\n"
           f"sys.path[:0] = {[str(HOST), str(ROOT / 'sim' / 'python'), str(bench)]!r}\n"
           "import backtest_rate\n"
           "print(json.dumps(backtest_rate.measure()))\n")
    try:
        p = subprocess.run([sys.executable, "-c", src], capture_output=True, text=True, cwd=ROOT, timeout=120)
    except subprocess.TimeoutExpired:
        return {"error": "no result within 120 s"}
    try:
        result = json.loads(p.stdout.strip().splitlines()[-1])
        return {k: result[k] for k in ("events", "seconds", "events_per_second")}
    except (IndexError, ValueError, KeyError, TypeError):
        return {"error": (p.stderr.strip().splitlines() or [f"exit status {p.returncode}"])[-1]}


# --- the simulator's own rates and memory (bench/event_rate.py) -----------------

CSV_TICKS, CSV_SYMBOLS = 10_000_000, 100


def event_rate(**options):
    """bench/event_rate.py's result, measured in a child process (so that its
    peak RSS is its own); {"error": text} when it fails."""
    args = [f"--{k}={v}" for k, v in options.items() if v is not None]
    try:
        p = subprocess.run([sys.executable, str(BENCH / "event_rate.py"), *args], capture_output=True, text=True,
                           cwd=ROOT, timeout=300)
    except subprocess.TimeoutExpired:
        return {"error": "no result within 300 s"}
    try:
        return json.loads(p.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return {"error": (p.stderr.strip().splitlines() or [f"exit status {p.returncode}"])[-1]}


def simulator_rows(quick):
    """(case, cell) rows: events per second of backtests through the whole
    loop, for the seeded market (two symbols, 3-second ticks and 1-minute
    bars) and a generated CSV replay, with an empty callable and with the
    example host layer, of CSV replays of one tick an instant over 1,000 and
    10,000 symbols, the peak RSS of a short and a long backtest, and a seeded
    week near and far from the reference day; and the
    targets they meet."""
    import csv_ticks

    ticks, symbols = (100_000, 100) if quick else (CSV_TICKS, CSV_SYMBOLS)
    four_weeks = "2026-01-05" if quick else "2026-01-30"
    csv_path = csv_ticks.generate(ticks, symbols)
    short, long_ = ("2026-01-05", "2026-01-09") if quick else ("2026-01-09", "2027-01-04")
    # Many symbols, one tick an instant: what an instant costs besides its events.
    instants = 10_000 if quick else 100_000
    in_turn = {n: csv_ticks.generate(instants, n, in_turn=True) for n in (1_000, 10_000)}
    r = {
        "seeded empty": event_rate(callable="empty", end=four_weeks),
        "seeded host": event_rate(callable="host", end=four_weeks),
        "csv empty": event_rate(callable="empty", csv=csv_path, end="2026-03-31"),
        "csv host": event_rate(callable="host", csv=csv_path, end="2026-01-06"),
        "rss short": event_rate(callable="empty", end=short),
        "rss long": event_rate(callable="empty", end=long_),
        **{f"in turn {n}": event_rate(callable="empty", csv=path, end="2026-03-31") for n, path in in_turn.items()},
        # One world per seed: a week far from the seeded market's reference day (2026-01-05) reaches it
        # through the days' totals, not by making every tick between.
        "week near": event_rate(callable="empty", start="2026-01-05", end="2026-01-09"),
        "week far": event_rate(callable="empty", start="2199-12-02", end="2199-12-06"),
    }
    for name, result in r.items():
        print(f"  simulator {name}: {result}", flush=True)

    def rate(x):
        if "error" in x:
            return f"failed: {x['error']}"
        own = f"; the simulator's own {x['us_per_event'] - x['bridge_us']:.2f} µs" if x.get("bridge_us") else ""
        return (f"{x['events_per_second']:,.0f} events/s ({x['us_per_event']:.2f} µs per event{own}; "
                f"{x['events']:,} events in {x['seconds']:.2f} s)")

    def with_rss(x):
        return rate(x) if "error" in x else (f"{rate(x)}, file read in {x['load_seconds']:.1f} s, "
                                            f"peak RSS {x['peak_rss_mb']:.0f} MB")

    span = "4 weeks" if not quick else "1 day"
    rows = [
        (f"backtest, seeded market, {span}, empty callable", rate(r["seeded empty"])),
        (f"backtest, seeded market, {span}, example host layer", rate(r["seeded host"])),
        (f"CSV replay, {ticks:,} ticks of {symbols} symbols, empty callable", with_rss(r["csv empty"])),
        (f"CSV replay of the same file, its first 2 days, example host layer", rate(r["csv host"])),
        *((f"CSV replay, {instants:,} instants of one tick, {n:,} symbols in turn, empty callable",
           rate(r[f"in turn {n}"])) for n in in_turn),
    ]
    ok = "error" not in r["rss short"] and "error" not in r["rss long"]
    ratio = r["rss long"]["peak_rss_mb"] / r["rss short"]["peak_rss_mb"] if ok else float("inf")
    rows.append((f"peak RSS, seeded market, 2 symbols, empty callable: {short[5:]} to {long_[5:]}"
                 if quick else "peak RSS, seeded market, 2 symbols, empty callable: 1 week / 1 year",
                 f"{r['rss short']['peak_rss_mb']:.0f} MB / {r['rss long']['peak_rss_mb']:.0f} MB ({ratio:.2f}x)"
                 if ok else "failed"))
    goals = [("a 1-year backtest's peak RSS at most 1.5x a 1-week one", ratio <= 1.5, f"{ratio:.2f}x")]
    many, few = r["in turn 10000"], r["in turn 1000"]
    ok = "error" not in many and "error" not in few
    cost = many["us_per_event"] / few["us_per_event"] if ok else float("inf")
    goals.append(("10,000 symbols at most 1.5x the cost per event of 1,000", cost <= 1.5,
                  f"{cost:.2f}x" if ok else "failed"))
    near, far = r["week near"], r["week far"]
    ok = "error" not in near and "error" not in far
    reach = far["seconds"] / near["seconds"] if ok else float("inf")
    rows.append(("backtest, seeded market, a week, empty callable: 2026-01-05 to 09 / 2199-12-02 to 06",
                 f"{near['seconds'] * 1e3:.0f} ms / {far['seconds'] * 1e3:.0f} ms ({reach:.2f}x)" if ok else "failed"))
    goals.append(("a seeded week in December 2199 at most 2x one of January 2026 (no tick made in between)",
                  reach <= 2, f"{reach:.2f}x" if ok else "failed"))
    return [(name, cell, "bench/event_rate.py") for name, cell in rows], goals


# --- the host layer's path against its floor (bench/host_rate.py) ------------------

def host_rows(quick):
    """(case, cell, source) rows: events per second of the example host layer
    on a tick-level crossover, of the same crossover as a bare callable, of
    the simulator and bridge alone, and of the floor, each with its ratio to
    the floor (bench/host_rate.py, in a child process)."""
    args = ["--rounds=1", "--end=2026-01-05"] if quick else []
    try:
        p = subprocess.run([sys.executable, str(BENCH / "host_rate.py"), *args], capture_output=True, text=True,
                           cwd=ROOT, timeout=300)
    except subprocess.TimeoutExpired:
        return [("host layer against its floor", "failed: no result within 300 s", "bench/host_rate.py")]
    try:
        if p.returncode != 0:
            raise ValueError
        x = json.loads(p.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        cause = (p.stderr.strip().splitlines() or [f"exit status {p.returncode}"])[-1]
        return [("host layer against its floor", f"failed: {cause}", "bench/host_rate.py")]
    print(f"  host layer against its floor: {x}", flush=True)
    runs, span = x["runs"], "1 day" if quick else "4 weeks"

    def rate(way):
        return (f"{x[way]['events_per_second']:,.0f} events/s ({x[way]['us_per_event']:.2f} µs per event, "
                f"{x[way]['ratio']:.2f}x the floor)")

    rows = [
        (f"tick-level crossover, seeded market, {span} ({runs['host']['events']:,} events, "
         f"{runs['host']['fills']:,} fills), the host layer (c_sdk_research Strategy)", rate("host")),
        ("the same crossover as a bare callable (orjson, a TickLikeDict2, its own holdings)", rate("bare")),
        (f"the simulator and bridge alone: a callable that only counts ({runs['empty']['events']:,} events)",
         rate("empty")),
        ("floor: the simulator and bridge, plus an empty handler called with a prepared record "
         f"({x['handler']['us_per_event'] * 1000:.1f} ns)",
         f"{1e6 / x['floor_us']:,.0f} events/s ({x['floor_us']:.2f} µs per event; the strategy's own "
         f"arithmetic on prepared records {x['arithmetic_us']:.2f} µs more)"),
    ]
    return [(name, cell, "bench/host_rate.py") for name, cell in rows]


# --- a sweep's local worker (bench/worker_memory.py) --------------------------------

def worker_rows(quick):
    """(case, cell, source) rows: the memory of a sweep's local worker process
    running the default four-week backtest (bench/worker_memory.py, which
    starts the cluster); none where dask's distributed is not installed."""
    if importlib.util.find_spec("distributed") is None:
        return []
    source = "bench/worker_memory.py"
    try:
        p = subprocess.run([sys.executable, str(BENCH / "worker_memory.py"), f"--backtests={1 if quick else 3}"],
                           capture_output=True, text=True, cwd=ROOT, timeout=300)
    except subprocess.TimeoutExpired:
        return [("a sweep's local worker", "failed: no result within 300 s", source)]
    try:
        x = json.loads(p.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return [("a sweep's local worker", "failed: " + (p.stderr.strip().splitlines() or
                                                        [f"exit status {p.returncode}"])[-1], source)]
    print(f"  a sweep's local worker: {x}", flush=True)
    runs = f"{x['backtests']} four-week backtest" + ("s" if x["backtests"] != 1 else "")
    return [(f"a sweep's local worker, {runs}: peak resident memory",
             f"{x['peak_rss_mb']:.0f} MB ({x['rss_started_mb']:.0f} MB once started; proportional share "
             f"{x['pss_mb']:.0f} MB, unique {x['uss_mb']:.0f} MB; numpy {'loaded' if x['numpy_loaded'] else 'not loaded'})",
             source)]


# --- what a sweep's statistics cost beside its backtests (bench/statistics_cost.py) --

def statistics_rows(quick):
    """(rows, targets): the share of a sweep's time its statistics take, for
    the default sweep and a 1,200-point grid (bench/statistics_cost.py);
    none where dask's distributed is not installed."""
    if importlib.util.find_spec("distributed") is None:
        return [], []
    source = "bench/statistics_cost.py"
    try:
        p = subprocess.run([sys.executable, str(BENCH / "statistics_cost.py")], capture_output=True, text=True,
                           cwd=ROOT, timeout=600)
    except subprocess.TimeoutExpired:
        return [("a sweep's statistics", "failed: no result within 600 s", source)], []
    try:
        x = json.loads(p.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return [("a sweep's statistics", "failed: " + (p.stderr.strip().splitlines() or
                                                      [f"exit status {p.returncode}"])[-1], source)], []
    print(f"  a sweep's statistics: {x}", flush=True)
    rows = [("a sweep's statistics, default sweep (36 points, one week)",
             f"{x['default_statistics_seconds'] * 1000:.1f} ms, {x['default_share']:.1%} of the sweep's "
             f"{x['default_sweep_seconds']:.2f} s", source),
            (f"a sweep's statistics, {x['large_points']:,} points over {x['large_days']} days",
             f"{x['large_statistics_seconds']:.2f} s, {x['large_share']:.1%} of the least its backtests take "
             f"({x['large_points']:,} x {x['four_week_backtest_seconds']:.2f} s over {x['cores']} cores)", source)]
    worst = max(x["default_share"], x["large_share"])
    goals = [("a sweep's statistics cost under 5% of its time", worst < 0.05, f"at most {worst:.1%}")]
    return rows, goals


# --- what the reports cost beside a backtest (bench/report_cost.py) ----------------

def report_rows(quick):
    """(case, cell, source) rows: a one-week backtest alone and what its
    HTML report, its PNG chart and keeping its prices for the report cost
    beside it (bench/report_cost.py, in a child process)."""
    args = ["--rounds=2"] if quick else []
    try:
        p = subprocess.run([sys.executable, str(BENCH / "report_cost.py"), *args], capture_output=True, text=True,
                           cwd=ROOT, timeout=300)
        x = json.loads(p.stdout.strip().splitlines()[-1])
    except (subprocess.TimeoutExpired, IndexError, ValueError):
        return [("the reports beside a one-week backtest", "failed: no result", "bench/report_cost.py")]
    print(f"  reports beside a backtest: {x}", flush=True)
    s, share = x["seconds"], x["share_of_backtest"]
    rows = [
        (f"one-week backtest, seeded market ({x['events']:,} events, {x['fills']:,} fills)",
         f"{s['backtest'] * 1000:.1f} ms; keeping its minute prices for the report {share['keeping_prices']:+.1%}"),
        (f"its HTML report (--html, {x['html_bytes'] / 1e6:.1f} MB, plotly.js compressed inline)",
         f"{s['html'] * 1000:.1f} ms ({share['html']:.1%} of the backtest) over an older report, "
         f"{s['html_new_file'] * 1000:.1f} ms ({share['html_new_file']:.1%}) as a new file; the first in a process, "
         f"reading plotly.js from its cache, {s['first_html'] * 1000:.1f} ms ({share['first_html']:.1%})"),
        ("its PNG chart (matplotlib), for comparison", f"{s['png'] * 1000:.1f} ms ({share['png']:.1%})"),
    ]
    return [(name, cell, "bench/report_cost.py") for name, cell in rows]


# --- the implementations and the cases -------------------------------------------

def load_impls():
    import c_sdk
    import kqsim

    libs = build.build(verbose=True)
    importlib.invalidate_caches()  # the peers were just built into BUILD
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
    return mods, kqsim.Simulator(), py_records


def call_cases(mods, sim):
    def fast(size):
        return lambda: sim.set_fast(True, response_size=size)

    def each(stmt, attr, **names):
        # the same statement for every implementation, `f` its function
        return {i: (stmt, dict(names, f=getattr(m, attr))) for i, m in mods.items() if hasattr(m, attr)}

    def unwrapped(attr):
        # c_sdk's wrapper closes over the binding; the peers expose theirs as <attr>_raw
        out = {}
        for i, m in mods.items():
            if i == "c_sdk":
                closure = getattr(getattr(m, attr), "__closure__", None)
                out[i] = closure[0].cell_contents if closure else None
            else:
                out[i] = getattr(m, attr + "_raw", None)
        return {i: f for i, f in out.items() if f is not None}

    err = "try:\n    f()\nexcept TypeError:\n    pass"
    cases = [
        Case("buffer exchange `py_kqi_get_symbol_infos(req)`", "exchange get_symbol_infos(req)", "shape",
             each("f(req)", "py_kqi_get_symbol_infos", req=REQ), fast(RESPONSE)),
        Case("adapted exchange, bytes `py_kqi_last_tick(b\"...\")`", "adapted exchange last_tick(b\"...\")",
             "adapted", each("f(req)", "py_kqi_last_tick", req=REQ), fast(RESPONSE)),
        Case("adapted exchange, str `py_kqi_last_tick(\"...\")`", "adapted exchange last_tick(\"...\")",
             "adapted", each("f(req)", "py_kqi_last_tick", req=REQ.decode()), fast(RESPONSE)),
        Case("adapted typed exchange `py_kqi_current(b\"s\", b\"f\", True)`", "adapted typed exchange current(s, f, True)",
             "adapted", each("f(s, fl, True)", "py_kqi_current", s=b"600000.SH", fl=b"price"), fast(RESPONSE)),
        Case("adapted status call `py_kqi_subscribe(b\"s\", b\"tick\", True)`",
             "adapted status call subscribe(s, q, True)", "adapted",
             each("f(s, q, True)", "py_kqi_subscribe", s=b"600000.SH", q=b"tick"), fast(RESPONSE)),
        Case("adapted request-only call `py_kqi_cancel_all_orders(req)`", "adapted request-only cancel_all_orders(req)",
             "adapted", each("f(req)", "py_kqi_cancel_all_orders", req=REQ), fast(RESPONSE)),
        Case("no-result call `py_kqi_set_serv_addr_v5(a, o, s)`", "no-result call set_serv_addr_v5(a, o, s)",
             "shape", each("f(a, o, s)", "py_kqi_set_serv_addr_v5", a=b"tcp://127.0.0.1:7001", o=b"org", s=b"site"),
             fast(RESPONSE)),
        Case("text call `py_kqi_get_ext_errormsg()`", "text call get_ext_errormsg()", "shape",
             each("f()", "py_kqi_get_ext_errormsg"), fast(RESPONSE)),
        Case("keyword call `py_kqi_get_instruments(req=...)`", "keyword call get_instruments(req=...)", "shape",
             each("f(req=req)", "py_kqi_get_instruments", req=REQ), fast(RESPONSE)),
        Case("binding error (count `TypeError`) `py_kqi_get_symbol_infos()`", "binding error get_symbol_infos()",
             "error", each(err, "py_kqi_get_symbol_infos"), fast(RESPONSE)),
        Case("1 MiB response `py_kqi_get_symbol_infos(req)`", "1 MiB response get_symbol_infos(req)", "mib",
             each("f(req)", "py_kqi_get_symbol_infos", req=REQ), fast(MIB)),
    ]
    for attr, stmt, names in (("py_kqi_last_tick", "f(req)", {"req": REQ}),
                              ("py_kqi_current", "f(s, fl, True)", {"s": b"600000.SH", "fl": b"price"})):
        cases.append(Case(f"the binding under `{attr}`, called without the adapter",
                          f"{attr[7:]} without the adapter", "shape",
                          {i: (stmt, dict(names, f=f)) for i, f in unwrapped(attr).items()}, fast(RESPONSE),
                          main=False))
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
    via_sdk = Case("event dispatch through `kqi_poll`, per event", "event dispatch kqi_poll(), per event",
                   "events", dict(stmts))

    def loop_prepare(n):
        limit.py_kqi_set_data_callback(sink)

    vs_loop = {i: stmts[i] for i in ("c_sdk", *COMPILED_PEERS)}
    vs_loop["limit"] = (loop_prepare, lambda n: limit.dispatch_loop(n, EVENT_NAME, EVENT_PAYLOAD))
    vs_c_loop = Case("event dispatch, per event, against a C loop without the SDK", "events vs a C loop",
                     "events_loop", vs_loop, main=False)

    def null_prepare(n):
        limit.set_null_callback()
        fast_events(n)

    sdk_only = Case("the SDK's own delivery to a C callback that does nothing, per event", "SDK delivery",
                    "info", {"limit": (null_prepare, lambda n: c_sdk.kqi_poll())}, main=False)
    return [via_sdk, vs_c_loop, sdk_only]


def record_cases(py_records):
    import c_sdk

    d = {"price": 10.5, "bid": 3, "symbol": "SHSE.600000"}
    t = c_sdk.TickLikeDict2(d)
    p = py_records.TickLikeDict2(d)

    def row(name, label, kind, stmt, limit_stmt):
        return Case(name, label, kind, {"c_sdk": (stmt, {"t": t}), "python": (stmt, {"t": p}),
                                        "limit": (limit_stmt, {"d": d})})

    # An item read of any mapping other than an exact dict takes the
    # interpreter's generic subscript, which costs more than d.get on some
    # CPUs: an OrderedDict, whose item read is the dict's own lookup, shows
    # that floor.
    od = collections.OrderedDict(d)
    floor = Case("record item read `tick[\"price\"]` (limit: `od[\"price\"]`, an `OrderedDict`: the interpreter's "
                 "item read of a mapping that is not a dict)", "record item tick[\"price\"], vs OrderedDict",
                 "record_floor", {"c_sdk": ("t['price']", {"t": t}), "limit": ("od['price']", {"od": od})}, main=False)
    return [
        row("record property read `tick.price` (limit: `d.get(\"price\")`)", "record property tick.price, vs d.get",
            "record_read", "t.price", "d.get('price')"),
        row("record item read `tick[\"price\"]` (limit: `d.get(\"price\")`)", "record item tick[\"price\"], vs d.get",
            "record_read", "t['price']", "d.get('price')"),
        row("record read through `__getattr__` `tick.bid` (limit: `d.get(\"bid\")`)",
            "record __getattr__ tick.bid, vs d.get", "record_getattr", "t.bid", "d.get('bid')"),
        row("record attribute write `tick.price = 1.5` (limit: `d[\"price\"] = 1.5`)",
            "record write tick.price = 1.5, vs d[k] = v", "record_write", "t.price = 1.5", "d['price'] = 1.5"),
        floor,
    ]


# --- the limit does what c_sdk does --------------------------------------------------

def check_limit(mods, sim):
    """Calls that must give the same result or the same error in c_sdk and
    the limit; returns the ones that differ."""
    c_sdk, limit = mods["c_sdk"], mods["limit"]
    sim.set_fast(True, response_size=RESPONSE)
    calls = [
        ("py_kqi_get_symbol_infos", (REQ,), {}), ("py_kqi_last_tick", (REQ.decode(),), {}),
        ("py_kqi_current", ("s",), {"fields": b"f", "include_call_auction": 0}),
        ("py_kqi_subscribe", (bytearray(b"s"), b"f", []), {}), ("py_kqi_set_serv_addr_v5", (b"a", b"o", b"s"), {}),
        ("py_kqi_get_ext_errormsg", (), {}), ("py_kqi_cancel_all_orders", (REQ,), {}),
        ("py_kqi_get_instruments", (), {"req": REQ}),
        ("py_kqi_get_symbol_infos", (), {}), ("py_kqi_get_symbol_infos", (1, 2), {}),
        ("py_kqi_get_symbol_infos", (), {"foo": 1}), ("py_kqi_get_symbol_infos", (REQ,), {"req": 1}),
        ("py_kqi_get_symbol_infos", (REQ,), {"foo": 1}), ("py_kqi_get_symbol_infos", (None,), {}),
        ("py_kqi_get_symbol_infos", ("s",), {}), ("py_kqi_current", (b"s",), {"fields": b"f"}),
        ("py_kqi_get_ext_errormsg", (1,), {}), ("py_kqi_get_ext_errormsg", (), {"a": 1}),
        ("py_kqi_last_tick", ("\u00e9",), {}), ("py_kqi_subscribe", (b"s", b"f"), {}),
    ]

    def outcome(mod, name, args, kwargs):
        try:
            return repr(getattr(mod, name)(*args, **kwargs))
        except Exception as e:  # noqa: BLE001  (the error is the outcome)
            return f"{type(e).__name__}: {e}"

    differ = []
    for name, args, kwargs in calls:
        a, b = outcome(c_sdk, name, args, kwargs), outcome(limit, name, args, kwargs)
        if a != b:
            differ.append(f"`{name}(*{args!r}, **{kwargs!r})`: c_sdk {a}, limit {b}")

    def wrapper_facts(mod):
        w = mod.adapt_to_python3(len)
        return w.__name__, w.__qualname__, len(w.__closure__), w("abc")

    def delivered(mod):
        # what the event callable receives for one event through kqi_poll
        seen = []
        mod.py_kqi_set_data_callback(lambda *a: seen.append(a))
        sim.set_fast_events(EVENT_NAME, EVENT_PAYLOAD, 1)
        c_sdk.kqi_poll()
        return seen

    for what, facts in (("the adapter's wrapper", wrapper_facts), ("an event", delivered)):
        a, b = facts(c_sdk), facts(limit)
        if a != b:
            differ.append(f"{what}: c_sdk {a!r}, limit {b!r}")
    return differ


# --- report ---------------------------------------------------------------------

def median_ratio(per_round, impl, ref="limit"):
    if impl not in per_round or ref not in per_round:
        return None
    ratios = [a / b for a, b in zip(per_round[impl], per_round[ref]) if b > 0]
    return statistics.median(ratios) if ratios else None


def fmt_ns(v):
    return "—" if v is None else (f"{v:,.0f}" if v >= 100 else f"{v:.1f}")


class Row:
    """A measured row: per-round numbers, medians and ratios to the limit."""

    def __init__(self, case, per_round, unit="ns"):
        self.case, self.per_round, self.unit = case, per_round, unit
        self.ratio = {i: median_ratio(per_round, i) for i in per_round if i != "limit"}
        # The limit's median time, and each other implementation's as that
        # times its median ratio: the speed of a shared machine drifts
        # between rounds, the paired ratios cancel it, and a cell's time and
        # ratio then agree. Without a limit, the plain median.
        own = {i: statistics.median(v) for i, v in per_round.items() if v}
        self.med = {i: own["limit"] * self.ratio[i] if "limit" in own and self.ratio.get(i) else v
                    for i, v in own.items()}

    def cell(self, impl):
        if impl not in self.med:
            return "—"
        value = fmt_ns(self.med[impl] / 1000) + " µs" if self.unit == "µs" else fmt_ns(self.med[impl])
        r = self.ratio.get(impl)
        return value if impl == "limit" or r is None else f"{value} ({r:.2f}x)"


def table(rows, cols, backtest, extra=()):
    lines = ["| case | " + " | ".join(LABEL[c] for c in cols) + " |", "|---|" + "---:|" * len(cols)]
    for r in rows:
        lines.append(f"| {r.case.name} | " + " | ".join(r.cell(c) for c in cols) + " |")
    if backtest:
        if "error" in backtest:
            cell = f"failed: {backtest['error']}"
        else:
            cell = (f"{backtest['events_per_second']:,.0f} events/s ({backtest['events']:,} events in "
                    f"{backtest['seconds']:.2f} s)")
        lines.append("| end-to-end backtest, events per second (`bench/backtest_rate.py`) | " + cell + " |" +
                     " — |" * (len(cols) - 1))
    for name, cell, source in extra:
        lines.append(f"| {name} (`{source}`) | {cell} |" + " — |" * (len(cols) - 1))
    return lines


def write_chart(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    peers = [i for i in IMPLS if i != "limit" and any(r.ratio.get(i) for r in rows)]
    colours = {"c_sdk": "#1f4e9c", "cython": "#e69f00", "nanobind": "#009e73", "pybind11": "#cc79a7",
               "ctypes": "#999999", "cffi": "#bcbd22", "python": "#d55e00"}
    bar, gap = 1.0, 0.8
    y, ticks, labels = 0.0, [], []
    fig_rows = sum(len([i for i in peers if r.ratio.get(i)]) for r in rows) * bar + len(rows) * gap
    fig, ax = plt.subplots(figsize=(12, 1.4 + fig_rows * 0.135))
    drawn = set()
    for r in rows:
        present = [i for i in peers if r.ratio.get(i)]
        start = y
        for i in present:
            v = r.ratio[i]
            ax.barh(y, v, height=bar * 0.85, color=colours[i], label=None if i in drawn else LABEL[i])
            drawn.add(i)
            ax.text(v * 1.03, y, f"{v:.2f}x", va="center", fontsize=8.5,
                    fontweight="bold" if i == "c_sdk" else "normal",
                    bbox={"facecolor": "white", "edgecolor": "none", "pad": 0.5, "alpha": 0.8})
            y += bar
        ticks.append((start + y - bar) / 2)
        labels.append(r.case.label)
        y += gap
    ax.set_yticks(ticks)
    ax.set_yticklabels(labels, fontsize=10)
    ax.set_ylim(y - gap + 0.2, -0.8)
    ax.set_xscale("log")
    lo = min(min(v for v in r.ratio.values() if v) for r in rows)
    hi = max(max(v for v in r.ratio.values() if v) for r in rows)
    ax.set_xlim(min(0.5, lo * 0.8), hi * 1.6)
    ticks_x = [t for t in (0.25, 0.5, 1, 2, 5, 10, 20, 50, 100) if min(0.5, lo * 0.8) <= t <= hi * 1.6]
    ax.set_xticks(ticks_x, [f"{t:g}x" for t in ticks_x])
    ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.axvline(1.0, color="black", linewidth=1.0)
    ax.axvline(1.05, color="red", linestyle="--", linewidth=0.9, label="1.05x target")
    ax.grid(axis="x", which="both", color="#dddddd", linewidth=0.5)
    ax.set_axisbelow(True)
    ax.set_xlabel("time / the limit's time, same run (log scale; 1.00x = the limit, lower is better)")
    ax.set_title("c_sdk and its peers against the hand-written limit", fontsize=11)
    ax.legend(fontsize=9, loc="lower right", framealpha=0.95)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def targets(rows, startup_row, alloc_over, elapsed, differ):
    def of(*kinds):
        return [r for r in rows if r.case.kind in kinds]

    out = []
    calls = of("shape", "adapted", "mib", "error")
    worst = max(calls, key=lambda r: r.ratio["c_sdk"])
    out.append(("every call case at most 1.05x the limit, the adapted ones included", worst.ratio["c_sdk"] <= 1.05,
                f"worst {worst.ratio['c_sdk']:.2f}x ({worst.case.label})"))
    slower = []
    for r in of("shape", "adapted"):
        for peer in COMPILED_PEERS:
            vs = median_ratio(r.per_round, "c_sdk", peer)
            if vs is not None and vs >= 1.0:
                slower.append(f"{LABEL[peer]} on {r.case.label} ({vs:.2f}x)")
    out.append(("ahead of Cython, nanobind and pybind11 in every call case but the binding error (and the 1 MiB "
                "response, the same copy in all)", not slower,
                "; ".join(slower) or "ahead everywhere"))
    ev = of("events")[0]
    out.append(("event dispatch through kqi_poll at most 1.05x the limit", ev.ratio["c_sdk"] <= 1.05,
                f"{ev.ratio['c_sdk']:.2f}x"))
    su = startup_row.ratio["c_sdk"]
    out.append(("`import c_sdk` within 1.2x a minimal C module linking the same library", su <= 1.2, f"{su:.2f}x"))
    for r in of("record_read"):
        out.append((f"{r.case.label.split(',')[0]}: at most 1.00x `dict.get`", r.ratio["c_sdk"] <= 1.00,
                    f"{r.ratio['c_sdk']:.2f}x"))
    for r in of("record_getattr"):
        out.append((f"{r.case.label.split(',')[0]}: at most 1.05x `dict.get`", r.ratio["c_sdk"] <= 1.05,
                    f"{r.ratio['c_sdk']:.2f}x"))
    out.append(("no allocation beyond the returned objects (c_sdk's allocations at most the limit's, no block growth)",
                not alloc_over, "; ".join(alloc_over) or "as the limit on every path"))
    out.append(("the limit gives c_sdk's results and errors on the benchmarked bindings", not differ,
                "; ".join(differ) or "the same on every checked call"))
    out.append((f"the whole run within {TIME_BUDGET_S // 60} minutes", elapsed <= TIME_BUDGET_S, f"{elapsed:.0f} s"))
    return out


def only(args, call_like, events, sim, rounds, target_ns):
    rows = [Row(c, measure_calls(c, rounds, target_ns, args.quick, 1 if args.quick else 5))
            for c in call_like if args.only in c.name]
    sim.set_fast(True, response_size=RESPONSE)
    rows += [Row(c, measure_events(c, rounds, args.quick)) for c in events if args.only in c.name]
    if not rows:
        raise SystemExit(f"no case name contains {args.only!r}")
    cols = [i for i in IMPLS if any(i in r.med for r in rows)]
    print("\n".join(table(rows, cols, None)))
    for r in (r for r in rows if "c_sdk" in r.per_round and "limit" in r.per_round):
        print(f"{r.case.label}: c_sdk's per-round ratios " +
              " ".join(f"{a / b:.2f}" for a, b in zip(r.per_round["c_sdk"], r.per_round["limit"]) if b))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="every case once; results to a temporary folder")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--target-ms", type=float, default=4.0, help="time of one timed burst (best of 5 per round)")
    ap.add_argument("--startup-runs", type=int, default=30)
    ap.add_argument("--out", type=pathlib.Path, default=None, help="results folder")
    ap.add_argument("--pin", action="store_true", help="pin the process to the idlest CPU")
    ap.add_argument("--only", metavar="TEXT", help="measure only the cases whose name contains TEXT, print "
                    "their rows and write nothing (for iterating on one path)")
    args = ap.parse_args(argv)
    t_start = time.time()
    rounds = 1 if args.quick else args.rounds
    out = args.out or (pathlib.Path(tempfile.mkdtemp(prefix="c_sdk-bench-")) if args.quick else BENCH / "results")
    out.mkdir(parents=True, exist_ok=True)
    target_ns = args.target_ms * 1e6

    if args.pin:
        pin_to_idlest_cpu()
    mods, sim, py_records = load_impls()
    import c_sdk

    sim.reset()
    differ = check_limit(mods, sim)
    for d in differ:
        print(f"  the limit differs from c_sdk: {d}", flush=True)
    calls = call_cases(mods, sim)
    events = event_cases(mods, sim)
    records = record_cases(py_records)
    if args.only:
        return only(args, calls + records, events, sim, rounds, target_ns)
    rows = []
    for case in calls + records:
        row = Row(case, measure_calls(case, rounds, target_ns, args.quick, 1 if args.quick else 5))
        rows.append(row)
        print(f"  {case.name}: c_sdk {row.med['c_sdk']:.1f} ns ({row.ratio['c_sdk']:.2f}x)", flush=True)
    sim.set_fast(True, response_size=RESPONSE)
    for case in events:
        row = Row(case, measure_events(case, rounds, args.quick))
        rows.append(row)
        first = "c_sdk" if "c_sdk" in row.med else "limit"
        print(f"  {case.name}: {first} {row.med[first]:.1f} ns", flush=True)
    c_sdk.py_kqi_set_data_callback(lambda n, p: None)

    # allocations: c_sdk and the limit on every call path
    alloc = {}
    limit = mods["limit"]
    for case in calls + records:
        sim.set_fast(True, response_size=MIB if case.kind == "mib" else RESPONSE)
        alloc[case.name] = {i: allocations(case, i, limit, args.quick) for i in ("c_sdk", "limit")
                            if i in case.stmts}
    sim.set_fast(True, response_size=RESPONSE)
    for case in events[:2]:
        alloc[case.name] = {i: event_allocations(case, i, limit, args.quick) for i in ("c_sdk", "limit")}
    c_sdk.py_kqi_set_data_callback(lambda n, p: None)
    sim.reset()

    # start-up and size, then the end-to-end rate
    startup_case = Case("`import` in a fresh interpreter (limit: a minimal C module linking the same library)",
                        "import, vs a minimal C module", "startup", {})
    startup_row = Row(startup_case, startup(2 if args.quick else args.startup_runs), unit="µs")
    print(f"  {startup_case.name}: c_sdk {startup_row.med['c_sdk'] / 1000:.0f} µs "
          f"({startup_row.ratio['c_sdk']:.2f}x)", flush=True)
    files = {"c_sdk": c_sdk.__file__, "limit": limit.__file__, "minimal": str(BUILD / f"minimal{build.EXT}"),
             "cython": mods["cython"].__file__, "nanobind": mods["nanobind"].__file__,
             "pybind11": mods["pybind11"].__file__, "cffi": sys.modules["cf_peer_ffi"].__file__}
    sizes = {i: build.strip_size(f) for i, f in files.items()}
    backtest = backtest_rate()
    sim_rows, sim_goals = simulator_rows(args.quick)
    sim_rows += host_rows(args.quick) + worker_rows(args.quick) + report_rows(args.quick)
    statistics_cost, statistics_goals = statistics_rows(args.quick)
    sim_rows += statistics_cost
    sim_goals += statistics_goals
    elapsed = time.time() - t_start

    # --- the report
    main_rows = [r for r in rows if r.case.main]
    main_rows.insert(next(k for k, r in enumerate(main_rows) if r.case.kind == "events") + 1, startup_row)
    cols = [i for i in IMPLS if any(i in r.med for r in rows)]
    mode = ("quick smoke run (1 round, tiny counts: the numbers mean nothing)" if args.quick else
            f"{rounds} rounds, start-up over {args.startup_runs} fresh interpreters")
    lines = ["# c_sdk benchmarks", ""]
    lines += readme_part("run", [
        f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs{' (pinned to one)' if args.pin else ''}, {mode}, simulator fast mode, "
        f"measured in {elapsed:.0f} s on {time.strftime('%Y-%m-%d', time.gmtime())}. In parentheses: the median "
        "over rounds of the per-round ratio to the limit. Times: ns per call (per event for events, µs for "
        "`import`); the limit's is its median over rounds, each other's is that times its ratio, so that time "
        "and ratio agree; the empty loop's time is subtracted."]) + [""]
    lines += readme_part("table", table(main_rows, cols, backtest, sim_rows)) + [""]
    lines += ["## Diagnostics", "",
              "The bindings under the adapter, called directly (c_sdk's is the wrapper's `__closure__`), and event "
              "dispatch against a plain C loop without the SDK (the limit column), with the SDK's own cost per "
              "event, and the record item read against the interpreter's item read of an `OrderedDict`:", ""]
    lines += table([r for r in rows if not r.case.main], cols, None) + [""]
    mib_row = next(r for r in rows if r.case.kind == "mib")
    lines.append("1 MiB response, throughput of the copy into the result bytes: " + ", ".join(
        f"{LABEL[i]} {MIB / mib_row.med[i]:.1f} GB/s" for i in cols if i in mib_row.med) + ".")
    lines.append("")

    lines += ["## Start-up and size", "",
              f"| module | `import` (median of {len(startup_row.per_round['c_sdk'])} fresh interpreters) | "
              "stripped size |", "|---|---:|---:|"]
    for i, name in (("c_sdk", "c_sdk"), ("limit", "minimal"), ("cython", "cy_peer"), ("nanobind", "nb_peer"),
                    ("pybind11", "pb_peer"), ("cffi", "cf_peer")):
        lines.append(f"| {name} | {startup_row.cell(i)} | {sizes['minimal' if i == 'limit' else i] / 1024:.0f} KiB |")
    lines += ["", f"(The limit module itself: {sizes['limit'] / 1024:.0f} KiB. ctypes has no module of its own; the "
              "cffi row is the import of the Python wrapper with its compiled module.)", ""]

    lines += ["## Allocations per call", "",
              "Allocator calls per call (a counting hook in front of the interpreter's raw, mem and object "
              "allocators; free lists and the SDK's own malloc are not counted) and the change of "
              "`sys.getallocatedblocks()` per call (objects kept alive).", "",
              "| case | c_sdk allocations | limit allocations | c_sdk block delta | limit block delta |",
              "|---|---:|---:|---:|---:|"]
    alloc_over = []  # the paths where c_sdk allocates more than the limit or keeps objects
    for name, a in alloc.items():
        c, lm = a.get("c_sdk"), a.get("limit")
        if c is None:
            continue
        if lm is not None and (c[0] > lm[0] + 0.01 or abs(c[1]) > 0.01):
            alloc_over.append(f"{name}: {c[0]:.2f} allocations ({lm[0]:.2f}), {c[1]:+.4f} blocks")
        lines.append(f"| {name} | {c[0]:.2f} | {lm[0]:.2f} | {c[1]:+.4f} | {lm[1]:+.4f} |" if lm else
                     f"| {name} | {c[0]:.2f} | — | {c[1]:+.4f} | — |")
    lines.append("")

    goals = [f"| {name} | {'yes' if ok else '**no**'} | {detail} |"
             for name, ok, detail in targets(rows, startup_row, alloc_over, elapsed, differ) + sim_goals]
    lines += ["## Targets", ""] + readme_part("targets", ["| target | met | measured |", "|---|---|---|", *goals])
    lines.append("")
    if args.quick:
        lines += ["_Quick mode: one round with tiny counts; the numbers and the targets above mean nothing._", ""]
    lines.append("Chart: latest.png, the ratios of the table above.")
    md = "\n".join(lines) + "\n"
    (out / "latest.md").write_text(md)
    write_chart(main_rows, out / "latest.png")
    print(md)
    print(f"wrote {out / 'latest.md'} and {out / 'latest.png'}")


if __name__ == "__main__":
    main()
