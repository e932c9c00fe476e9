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
import signal
import sys
import threading
from collections.abc import Callable
from typing import Any

JSON = dict[str, Any]

from c_sdk_research import report
from c_sdk_research.charts import heatmap, selection_chart
from c_sdk_research.cli import stopped_before_start
from c_sdk_research.cli.common import (INTERRUPTED, add_html_argument, add_output_arguments, add_settings_arguments,
                                       add_strategy_arguments, axes_from, load_strategy_of, settings_of)
from c_sdk_research.cluster import CLUSTER, FAILED_POINTS, OK, USAGE, SweepError
from c_sdk_research.files import WRITE_FAILED, OutputError, Outputs, check_outputs
from c_sdk_research.grid import OBJECTIVES
from c_sdk_research.host import Progress, amount
from c_sdk_research.results import no_trading_day, run_description
from c_sdk_research.selection import WINDOWS, Window, after, folds, range_of
from c_sdk_research.settings import Settings
from c_sdk_research.sweep import DOCUMENT_STATUS, SweepPlan, SweepRun, execute, plan, write_csv, write_json

ONE_WEEK = ("2026-01-05", "2026-01-09")
TABLE_PARAMETERS = 4  # a strategy with more has only those given an axis in the table
EXIT_STATUSES = f"""exit status:
  {OK}    every point of the grid ran and matched the simulator's report
  {FAILED_POINTS}    some point failed: an error, its strategy's handlers raising, a summary that
       differs from the simulator's report, a backtest that did not finish, or its worker
       lost on every attempt
  {USAGE}    a bad command line, setting or --resume file, a range with no trading day,
       or an output path that cannot be written (checked before the sweep starts)
  {CLUSTER}    the cluster: no scheduler answers, no workers, a worker with other versions,
       or the scheduler or every worker lost during the sweep (the results so far are written)
  {WRITE_FAILED}    a result file could not be written (named on stderr; the others are written and
       the table printed); before {FAILED_POINTS}
  {INTERRUPTED}  interrupted by Ctrl-C, at any time (every finished point is written, and how far
       the sweep got said; --resume goes on)"""

def print_table(run: SweepRun, top: int) -> None:
    """The sweep's outcome, the best points by its objective beside the
    buy-and-hold benchmark, and every failed point."""
    outcome, plan = dataclasses.replace(run.outcome, jobs=run.shown()), run.plan
    results, failures, not_run = outcome.results(), outcome.failures(), outcome.not_run()
    ranked = run.document["ranking"]
    held = run.document["benchmark"]
    seeds = sorted({j.seed for j in outcome.jobs})
    column = OBJECTIVES[run.rank_by][0]
    print()
    print(f"Sweep: {len(outcome.jobs)} backtests, {len(results)} finished, {len(failures)} failed"
          + (f", {len(not_run)} not run" if not_run else "")
          + (f"; {len(plan.skipped)} points skipped ({plan.skipped_text()})" if plan.skipped else "")
          + (f" ({outcome.message})" if outcome.message else ""))
    if ranked:
        several = len(seeds) > 1
        # every parameter when there are few, else those given an axis
        names = list(plan.points[0]) if len(plan.points[0]) <= TABLE_PARAMETERS else \
            [n for n in plan.points[0] if n in plan.axes]
        widths = {n: max(len(n), 4) for n in names}
        print(f"  best {min(top, len(ranked))} by {run.rank_by.replace('-', ' ')}"
              + (f", the mean over the seeds {','.join(map(str, seeds))}:" if several else ":"))
        print("  " + " ".join(f"{n:>{widths[n]}}" for n in names) + f" {'return':>9} "
              + (f"{'spread':>8} {'worst':>9} " if several else "")
              + f"{'max dd*':>8} {'sharpe':>7} {'ret/dd':>7} {'excess':>9} {'fills':>6} {'commission':>11} "
                f"{'net value':>15}")
        for r in ranked[:top]:
            p = r["params"]
            print("  " + " ".join(f"{cell(p[n]):>{widths[n]}}" for n in names) + f" {r['mean_return']:>+9.3%} "
                  + (f"{r['return_spread']:>8.3%} {r['worst_return']:>+9.3%} " if several else "")
                  + f"{r['mean_max_drawdown']:>8.3%} {cell(r['mean_sharpe'], '.2f'):>7} "
                    f"{'inf' if r['return_over_drawdown'] is None else cell(r['return_over_drawdown'], '.2f'):>7} {cell(r['mean_excess_return'], '+.3%'):>9} "
                    f"{r['mean_fills']:>6.1f} {amount(r['mean_commission']):>11} {amount(r['mean_final_nav']):>15}")
        if held is not None:
            print(f"  buy and hold: return {held['return']:+.3%}, max drawdown* {held['max_drawdown']:.3%}"
                  + (" (the mean over the seeds)" if several else "") + "; excess: the return minus it")
        print(f"  * maximum drawdown at the daily closes; ranked by {column}"
              + ("; spread: the standard deviation of the return over the seeds" if several else ""))
    retried = [j for j in outcome.jobs if len(j.attempts) > 1]
    if retried:
        print(f"  {len(retried)} backtests were retried after a lost worker (attempts in the JSON)")
    for f in failures:
        point = " ".join(f"{n} {v}" for n, v in f["params"].items())
        print(f"  failed: {point} seed {f['seed']}: {f['error']}")


def cell(value: Any, form: str = "") -> str:
    """A value of the table: None as n/a, a float in the form given or as written."""
    if value is None:
        return "n/a"
    if isinstance(value, float) and form:
        return format(value, form)
    return f"{value:.4g}" if isinstance(value, float) else str(value)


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
    add_strategy_arguments(parser, sweep=True)
    parser.add_argument("--rank-by", choices=list(OBJECTIVES), default="return",
                        help="the objective the points are ranked by: the mean return, Sharpe ratio, maximum "
                             "drawdown at the daily closes (the smallest first) or return over that drawdown")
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
    except ValueError as e:  # a strategy, parameter or setting refused before the plan
        print(f"sweep: {e}", file=sys.stderr)
        return USAGE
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


def run(args: argparse.Namespace, argv: list[str] | None, program: str) -> int:
    strategy, _ = load_strategy_of(args)
    settings = settings_of(args)
    planned = plan(args.strategy, axes_from(strategy, args), settings, args.seeds, windows_of(args, settings),
                   args.null_seeds, args.slices)
    paths = output_paths(args)
    try:
        check_outputs(paths)
    except OutputError as e:
        raise SweepError(str(e), USAGE) from None
    if args.html and report.missing():
        raise SweepError(str(report.missing()), USAGE)
    # the earliest range run: the first window's selection range (the tests come after it)
    first = planned.selection.windows[0].train[0]
    if warning := dataclasses.replace(planned.settings, start=first).reference_warning():
        print(f"sweep: {warning}", file=sys.stderr)
    json_path = paths["--json"]
    description = run_description(program, argv)

    def checkpoint(document: JSON) -> None:
        try:  # a file that cannot be written now is written again at the end, or reported then
            write_json(document, json_path)
        except (OSError, ValueError):
            pass

    swept = execute(planned, scheduler=args.scheduler, workers=args.workers, connect_timeout=args.connect_timeout,
                    retries=args.retries, rank_by=args.rank_by, timing=args.timing,
                    progress=Progress(quiet=args.quiet, plain=True),
                    resume=pathlib.Path(args.resume) if args.resume else None, checkpoint=checkpoint,
                    description={"run": description, **description})  # date and command at the top too
    status = finish(args, swept, paths, planned)
    # the results are written: a press while the command line exits (dask's clean-up at exit
    # included) would only end it with a traceback or without its status
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    return status


def finish(args: argparse.Namespace, swept: SweepRun, paths: dict[str, pathlib.Path], planned: SweepPlan) -> int:
    """Writes every result file and prints the table, whatever ended the
    sweep (a Ctrl-C here only noted); the exit status."""
    json_path = paths["--json"]
    outcome, jobs = swept.outcome, swept.jobs
    status = DOCUMENT_STATUS.get(outcome.status, "failed")
    swept.figures()
    swept.update(status)
    print_table(swept, args.top)
    shown = swept.shown()
    print_selection(swept.document["selection"], [j for j in jobs if j not in shown])
    swept.timing()
    outputs = Outputs("sweep", lambda line: print(line, file=sys.stderr))
    document = swept.document
    if "--html" in paths and outputs.write("--html", paths["--html"], lambda path: report.write_sweep_report(
            document, status, outcome, planned.points, document["benchmark"], path)):
        print(f"  report          {paths['--html']}")
        document["html"] = str(paths["--html"])
    if outputs.write("--json", json_path, lambda path: write_json(swept.update(status), path)):
        print(f"  results         {json_path}")
    if "--csv-out" in paths and outputs.write("--csv-out", paths["--csv-out"], lambda path: write_csv(jobs, path)):
        print(f"  table           {paths['--csv-out']}")
    if "--output" in paths:
        chart: list[pathlib.Path | None] = []
        if outputs.write("--output", paths["--output"],
                         lambda path: chart.append(heatmap(dataclasses.replace(outcome, jobs=swept.shown()),
                                                           planned.points, planned.skipped, path,
                                                           planned.strategy.labels))) and chart[0]:
            print(f"  heatmap         {chart[0]}")
    if OUT_OF_SAMPLE_CHART in paths:
        drawn: list[pathlib.Path | None] = []
        if outputs.write(OUT_OF_SAMPLE_CHART, paths[OUT_OF_SAMPLE_CHART],
                         lambda path: drawn.append(selection_chart(document["selection"], path))) and drawn[0]:
            print(f"  out of sample   {drawn[0]}")
    done = len(outcome.results()) + len(outcome.failures())
    pressed = swept.closing is not None and swept.closing.pressed.is_set()
    if outcome.status == "interrupted" or outcome.late_ctrl_c or pressed:
        resumed = swept.document["resumed"]
        how_far = f"{done} of {len(jobs)} backtests done" + (f" ({resumed} from --resume)" if resumed else "")
        when = outcome.message if outcome.status == "interrupted" else \
            "interrupted by Ctrl-C as the cluster closed, after the sweep ended"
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
        print(f"sweep: {no_trading_day(planned.settings)}", file=sys.stderr)
        return USAGE
    return FAILED_POINTS if outcome.failures() else OK


def windows_of(args: argparse.Namespace, settings: Settings) -> list[Window] | None:
    """The windows to select on (and test on), None for the sweep's range
    alone; a SweepError for a range that --folds cannot split."""
    if args.train is not None:
        windows = [Window(args.train, args.test)]
    elif args.folds is not None:
        try:
            windows = folds(settings.start, settings.end, args.folds, args.fold_window)
        except ValueError as e:
            raise SweepError(str(e), USAGE) from None
    else:
        return None
    return windows


def print_selection(figures: JSON, others: list[Any]) -> None:
    """The chosen points in and out of sample side by side, one row per
    window, and the plain sentence of the odds; then the other backtests
    (fair markets, tests) and those of them that failed."""
    windows = [w for w in figures["windows"] if w["test"] is not None and w["in_sample"] is not None]
    if windows:
        print(f"  {'fold':>4} {'selected on':>22} {'tested on':>22} {'in sample':>10} {'out of sample':>13}  point")
        for w in windows:
            p, outside = w["chosen"], w["out_of_sample"]
            print(f"  {w['fold'] or '':>4} {'..'.join(w['train']):>22} {'..'.join(w['test']):>22} "
                  f"{w['in_sample']['mean_return']:>+10.3%} "
                  + (f"{outside['mean_return']:>+13.3%}" if outside else f"{'not run':>13}")
                  + "  " + " ".join(f"{n} {cell(v)}" for n, v in p.items()))
    for line in figures["summary"]:
        print(f"  {line}")
    failed = [j.failure for j in others if j.failure is not None]
    if others:
        print(f"  besides the grid: {len(others)} backtests ({sum(j.result is not None for j in others)} finished, "
              f"{len(failed)} failed)")
    for f in failed:
        point = " ".join(f"{n} {v}" for n, v in f["params"].items())
        print(f"  failed: {point} seed {f['seed']} {f.get('overrides', '')}: {f['error']}")
