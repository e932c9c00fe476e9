"""The demo's moving-average crossover backtested over a range of trading days.

Runs on the simulated SDK: the market ("sim://market", or a CSV replay with
--csv) is configured as a backtest through py_kqi_set_backtest_config, and
py_kqi_run replays every trading day of the range on the virtual clock as fast
as the machine allows, then delivers the end-of-backtest event.

    python examples/backtest.py [--start DAY] [--end DAY] [--csv [FILE]] [--seed N]
        [--commission-ratio R] [--commission-unit C] [--slippage-ratio R] [--match-mode 0|1]
        [--fast N] [--slow N] [--budget F] [--quiet] [--no-chart] [--output DIR] [--json FILE]

By default four weeks (5 to 30 January 2026) of 3-second ticks on two
symbols. Shows a progress line by day on a terminal, prints a summary from
the strategy's own ledger checked against the simulator's end-of-backtest
report to the cent, and writes the equity curve with its drawdown and the
daily returns to examples/output/backtest.png (needs matplotlib). Ctrl-C
stops the run and prints the summary so far.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime as dt
import json
import pathlib
import sys
import time
from typing import Any

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import demo  # noqa: E402  (first: it puts the host package kq on the path for c_sdk)
import c_sdk  # noqa: E402
import host_layer as host  # noqa: E402
from demo import INTERRUPTED, SYMBOLS, Crossover, Params  # noqa: E402
from host_layer import amount, cents, money  # noqa: E402

SAMPLE_CSV = HERE / "data" / "week_ticks.csv"
# The simulator's report (the end-of-backtest event) and the summary compare
# these figures; the money ones in cents, the fractions to 1e-9.
MONEY_KEYS = ("initial_cash", "final_cash", "market_value", "final_nav", "pnl", "commission",
              "max_drawdown_amount")
COUNT_KEYS = ("trading_days", "orders", "fills", "rejections", "canceled", "open")
FRACTION_KEYS = ("return", "max_drawdown")
EPOCH_DAY = dt.date(1970, 1, 1)  # the ledger counts days from it


@dataclasses.dataclass(frozen=True)
class Settings:
    """One backtest: the range (days or "YYYY-MM-DD HH:MM:SS", UTC+8), the
    source, and the settings of py_kqi_set_backtest_config."""

    start: str = "2026-01-05"
    end: str = "2026-01-30"
    csv: str | None = None  # a tick file to replay instead of the seeded market
    seed: int = 7
    initial_cash: float = 1_000_000
    commission_ratio: float = 0.0003
    commission_unit: float = 0.0  # a minimum commission per fill
    slippage_ratio: float = 0.0
    match_mode: int = 0  # 0: at the next tick's bid/ask; 1: at the current price

    def address(self) -> str:
        if self.csv:
            return "csv://" + str(pathlib.Path(self.csv).resolve())
        return f"sim://market?seed={self.seed}&tick_ms=3000&symbols={','.join(SYMBOLS)}"

    def configure(self) -> None:
        """Hands the backtest to the SDK; a refused configuration raises."""
        status = c_sdk.py_kqi_set_backtest_config(
            self.start, self.end, self.initial_cash, 0.0, self.commission_ratio, self.commission_unit,
            self.slippage_ratio, 0.0, 0.0, 0, self.match_mode, 0)
        if c_sdk.c_status_fail(status, "kqi_set_backtest_config"):
            raise ValueError(f"the backtest configuration was refused with status {status}: "
                             f"{c_sdk.py_kqi_strerror(status).decode()}")
        c_sdk.py_kqi_set_backtest_intraday(1)  # day orders: whatever is open at the close is canceled

    def weekdays(self) -> int | None:
        """Trading days of a seeded market's range (its weekdays), for the
        progress line; None for a CSV replay or a range not given by dates
        (the SDK judges the range itself)."""
        try:
            first, last = dt.date.fromisoformat(self.start[:10]), dt.date.fromisoformat(self.end[:10])
        except ValueError:
            return None
        if self.csv or last < first:
            return None
        return sum((first + dt.timedelta(d)).weekday() < 5 for d in range((last - first).days + 1))


class BacktestCrossover(Crossover):
    """The demo's strategy over many days, sampling its equity each minute."""

    def __init__(self, params: Params, days: int | None = None, progress: host.Progress | None = None) -> None:
        super().__init__(SYMBOLS, params, stop_at_close=False, keep_bars=False)
        self.report: host.JSON | None = None  # the end-of-backtest event's payload
        self.equity: list[tuple[int, int]] = []  # (time, net value in cents) at each minute bar
        self.days = days
        self.day_progress = progress

    def on_bar(self, bar: c_sdk.BarLikeDict2) -> None:
        super().on_bar(bar)
        if bar.symbol == self.symbols[0]:
            self.equity.append((bar.eob, self.ledger.nav()))

    def on_close(self, now: int) -> None:
        if self.day_progress is None:
            return
        done = len(self.ledger.daily) + 1  # today is booked when tomorrow's first tick comes
        of = f"/{self.days}" if self.days else ""
        bar = "#" * (done * 30 // self.days) if self.days else ""
        self.day_progress.show(f"[{bar:<30}] day {done}{of} {demo.clock(now):%Y-%m-%d}"
                               f"  events {self.events.total():7d}  fills {self.ledger.fills:4d}"
                               f"  net value {money(self.ledger.nav())}")

    def on_backtest_finished(self, event: c_sdk.ObjectLikeDict2) -> None:
        self.report = dict(event.data)


def summary(settings: Settings, strategy: BacktestCrossover, stop_code: int, elapsed: float) -> dict[str, Any]:
    """The strategy's own figures, the simulator's report beside them, and
    where the two differ."""
    ledger = strategy.ledger
    drawdown, drawdown_amount = ledger.max_drawdown()
    outcomes = ledger.outcomes()
    initial = ledger.initial
    own: dict[str, Any] = {
        "trading_days": len(ledger.daily),
        "orders": len(ledger.orders),
        "fills": ledger.fills,
        "rejections": outcomes["rejected"],
        "canceled": outcomes["canceled"],
        "open": outcomes["open"],
        "initial_cash": initial / 100,
        "final_cash": ledger.cash / 100,
        "market_value": ledger.market_value() / 100,
        "final_nav": ledger.nav() / 100,
        "pnl": ledger.pnl() / 100,
        "return": ledger.pnl() / initial if initial else 0.0,
        "max_drawdown": drawdown,
        "max_drawdown_amount": drawdown_amount / 100,
        "commission": ledger.commission / 100,
    }
    report = strategy.report or {}
    mismatches = {key: {"own": own[key], "sdk": report.get(key)} for key in own if not same(key, own[key], report)}
    return {
        "start": settings.start,
        "end": settings.end,
        "first_day": report.get("first_day", ""),
        "last_day": report.get("last_day", ""),
        **own,
        "filled": outcomes["filled"],
        "events": strategy.events.total(),
        "event_counts": dict(sorted(strategy.events.items())),
        "daily": [{"date": str(EPOCH_DAY + dt.timedelta(days=d)),
                   "cash": c / 100, "nav": n / 100} for d, c, n in ledger.daily],
        "finished": strategy.report is not None,
        "interrupted": strategy.interrupted,
        "stop_code": stop_code,
        "sdk_report": {k: v for k, v in report.items() if k != "daily"},
        "mismatches": mismatches,
        "seconds": round(elapsed, 3),
    }


def same(key: str, own: Any, report: dict[str, Any]) -> bool:
    """Whether an own figure equals the simulator's: money to the cent,
    counts exactly, fractions to 1e-9."""
    if key not in report:
        return False
    if key in MONEY_KEYS:
        return cents(own) == cents(report[key])
    if key in FRACTION_KEYS:
        return bool(abs(own - report[key]) <= 1e-9)
    return bool(own == report[key])


def run_backtest(settings: Settings, params: Params = Params(),
                 progress: host.Progress | None = None) -> tuple[dict[str, Any], BacktestCrossover]:
    """Sets up one backtest through the SDK functions alone and runs it: the
    summary and the strategy. Everything the run depends on is set here, so
    that a process running several backtests one after another gives each
    the result it would get alone."""
    strategy = BacktestCrossover(params, settings.weekdays(), progress)
    began = time.perf_counter()
    stop_code = strategy.run(settings.address(), demo.SUBSCRIPTIONS, strategy_id="ma-crossover-backtest",
                             configure=settings.configure)
    elapsed = time.perf_counter() - began
    strategy.ledger.close_day()  # the last day (or, after Ctrl-C, the day so far)
    return summary(settings, strategy, stop_code, elapsed), strategy


def print_summary(s: dict[str, Any]) -> None:
    print()
    print("Backtest summary" + (" (interrupted: the run so far)" if s["interrupted"] else ""))
    print(f"  range           {s['start']} to {s['end']}: {s['trading_days']} trading days"
          + (f", {s['first_day']} to {s['last_day']}" if s["first_day"] else ""))
    print(f"  events handled  {s['events']:,} in {s['seconds']:.2f} s "
          f"({s['events'] / max(s['seconds'], 1e-9):,.0f} per second)")
    print(f"  orders          {s['orders']}: {s['filled']} filled, "
          f"{s['canceled']} canceled, {s['rejections']} rejected, {s['open']} open")
    print(f"  fills           {s['fills']}  (commission {amount(s['commission'])})")
    print(f"  final cash      {amount(s['final_cash'])}  positions {amount(s['market_value'])}")
    print(f"  net value       {amount(s['final_nav'])} (start {amount(s['initial_cash'])})")
    print(f"  profit and loss {amount(s['pnl'], True)}  return {s['return']:+.4%}")
    print(f"  max drawdown    {s['max_drawdown']:.4%} ({amount(s['max_drawdown_amount'])})")
    if not s["finished"]:
        print("  the simulator's end-of-backtest report did not come: the run did not finish")
    elif s["mismatches"]:
        print("  differs from the simulator's report: " + ", ".join(
            f"{k} own {v['own']} sdk {v['sdk']}" for k, v in s["mismatches"].items()))
    else:
        print("  matches the simulator's end-of-backtest report to the cent")


def chart(s: dict[str, Any], strategy: BacktestCrossover, path: pathlib.Path) -> pathlib.Path | None:
    """The equity curve (each minute bar) with its drawdown from the running
    peak shaded, and the daily returns, on a trading-time axis (nights,
    weekends and lunch breaks left out)."""
    plt = demo.pyplot()
    if plt is None or not strategy.equity:
        return None
    x = list(range(len(strategy.equity)))
    nav = [n / 100 for _, n in strategy.equity]
    peak: list[float] = []
    for value in nav:
        peak.append(max(value, peak[-1] if peak else s["initial_cash"]))
    # the first equity sample of each day, for the day labels
    days: list[tuple[int, str]] = []
    for i, (t, _) in enumerate(strategy.equity):
        label = f"{demo.clock(t):%m-%d}"
        if not days or days[-1][1] != label:
            days.append((i, label))

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(12, 7), height_ratios=[3, 1.4])
    top.plot(x, nav, color="#1f77b4", lw=1.2, label="net value")
    top.plot(x, peak, color="#888", lw=0.8, ls="--", label="running peak")
    top.fill_between(x, nav, peak, where=[n < p for n, p in zip(nav, peak)], color="#d62728", alpha=0.3,
                     label=f"drawdown from the peak (at the daily closes at most {s['max_drawdown']:.2%})")
    top.axhline(s["initial_cash"], color="#555", lw=0.6)
    top.ticklabel_format(axis="y", style="plain", useOffset=False)
    step = max(1, len(days) // 12)
    top.set_xticks([i for i, _ in days[::step]], [label for _, label in days[::step]])
    top.set_title(f"Crossover MA{strategy.params.fast}/MA{strategy.params.slow}, {s['start']} to {s['end']}: "
                  f"return {s['return']:+.2%}, {s['fills']} fills")
    top.grid(alpha=0.3)
    top.legend(loc="upper left", fontsize=8)

    daily = s["daily"]
    previous = [s["initial_cash"]] + [d["nav"] for d in daily[:-1]]
    returns = [(d["nav"] - p) / p * 100 for d, p in zip(daily, previous)]
    bottom.bar(range(len(returns)), returns, color=["#2ca02c" if r >= 0 else "#d62728" for r in returns])
    bottom.set_xticks(range(0, len(daily), step), [d["date"][5:] for d in daily[::step]])
    bottom.axhline(0, color="#555", lw=0.6)
    bottom.set_ylabel("daily return, %")
    bottom.grid(alpha=0.3, axis="y")
    return demo.save_figure(plt, fig, path)


def add_settings_arguments(parser: argparse.ArgumentParser, defaults: Settings) -> None:
    """The command-line options of a backtest's settings (shared with the sweep)."""
    parser.add_argument("--start", default=defaults.start, help="first day or instant (UTC+8)")
    parser.add_argument("--end", default=defaults.end, help="last day (inclusive) or instant")
    parser.add_argument("--csv", nargs="?", const=str(SAMPLE_CSV),
                        help=f"replay ticks from a CSV file (default: {SAMPLE_CSV.name}, five days)")
    parser.add_argument("--seed", type=int, default=defaults.seed, help="seed of the simulated prices")
    parser.add_argument("--commission-ratio", type=float, default=defaults.commission_ratio)
    parser.add_argument("--commission-unit", type=float, default=defaults.commission_unit,
                        help="minimum commission per fill")
    parser.add_argument("--slippage-ratio", type=float, default=defaults.slippage_ratio)
    parser.add_argument("--match-mode", type=int, choices=(0, 1), default=defaults.match_mode,
                        help="0: fill at the next tick's bid/ask; 1: at the current price")


def settings_of(args: argparse.Namespace) -> Settings:
    return Settings(args.start, args.end, args.csv, args.seed, Settings.initial_cash, args.commission_ratio,
                    args.commission_unit, args.slippage_ratio, args.match_mode)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    add_settings_arguments(parser, Settings())
    parser.add_argument("--fast", type=int, default=Params.fast, help="fast average, in minute bars")
    parser.add_argument("--slow", type=int, default=Params.slow, help="slow average, in minute bars")
    parser.add_argument("--budget", type=float, default=Params.budget, help="share of the cash per buy")
    demo.add_output_arguments(parser)
    args = parser.parse_args(argv)

    try:
        params = Params(args.fast, args.slow, args.budget)
        settings = settings_of(args)
        progress = host.Progress(quiet=args.quiet, plain=False)
        try:
            result, strategy = run_backtest(settings, params, progress)
        finally:
            progress.end()
    except (ValueError, RuntimeError) as e:
        print(f"backtest: {e}", file=sys.stderr)
        return 2
    print_summary(result)
    if not args.no_chart:
        path = chart(result, strategy, pathlib.Path(args.output) / "backtest.png")
        if path:
            print(f"  chart           {path}")
            result["chart"] = str(path)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(result, indent=2))
    if strategy.interrupted:
        return INTERRUPTED
    return 0 if result["finished"] and not result["mismatches"] else 1


if __name__ == "__main__":
    sys.exit(main())
