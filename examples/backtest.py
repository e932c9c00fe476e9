"""The demo's moving-average crossover backtested over a range of trading days.

Runs on the simulated SDK: the market ("sim://market", or a CSV replay with
--csv) is configured as a backtest through py_kqi_set_backtest_config, and
py_kqi_run replays every trading day of the range on the virtual clock as fast
as the machine allows, then delivers the end-of-backtest event.

    python examples/backtest.py [--start DAY] [--end DAY] [--csv [FILE]] [--seed N] [--initial-cash C]
        [--commission-ratio R] [--commission-unit C] [--slippage-ratio R] [--match-mode 0|1]
        [--fast N] [--slow N] [--budget F] [--quiet] [--no-chart] [--output DIR] [--json FILE]
        [--trades FILE]

By default four weeks (5 to 30 January 2026) of 3-second ticks on two
symbols. Shows a progress line by day (redrawn on a terminal, a plain line a
day otherwise), prints a summary from the strategy's own ledger checked
against the simulator's end-of-backtest report to the cent, beside a
buy-and-hold benchmark of the same symbols, and writes the equity curve with
its drawdown, the benchmark's curve and the daily returns to
examples/output/backtest.png (needs matplotlib). --json records the summary
with every setting, the versions, the date and the command line; --trades
writes every fill as CSV. Ctrl-C stops the run and prints the summary so far.
"""

from __future__ import annotations

import argparse
import csv
import dataclasses
import datetime as dt
import json
import pathlib
import sys
import time
from collections.abc import Callable, Sequence
from typing import Any

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import demo  # noqa: E402  (first: it puts the host package kq on the path for c_sdk)
import c_sdk  # noqa: E402
import host_layer as host  # noqa: E402
from demo import INTERRUPTED, SYMBOLS, Crossover, Params, number, whole_number  # noqa: E402
from host_layer import amount, cents, money  # noqa: E402

SAMPLE_CSV = HERE / "data" / "week_ticks.csv"
# The simulator's report (the end-of-backtest event) and the summary compare
# these figures; the money ones in cents, the fractions to 1e-9.
MONEY_KEYS = ("initial_cash", "final_cash", "market_value", "final_nav", "pnl", "commission",
              "max_drawdown_amount")
COUNT_KEYS = ("trading_days", "orders", "fills", "rejections", "canceled", "open")
FRACTION_KEYS = ("return", "max_drawdown")
EPOCH_DAY = dt.date(1970, 1, 1)  # the ledger counts days from it
TICK_MS = 3000  # of the seeded market
TRADE_COLUMNS = ("time", "symbol", "side", "volume", "price", "amount", "commission", "cash_after", "order_id")
NO_TRADING_DAY = 2  # the exit status of a range without a trading day, as of a bad setting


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
    intraday: bool = True  # day orders: whatever is open at the close is canceled

    def address(self) -> str:
        if self.csv:
            return "csv://" + str(pathlib.Path(self.csv).resolve())
        return f"sim://market?seed={self.seed}&tick_ms={TICK_MS}&symbols={','.join(SYMBOLS)}"

    def configure(self) -> None:
        """Hands the backtest to the SDK; a refused configuration raises."""
        status = c_sdk.py_kqi_set_backtest_config(
            self.start, self.end, self.initial_cash, 0.0, self.commission_ratio, self.commission_unit,
            self.slippage_ratio, 0.0, 0.0, 0, self.match_mode, 0)
        if c_sdk.c_status_fail(status, "kqi_set_backtest_config"):
            raise ValueError(f"the backtest configuration was refused with {host.failure(status)}")
        c_sdk.py_kqi_set_backtest_intraday(int(self.intraday))

    def describe(self, params: Params) -> dict[str, Any]:
        """Every setting that decides the result, the strategy's included."""
        csv_path = str(pathlib.Path(self.csv).resolve()) if self.csv else None
        return {"start": self.start, "end": self.end, "source": "csv" if csv_path else "seeded",
                "address": self.address(), "csv": csv_path, "seed": None if csv_path else self.seed,
                "symbols": list(SYMBOLS), "tick_ms": None if csv_path else TICK_MS,
                "initial_cash": self.initial_cash, "commission_ratio": self.commission_ratio,
                "commission_unit": self.commission_unit, "slippage_ratio": self.slippage_ratio,
                "match_mode": self.match_mode, "intraday": self.intraday,
                "strategy": {"name": "moving-average crossover", **dataclasses.asdict(params)}}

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
    """The demo's strategy over many days, its equity sampled each minute."""

    def __init__(self, params: Params, days: int | None = None, progress: host.Progress | None = None) -> None:
        super().__init__(SYMBOLS, params, stop_at_close=False, keep_bars=False)
        self.report: host.JSON | None = None  # the end-of-backtest event's payload
        self.days = days
        self.day_progress = progress

    def handler(self, name: str) -> Callable[[Any], object] | None:
        # the demo's tick handler only draws its minute line, which a backtest
        # never shows: its ticks are booked by the ledger alone
        return None if name == "tick" else super().handler(name)

    def on_close(self, now: int) -> None:
        if self.day_progress is None:
            return
        done = len(self.ledger.daily) + 1  # today is booked when tomorrow's first tick comes
        of = f"/{self.days}" if self.days else ""
        bar = "#" * (done * 30 // self.days) if self.days else ""
        self.day_progress.show(f"[{bar:<30}] day {done}{of} {demo.clock(now):%Y-%m-%d}"
                               f"  events {self.events.total():7d}  fills {self.ledger.fills:4d}"
                               f"  net value {money(self.ledger.nav())}", milestone=True)

    def on_backtest_finished(self, event: c_sdk.ObjectLikeDict2) -> None:
        self.report = dict(event.data)


def performance(initial: float, daily: Sequence[float], minutes: Sequence[float]) -> dict[str, Any]:
    """The drawdowns and the Sharpe ratio of a net value sampled at the
    daily closes and at the end of each minute, the starting cash first."""
    daily_fraction, daily_amount = host.max_drawdown([initial, *daily])
    minute_fraction, minute_amount = host.max_drawdown([initial, *minutes])
    return {"max_drawdown_daily": daily_fraction, "max_drawdown_daily_amount": round(daily_amount) / 100,
            "max_drawdown_minute": minute_fraction, "max_drawdown_minute_amount": round(minute_amount) / 100,
            "sharpe_ratio": host.sharpe_ratio([initial, *daily])}


def summary(settings: Settings, strategy: BacktestCrossover, stop_code: int, elapsed: float) -> dict[str, Any]:
    """The strategy's own figures, the simulator's report beside them, and
    where the two differ; the settings, the benchmark and the figures that
    only the strategy's own books give."""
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
    trips = ledger.round_trips
    won = sum(trip > 0 for trip in trips)
    benchmark = demo.benchmark(ledger, strategy.symbols)
    benchmark_daily = [ledger.buy_and_hold(strategy.symbols, prices) for prices in ledger.daily_prices]
    benchmark.update(performance(initial, benchmark_daily, [b for _, _, b in strategy.equity]))
    benchmark["daily"] = [{"date": str(EPOCH_DAY + dt.timedelta(days=d)), "nav": round(nav) / 100}
                          for (d, _, _), nav in zip(ledger.daily, benchmark_daily)]
    return {
        "start": settings.start,
        "end": settings.end,
        "first_day": report.get("first_day", ""),
        "last_day": report.get("last_day", ""),
        **own,
        **performance(initial, [nav for _, _, nav in ledger.daily], [n for _, n, _ in strategy.equity]),
        "round_trips": len(trips),
        "winning_round_trips": won,
        "win_rate": won / len(trips) if trips else None,
        "benchmark": benchmark,
        "excess_return": own["return"] - benchmark["return"],
        "skipped_ticks": report.get("skipped_ticks"),
        "settings": settings.describe(strategy.params),
        "versions": host.versions(),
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
    print(f"  max drawdown    {drawdowns(s)}")
    sharpe = "n/a" if s["sharpe_ratio"] is None else f"{s['sharpe_ratio']:.2f}"
    print(f"  sharpe ratio    {sharpe} (of the daily returns, annualised by sqrt(252), risk-free rate 0)")
    won = "" if s["win_rate"] is None else f": {s['winning_round_trips']} won ({s['win_rate']:.1%})"
    print(f"  round trips     {s['round_trips']}{won}")
    if s["skipped_ticks"]:
        print(f"  skipped ticks   {s['skipped_ticks']:,} outside the trading sessions")
    b = s["benchmark"]
    demo.print_benchmark(b, s["return"])
    print(f"                  max drawdown {drawdowns(b)}")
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


def write_trades(path: pathlib.Path, trades: Sequence[host.Trade]) -> None:
    """Every fill as CSV, in the order booked: the time (UTC+8 wall time,
    milliseconds when there are any), money in the SDK's decimals, and the
    cash once the fill is booked."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("w", newline="") as f:
        out = csv.writer(f)
        out.writerow(TRADE_COLUMNS)
        for t in trades:
            when = f"{demo.clock(t.time):%Y-%m-%d %H:%M:%S}" + (f".{t.time % 1000:03d}" if t.time % 1000 else "")
            out.writerow([when, t.symbol, t.side, t.volume, *(f"{c / 100:.2f}" for c in (
                t.price, t.amount, t.commission, t.cash_after)), t.order_id])


def chart(s: dict[str, Any], strategy: BacktestCrossover, path: pathlib.Path) -> pathlib.Path | None:
    """The equity curve (each minute bar) with its drawdown from the running
    peak shaded, and the daily returns, on a trading-time axis (nights,
    weekends and lunch breaks left out)."""
    plt = demo.pyplot()
    if plt is None or not strategy.equity:
        return None
    x = list(range(len(strategy.equity)))
    nav = [n / 100 for _, n, _ in strategy.equity]
    peak: list[float] = []
    for value in nav:
        peak.append(max(value, peak[-1] if peak else s["initial_cash"]))
    # the first equity sample of each day, for the day labels
    days: list[tuple[int, str]] = []
    for i, (t, _, _) in enumerate(strategy.equity):
        label = f"{demo.clock(t):%m-%d}"
        if not days or days[-1][1] != label:
            days.append((i, label))

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(12, 7), height_ratios=[3, 1.4])
    top.plot(x, nav, color="#1f77b4", lw=1.2, label="net value")
    top.plot(x, peak, color="#888", lw=0.8, ls="--", label="running peak")
    top.plot(x, [b / 100 for _, _, b in strategy.equity], color="#ff7f0e", lw=1,
             label=f"buy and hold (equal split, no costs): return {s['benchmark']['return']:+.2%}")
    top.fill_between(x, nav, peak, where=[n < p for n, p in zip(nav, peak)], color="#d62728", alpha=0.3,
                     label=f"drawdown from the peak (at most {s['max_drawdown_minute']:.2%} on the minute equity, "
                           f"{s['max_drawdown_daily']:.2%} at the daily closes)")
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
    bottom.bar(range(len(returns)), returns, color=["#2ca02c" if r >= 0 else "#d62728" for r in returns],
               label="the strategy")
    held = [s["initial_cash"]] + [d["nav"] for d in s["benchmark"]["daily"]]
    bottom.plot(range(len(returns)), [(b - a) / a * 100 for a, b in zip(held, held[1:])], color="#ff7f0e",
                marker=".", lw=0.8, label="buy and hold")
    bottom.legend(loc="upper left", fontsize=8)
    bottom.set_xticks(range(0, len(daily), step), [d["date"][5:] for d in daily[::step]])
    bottom.axhline(0, color="#555", lw=0.6)
    bottom.set_ylabel("daily return, %")
    bottom.grid(alpha=0.3, axis="y")
    return demo.save_figure(plt, fig, path)


def add_settings_arguments(parser: argparse.ArgumentParser, defaults: Settings) -> None:
    """The command-line options of a backtest's settings (shared with the sweep)."""
    parser.add_argument("--start", metavar="DAY", default=defaults.start, help="first day or instant (UTC+8)")
    parser.add_argument("--end", metavar="DAY", default=defaults.end, help="last day (inclusive) or instant")
    parser.add_argument("--csv", nargs="?", metavar="FILE", const=str(SAMPLE_CSV),
                        help=f"replay ticks from a CSV file (without FILE: {SAMPLE_CSV.name}, five days)")
    parser.add_argument("--seed", type=whole_number, default=defaults.seed, help="seed of the simulated prices")
    parser.add_argument("--initial-cash", type=number, default=defaults.initial_cash,
                        help="the account's starting cash")
    parser.add_argument("--commission-ratio", type=number, default=defaults.commission_ratio,
                        help="commission as a fraction of the traded amount")
    parser.add_argument("--commission-unit", type=number, default=defaults.commission_unit,
                        help="minimum commission per fill")
    parser.add_argument("--slippage-ratio", type=number, default=defaults.slippage_ratio,
                        help="fill prices moved against the order by this fraction")
    parser.add_argument("--match-mode", type=whole_number, choices=(0, 1), default=defaults.match_mode,
                        help="0: fill at the next tick's bid/ask; 1: at the current price")


def settings_of(args: argparse.Namespace) -> Settings:
    return Settings(args.start, args.end, args.csv, args.seed, args.initial_cash, args.commission_ratio,
                    args.commission_unit, args.slippage_ratio, args.match_mode)


def main(argv: list[str] | None = None) -> int:
    parser = demo.parser_of(__doc__)
    add_settings_arguments(parser, Settings())
    parser.add_argument("--fast", type=whole_number, default=Params.fast, help="fast average, in minute bars")
    parser.add_argument("--slow", type=whole_number, default=Params.slow, help="slow average, in minute bars")
    parser.add_argument("--budget", type=number, default=Params.budget, help="share of the starting cash per buy")
    demo.add_output_arguments(parser)
    parser.add_argument("--trades", metavar="FILE", help="also write every fill to this file as CSV")
    args = parser.parse_args(argv)

    try:
        params = Params(args.fast, args.slow, args.budget)
        settings = settings_of(args)
        progress = host.Progress(quiet=args.quiet)
        try:
            result, strategy = run_backtest(settings, params, progress)
        finally:
            progress.end()
    except (ValueError, RuntimeError) as e:
        print(f"backtest: {e}", file=sys.stderr)
        return 2
    if result["finished"] and not result["trading_days"]:
        source = f" of {settings.csv}" if settings.csv else ""
        print(f"backtest: the range {settings.start} to {settings.end} holds no trading day{source}",
              file=sys.stderr)
        return NO_TRADING_DAY
    result["run"] = demo.run_description("examples/backtest.py", argv)
    if args.trades:
        write_trades(pathlib.Path(args.trades), strategy.ledger.trades)
        result["trades"] = args.trades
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
