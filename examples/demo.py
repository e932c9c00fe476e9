"""Moving-average crossover on two symbols through one simulated trading day.

Runs on the simulated SDK's market mode: the service address
"sim://market?seed=7" (or "csv:///path/file.csv" with --csv) makes the SDK
deliver ticks and bars on its virtual clock and match orders against them.

    python examples/demo.py [--seed N] [--csv [FILE]] [--no-chart] [--json FILE]

Prints a progress line while the day runs, then a summary, and writes a chart
of prices and trades to examples/output/demo.png (needs matplotlib).
"""

import argparse
import datetime as dt
import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
# The minimal host package kq, which c_sdk imports at start-up.
sys.path[:0] = [str(ROOT / "tests" / "host"), str(HERE)]

import c_sdk  # noqa: E402
import host_layer as host  # noqa: E402

SYMBOLS = ("SHSE.600000", "SZSE.000001")
FAST, SLOW = 5, 20  # moving-average lengths, in one-minute bars
BUDGET = 0.25  # share of the starting cash put into each symbol on a buy signal
TZ = dt.timezone(dt.timedelta(hours=8))
DAY_MS = (4 * 60) * 60_000  # 09:30-11:30 and 13:00-15:00


def clock(ms):
    return dt.datetime.fromtimestamp(ms / 1000, TZ)


class Crossover(host.Strategy):
    def __init__(self, symbols):
        super().__init__()
        self.symbols = symbols
        self.closes = {s: [] for s in symbols}
        self.bars = {s: [] for s in symbols}  # (eob, close, fast, slow) for the chart
        self.last_price = {}
        self.fills = []  # (time, symbol, side, volume, price, commission)
        self.orders_placed = 0
        self.rejected = 0
        self.resting = []  # limit orders that the close cancels
        self.initial_cash = 0.0
        self.progress_minute = None

    # -- life cycle --------------------------------------------------------

    def on_start(self):
        self.initial_cash = host.cash().initial or 0.0
        for s in self.symbols:  # warm the averages up with the latest history
            self.closes[s] = [b.close for b in host.history_bars(s, "60s", count=SLOW)]
        for t in host.current(",".join(self.symbols), "symbol,price"):
            self.last_price[t.symbol] = t.price
            # a resting bid 15% under the market: it never fills and is canceled at the close
            order = host.buy(t.symbol, 100, price=round(t.price * 0.85, 2), cl_ord_id="resting")
            if order is not None:
                self.orders_placed += 1
                self.resting.append(order.order_id)
        c_sdk.py_kqi_schedule("1d", "14:55:00")  # flatten
        c_sdk.py_kqi_schedule("1d", "15:00:00")  # end of the day

    def on_schedule(self, event):
        if event.time_rule == "14:55:00":
            host.cancel_orders(self.resting)
            for symbol, position in host.positions().items():
                if position.available:
                    self.order(symbol, "sell", position.available)
        else:
            self.progress(self.now())
            self.stop()

    # -- market data -------------------------------------------------------

    def on_tick(self, tick):
        self.last_price[tick.symbol] = tick.price
        minute = tick.created_at // 60_000
        if minute != self.progress_minute:
            self.progress_minute = minute
            self.progress(tick.created_at)

    def on_bar(self, bar):
        closes = self.closes[bar.symbol]
        closes.append(bar.close)
        del closes[:-SLOW - 1]
        if len(closes) <= SLOW:
            self.bars[bar.symbol].append((bar.eob, bar.close, None, None))
            return
        fast, slow = sum(closes[-FAST:]) / FAST, sum(closes[-SLOW:]) / SLOW
        was_fast = sum(closes[-FAST - 1:-1]) / FAST
        was_slow = sum(closes[-SLOW - 1:-1]) / SLOW
        self.bars[bar.symbol].append((bar.eob, bar.close, fast, slow))
        if clock(bar.eob).time() >= dt.time(14, 55):
            return  # no new positions before the close
        held = host.positions().get(bar.symbol)
        if was_fast <= was_slow and fast > slow and not held:
            volume = int(self.initial_cash * BUDGET / bar.close) // 100 * 100
            if volume:
                self.order(bar.symbol, "buy", volume)
        elif was_fast >= was_slow and fast < slow and held and held.available:
            self.order(bar.symbol, "sell", held.available)

    # -- orders ------------------------------------------------------------

    def order(self, symbol, side, volume):
        order = host.place_order(symbol, side, volume)
        if order is not None:
            self.orders_placed += 1

    def on_order_status(self, order):
        if order.status == "rejected":
            self.rejected += 1

    def on_execution_report(self, report):
        self.fills.append((report.created_at, report.symbol, report.side, report.volume,
                           report.price, report.commission))

    # -- output ------------------------------------------------------------

    def progress(self, now):
        t = clock(now)
        minutes = (t.hour * 60 + t.minute) - (9 * 60 + 30)
        if t.hour >= 13:
            minutes -= 90
        done = max(0.0, min(1.0, minutes * 60_000 / DAY_MS))
        bar = "#" * int(done * 30)
        sys.stderr.write(f"\r[{bar:<30}] {t:%H:%M}  events {sum(self.events.values()):6d}"
                         f"  orders {self.orders_placed:3d}  fills {len(self.fills):3d}")
        sys.stderr.flush()


def summary(strategy, stop_code):
    cash = host.cash()
    positions = host.positions()
    orders = host.orders()
    reports = host.execution_reports()
    # the strategy's own ledger, from the fills it was told about
    ledger_cash = strategy.initial_cash
    for _, _, side, volume, price, commission in strategy.fills:
        ledger_cash += (-1 if side == "buy" else 1) * volume * price - commission
    valuation = sum(p.volume * p.price for p in positions.values())
    return {
        "stop_code": stop_code,
        "events": dict(sorted(strategy.events.items())),
        "events_handled": sum(strategy.events.values()),
        "orders": len(orders),
        "orders_placed": strategy.orders_placed,
        "rejected": strategy.rejected,
        "fills": len(reports),
        "fills_seen": len(strategy.fills),
        "initial_cash": cash.initial,
        "cash": cash.balance,
        "commission": cash.commission,
        "positions": {s: {"volume": p.volume, "price": p.price, "market_value": p.market_value}
                      for s, p in positions.items()},
        "market_value": cash.market_value,
        "nav": cash.nav,
        "pnl": cash.pnl,
        "ledger_pnl": round(ledger_cash + valuation - strategy.initial_cash, 2),
    }


def print_summary(s):
    print()
    print("Summary")
    print(f"  events handled  {s['events_handled']}  "
          + ", ".join(f"{k} {v}" for k, v in s["events"].items()))
    print(f"  orders          {s['orders']} ({s['rejected']} rejected)")
    print(f"  fills           {s['fills']}")
    print(f"  commission      {s['commission']:,.2f}")
    print(f"  final cash      {s['cash']:,.2f}")
    if s["positions"]:
        for symbol, p in s["positions"].items():
            print(f"  position        {symbol} {p['volume']} @ {p['price']:.2f} = {p['market_value']:,.2f}")
    else:
        print("  positions       none (flat)")
    print(f"  net value       {s['nav']:,.2f} (start {s['initial_cash']:,.2f})")
    print(f"  profit and loss {s['pnl']:+,.2f} (own ledger {s['ledger_pnl']:+,.2f})")


def chart(strategy, path):
    try:
        import matplotlib
    except ImportError:
        print("chart skipped: matplotlib is not installed (pip install matplotlib)")
        return None
    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(strategy.symbols), 1, figsize=(11, 3.6 * len(strategy.symbols)),
                             sharex=True, squeeze=False)
    for ax, symbol in zip(axes[:, 0], strategy.symbols):
        rows = strategy.bars[symbol]
        times = [clock(r[0]) for r in rows]
        ax.plot(times, [r[1] for r in rows], color="#555", lw=1, label="close (1 min)")
        for i, (name, color) in enumerate(((f"MA{FAST}", "#1f77b4"), (f"MA{SLOW}", "#ff7f0e")), 2):
            pts = [(t, r[i]) for t, r in zip(times, rows) if r[i] is not None]
            if pts:
                ax.plot(*zip(*pts), color=color, lw=1, label=name)
        for side, marker, color in (("buy", "^", "green"), ("sell", "v", "red")):
            pts = [(clock(f[0]), f[4]) for f in strategy.fills if f[1] == symbol and f[2] == side]
            if pts:
                ax.scatter(*zip(*pts), marker=marker, color=color, s=60, zorder=3, label=side)
        ax.set_title(symbol)
        ax.grid(alpha=0.3)
        ax.legend(loc="upper left", fontsize=8)
    axes[-1, 0].xaxis.set_major_formatter(mdates.DateFormatter("%H:%M", tz=TZ))
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=7, help="seed of the simulated prices")
    parser.add_argument("--csv", nargs="?", const=str(HERE / "data" / "sample_ticks.csv"),
                        help="replay ticks from a CSV file instead (default: the sample file)")
    parser.add_argument("--no-chart", action="store_true", help="do not write the chart")
    parser.add_argument("--output", default=str(HERE / "output"), help="folder for the chart")
    parser.add_argument("--json", help="also write the summary to this file as JSON")
    args = parser.parse_args(argv)

    if args.csv:
        address = "csv://" + str(pathlib.Path(args.csv).resolve())
    else:
        address = f"sim://market?seed={args.seed}&symbols={','.join(SYMBOLS)}"
    strategy = Crossover(SYMBOLS)
    subscriptions = [(",".join(SYMBOLS), "tick"), (",".join(SYMBOLS), "60s")]
    try:
        stop_code = strategy.run("demo-token", address, "ma-crossover", subscriptions)
    except RuntimeError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1
    sys.stderr.write("\n")
    result = summary(strategy, stop_code)
    print_summary(result)
    if not args.no_chart:
        path = chart(strategy, pathlib.Path(args.output) / "demo.png")
        if path:
            print(f"  chart           {path}")
            result["chart"] = str(path)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
