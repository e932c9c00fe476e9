"""The moving-average crossover: buys a symbol when its fast average of
one-minute closes crosses above the slow one, sells when it crosses back,
and flattens before each day's close."""

from __future__ import annotations

import dataclasses

import c_sdk

from c_sdk_research import host
from c_sdk_research.strategy import Strategy

SYMBOLS = ("SHSE.600000", "SZSE.000001")
FLATTEN_MS = (14 * 60 + 55) * 60_000  # the time of day from which it flattens and opens nothing new


class Crossover(Strategy):
    """Buys `budget` of the starting cash of a symbol when its fast average
    crosses above the slow one, sells the position when it crosses back,
    and from 14:55 sells everything and opens nothing new. At the start it
    also rests a bid 15% under the market, which never fills and is
    canceled when it flattens (it shows how resting orders are handled)."""

    name = "moving-average crossover"
    reads_quotes = False  # its ticks only move the books: no quote levels needed
    labels = {"fast": "fast window, minute bars", "slow": "slow window, minute bars"}
    grid = {"fast": (3, 5, 8, 10, 13, 15), "slow": (20, 25, 30, 40, 50, 60)}

    @dataclasses.dataclass(frozen=True)
    class Params(Strategy.Params):
        """Moving-average lengths in one-minute bars, and the share of the
        starting cash put into a symbol on a buy signal."""

        fast: int = 5
        slow: int = 20
        budget: float = 0.25

        def check(self) -> None:
            if self.fast < 1:
                raise ValueError(f"fast must be at least 1, not {self.fast}")
            if self.slow <= self.fast:
                raise ValueError(f"slow must be more than fast ({self.fast}), not {self.slow}")
            if not 0 < self.budget <= 1:
                raise ValueError(f"budget must be in (0, 1], not {self.budget}")

    params: Params

    def __init__(self, symbols: tuple[str, ...] = SYMBOLS, params: Params | None = None) -> None:
        super().__init__(symbols, params)
        self.closes: dict[str, list[float]] = {s: [] for s in self.symbols}
        # the latest (fast, slow) averages of each symbol, once it has enough bars
        self.averages: dict[str, tuple[float, float]] = {}
        self.resting: list[str] = []  # limit orders that the close cancels
        self.flattened = -1  # the last day flattened

    def on_start(self) -> None:
        for s in self.symbols:  # warm the averages up with the latest history
            self.closes[s] = [b.close for b in self.history(s, "60s", count=self.params.slow)]
        for t in host.current(",".join(self.symbols), "symbol,price"):
            order = self.buy(t.symbol, 100, price=round(t.price * 0.85, 2), tag="resting")
            if order is not None:
                self.resting.append(order.order_id)

    def flatten(self) -> None:
        """Before the close: cancels the resting orders and sells every position."""
        if self.resting:
            self.cancel(self.resting)
            self.resting = []
        for symbol, position in host.positions().items():
            if position.available:
                self.sell(symbol, position.available)

    def on_bar(self, bar: c_sdk.BarLikeDict2) -> None:
        # The day's clock comes from the bars themselves (UTC+8 wall time of
        # their end), so the strategy needs no timers of the SDK's.
        day, time_of_day = divmod(bar.eob + host.UTC8_MS, host.DAY_MS)
        closing = time_of_day >= FLATTEN_MS
        if closing and self.flattened != day:
            self.flattened = day
            self.flatten()
        fast_n, slow_n = self.params.fast, self.params.slow
        closes = self.closes[bar.symbol]
        closes.append(bar.close)
        del closes[:-slow_n - 1]
        if len(closes) <= slow_n:
            return
        fast, slow = sum(closes[-fast_n:]) / fast_n, sum(closes[-slow_n:]) / slow_n
        was_fast = sum(closes[-fast_n - 1:-1]) / fast_n
        was_slow = sum(closes[-slow_n - 1:-1]) / slow_n
        self.averages[bar.symbol] = (fast, slow)
        if closing:
            return  # no new positions before the close
        held = self.position(bar.symbol)
        if was_fast <= was_slow and fast > slow and not held:
            volume = int(self.ledger.initial / 100 * self.params.budget / bar.close) // 100 * 100
            if volume:
                self.buy(bar.symbol, volume)
        elif was_fast >= was_slow and fast < slow and held:
            available = self.available(bar.symbol)
            if available:
                self.sell(bar.symbol, available)

    def title(self) -> str:
        return f"Crossover MA{self.params.fast}/MA{self.params.slow}"

    def indicators(self, symbol: str) -> dict[str, float | None]:
        """The averages as the demo's chart draws them (None while warming up)."""
        fast, slow = self.averages.get(symbol, (None, None))
        return {f"MA{self.params.fast}": fast, f"MA{self.params.slow}": slow}
