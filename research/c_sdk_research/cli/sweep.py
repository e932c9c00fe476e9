"""A parameter sweep of the crossover's backtest on Dask's distributed scheduler.

Each point of a grid of the strategy's parameters (the two moving-average
windows and the order size), on each seed of the market, is one backtest, run
as one task in a worker process. By default the cluster is a LocalCluster on
this machine, one worker process per core; --scheduler tcp://host:port uses an
existing cluster instead. The client sends the workers everything a backtest
needs (the strategy's code and the CSV's content, each checked by its hash):
a worker needs Python, c_sdk and dask of the client's versions, nothing else.

    python examples/sweep.py [--fast 3,5,...] [--slow 20,30,...] [--budget 0.25,...] [--seeds 1,2,3]
        [--start DAY] [--end DAY] [--csv [FILE]] [--commission-ratio R] [--slippage-ratio R] [--transaction-ratio R] ...
        [--workers N | --scheduler tcp://host:port] [--connect-timeout S] [--retries N]
        [--resume FILE] [--top N] [--timing] [--quiet] [--no-chart] [--output DIR]
        [--json FILE] [--csv-out FILE]

Prints progress by finished task (redrawn on a terminal, a plain line every
tenth of the sweep otherwise), the best points by their mean return over the
seeds and every failed point, writes every result to examples/output/sweep.json
(or --json FILE; also while the sweep runs, so that --resume can take it up)
and a heatmap of return and of maximum drawdown at the daily closes to
examples/output/sweep.png. Ctrl-C stops the sweep and keeps what finished.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import os
import pathlib
import platform
import signal
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

JSON = dict[str, Any]

from c_sdk_research.backtest import check_backtest, shipped_crossover
from c_sdk_research import report
from c_sdk_research.charts import heatmap, selection_chart, sweep_benchmark
from c_sdk_research.cli import stopped_before_start
from c_sdk_research.cli.common import (INTERRUPTED, add_html_argument, add_output_arguments, add_settings_arguments,
                                       settings_of)
from c_sdk_research.files import WRITE_FAILED, OutputError, Outputs, check_output
from c_sdk_research.cluster import (CLUSTER, FAILED_POINTS, OK, USAGE, SweepError, close, close_session, cluster_of,
                                    configure_dask, connect, open_session, package_of, run_point, task_settings,
                                    timing_runs)
from c_sdk_research.cluster import versions as versions_of
from c_sdk_research.grid import Point, grid, ranking
from c_sdk_research.host import Progress, amount
from c_sdk_research.host import versions as sdk_versions
from c_sdk_research.provenance import code_identity
from c_sdk_research.resume import identity_of, resume_from
from c_sdk_research.results import run_description
from c_sdk_research.selection import WINDOWS, Plan, Window, after, folds, range_of
from c_sdk_research.settings import Settings
from c_sdk_research.sweep import (DeferredCtrlC, Outcome, cpu_times, machine_load, run_sweep,
                                  stolen_share, timing_report, write_csv, write_json)

DEFAULT_FAST = (3, 5, 8, 10, 13, 15)
DEFAULT_SLOW = (20, 25, 30, 40, 50, 60)
ONE_WEEK = ("2026-01-05", "2026-01-09")
EXIT_STATUSES = f"""exit status:
  {OK}    every point of the grid ran and matched the simulator's report
  {FAILED_POINTS}    some point failed: an error, a summary that differs from the simulator's
       report, a backtest that did not finish, or its worker lost on every attempt
  {USAGE}    a bad command line, setting or --resume file, a range with no trading day,
       or an output path that cannot be written (checked before the sweep starts)
  {CLUSTER}    the cluster: no scheduler answers, no workers, a worker with other versions,
       or the scheduler or every worker lost during the sweep (the results so far are written)
  {WRITE_FAILED}    a result file could not be written (named on stderr; the others are written and
       the table printed); before {FAILED_POINTS}
  {INTERRUPTED}  interrupted by Ctrl-C, at any time (every finished point is written, and how far
       the sweep got said; --resume goes on)"""

def print_table(outcome: Outcome, skipped: list[Point], top: int) -> None:
    results, failures, not_run = outcome.results(), outcome.failures(), outcome.not_run()
    ranked = ranking(outcome.jobs)
    seeds = sorted({j.seed for j in outcome.jobs})
    print()
    print(f"Sweep: {len(outcome.jobs)} backtests, {len(results)} finished, {len(failures)} failed"
          + (f", {len(not_run)} not run" if not_run else "")
          + (f"; {len(skipped)} points skipped (fast >= slow)" if skipped else "")
          + (f" ({outcome.message})" if outcome.message else ""))
    if ranked:
        several = len(seeds) > 1
        print(f"  best {min(top, len(ranked))} by return"
              + (f", the mean over the seeds {','.join(map(str, seeds))}:" if several else ":"))
        print(f"  {'fast':>4} {'slow':>4} {'budget':>6} {'return':>9} "
              + (f"{'spread':>8} {'worst':>9} " if several else "")
              + f"{'max dd*':>8} {'fills':>6} {'commission':>11} {'net value':>15}")
        for r in ranked[:top]:
            p = r["params"]
            print(f"  {p['fast']:>4} {p['slow']:>4} {p['budget']:>6.2f} {r['mean_return']:>+9.3%} "
                  + (f"{r['return_spread']:>8.3%} {r['worst_return']:>+9.3%} " if several else "")
                  + f"{r['mean_max_drawdown']:>8.3%} {r['mean_fills']:>6.1f} {amount(r['mean_commission']):>11} "
                  f"{amount(r['mean_final_nav']):>15}")
        print("  * maximum drawdown at the daily closes"
              + ("; spread: the standard deviation of the return over the seeds" if several else ""))
    retried = [j for j in outcome.jobs if len(j.attempts) > 1]
    if retried:
        print(f"  {len(retried)} backtests were retried after a lost worker (attempts in the JSON)")
    for f in failures:
        p = f["params"]
        print(f"  failed: fast {p['fast']} slow {p['slow']} budget {p['budget']} seed {f['seed']}: {f['error']}")


# --- the command line ----------------------------------------------------------

def numbers(kind: Callable[[str], Any], what: str) -> Callable[[str], list[Any]]:
    """A comma-separated list (integers may also be given as FIRST:LAST[:STEP],
    inclusive); a clear message for anything else."""
    def parse(text: str) -> list[Any]:
        values: list[Any] = []
        try:
            for part in (p.strip() for p in text.split(",")):
                if not part:
                    raise ValueError("an empty item")
                if kind is int and ":" in part:
                    first, last, *step = (int(v) for v in part.split(":"))
                    values += range(first, last + 1, step[0] if step else 1)
                else:
                    values.append(kind(part))
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a list of {what}, e.g. "
                                             + ("3,5,8 or 3:15" if kind is int else "0.25,0.5")) from None
        if not values:
            raise argparse.ArgumentTypeError(f"{text!r} gives no value")
        return values
    return parse


def at_least(low: float, kind: Callable[[str], Any] = int) -> Callable[[str], Any]:
    def parse(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, not {text}")
        return value
    return parse


def typed(parse: Callable[[str], Any]) -> Callable[[str], Any]:
    """An option's parser from a function that raises ValueError with its message."""
    def parse_option(text: str) -> Any:
        try:
            return parse(text)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
    return parse_option


def even_number(text: str) -> int:
    value = at_least(2)(text)
    if value % 2:
        raise argparse.ArgumentTypeError(f"must be even, not {text}")
    return int(value)


def parser_of() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        description=(__doc__ or "").splitlines()[0], epilog=EXIT_STATUSES,
        formatter_class=lambda prog: HelpFormatter(prog, width=100))
    parser.add_argument("--fast", type=numbers(int, "integers"), default=list(DEFAULT_FAST),
                        help="fast windows in minute bars, e.g. 3,5,8 or 3:15")
    parser.add_argument("--slow", type=numbers(int, "integers"), default=list(DEFAULT_SLOW),
                        help="slow windows in minute bars (points with fast >= slow are skipped)")
    parser.add_argument("--budget", type=numbers(float, "numbers"), default=[shipped_crossover().Crossover.Params.budget],
                        help="shares of the cash per buy, each in (0, 1]")
    add_settings_arguments(parser, Settings(*ONE_WEEK))
    parser.add_argument("--seeds", type=numbers(int, "integers"),
                        help="run every point on each of these seeds of the market and rank by the mean "
                             "(default: --seed alone)")
    cluster = parser.add_mutually_exclusive_group()
    cluster.add_argument("--workers", type=at_least(1), default=len(os.sched_getaffinity(0)),
                         help="worker processes of the local cluster (default: one per core)")
    cluster.add_argument("--scheduler", help="an existing cluster's scheduler, tcp://host:port")
    parser.add_argument("--connect-timeout", type=at_least(0.1, float), default=10.0,
                        help="seconds to wait for the scheduler, and for a worker when there is none")
    parser.add_argument("--retries", type=at_least(0), default=1,
                        help="times a backtest is tried again when its worker process is lost")
    parser.add_argument("--resume", metavar="FILE",
                        help="take the finished points of this earlier sweep's JSON (the same settings) "
                             "and run only the others")
    tested = parser.add_argument_group("out of sample, and the odds that the best is chance (docs/statistics.md)")
    tested.add_argument("--train", metavar="START..END", type=typed(range_of),
                        help="select the best point on this range (instead of --start/--end)...")
    tested.add_argument("--test", metavar="START..END", type=typed(range_of),
                        help="...and run it on this one, after it")
    tested.add_argument("--folds", type=at_least(1), metavar="K",
                        help="walk-forward: the range's weekdays in K + 1 pieces; each of the last K tests the "
                             "best point of the days before it")
    tested.add_argument("--fold-window", choices=WINDOWS, default="anchored",
                        help="select on every piece before the fold (anchored) or on the one before it (rolling)")
    tested.add_argument("--null-seeds", type=at_least(0), default=0, metavar="N",
                        help="run the grid on N fair markets of fresh seeds too (the seeded market only), and "
                             "say how often their best is as good")
    tested.add_argument("--slices", type=even_number, default=16, metavar="S",
                        help="the even number of slices of the days for the probability of overfitting")
    parser.add_argument("--top", type=at_least(1), default=10, help="how many of the best points to list")
    parser.add_argument("--timing", action="store_true",
                        help="run one backtest alone first (median of a few) and compare the sweep's time with it")
    add_output_arguments(parser, "where to write all results (default: OUTPUT/sweep.json)")
    add_html_argument(parser)
    parser.add_argument("--csv-out", metavar="FILE", help="also write the results as CSV, one row a point and seed")
    for action in parser._actions:  # options shared with the backtest that have no help text of their own
        if action.help is None:
            action.help = SETTING_HELP.get(action.dest, action.dest.replace("_", " "))
    return parser


SETTING_HELP = {"commission_ratio": "commission, a fraction of each fill's amount",
                "slippage_ratio": "slippage, a fraction of the price"}


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """Every option's default (unless its help names it), lists as they are
    typed; the exit statuses laid out as written."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        text = action.help or ""
        default = action.default
        if "default" in text or default is None or default is False or default is argparse.SUPPRESS:
            return text
        shown = ",".join(map(str, default)) if isinstance(default, list) else default
        return f"{text} (default: {shown})"


def validate(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    bad = [v for v in args.fast + args.slow if v < 1]
    if bad:
        parser.error(f"windows are at least 1 minute bar, not {bad[0]}")
    bad_budget = [b for b in args.budget if not 0 < b <= 1]
    if bad_budget:
        parser.error(f"--budget: each share must be in (0, 1], not {bad_budget[0]}")
    if args.csv and args.seeds and len(args.seeds) > 1:
        parser.error("--seeds: a CSV replay does not depend on the seed")
    if (args.train is None) != (args.test is None):
        parser.error("--train and --test go together")
    if args.train is not None and args.folds is not None:
        parser.error("--folds splits the sweep's range: not with --train/--test")
    if args.train is not None and not after(args.train, args.test):
        parser.error(f"--test {'..'.join(args.test)} must start after --train {'..'.join(args.train)} ends")
    if args.csv and args.null_seeds:
        parser.error("--null-seeds: fair markets are seeded ones; a CSV replay has no seed")


def main(argv: list[str] | None = None, program: str = "examples/sweep.py") -> int:
    parser = parser_of()
    args = parser.parse_args(argv)
    validate(args, parser)
    try:
        return run(args, argv, program)
    except SweepError as e:
        print(f"sweep: {e}", file=sys.stderr)
        return e.status
    except KeyboardInterrupt:  # before the cluster starts: nothing ran, nothing is written
        return stopped_before_start("sweep")


def output_paths(args: argparse.Namespace) -> dict[str, pathlib.Path]:
    """The files the sweep writes, by the option that names them."""
    paths = {"--json": pathlib.Path(args.json) if args.json else pathlib.Path(args.output) / "sweep.json"}
    if args.csv_out:
        paths["--csv-out"] = pathlib.Path(args.csv_out)
    if not args.no_chart:
        paths["--output"] = pathlib.Path(args.output) / "sweep.png"
        if args.train or args.folds:
            paths[OUT_OF_SAMPLE_CHART] = pathlib.Path(args.output) / "sweep-out-of-sample.png"
    if args.html:
        paths["--html"] = pathlib.Path(args.html)
    return paths


OUT_OF_SAMPLE_CHART = "--output (out of sample)"
# the final status in the JSON of each way a sweep ends
DOCUMENT_STATUS = {"complete": "complete", "interrupted": "interrupted"}  # any other: failed


def run(args: argparse.Namespace, argv: list[str] | None, program: str) -> int:
    settings = settings_of(args)
    if settings.csv is not None:
        settings = dataclasses.replace(settings, csv=str(pathlib.Path(settings.csv).resolve()))
    if settings.weekdays() == 0:
        raise SweepError(no_trading_day(settings), USAGE)
    seeds: list[int] = args.seeds or [settings.seed]
    points, skipped = grid(args.fast, args.slow, args.budget)
    if not points:
        raise SweepError(f"no point of the grid has fast < slow ({len(skipped)} skipped)", USAGE)
    plan = plan_of(args, settings, seeds)
    paths = output_paths(args)
    try:
        for option, path in paths.items():
            check_output(path, option)
    except OutputError as e:
        raise SweepError(str(e), USAGE) from None
    if args.html and report.missing():
        raise SweepError(str(report.missing()), USAGE)
    spans = [(settings.start, settings.end), *(r for w in plan.windows for r in (w.train, w.test) if r)]
    for start, end in dict.fromkeys(spans):  # the ranges of --train/--test or the folds as well
        if dataclasses.replace(settings, start=start, end=end).weekdays() == 0:
            raise SweepError(no_trading_day(dataclasses.replace(settings, start=start, end=end)), USAGE)
    try:  # the checks of a backtest, here rather than once per point on the workers
        crossover = shipped_crossover().Crossover
        for start, end in dict.fromkeys(spans):
            check_backtest(dataclasses.replace(settings, seed=seeds[0], start=start, end=end), crossover,
                           crossover.Params(**points[0]))
    except (ValueError, RuntimeError) as e:
        named = settings.csv is None or settings.csv in str(e)
        raise SweepError(str(e) if named else f"--csv {settings.csv}: {e}", USAGE) from None
    # the earliest range run: the first window's selection range (the tests come after it)
    if warning := dataclasses.replace(settings, start=plan.windows[0].train[0]).reference_warning():
        print(f"sweep: {warning}", file=sys.stderr)
    try:
        package = package_of(settings)
    except OSError as e:
        raise SweepError(f"--csv {settings.csv}: {e.strerror}", USAGE) from None
    jobs = plan.jobs(points)
    identity = {**identity_of(settings, package, points, seeds), **plan.identity()}
    json_path = paths["--json"]
    resumed = resume_from(pathlib.Path(args.resume), identity, jobs) if args.resume else 0
    run = run_description(program, argv)
    document: JSON = {
        "run": run, **run,  # date and command at the top: aliases of run's
        "settings": {**dataclasses.asdict(settings), **settings.market(), "seeds": seeds, "retries": args.retries},
        "grid": {"fast": args.fast, "slow": args.slow, "budget": args.budget, "seeds": seeds,
                 "points": points, "skipped": skipped},
        "identity": {**identity, **code_identity(shipped_crossover().Crossover)}, "resumed": resumed,
    }
    outputs = Outputs("sweep", lambda line: print(line, file=sys.stderr))
    shown = len(plan.windows) - 1  # the window whose grid the table and the heatmap show: the last

    def write(outcome: Outcome, status: str) -> None:
        document.update(status=status, message=outcome.message, results=outcome.results(),
                        failures=outcome.failures(), ranking=ranking(plan.of(outcome.jobs, shown)),
                        not_run=[{"params": j.params, "seed": j.seed} for j in outcome.not_run()])
        write_json(document, json_path)

    def checkpoint(outcome: Outcome) -> None:
        try:  # a file that cannot be written now is written again at the end, or reported then
            write(outcome, "running")
        except (OSError, ValueError):
            pass

    configure_dask(args.retries)
    outcome = Outcome(jobs)
    phase = "starting the cluster"
    began = started = time.perf_counter()
    alone: float | None = None
    sweep_seconds, steal, load, cluster = 0.0, None, None, {"processes": 0, "threads": 0}
    client = local = None
    closing: DeferredCtrlC | None = None

    def ctrl_c_taken() -> None:
        """Raises KeyboardInterrupt for a Ctrl-C noted so far."""
        if closing is not None and closing.pressed.is_set():
            raise KeyboardInterrupt

    try:
        if args.scheduler is None:
            # a local cluster cut off while it starts leaves a traceback and its processes behind:
            # Ctrl-C is only noted, and taken between the steps (an external scheduler is waited
            # for up to --connect-timeout, so there it stops the wait at once)
            closing = DeferredCtrlC()
        try:
            client, local = connect(args.scheduler, args.workers, args.connect_timeout)
        except SweepError:
            ctrl_c_taken()  # the cluster's processes, in the terminal's process group, took it as they started
            raise
        ctrl_c_taken()
        name, cluster = open_session(client, package)
        document.update(versions={"client": {**sdk_versions(), **package["versions"], "platform": platform.platform()},
                                  "workers": cluster.pop("versions")}, cluster=cluster)
        started = time.perf_counter()
        phase = "timing one backtest alone"
        ctrl_c_taken()
        alone = timing_runs(client, name, jobs[0], task_settings(settings)) if args.timing else None
        phase = "running the sweep"
        progress = Progress(quiet=args.quiet, plain=True)
        sweep_began, cpu_began = time.perf_counter(), cpu_times()
        # from here on Ctrl-C is only noted (the sweep checks it itself), so that the results
        # are written however late it comes, the cluster's closing included
        closing = closing or DeferredCtrlC()
        ctrl_c_taken()
        try:
            outcome = run_sweep(client, jobs, name, task_settings(settings), retries=args.retries, task=run_point,
                                progress=progress, checkpoint=checkpoint, no_workers_timeout=args.connect_timeout)
            tests = plan.test_jobs(jobs) if outcome.status == "complete" else []
            if tests:  # then the chosen points on their test ranges, as the grid ran
                document["resumed"] += resume_from(pathlib.Path(args.resume), identity, tests) if args.resume else 0
                jobs += tests  # the outcome's jobs too
                later = run_sweep(client, tests, name, task_settings(settings), retries=args.retries,
                                  task=run_point, progress=progress, no_workers_timeout=args.connect_timeout,
                                  checkpoint=lambda _: checkpoint(outcome))
                outcome.status, outcome.message = later.status, later.message
                outcome.completion_order += later.completion_order
                outcome.late_ctrl_c = outcome.late_ctrl_c or later.late_ctrl_c
        finally:
            progress.end()
        sweep_seconds = time.perf_counter() - sweep_began
        cpu_ended = cpu_times()
        load = machine_load(cpu_began, cpu_ended)
        steal = stolen_share(cpu_began, cpu_ended) if local is not None else None
        phase = "closing the cluster"
        if outcome.status not in ("scheduler lost",):
            joined_later(client, document, jobs, package["versions"])
            close_session(client, name)
    except KeyboardInterrupt:
        outcome.status, outcome.message = "interrupted", f"interrupted by Ctrl-C while {phase}"
    finally:
        if closing is None:
            closing = DeferredCtrlC()
        if client is not None:
            close(client, local)

    status = finish(args, document, outcome, paths, outputs, skipped, points, jobs, settings, write,
                    closing, phase, alone, sweep_seconds, steal, load, cluster, started - began, plan)
    # the results are written: a press while the command line exits (dask's clean-up at exit
    # included) would only end it with a traceback or without its status
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    return status


def joined_later(client: Any, document: JSON, jobs: list[Any], ours: dict[str, str]) -> None:
    """Adds the workers that joined during the sweep (a restarted one, say)
    to the JSON's cluster and versions: those the scheduler has now, and
    those that finished a backtest, which checked their versions against
    the client's at their first task."""
    cluster, versions = document["cluster"], document["versions"]["workers"]
    try:
        now = cluster_of(client)
        for worker, info in now["workers"].items():
            cluster["workers"].setdefault(worker, {**info, "joined": "during the sweep"})
        versions.update({w: v for w, v in client.run(versions_of).items() if w not in versions})
    except Exception:
        pass  # a scheduler gone meanwhile: the attempts below still name the workers
    for job in jobs:
        for attempt in job.attempts:
            worker = attempt.get("worker")
            if worker and worker not in cluster["workers"]:
                cluster["workers"][worker] = {"nthreads": None, "host": None, "joined": "during the sweep"}
            if worker and worker not in versions and attempt.get("outcome") == "finished":
                versions[worker] = dict(ours)  # as checked at its first task


def finish(args: argparse.Namespace, document: JSON, outcome: Outcome, paths: dict[str, pathlib.Path],
           outputs: Outputs, skipped: list[Point], points: list[Point], jobs: list[Any], settings: Settings,
           write: Callable[[Outcome, str], None], closing: DeferredCtrlC, phase: str, alone: float | None,
           sweep_seconds: float, steal: float | None, load: JSON | None, cluster: JSON, start_up: float,
           plan: Plan) -> int:
    """Writes every result file and prints the table, whatever ended the
    sweep (a Ctrl-C here only noted); the exit status."""
    json_path = paths["--json"]
    figured = time.perf_counter()
    document["selection"] = plan.figures(jobs)
    statistics_seconds = time.perf_counter() - figured
    shown = plan.of(jobs, len(plan.windows) - 1)
    print_table(dataclasses.replace(outcome, jobs=shown), skipped, args.top)
    print_selection(document["selection"], [j for j in jobs if j not in shown])
    # the backtests that ran to their end in this run (not those taken from --resume)
    ran = [r for j in jobs if j.submissions and (r := j.result or j.failure) and "backtest_seconds" in r]
    timing: JSON = {"processes": cluster["processes"], "threads": cluster["threads"],
                    "cluster_start_seconds": round(start_up, 3), "sweep_seconds": round(sweep_seconds, 3),
                    "statistics_seconds": round(statistics_seconds, 4)}
    if alone is not None:
        timing.update(timing_report(alone, sweep_seconds, ran, cluster["processes"], start_up, steal, load))
    document["timing"] = timing
    status = DOCUMENT_STATUS.get(outcome.status, "failed")
    if "--html" in paths and outputs.write("--html", paths["--html"], lambda path: report.write_sweep_report(
            document, status, outcome, points, sweep_benchmark(outcome), path)):
        print(f"  report          {paths['--html']}")
        document["html"] = str(paths["--html"])
    if outputs.write("--json", json_path, lambda path: write(outcome, status)):
        print(f"  results         {json_path}")
    if "--csv-out" in paths and outputs.write("--csv-out", paths["--csv-out"], lambda path: write_csv(jobs, path)):
        print(f"  table           {paths['--csv-out']}")
    if "--output" in paths:
        chart: list[pathlib.Path | None] = []
        if outputs.write("--output", paths["--output"],
                         lambda path: chart.append(heatmap(dataclasses.replace(outcome, jobs=shown), points, skipped,
                                                                          path))) and chart[0]:
            print(f"  heatmap         {chart[0]}")
    if OUT_OF_SAMPLE_CHART in paths:
        drawn: list[pathlib.Path | None] = []
        if outputs.write(OUT_OF_SAMPLE_CHART, paths[OUT_OF_SAMPLE_CHART],
                         lambda path: drawn.append(selection_chart(document["selection"], path))) and drawn[0]:
            print(f"  out of sample   {drawn[0]}")
    done = len(outcome.results()) + len(outcome.failures())
    if outcome.status == "interrupted" or outcome.late_ctrl_c or closing.pressed.is_set():
        how_far = (f"{done} of {len(jobs)} backtests done" + (f" ({document['resumed']} from --resume)"
                                                               if document["resumed"] else ""))
        when = outcome.message if outcome.status == "interrupted" else "interrupted by Ctrl-C as the cluster closed, after the sweep ended"
        print(f"sweep: {when}: {how_far}; the results are in {json_path}"
              + (f" (--resume {json_path} runs the rest)" if outcome.not_run() else ""), file=sys.stderr)
        return INTERRUPTED
    if outcome.status != "complete":
        print(f"sweep: {outcome.message}: {len(outcome.not_run())} backtests not run; the results so far are in "
              f"{json_path} (--resume {json_path} runs the rest)", file=sys.stderr)
        return CLUSTER
    if outputs.failed:
        return WRITE_FAILED
    ran_any = outcome.results() + outcome.failures()
    if ran_any and all(r.get("summary", {}).get("trading_days") == 0 for r in ran_any):
        print(f"sweep: {no_trading_day(settings)}", file=sys.stderr)
        return USAGE
    return FAILED_POINTS if outcome.failures() else OK


def plan_of(args: argparse.Namespace, settings: Settings, seeds: list[int]) -> Plan:
    """The windows to select on (and test on) and the fair markets to compare
    with; a SweepError for a range that --folds cannot split."""
    if args.train is not None:
        windows = [Window(args.train, args.test)]
    elif args.folds is not None:
        try:
            windows = folds(settings.start, settings.end, args.folds, args.fold_window)
        except ValueError as e:
            raise SweepError(str(e), USAGE) from None
    else:
        windows = [Window((settings.start, settings.end))]
    return Plan(settings, seeds, windows, args.null_seeds, args.slices)


def print_selection(figures: JSON, others: list[Any]) -> None:
    """The chosen points in and out of sample side by side, one row per
    window, and the plain sentence of the odds; then the other backtests
    (fair markets, tests) and those of them that failed."""
    windows = [w for w in figures["windows"] if w["test"] is not None and w["in_sample"] is not None]
    if windows:
        print(f"  {'fold':>4} {'selected on':>22} {'tested on':>22} {'fast':>4} {'slow':>4} {'budget':>6} "
              f"{'in sample':>10} {'out of sample':>13}")
        for w in windows:
            p, outside = w["chosen"], w["out_of_sample"]
            print(f"  {w['fold'] or '':>4} {'..'.join(w['train']):>22} {'..'.join(w['test']):>22} "
                  f"{p['fast']:>4} {p['slow']:>4} {p['budget']:>6.2f} {w['in_sample']['mean_return']:>+10.3%} "
                  + (f"{outside['mean_return']:>+13.3%}" if outside else f"{'not run':>13}"))
    for line in figures["summary"]:
        print(f"  {line}")
    failed = [j.failure for j in others if j.failure is not None]
    if others:
        print(f"  besides the grid: {len(others)} backtests ({sum(j.result is not None for j in others)} finished, "
              f"{len(failed)} failed)")
    for f in failed:
        p = f["params"]
        print(f"  failed: fast {p['fast']} slow {p['slow']} budget {p['budget']} seed {f['seed']} "
              f"{f.get('overrides', '')}: {f['error']}")


def no_trading_day(settings: Settings) -> str:
    return (f"the range {settings.start} to {settings.end} holds no trading day"
            + (f" of {settings.csv}" if settings.csv else ""))
