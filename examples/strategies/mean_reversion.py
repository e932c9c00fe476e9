"""Mean reversion on one-minute bars with limit orders."""

from __future__ import annotations

import dataclasses
import math
import statistics

import c_sdk

from c_sdk_research import host
from c_sdk_research.strategy import Strategy

FLATTEN_MS = (14 * 60 + 55) * 60_000  # the time of day from which it flattens and opens nothing new


class MeanReversion(Strategy):
    """Bets that a price far from its recent mean comes back to it.

    After each bar, the z-score of the close over the last `window` closes
    (its distance from their mean in standard deviations) decides: at or
    below -`entry`, without a position, it bids `budget` of the starting
    cash at the close (a limit order, so it buys only at that price or
    better); holding, at or above -`exit`, it offers the position at the
    mean. An order still open at the next bar is canceled and made again
    from that bar; from 14:55 it cancels, sells at market and opens nothing
    new."""

    name = "mean reversion"

    @dataclasses.dataclass(frozen=True)
    class Params(Strategy.Params):
        window: int = 30  # closes the mean and the deviation are taken over
        entry: float = 2.0  # z-score at or below which it bids
        exit: float = 0.0  # z-score at or above which it sells
        budget: float = 0.25  # share of the starting cash per position

        def check(self) -> None:
            if self.window < 2:
                raise ValueError(f"window must be at least 2, not {self.window}")
            if self.entry <= 0:
                raise ValueError(f"entry must be more than 0, not {self.entry}")
            if self.exit <= -self.entry:
                raise ValueError(f"exit must be more than -entry ({-self.entry}), not {self.exit}")
            if not 0 < self.budget <= 1:
                raise ValueError(f"budget must be in (0, 1], not {self.budget}")

    params: Params

    def __init__(self, symbols: tuple[str, ...] = (), params: Params | None = None) -> None:
        super().__init__(symbols, params)
        self.closes: dict[str, list[float]] = {s: [] for s in self.symbols}
        self.open_orders: dict[str, str] = {}  # symbol -> its limit order still open
        self.bands: dict[str, tuple[float, float]] = {}  # symbol -> (mean, deviation) at the last bar
        self.flattened = -1  # the last day flattened

    def on_bar(self, bar: c_sdk.BarLikeDict2) -> None:
        symbol = bar.symbol
        previous = self.open_orders.pop(symbol, None)
        if previous is not None:
            self.cancel([previous])
        day, time_of_day = divmod(bar.eob + host.UTC8_MS, host.DAY_MS)
        if time_of_day >= FLATTEN_MS:
            if self.flattened != day:
                self.flattened = day
                self.flatten()
            return
        closes = self.closes[symbol]
        closes.append(bar.close)
        del closes[:-self.params.window]
        if len(closes) < self.params.window:
            return
        mean, deviation = statistics.fmean(closes), statistics.pstdev(closes)
        self.bands[symbol] = (mean, deviation)
        if deviation == 0:
            return
        z = (bar.close - mean) / deviation
        held = self.position(symbol)
        if not held and z <= -self.params.entry:
            volume = int(self.ledger.initial / 100 * self.params.budget / bar.close) // 100 * 100
            if volume:
                self.place(symbol, "buy", volume, bar.close)
        elif held and z >= -self.params.exit:
            available = self.available(symbol)
            if available:
                self.place(symbol, "sell", available, math.ceil(mean * 100) / 100)

    def place(self, symbol: str, side: str, volume: int, price: float) -> None:
        order = self.order(symbol, side, volume, round(price, 2))
        if order is not None:
            self.open_orders[symbol] = order.order_id

    def flatten(self) -> None:
        """Before the close: cancels what is open and sells every position."""
        if self.open_orders:
            self.cancel(list(self.open_orders.values()))
            self.open_orders.clear()
        for symbol in self.symbols:
            available = self.available(symbol)
            if available:
                self.sell(symbol, available)

    def on_order(self, order: c_sdk.ObjectLikeDict2) -> None:
        if order.status in ("filled", "canceled", "rejected") and \
                self.open_orders.get(order.symbol) == order.order_id:
            del self.open_orders[order.symbol]

    def indicators(self, symbol: str) -> dict[str, float | None]:
        mean, deviation = self.bands.get(symbol, (math.nan, math.nan))
        known = not math.isnan(mean)
        return {"mean": mean if known else None,
                "entry band": mean - self.params.entry * deviation if known else None}
