"""Moving-average crossover on two symbols through one simulated trading day.

Runs on the simulated SDK's market mode: the service address
"sim://market?seed=7" (or "csv:///path/file.csv" with --csv) makes the SDK
deliver ticks and bars on its virtual clock and match orders against them.

    python examples/demo.py [--seed N] [--csv [FILE]] [--quiet] [--no-chart] [--output DIR] [--json FILE]

Shows a progress line while the day runs (redrawn on a terminal, a plain line
every half hour of trading otherwise), then a summary beside a buy-and-hold
benchmark of the same symbols, and writes a chart of prices and trades and of
both net values to examples/output/demo.png (needs matplotlib). Ctrl-C stops
the run and prints the summary so far.
"""

from __future__ import annotations

import dataclasses
import pathlib
import sys
from typing import Any

import c_sdk

from c_sdk_research import charts, host, provenance, results
from c_sdk_research.backtest import Recording, shipped_crossover, with_run
from c_sdk_research.cli.common import (INTERRUPTED, SAMPLE_CSV, add_output_arguments, parser_of, print_benchmark,
                                       whole_number, write_chart)
from c_sdk_research.files import WRITE_FAILED, OutputError, Outputs, check_outputs, to_json, write_text
from c_sdk_research.host import amount, cents
from c_sdk_research.settings import SEEDED_DEFAULTS, SPREAD, TICK_MS

class Demonstrating(Recording):
    """What the demo adds to a strategy: the run ends at the first close
    (a schedule at 15:00, which fires after the market events of its
    instant), a progress line by trading minute, and each bar's close with
    the strategy's indicators kept for the chart."""

    STOP = ("1d", "15:00:00")

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.progress: host.Progress | None = None
        self.minute = -1  # of the last tick shown by the progress line
        # symbol -> (end, close, the strategy's indicators) of each bar, for the chart
        self.bars: dict[str, list[tuple[int, float, dict[str, float | None]]]] = {s: [] for s in self.symbols}

    def on_start(self) -> None:
        super().on_start()
        self.schedule(*self.STOP)

    def on_timer(self, event: c_sdk.ObjectLikeDict2) -> None:
        if (event.date_rule, event.time_rule) == self.STOP:
            self.stop()
        else:
            super().on_timer(event)

    def on_tick(self, tick: c_sdk.TickLikeDict2) -> None:
        minute = tick.created_at // 60_000
        if minute != self.minute:
            self.minute = minute
            self.show_progress(tick.created_at)
        super().on_tick(tick)

    def on_bar(self, bar: c_sdk.BarLikeDict2) -> None:
        super().on_bar(bar)
        if bar.symbol in self.bars:
            self.bars[bar.symbol].append((bar.eob, bar.close, self.indicators(bar.symbol)))

    def on_close(self, now: int) -> None:
        self.show_progress(now)

    def show_progress(self, now: int) -> None:
        """One frame per trading minute; a plain line every half hour."""
        if self.progress is None:
            return
        t = host.clock(now)
        minute = int(host.minutes_traded(t))
        bar = "#" * (minute * 30 // host.SESSION_MINUTES)
        self.progress.show(f"[{bar:<30}] {t:%H:%M}  events {self.events.total():6d}"
                           f"  orders {self.orders_placed:3d}  fills {self.ledger.fills:3d}",
                           milestone=minute % 30 == 0)


# The seeded market's account and costs, set explicitly so that the results
# record what was set; a CSV replay takes the simulator's defaults, the same.
MARKET = {"cash": 1_000_000, "commission": 0.0003, "spread": 0.01}


def print_summary(s: dict[str, Any]) -> None:
    print()
    print("Summary (interrupted: the run so far)" if s["interrupted"] else "Summary")
    print(f"  events handled  {s['events_handled']}  "
          + ", ".join(f"{k} {v}" for k, v in s["event_counts"].items()))
    print(f"  orders          {s['orders']}: " + ", ".join(f"{s[k]} {k}" for k in host.ORDER_OUTCOMES))
    print(f"  fills           {s['fills']}")
    print(f"  commission      {amount(s['commission'])}")
    print(f"  final cash      {amount(s['final_cash'])}")
    if s["positions"]:
        for symbol, p in s["positions"].items():
            print(f"  position        {symbol} {p['volume']} @ {p['price']:.2f} = {amount(p['market_value'])}")
    else:
        print("  positions       none (flat)")
    print(f"  net value       {amount(s['final_nav'])} (start {amount(s['initial_cash'])})")
    ledger = "the own ledger agrees" if cents(s["pnl"]) == cents(s["ledger_pnl"]) \
        else f"own ledger {amount(s['ledger_pnl'], True)}"
    print(f"  profit and loss {amount(s['pnl'], True)} ({ledger})  return {s['return']:+.4%}")
    print_benchmark(s["benchmark"], s["return"])


EXIT_STATUSES = f"""exit status:
  0    the day ran
  1    the market delivered no tick, or a subscription was refused
  2    an output path that cannot be written (checked before the run)
  {WRITE_FAILED}    a result file could not be written (named on stderr; the others are written and the
       summary printed)
  {INTERRUPTED}  interrupted by Ctrl-C (the summary so far is printed and written)"""


def main(argv: list[str] | None = None, program: str = "examples/demo.py") -> int:
    parser = parser_of(__doc__, EXIT_STATUSES)
    parser.add_argument("--seed", type=whole_number, default=7, help="seed of the simulated prices")
    parser.add_argument("--csv", nargs="?", metavar="FILE", const=str(SAMPLE_CSV),
                        help="replay ticks from a CSV file instead (without FILE: sample_ticks.csv)")
    add_output_arguments(parser)
    args = parser.parse_args(argv)
    paths = {"--json": pathlib.Path(args.json)} if args.json else {}
    if not args.no_chart:
        paths["--output"] = pathlib.Path(args.output) / "demo.png"
    try:
        check_outputs(paths)
    except OutputError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 2

    crossover = shipped_crossover()
    symbols: tuple[str, ...] = crossover.SYMBOLS
    csv = str(pathlib.Path(args.csv).resolve()) if args.csv else None
    if csv:
        address = "csv://" + csv
    else:
        address = (f"sim://market?seed={args.seed}&symbols={','.join(symbols)}&"
                   + "&".join(f"{k}={v}" for k, v in MARKET.items()))
    strategy_class = crossover.Crossover
    strategy = with_run(Demonstrating, strategy_class)(symbols)
    settings = {"source": "csv" if csv else "seeded", "address": address, "csv": csv,
                "seed": None if csv else args.seed, "symbols": list(symbols), "tick_ms": None if csv else TICK_MS,
                "initial_cash": MARKET["cash"], "commission_ratio": MARKET["commission"],
                **SPREAD, "spread": MARKET["spread"], **{k: None if csv else v for k, v in SEEDED_DEFAULTS.items()},
                "match_mode": 0, "intraday": False,
                "strategy": {"name": strategy.label(), **dataclasses.asdict(strategy.params)}}
    strategy.progress = host.Progress(quiet=args.quiet)
    try:
        stop_code = strategy.run(address, strategy_id="ma-crossover")
    except RuntimeError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1
    finally:
        strategy.progress.end()
    if not strategy.events["tick"] and not strategy.interrupted:
        print(f"demo: the market delivered no tick up to {host.clock(strategy.now()):%Y-%m-%d %H:%M}: "
              "the day holds no trading", file=sys.stderr)
        return 1
    result = results.demo_summary(strategy, stop_code, settings)
    result["run"] = results.run_description(program, argv)
    result["identity"] = provenance.identity(type(strategy), csv)
    print_summary(result)
    outputs = Outputs("demo", lambda line: print(line, file=sys.stderr))
    if "--output" in paths:
        write_chart(outputs, paths["--output"], lambda path: charts.demo_chart(strategy, result, path), result)
    if "--json" in paths:
        outputs.write("--json", paths["--json"], lambda path: write_text(path, to_json(result)))
    if strategy.interrupted:
        return INTERRUPTED
    return WRITE_FAILED if outputs.failed else 0
