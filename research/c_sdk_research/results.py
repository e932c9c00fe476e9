"""The figures of a run: drawdowns, the Sharpe ratio, the buy-and-hold
benchmark, the summaries of the demo and of a backtest (the latter checked
against the simulator's end-of-backtest report), and the trades as CSV."""

from __future__ import annotations

import collections
import dataclasses
import datetime as dt
import importlib
import math
import pathlib
import shlex
import statistics
import sys
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

from c_sdk_research import files, host

if TYPE_CHECKING:
    from c_sdk_research.settings import Settings

JSON = dict[str, Any]
# The simulator's report (the end-of-backtest event) and the summary compare
# these figures; the money ones in cents, the fractions to 1e-9.
MONEY_KEYS = ("initial_cash", "final_cash", "market_value", "final_nav", "pnl", "commission",
              "max_drawdown_amount")
COUNT_KEYS = ("trading_days", "orders", "fills", "rejections", "canceled", "open")
FRACTION_KEYS = ("return", "max_drawdown")
EPOCH_DAY = dt.date(1970, 1, 1)  # the ledger counts days from it
TRADE_COLUMNS = ("time", "symbol", "side", "volume", "price", "amount", "commission", "cash_after", "order_id")


def max_drawdown(values: Iterable[float]) -> tuple[float, float]:
    """The largest fall from a running peak over a series of net values, the
    first one the starting peak: as a fraction of that peak, and in the
    values' unit (the two may come from different falls)."""
    peak, fraction, amount = -math.inf, 0.0, 0.0
    for value in values:
        peak = max(peak, value)
        amount = max(amount, peak - value)
        if peak > 0:
            fraction = max(fraction, (peak - value) / peak)
    return fraction, amount


TRADING_DAYS_PER_YEAR = 252


def sharpe_ratio(values: Sequence[float]) -> float | None:
    """The Sharpe ratio of a series of daily net values, the first one the
    starting cash: the mean of the daily returns over their sample standard
    deviation, times sqrt(252) (annualised, risk-free rate 0). None with
    fewer than two returns or returns that never vary."""
    returns = [b / a - 1 for a, b in zip(values, values[1:]) if a]
    if len(returns) < 2:
        return None
    deviation = statistics.stdev(returns)
    if deviation == 0:
        return None
    return statistics.fmean(returns) / deviation * math.sqrt(TRADING_DAYS_PER_YEAR)


def performance(initial: float, daily: Sequence[float], minutes: Sequence[float]) -> dict[str, Any]:
    """The drawdowns and the Sharpe ratio of a net value sampled at the
    daily closes and at the end of each minute, the starting cash first."""
    daily_fraction, daily_amount = max_drawdown([initial, *daily])
    minute_fraction, minute_amount = max_drawdown([initial, *minutes])
    return {"max_drawdown_daily": daily_fraction, "max_drawdown_daily_amount": round(daily_amount) / 100,
            "max_drawdown_minute": minute_fraction, "max_drawdown_minute_amount": round(minute_amount) / 100,
            "sharpe_ratio": sharpe_ratio([initial, *daily])}


def benchmark(ledger: host.Ledger, symbols: Sequence[str]) -> dict[str, Any]:
    """The buy-and-hold benchmark of the strategy's symbols at the ledger's
    current prices (Ledger.buy_and_hold says how it is made)."""
    nav = ledger.buy_and_hold(symbols)
    initial = ledger.initial
    return {
        "name": "buy and hold",
        "rule": "the starting cash split equally over the symbols, bought at each one's first price, "
                "held to the end, no costs",
        "symbols": list(symbols),
        "first_prices": {s: ledger.first_prices[s] / 100 for s in symbols if s in ledger.first_prices},
        "last_prices": {s: ledger.prices[s] / 100 for s in symbols if s in ledger.prices},
        "final_nav": round(nav) / 100,
        "pnl": round(nav - initial) / 100,
        "return": (nav - initial) / initial if initial else 0.0,
    }


def run_description(program: str, argv: Sequence[str] | None) -> dict[str, str]:
    """When and how a result was made: the date (UTC) and the command line."""
    if argv is None:  # the process's own command line, its script as invoked
        program, argv = (sys.argv[0] if sys.argv[0].endswith(".py") else program), sys.argv[1:]
    return {"date": dt.datetime.now(dt.UTC).isoformat(timespec="seconds"),
            "command": shlex.join([program, *argv])}


def demo_summary(strategy: Any, stop_code: int, settings: dict[str, Any] | None = None) -> dict[str, Any]:
    account = host.cash()
    positions = host.positions()
    all_orders = host.orders()
    reports = host.execution_reports()
    ledger = strategy.ledger
    # value the own holdings at the SDK's current prices: a run stopped in the
    # middle of an instant has not been shown all of that instant's ticks
    ledger.prices.update((t.symbol, host.cents(t.price)) for t in host.current(",".join(strategy.symbols), "symbol,price"))
    initial = host.cents(account.initial)
    day = f"{host.clock(strategy.equity[0][0] if strategy.equity else strategy.now()):%Y-%m-%d}"
    events = dict(sorted(strategy.events.items()))
    return {
        "settings": settings or {},
        "versions": host.versions(),
        "first_day": day,
        "last_day": day,
        "trading_days": 1,
        "stop_code": stop_code,
        "interrupted": strategy.interrupted,
        "events_handled": strategy.events.total(),
        "event_counts": events,
        "events": events,  # alias of event_counts
        "orders": len(all_orders),
        "orders_placed": strategy.orders_placed,
        **host.order_outcomes(o.status for o in all_orders),
        "fills": len(reports),
        "fills_seen": ledger.fills,
        "initial_cash": host.cents(account.initial) / 100,
        "final_cash": host.cents(account.balance) / 100,
        "cash": host.cents(account.balance) / 100,  # alias of final_cash
        "commission": host.cents(account.commission) / 100,
        "positions": {s: {"volume": p.volume, "price": p.price, "market_value": host.cents(p.market_value) / 100}
                      for s, p in positions.items()},
        "market_value": host.cents(account.market_value) / 100,
        "final_nav": host.cents(account.nav) / 100,
        "nav": host.cents(account.nav) / 100,  # alias of final_nav
        "pnl": host.cents(account.pnl) / 100,
        "return": host.cents(account.pnl) / initial if initial else 0.0,
        "ledger_cash": ledger.cash / 100,
        "ledger_pnl": ledger.pnl() / 100,
        "benchmark": benchmark(ledger, strategy.symbols),
    }


def summary(settings: Settings, strategy: Any, stop_code: int, elapsed: float,
            source: dict[str, str] | None = None) -> dict[str, Any]:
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
    held = benchmark(ledger, strategy.symbols)
    benchmark_daily = [ledger.buy_and_hold(strategy.symbols, prices) for prices in ledger.daily_prices]
    held.update(performance(initial, benchmark_daily, [b for _, _, b in strategy.equity]))
    held["daily"] = [{"date": str(EPOCH_DAY + dt.timedelta(days=d)), "nav": round(nav) / 100}
                          for (d, _, _), nav in zip(ledger.daily, benchmark_daily)]
    return {
        "start": settings.start,
        "end": settings.end,
        "first_day": report.get("first_day", ""),
        "last_day": report.get("last_day", ""),
        **own,
        "rejected": own["rejections"],  # rejections is its alias (the simulator's report's name)
        **performance(initial, [nav for _, _, nav in ledger.daily], [n for _, n, _ in strategy.equity]),
        "round_trips": len(trips),
        "winning_round_trips": won,
        "win_rate": won / len(trips) if trips else None,
        "benchmark": held,
        "excess_return": own["return"] - held["return"],
        "skipped_ticks": report.get("skipped_ticks"),
        "settings": settings.describe(type(strategy), strategy.params, source),
        "versions": host.versions(),
        "filled": outcomes["filled"],
        # Under a transaction_ratio: orders that took more than one fill, and
        # those that ended (or stand) with only part of their volume.
        "orders_filled_in_parts": sum(n > 1 for n in collections.Counter(t.order_id for t in ledger.trades).values()),
        "partially_filled": len(ledger.partly_filled),
        "events_handled": strategy.events.total(),
        "events": strategy.events.total(),  # alias of events_handled
        "event_counts": dict(sorted(strategy.events.items())),
        "daily": [{"date": str(EPOCH_DAY + dt.timedelta(days=d)),
                   "cash": c / 100, "nav": n / 100} for d, c, n in ledger.daily],
        "finished": strategy.report is not None,
        "interrupted": strategy.interrupted,
        "handler_errors": strategy.handler_errors,
        "first_handler_error": strategy.first_handler_error or None,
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
        return host.cents(own) == host.cents(report[key])
    if key in FRACTION_KEYS:
        return bool(abs(own - report[key]) <= 1e-9)
    return bool(own == report[key])


def no_trading_day(settings: Settings) -> str:
    return (f"the range {settings.start} to {settings.end} holds no trading day"
            + (f" of {settings.csv}" if settings.csv else ""))


def problem(summary: JSON) -> str | None:
    """Why a finished backtest is not a result (None if it is): handlers
    that raised, a summary that differs from the simulator's report, a run
    that did not finish, or a range without a trading day."""
    if summary.get("handler_errors"):
        return handler_errors(summary)
    if not summary["finished"]:
        return "the backtest did not finish: the simulator's end-of-backtest report did not come"
    if summary["mismatches"]:
        return "differs from the simulator's report: " + ", ".join(
            f"{k} own {v['own']} sdk {v['sdk']}" for k, v in summary["mismatches"].items())
    if summary["trading_days"] == 0:
        return "the range holds no trading day"
    return None


def handler_errors(summary: JSON) -> str:
    """What a summary says of the exceptions its strategy's handlers raised, in one line."""
    count = summary["handler_errors"]
    return (f"the strategy's handlers raised {count} exception{'s' if count != 1 else ''} "
            f"(the first: {summary['first_handler_error']}): the figures are not the strategy's result")


def write_trades(path: pathlib.Path, trades: Sequence[host.Trade]) -> None:
    """Every fill as CSV, in the order booked: the time (UTC+8 wall time,
    milliseconds when there are any), money in the SDK's decimals, and the
    cash once the fill is booked."""
    rows: list[Sequence[Any]] = [TRADE_COLUMNS]
    for t in trades:
        rows.append([host.wall_time(t.time), t.symbol, t.side, t.volume, *(f"{c / 100:.2f}" for c in (
            t.price, t.amount, t.commission, t.cash_after)), t.order_id])
    files.write_text(path, files.csv_text(rows))


# --- result objects ------------------------------------------------------------------

def table(rows: list[JSON]) -> Any:
    """Rows as a pandas DataFrame when pandas is installed, else the list itself."""
    try:
        pandas = importlib.import_module("pandas")
    except ImportError:
        return rows
    return pandas.DataFrame(rows)


@dataclasses.dataclass
class BacktestResult:
    """One backtest's result: `summary`, the figures (as --json writes them,
    the settings and the versions included); `daily`, `equity` (the net
    value at the end of each minute) and `trades` as tables (pandas
    DataFrames when pandas is installed, lists of dicts otherwise), money in
    the account's currency and times as UTC+8 datetimes. `problem` says why
    the figures cannot be trusted (the strategy's handlers raised, they
    differ from the simulator's report, or the run did not finish), None when they can; `strategy` is the
    strategy as the run left it (its ledger, its own state)."""

    summary: JSON
    strategy: Any

    @property
    def settings(self) -> JSON:
        settings: JSON = self.summary["settings"]
        return settings

    @property
    def problem(self) -> str | None:
        return problem(self.summary)

    @property
    def daily(self) -> Any:
        held = {d["date"]: d["nav"] for d in self.summary["benchmark"].get("daily", [])}
        return table([{"date": dt.date.fromisoformat(d["date"]), "cash": d["cash"], "nav": d["nav"],
                       "benchmark_nav": held.get(d["date"])} for d in self.summary["daily"]])

    @property
    def equity(self) -> Any:
        return table([{"time": host.clock(t), "nav": nav / 100, "benchmark_nav": round(held) / 100}
                      for t, nav, held in self.strategy.equity])

    @property
    def trades(self) -> Any:
        return table([{"time": host.clock(t.time), "symbol": t.symbol, "side": t.side, "volume": t.volume,
                       "price": t.price / 100, "amount": t.amount / 100, "commission": t.commission / 100,
                       "cash_after": t.cash_after / 100, "order_id": t.order_id} for t in self.strategy.ledger.trades])

    def __repr__(self) -> str:
        s = self.summary
        return (f"BacktestResult({s['settings']['strategy']['name']}, {s['start']} to {s['end']}: return "
                f"{s['return']:+.4%}, {s['fills']} fills, buy and hold {s['benchmark']['return']:+.4%})")


@dataclasses.dataclass
class SweepResult:
    """A sweep's result: `table`, one row per point whose every seed
    finished, best first by the sweep's objective (its parameters, then the
    figures of the ranking: mean return, spread, worst, mean maximum
    drawdown, mean Sharpe ratio, return over drawdown, the excess over buy
    and hold, fills, commission, net value), as a pandas DataFrame when
    pandas is installed, else a list of dicts; `benchmark`, buy and hold's
    figures; `failures`, the points that failed; `status` ("complete",
    "interrupted", "scheduler lost", ...); `document`, everything the
    sweep's JSON holds."""

    document: JSON
    outcome: Any

    @property
    def status(self) -> str:
        status: str = self.document["status"]
        return status

    @property
    def benchmark(self) -> JSON | None:
        held: JSON | None = self.document.get("benchmark")
        return held

    @property
    def failures(self) -> list[JSON]:
        failures: list[JSON] = self.document["failures"]
        return failures

    @property
    def table(self) -> Any:
        return table([{**row["params"], **{k: v for k, v in row.items() if k != "params"}}
                      for row in self.document["ranking"]])

    def __repr__(self) -> str:
        d = self.document
        return (f"SweepResult({d['strategy']['class']}, {len(d['results'])} backtests finished, "
                f"{len(d['failures'])} failed, {d['status']}, ranked by {d['rank_by']})")
