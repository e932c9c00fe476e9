"""A parameter sweep of the crossover's backtest on Dask's distributed scheduler.

Each point of a grid of the strategy's parameters (the two moving-average
windows and the order size) is one backtest, run as one task in a worker
process. By default the cluster is a LocalCluster on this machine, one worker
process per core; --scheduler tcp://host:port uses an existing cluster
instead (its workers need c_sdk installed and this project at the same path).

    python examples/sweep.py [--fast 3,5,...] [--slow 20,30,...] [--budget 0.25,...]
        [--start DAY] [--end DAY] [--csv [FILE]] [--seed N] [--commission-ratio R]
        [--slippage-ratio R] [--match-mode 0|1] [--workers N | --scheduler tcp://host:port]
        [--top N] [--timing] [--quiet] [--no-chart] [--output DIR] [--json FILE]

Prints a progress line by finished task (on a terminal only), the best points
and the failures, writes every result to examples/output/sweep.json (or
--json FILE) and a heatmap of return and maximum drawdown over the two windows
to examples/output/sweep.png. --timing first runs one backtest alone a few
times and reports the sweep's time as a multiple of their median.
"""

from __future__ import annotations

import argparse
import dataclasses
import itertools
import json
import logging
import os
import pathlib
import statistics
import sys
import time
import traceback
from collections.abc import Callable, Sequence
from typing import Any

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from backtest import Settings, add_settings_arguments, settings_of  # noqa: E402
from demo import Params, add_output_arguments, pyplot, save_figure  # noqa: E402
from host_layer import Progress, amount  # noqa: E402

try:
    import dask.config
    import distributed
    from distributed.scheduler import KilledWorker
except ImportError:  # an optional dependency of the examples only
    sys.exit("sweep: needs Dask's distributed scheduler: pip install -r examples/requirements-sweep.txt")

# distributed is only partly annotated: its client side is used untyped
Client: Any = distributed.Client
LocalCluster: Any = distributed.LocalCluster
as_completed: Any = distributed.as_completed

DEFAULT_FAST = (3, 5, 8, 10, 13, 15)
DEFAULT_SLOW = (20, 25, 30, 40, 50, 60)
ONE_WEEK = ("2026-01-05", "2026-01-09")
# The bound of the sweep's time: at most this much over a perfect split of
# the backtests across the workers, each backtest taking as long as alone.
OVERHEAD = 1.3
TIMING_RUNS = 3  # backtests run alone for --timing; their median is the unit

Point = dict[str, Any]  # one set of the strategy's parameters: fast, slow, budget
Task = Callable[[Point, dict[str, Any]], dict[str, Any]]


def backtest_task(point: Point, settings: dict[str, Any]) -> dict[str, Any]:
    """One point's backtest, run inside a worker process.

    The SDK is state of the process, and run_backtest sets all of it up
    afresh (source, backtest configuration, callback, subscriptions), so a
    worker that runs several tasks one after another gives each the result
    it would get alone. A bad parameter raises here and fails the task.
    """
    if str(HERE) not in sys.path:
        sys.path.insert(0, str(HERE))
    from backtest import Settings, run_backtest
    from demo import Params

    summary, _ = run_backtest(Settings(**settings), Params(**point))
    seconds = summary.pop("seconds")  # the one figure that is not deterministic
    summary.pop("daily")
    return {"params": point, "summary": summary, "seconds": seconds, "worker_pid": os.getpid()}


def grid(fast: Sequence[int], slow: Sequence[int], budget: Sequence[float]) -> list[Point]:
    """Every combination, in a fixed order: the results' order whatever the
    order in which tasks finish."""
    return [{"fast": f, "slow": s, "budget": b} for f, s, b in itertools.product(fast, slow, budget)]


def key(point: Point) -> tuple[Any, ...]:
    return point["fast"], point["slow"], point["budget"]


def failure_of(future: Any) -> str:
    """What went wrong with a failed task, in one line: its exception, or
    that its worker process died (KilledWorker)."""
    error = future.exception()
    if isinstance(error, KilledWorker):
        return f"the worker process died running it ({error})"
    return f"{type(error).__name__}: {error}"


def run_sweep(client: Any, points: list[Point], settings: Settings, task: Task = backtest_task,
              progress: Progress | None = None) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
    """Runs every point as one task; (results, failures), both in grid order.
    A failed task is recorded with its parameters and the sweep goes on."""
    futures = {client.submit(task, point, dataclasses.asdict(settings), pure=False): point for point in points}
    results: list[dict[str, Any]] = []
    failures: list[dict[str, Any]] = []
    for done, future in enumerate(as_completed(futures), 1):
        point = futures[future]
        if future.status == "finished":
            results.append(future.result())
        else:
            failures.append({"params": point, "error": failure_of(future),
                             "traceback": "".join(traceback.format_tb(future.traceback()))})
        if progress is not None:
            best = max((r["summary"]["return"] for r in results), default=None)
            progress.show(f"[{'#' * (done * 30 // len(points)):<30}] {done}/{len(points)} backtests"
                          f"  failed {len(failures)}" + (f"  best return {best:+.3%}" if best is not None else ""))
        future.release()
    results.sort(key=lambda r: key(r["params"]))
    failures.sort(key=lambda f: key(f["params"]))
    return results, failures


def local_cluster(workers: int) -> Any:
    """One worker process per core, each with a single thread: the SDK is
    state of the process (one strategy, one market, one event callable) and
    its run loop holds the interpreter lock for the whole backtest, so two
    threads of one process could neither share it nor run side by side.
    Every connection stays on 127.0.0.1. The workers' own logs are kept to
    critical ones: the sweep reports each failed task itself."""
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=None, protocol="tcp", silence_logs=logging.CRITICAL)


def configure_dask() -> None:
    """Scheduler settings for the local cluster (an existing cluster's
    scheduler keeps its own)."""
    dask.config.set({
        # a worker takes one task at a time, so that a worker that dies
        # implicates only the backtest it was running...
        "distributed.scheduler.worker-saturation": 1.0,
        # ...which is then tried once more on another worker, and reported
        # as failed if that worker dies too
        "distributed.scheduler.allowed-failures": 1,
    })


def print_table(results: list[dict[str, Any]], failures: list[dict[str, Any]], top: int) -> None:
    ranked = sorted(results, key=lambda r: (-r["summary"]["return"], key(r["params"])))
    print()
    print(f"Sweep: {len(results) + len(failures)} backtests, {len(results)} finished, {len(failures)} failed")
    if ranked:
        print(f"  best {min(top, len(ranked))} by return:")
        print(f"  {'fast':>4} {'slow':>4} {'budget':>6} {'return':>9} {'max dd':>8} {'fills':>5} "
              f"{'commission':>11} {'net value':>15}")
        for r in ranked[:top]:
            p, s = r["params"], r["summary"]
            print(f"  {p['fast']:>4} {p['slow']:>4} {p['budget']:>6.2f} {s['return']:>+9.3%} "
                  f"{s['max_drawdown']:>8.3%} {s['fills']:>5} {amount(s['commission']):>11} "
                  f"{amount(s['final_nav']):>15}")
    unchecked = [r for r in results if r["summary"]["mismatches"] or not r["summary"]["finished"]]
    if unchecked:
        print(f"  {len(unchecked)} backtests differ from the simulator's report or did not finish")
    for f in failures:
        p = f["params"]
        print(f"  failed: fast {p['fast']} slow {p['slow']} budget {p['budget']}: {f['error']}")


def heatmap(results: list[dict[str, Any]], points: list[Point], path: pathlib.Path) -> pathlib.Path | None:
    """Return and maximum drawdown over the two windows, one row per budget;
    failed points stay blank."""
    plt = pyplot()
    if plt is None:
        return None

    fasts = sorted({p["fast"] for p in points})
    slows = sorted({p["slow"] for p in points})
    budgets = sorted({p["budget"] for p in points})
    by_point = {key(r["params"]): r["summary"] for r in results}
    fig, axes = plt.subplots(len(budgets), 2, figsize=(11, 4.2 * len(budgets)), squeeze=False)
    for row, budget in zip(axes, budgets):
        for ax, (name, field, cmap) in zip(row, (("return", "return", "RdYlGn"),
                                                 ("max drawdown", "max_drawdown", "Reds"))):
            cells = [[by_point[(f, s, budget)][field] * 100 if (f, s, budget) in by_point else float("nan")
                      for s in slows] for f in fasts]
            image = ax.imshow(cells, cmap=cmap, aspect="auto", origin="lower")
            for i, line in enumerate(cells):
                for j, value in enumerate(line):
                    ax.text(j, i, "failed" if value != value else f"{value:.2f}", ha="center", va="center",
                            fontsize=8)
            ax.set_xticks(range(len(slows)), [str(s) for s in slows])
            ax.set_yticks(range(len(fasts)), [str(f) for f in fasts])
            ax.set_xlabel("slow window (minute bars)")
            ax.set_ylabel("fast window (minute bars)")
            ax.set_title(f"{name}, % (budget {budget:.0%} of the cash)")
            fig.colorbar(image, ax=ax)
    return save_figure(plt, fig, path)


def numbers(kind: Callable[[str], Any]) -> Callable[[str], list[Any]]:
    return lambda text: [kind(v) for v in text.split(",") if v.strip()]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--fast", type=numbers(int), default=list(DEFAULT_FAST), help="fast windows, e.g. 3,5,8")
    parser.add_argument("--slow", type=numbers(int), default=list(DEFAULT_SLOW), help="slow windows, e.g. 20,30")
    parser.add_argument("--budget", type=numbers(float), default=[Params.budget], help="shares of the cash per buy")
    add_settings_arguments(parser, Settings(*ONE_WEEK))
    cluster = parser.add_mutually_exclusive_group()
    cluster.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)),
                         help="worker processes of the local cluster (default: one per core)")
    cluster.add_argument("--scheduler", help="an existing cluster's scheduler, tcp://host:port")
    parser.add_argument("--top", type=int, default=10, help="how many of the best points to list")
    parser.add_argument("--timing", action="store_true",
                        help="run one backtest alone first (median of a few) and compare the sweep's time with it")
    add_output_arguments(parser, "where to write all results (default: OUTPUT/sweep.json)")
    args = parser.parse_args(argv)

    settings = settings_of(args)
    points = grid(args.fast, args.slow, args.budget)
    output = pathlib.Path(args.output)
    configure_dask()
    began = time.perf_counter()
    local = None if args.scheduler else local_cluster(args.workers)
    with Client(args.scheduler or local) as client:
        workers = sum(client.nthreads().values())
        started = time.perf_counter()
        alone = None
        if args.timing:  # one backtest with the cluster otherwise idle: the median of a few
            try:
                runs = [client.submit(backtest_task, points[0], dataclasses.asdict(settings), pure=False).result()
                        for _ in range(TIMING_RUNS)]
                alone = statistics.median(r["seconds"] for r in runs)
            except Exception as e:  # the point fails: the sweep reports it, the timing has no unit
                print(f"  timing skipped: the first point failed alone ({type(e).__name__}: {e})")
        progress = Progress(quiet=args.quiet, plain=False)
        sweep_began = time.perf_counter()
        try:
            results, failures = run_sweep(client, points, settings, progress=progress)
        finally:
            progress.end()
        sweep_seconds = time.perf_counter() - sweep_began
    if local is not None:
        local.close()

    print_table(results, failures, args.top)
    timing = {"workers": workers, "cluster_start_seconds": round(started - began, 3),
              "sweep_seconds": round(sweep_seconds, 3)}
    if alone is not None:
        ratio = sweep_seconds / alone
        bound = OVERHEAD * len(points) / workers
        timing.update(alone_seconds=alone, ratio=round(ratio, 3), bound=round(bound, 3))
        print(f"  timing: {len(points)} backtests on {workers} workers took {sweep_seconds:.2f} s, "
              f"{ratio:.2f} times one backtest alone ({alone:.2f} s, median of {TIMING_RUNS}); "
              f"bound {OVERHEAD} x {len(points)}/{workers} = {bound:.2f}"
              f" ({'within' if ratio <= bound else 'over'}); cluster start-up {started - began:.2f} s")
    document = {"settings": dataclasses.asdict(settings), "grid": points, "results": results,
                "failures": failures, "timing": timing}
    json_path = pathlib.Path(args.json) if args.json else output / "sweep.json"
    json_path.parent.mkdir(parents=True, exist_ok=True)
    json_path.write_text(json.dumps(document, indent=2))
    print(f"  results         {json_path}")
    if not args.no_chart:
        path = heatmap(results, points, output / "sweep.png")
        if path:
            print(f"  heatmap         {path}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
