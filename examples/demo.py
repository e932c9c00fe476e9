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

import argparse
import dataclasses
import datetime as dt
import json
import math
import pathlib
import shlex
import sys
from collections.abc import Sequence
from typing import Any

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
# The minimal host package kq, which c_sdk imports at start-up.
sys.path[:0] = [str(ROOT / "tests" / "host"), str(HERE)]

import c_sdk  # noqa: E402
import host_layer as host  # noqa: E402
from host_layer import amount, cents  # noqa: E402

SYMBOLS = ("SHSE.600000", "SZSE.000001")
SUBSCRIPTIONS = [(",".join(SYMBOLS), "tick"), (",".join(SYMBOLS), "60s")]
TZ = dt.timezone(dt.timedelta(hours=8))
SESSIONS = ((dt.time(9, 30), dt.time(11, 30)), (dt.time(13, 0), dt.time(15, 0)))
SESSION_MINUTES = 240
# labels of every half hour of trading, the lunch break left out
TRADING_CLOCK = ["09:30", "10:00", "10:30", "11:00", "11:30 13:00", "13:30", "14:00", "14:30", "15:00"]
FLATTEN_MS, CLOSE_MS = (14 * 60 + 55) * 60_000, 15 * 3_600_000  # times of day: flatten, close
INTERRUPTED = 130  # the exit code of a run stopped by Ctrl-C, as shells report SIGINT
# The seeded market's account and costs, set explicitly so that the results
# record what was set; a CSV replay takes the simulator's defaults, the same.
MARKET = {"cash": 1_000_000, "commission": 0.0003, "spread": 0.01}


def clock(ms: int) -> dt.datetime:
    return dt.datetime.fromtimestamp(ms / 1000, TZ)


def minutes_traded(t: dt.datetime) -> float:
    """Trading minutes of the day before the wall time t."""
    done, now = 0.0, t.hour * 60 + t.minute + t.second / 60
    for open_, close in SESSIONS:
        start, end = open_.hour * 60 + open_.minute, close.hour * 60 + close.minute
        done += max(0.0, min(now, end) - start)
    return done


@dataclasses.dataclass(frozen=True)
class Params:
    """The crossover's parameters: moving-average lengths in one-minute bars and
    the share of the starting cash put into a symbol on a buy signal."""

    fast: int = 5
    slow: int = 20
    budget: float = 0.25

    def __post_init__(self) -> None:
        if not 1 <= self.fast < self.slow:
            raise ValueError(f"the windows need 1 <= fast < slow, not fast {self.fast}, slow {self.slow}")
        if not 0 < self.budget <= 1:
            raise ValueError(f"budget must be in (0, 1], not {self.budget}")


class Crossover(host.Strategy):
    """Buys a symbol when its fast average crosses above the slow one, sells
    when it crosses back, and flattens before each day's close.

    With stop_at_close the run ends at the first close (one day, as the demo
    runs it); otherwise it goes on as long as the SDK delivers days (a
    backtest). keep_bars keeps every bar and fill for the demo's chart.
    """

    def __init__(self, symbols: tuple[str, ...] = SYMBOLS, params: Params = Params(),
                 stop_at_close: bool = True, keep_bars: bool = True) -> None:
        super().__init__()
        self.symbols = symbols
        self.params = params
        self.stop_at_close = stop_at_close
        self.keep_bars = keep_bars
        self.closes: dict[str, list[float]] = {s: [] for s in symbols}
        # (eob, close, fast, slow) of each bar, for the chart
        self.bars: dict[str, list[tuple[int, float, float | None, float | None]]] = {s: [] for s in symbols}
        self.fills: list[tuple[int, str, str, int, float]] = []  # (time, symbol, side, volume, price)
        self.orders_placed = 0
        self.resting: list[str] = []  # limit orders that the close cancels
        self.flattened = self.closed = -1  # the last day flattened, and closed
        self.progress: host.Progress | None = None
        self.minute = -1  # of the last tick shown by the progress line
        # (time, net value, buy-and-hold's net value) in cents at the end of each minute bar
        self.equity: list[tuple[int, int, float]] = []

    # -- life cycle --------------------------------------------------------

    def on_start(self) -> None:
        for s in self.symbols:  # warm the averages up with the latest history
            self.closes[s] = [b.close for b in host.history_bars(s, "60s", count=self.params.slow)]
        for t in host.current(",".join(self.symbols), "symbol,price"):
            # a resting bid 15% under the market: it never fills and is canceled at the close
            order = host.buy(t.symbol, 100, price=round(t.price * 0.85, 2), cl_ord_id="resting")
            if order is not None:
                self.orders_placed += 1
                self.resting.append(order.order_id)
        if self.stop_at_close:
            # after the close's bars: the schedule fires after the market events of its instant
            c_sdk.py_kqi_schedule("1d", "15:00:00")

    def on_schedule(self, event: c_sdk.ObjectLikeDict2) -> None:
        self.stop()

    def flatten(self) -> None:
        """Before the close: cancels the resting orders and sells every position."""
        if self.resting:
            host.cancel_orders(self.resting)
            self.resting = []
        for symbol, position in host.positions().items():
            if position.available:
                self.order(symbol, "sell", position.available)

    def on_close(self, now: int) -> None:
        """The trading day's close (the first bar at 15:00)."""
        self.show_progress(now)

    # -- market data -------------------------------------------------------

    def on_tick(self, tick: c_sdk.TickLikeDict2) -> None:
        if self.progress is None:  # every tick comes here: a backtest draws no minute line
            return
        minute = tick.created_at // 60_000
        if minute != self.minute:
            self.minute = minute
            self.show_progress(tick.created_at)

    def on_bar(self, bar: c_sdk.BarLikeDict2) -> None:
        if bar.symbol == self.symbols[0]:  # the books as the minute ends, before the strategy acts on it
            self.equity.append((bar.eob, self.ledger.nav(), self.ledger.buy_and_hold(self.symbols)))
        # The day's clock comes from the bars themselves (UTC+8 wall time of
        # their end), so the strategy needs no timers of the SDK's.
        day, time_of_day = divmod(bar.eob + host.UTC8_MS, host.DAY_MS)
        closing = time_of_day >= FLATTEN_MS
        if closing and self.flattened != day:
            self.flattened = day
            self.flatten()
        if time_of_day >= CLOSE_MS and self.closed != day:
            self.closed = day
            self.on_close(bar.eob)
        fast_n, slow_n = self.params.fast, self.params.slow
        closes = self.closes[bar.symbol]
        closes.append(bar.close)
        del closes[:-slow_n - 1]
        if len(closes) <= slow_n:
            if self.keep_bars:
                self.bars[bar.symbol].append((bar.eob, bar.close, None, None))
            return
        fast, slow = sum(closes[-fast_n:]) / fast_n, sum(closes[-slow_n:]) / slow_n
        was_fast = sum(closes[-fast_n - 1:-1]) / fast_n
        was_slow = sum(closes[-slow_n - 1:-1]) / slow_n
        if self.keep_bars:
            self.bars[bar.symbol].append((bar.eob, bar.close, fast, slow))
        if closing:
            return  # no new positions before the close
        held = self.ledger.holdings.get(bar.symbol, 0)
        if was_fast <= was_slow and fast > slow and not held:
            volume = int(self.ledger.initial / 100 * self.params.budget / bar.close) // 100 * 100
            if volume:
                self.order(bar.symbol, "buy", volume)
        elif was_fast >= was_slow and fast < slow and held:
            position = host.positions().get(bar.symbol)
            if position is not None and position.available:
                self.order(bar.symbol, "sell", position.available)

    # -- orders ------------------------------------------------------------

    def order(self, symbol: str, side: str, volume: int) -> None:
        if host.place_order(symbol, side, volume) is not None:
            self.orders_placed += 1

    def on_execution_report(self, report: c_sdk.ObjectLikeDict2) -> None:
        if self.keep_bars:
            self.fills.append((report.created_at, report.symbol, report.side, report.volume, report.price))

    # -- output ------------------------------------------------------------

    def show_progress(self, now: int) -> None:
        """One frame per trading minute; a plain line every half hour."""
        if self.progress is None:
            return
        t = clock(now)
        minute = int(minutes_traded(t))
        bar = "#" * (minute * 30 // SESSION_MINUTES)
        self.progress.show(f"[{bar:<30}] {t:%H:%M}  events {self.events.total():6d}"
                           f"  orders {self.orders_placed:3d}  fills {self.ledger.fills:3d}",
                           milestone=minute % 30 == 0)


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


def summary(strategy: Crossover, stop_code: int, settings: dict[str, Any] | None = None) -> dict[str, Any]:
    account = host.cash()
    positions = host.positions()
    all_orders = host.orders()
    reports = host.execution_reports()
    ledger = strategy.ledger
    # value the own holdings at the SDK's current prices: a run stopped in the
    # middle of an instant has not been shown all of that instant's ticks
    ledger.prices.update((t.symbol, cents(t.price)) for t in host.current(",".join(strategy.symbols), "symbol,price"))
    initial = cents(account.initial)
    return {
        "settings": settings or {},
        "versions": host.versions(),
        "stop_code": stop_code,
        "interrupted": strategy.interrupted,
        "events": dict(sorted(strategy.events.items())),
        "events_handled": strategy.events.total(),
        "orders": len(all_orders),
        "orders_placed": strategy.orders_placed,
        **host.order_outcomes(o.status for o in all_orders),
        "fills": len(reports),
        "fills_seen": ledger.fills,
        "initial_cash": cents(account.initial) / 100,
        "cash": cents(account.balance) / 100,
        "commission": cents(account.commission) / 100,
        "positions": {s: {"volume": p.volume, "price": p.price, "market_value": cents(p.market_value) / 100}
                      for s, p in positions.items()},
        "market_value": cents(account.market_value) / 100,
        "nav": cents(account.nav) / 100,
        "pnl": cents(account.pnl) / 100,
        "return": cents(account.pnl) / initial if initial else 0.0,
        "ledger_cash": ledger.cash / 100,
        "ledger_pnl": ledger.pnl() / 100,
        "benchmark": benchmark(ledger, strategy.symbols),
    }


def print_summary(s: dict[str, Any]) -> None:
    print()
    print("Summary (interrupted: the run so far)" if s["interrupted"] else "Summary")
    print(f"  events handled  {s['events_handled']}  "
          + ", ".join(f"{k} {v}" for k, v in s["events"].items()))
    print(f"  orders          {s['orders']}: " + ", ".join(f"{s[k]} {k}" for k in host.ORDER_OUTCOMES))
    print(f"  fills           {s['fills']}")
    print(f"  commission      {amount(s['commission'])}")
    print(f"  final cash      {amount(s['cash'])}")
    if s["positions"]:
        for symbol, p in s["positions"].items():
            print(f"  position        {symbol} {p['volume']} @ {p['price']:.2f} = {amount(p['market_value'])}")
    else:
        print("  positions       none (flat)")
    print(f"  net value       {amount(s['nav'])} (start {amount(s['initial_cash'])})")
    ledger = "the own ledger agrees" if cents(s["pnl"]) == cents(s["ledger_pnl"]) \
        else f"own ledger {amount(s['ledger_pnl'], True)}"
    print(f"  profit and loss {amount(s['pnl'], True)} ({ledger})  return {s['return']:+.4%}")
    print_benchmark(s["benchmark"], s["return"])


def print_benchmark(b: dict[str, Any], strategy_return: float) -> None:
    print(f"  buy and hold    return {b['return']:+.4%}, net value {amount(b['final_nav'])}; "
          f"the strategy's return minus it {strategy_return - b['return']:+.4%}")
    print(f"                  ({b['rule']})")


def pyplot() -> Any:
    """matplotlib's pyplot drawing to files only, or None (and a note) when
    matplotlib is not installed: the charts are optional."""
    try:
        import matplotlib
    except ImportError:
        print("chart skipped: matplotlib is not installed (pip install matplotlib)")
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def save_figure(plt: Any, fig: Any, path: pathlib.Path) -> pathlib.Path:
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


def chart(strategy: Crossover, path: pathlib.Path) -> pathlib.Path | None:
    """Prices, both averages and the trades of each symbol over the day, and
    the net value beside the buy-and-hold benchmark's."""
    plt = pyplot()
    if plt is None:
        return None
    panels = len(strategy.symbols) + 1
    fig, axes = plt.subplots(panels, 1, figsize=(11, 3.6 * panels), sharex=True, squeeze=False)
    equity = axes[-1, 0]
    times = [minutes_traded(clock(t)) for t, _, _ in strategy.equity]
    equity.plot(times, [n / 100 for _, n, _ in strategy.equity], color="#1f77b4", lw=1.2, label="net value")
    equity.plot(times, [b / 100 for _, _, b in strategy.equity], color="#888", lw=1, ls="--",
                label="buy and hold (equal split, no costs)")
    equity.ticklabel_format(axis="y", style="plain", useOffset=False)
    equity.set_title("net value")
    equity.set_xticks(range(0, SESSION_MINUTES + 1, 30), TRADING_CLOCK)
    equity.grid(alpha=0.3)
    equity.legend(loc="upper left", fontsize=8)
    for ax, symbol in zip(axes[:-1, 0], strategy.symbols):
        rows = strategy.bars[symbol]
        times = [minutes_traded(clock(r[0])) for r in rows]
        ax.plot(times, [r[1] for r in rows], color="#555", lw=1, label="close (1 min)")
        for i, name, color in ((2, f"MA{strategy.params.fast}", "#1f77b4"),
                               (3, f"MA{strategy.params.slow}", "#ff7f0e")):
            pts = [(t, r[i]) for t, r in zip(times, rows) if r[i] is not None]
            if pts:
                ax.plot([p[0] for p in pts], [p[1] for p in pts], color=color, lw=1, label=name)
        for side, marker, color in (("buy", "^", "green"), ("sell", "v", "red")):
            fills = [f for f in strategy.fills if f[1] == symbol and f[2] == side]
            if fills:
                ax.scatter([minutes_traded(clock(f[0])) for f in fills], [f[4] for f in fills],
                           marker=marker, color=color, s=60, zorder=3, label=side)
        ax.set_xticks(range(0, SESSION_MINUTES + 1, 30), TRADING_CLOCK)
        ax.set_title(symbol)
        ax.grid(alpha=0.3)
        ax.legend(loc="upper left", fontsize=8)
    return save_figure(plt, fig, path)


# --- command lines -------------------------------------------------------------

class HelpFormatter(argparse.HelpFormatter):
    """--help with each option's default, where it has one."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        text = action.help
        default = action.default
        if text and action.option_strings and default is not None and default is not False \
                and default is not argparse.SUPPRESS and "%(default)" not in text:
            text += " (default: %(default)s)"
        return text


def whole_number(text: str) -> int:
    """An argument that must be a whole number (argparse reports the message)."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None


def number(text: str) -> float:
    """An argument that must be a finite number."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a number, not {text!r}")
    return value


def parser_of(doc: str | None) -> argparse.ArgumentParser:
    """A command line's parser, described by the first line of its docstring."""
    return argparse.ArgumentParser(description=(doc or "").splitlines()[0], formatter_class=HelpFormatter)


def add_output_arguments(parser: argparse.ArgumentParser, json_help: str = "also write the summary to this file as JSON"
                         ) -> None:
    """The output options of the examples."""
    parser.add_argument("--quiet", action="store_true", help="no progress line")
    parser.add_argument("--no-chart", action="store_true", help="do not write the chart")
    parser.add_argument("--output", metavar="DIR", default=str(HERE / "output"), help="folder for the chart")
    parser.add_argument("--json", metavar="FILE", help=json_help)


def main(argv: list[str] | None = None) -> int:
    parser = parser_of(__doc__)
    parser.add_argument("--seed", type=whole_number, default=7, help="seed of the simulated prices")
    parser.add_argument("--csv", nargs="?", metavar="FILE", const=str(HERE / "data" / "sample_ticks.csv"),
                        help="replay ticks from a CSV file instead (without FILE: sample_ticks.csv)")
    add_output_arguments(parser)
    args = parser.parse_args(argv)

    csv = str(pathlib.Path(args.csv).resolve()) if args.csv else None
    if csv:
        address = "csv://" + csv
    else:
        address = (f"sim://market?seed={args.seed}&symbols={','.join(SYMBOLS)}&"
                   + "&".join(f"{k}={v}" for k, v in MARKET.items()))
    strategy = Crossover(SYMBOLS)
    settings = {"source": "csv" if csv else "seeded", "address": address, "csv": csv,
                "seed": None if csv else args.seed, "symbols": list(SYMBOLS),
                "initial_cash": MARKET["cash"], "commission_ratio": MARKET["commission"],
                "spread": MARKET["spread"], "match_mode": 0, "intraday": False,
                "strategy": {"name": "moving-average crossover", **dataclasses.asdict(strategy.params)}}
    strategy.progress = host.Progress(quiet=args.quiet)
    try:
        stop_code = strategy.run(address, SUBSCRIPTIONS, strategy_id="ma-crossover")
    except RuntimeError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1
    finally:
        strategy.progress.end()
    if not strategy.events["tick"] and not strategy.interrupted:
        print(f"demo: the market delivered no tick up to {clock(strategy.now()):%Y-%m-%d %H:%M}: "
              "the day holds no trading", file=sys.stderr)
        return 1
    result = summary(strategy, stop_code, settings)
    result["run"] = run_description("examples/demo.py", argv)
    print_summary(result)
    if not args.no_chart:
        path = chart(strategy, pathlib.Path(args.output) / "demo.png")
        if path:
            print(f"  chart           {path}")
            result["chart"] = str(path)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(result, indent=2))
    return INTERRUPTED if strategy.interrupted else 0


if __name__ == "__main__":
    sys.exit(main())
