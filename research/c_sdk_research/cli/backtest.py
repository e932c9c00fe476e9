"""A strategy backtested over a range of trading days (by default the shipped crossover).

Runs on the simulated SDK: the market ("sim://market", or a CSV replay with
--csv) is configured as a backtest through py_kqi_set_backtest_config, and
py_kqi_run replays every trading day of the range on the virtual clock as fast
as the machine allows, then delivers the end-of-backtest event.

    python examples/backtest.py [--strategy FILE.py:Class|module:Class] [--param NAME=VALUE ...]
        [--start DAY] [--end DAY] [--csv [FILE]] [--symbols A,B,...] [--seed N] [--reference DAY] [--tick-ms MS]
        [--volatility V] [--drift D] [--initial-cash C] [--commission-ratio R] [--commission-unit C]
        [--slippage-ratio R] [--match-mode 0|1] [--transaction-ratio R] [--fast N] [--slow N] [--budget F]
        [--quiet] [--no-chart] [--output DIR] [--json FILE] [--trades FILE]

By default the shipped crossover (examples/strategies/crossover.py) over
four weeks (5 to 30 January 2026) of 3-second ticks on two symbols; a CSV
replay trades every symbol of its file unless --symbols narrows them. Shows a progress line by day (redrawn on a terminal, a plain line a
day otherwise), prints a summary from the strategy's own ledger checked
against the simulator's end-of-backtest report to the cent, beside a
buy-and-hold benchmark of the same symbols, and writes the equity curve with
its drawdown, the benchmark's curve and the daily returns to
examples/output/backtest.png (needs matplotlib). --json records the summary
with every setting, the versions, the date and the command line; --trades
writes every fill as CSV. Ctrl-C stops the run and prints the summary so far.
"""

from __future__ import annotations

import pathlib
import sys
from typing import Any

from c_sdk_research import charts, host, provenance, report, results
from c_sdk_research.files import WRITE_FAILED, OutputError, Outputs, check_outputs, to_json, write_text
from c_sdk_research.backtest import run_backtest
from c_sdk_research.cli.common import (INTERRUPTED, add_html_argument, add_output_arguments, add_settings_arguments,
                                       add_strategy_arguments, load_strategy_of, params_from, parser_of,
                                       print_benchmark, settings_of, write_chart)
from c_sdk_research.host import amount
from c_sdk_research.settings import NO_TRADING_DAY, Settings


def print_summary(s: dict[str, Any]) -> None:
    print()
    print("Backtest summary" + (" (interrupted: the run so far)" if s["interrupted"] else ""))
    print(f"  range           {s['start']} to {s['end']}: {s['trading_days']} trading days"
          + (f", {s['first_day']} to {s['last_day']}" if s["first_day"] else ""))
    print(f"  events handled  {s['events_handled']:,} in {s['seconds']:.2f} s "
          f"({s['events_handled'] / max(s['seconds'], 1e-9):,.0f} per second)")
    print(f"  orders          {s['orders']}: {s['filled']} filled, "
          f"{s['canceled']} canceled, {s['rejected']} rejected, {s['open']} open")
    print(f"  fills           {s['fills']}  (commission {amount(s['commission'])})")
    if s["orders_filled_in_parts"] or s["partially_filled"]:
        print(f"  partial fills   {s['orders_filled_in_parts']} orders filled in parts; "
              f"{s['partially_filled']} ended with only part of their volume")
    print(f"  final cash      {amount(s['final_cash'])}  positions {amount(s['market_value'])}")
    print(f"  net value       {amount(s['final_nav'])} (start {amount(s['initial_cash'])})")
    print(f"  profit and loss {amount(s['pnl'], True)}  return {s['return']:+.4%}")
    print(f"  max drawdown    {drawdowns(s)}")
    sharpe = "n/a" if s["sharpe_ratio"] is None else f"{s['sharpe_ratio']:.2f}"
    print(f"  sharpe ratio    {sharpe} (of the daily returns, annualised by sqrt(252), risk-free rate 0)")
    won = "" if s["win_rate"] is None else f": {s['winning_round_trips']} won ({s['win_rate']:.1%})"
    print(f"  round trips     {s['round_trips']}{won}")
    if s["skipped_ticks"]:
        print(f"  skipped ticks   {s['skipped_ticks']:,} outside the trading sessions")
    b = s["benchmark"]
    print_benchmark(b, s["return"])
    print(f"                  max drawdown {drawdowns(b)}")
    if s["handler_errors"]:
        print(f"  handler errors  {results.handler_errors(s)}")
    if not s["finished"]:
        print("  the simulator's end-of-backtest report did not come: the run did not finish")
    elif s["mismatches"]:
        print("  differs from the simulator's report: " + ", ".join(
            f"{k} own {v['own']} sdk {v['sdk']}" for k, v in s["mismatches"].items()))
    else:
        print("  matches the simulator's end-of-backtest report to the cent")


def drawdowns(s: dict[str, Any]) -> str:
    """Both maximum drawdowns of a summary (or of its benchmark), named."""
    return (f"{s['max_drawdown_daily']:.4%} at the daily closes ({amount(s['max_drawdown_daily_amount'])}), "
            f"{s['max_drawdown_minute']:.4%} on the minute equity ({amount(s['max_drawdown_minute_amount'])})")


EXIT_STATUSES = f"""exit status:
  0    the summary matches the simulator's report
  1    the strategy's handlers raised, the summary differs from the simulator's report, or the
       backtest did not finish
  2    a bad command line or setting, an output path that cannot be written, or a range with no
       trading day
  {WRITE_FAILED}    a result file could not be written (named on stderr; the others are written and the
       summary printed); before 1
  {INTERRUPTED}  interrupted by Ctrl-C (the summary so far is printed and written)"""


def output_paths(args: Any) -> dict[str, pathlib.Path]:
    """The files this run writes, by the option that names them."""
    paths = {"--json": args.json, "--trades": args.trades, "--html": args.html}
    outputs = {option: pathlib.Path(path) for option, path in paths.items() if path}
    if not args.no_chart:
        outputs["--output"] = pathlib.Path(args.output) / "backtest.png"
    return outputs


def main(argv: list[str] | None = None, program: str = "examples/backtest.py") -> int:
    parser = parser_of(__doc__, EXIT_STATUSES)
    add_strategy_arguments(parser, sweep=False)
    add_settings_arguments(parser, Settings())
    add_output_arguments(parser)
    parser.add_argument("--trades", metavar="FILE", help="also write every fill to this file as CSV")
    add_html_argument(parser)
    args = parser.parse_args(argv)
    paths = output_paths(args)
    try:
        check_outputs(paths)
    except OutputError as e:
        print(f"backtest: {e}", file=sys.stderr)
        return 2
    if args.html and report.missing():
        print(f"backtest: {report.missing()}", file=sys.stderr)
        return 2

    try:
        strategy_class, source = load_strategy_of(args)
        params = params_from(strategy_class, args)
        settings = settings_of(args).resolve()
        if warning := settings.reference_warning():
            print(f"backtest: {warning}", file=sys.stderr)
        progress = host.Progress(quiet=args.quiet)
        try:
            result, strategy = run_backtest(settings, strategy_class, params, progress, keep_prices=bool(args.html),
                                            source=source.describe())
        finally:
            progress.end()
    except (ValueError, RuntimeError) as e:
        print(f"backtest: {e}", file=sys.stderr)
        return 2
    if result["finished"] and not result["trading_days"]:
        print(f"backtest: {results.no_trading_day(settings)}", file=sys.stderr)
        return NO_TRADING_DAY
    result["run"] = results.run_description(program, argv)
    result["identity"] = provenance.identity(type(strategy), settings.csv)
    outputs = Outputs("backtest", lambda line: print(line, file=sys.stderr))
    if "--trades" in paths and outputs.write(
            "--trades", paths["--trades"], lambda path: results.write_trades(path, strategy.ledger.trades)):
        result["trades"] = args.trades
    print_summary(result)
    if "--output" in paths:
        write_chart(outputs, paths["--output"], lambda path: charts.backtest_chart(result, strategy, path), result)
    if "--html" in paths and outputs.write("--html", paths["--html"],
                                           lambda path: report.write_backtest_report(result, strategy, path)):
        print(f"  report          {paths['--html']}")
        result["html"] = args.html
    if "--json" in paths:
        outputs.write("--json", paths["--json"], lambda path: write_text(path, to_json(result)))
    if strategy.interrupted:
        return INTERRUPTED
    if outputs.failed:
        return WRITE_FAILED
    return 0 if results.problem(result) is None else 1
