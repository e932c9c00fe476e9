"""The moving-average crossover: buys a symbol when its fast average of
one-minute closes crosses above the slow one, sells when it crosses back,
and flattens before each day's close."""

from __future__ import annotations

import dataclasses

import c_sdk

from c_sdk_research import host
from c_sdk_research.strategy import Strategy

SYMBOLS = ("SHSE.600000", "SZSE.000001")
FLATTEN_MS, CLOSE_MS = (14 * 60 + 55) * 60_000, 15 * 3_600_000  # times of day: flatten, close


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


class Crossover(Strategy):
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
        t = host.clock(now)
        minute = int(host.minutes_traded(t))
        bar = "#" * (minute * 30 // host.SESSION_MINUTES)
        self.progress.show(f"[{bar:<30}] {t:%H:%M}  events {self.events.total():6d}"
                           f"  orders {self.orders_placed:3d}  fills {self.ledger.fills:3d}",
                           milestone=minute % 30 == 0)
