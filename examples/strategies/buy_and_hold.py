"""Buy and hold: the benchmark as a strategy, with the costs it pays."""

from __future__ import annotations

import dataclasses

import c_sdk

from c_sdk_research.strategy import Strategy

# Room left in each part for what a market buy reserves over its expected
# price (2%, docs/simulator.md) and the commission: the buys of all symbols
# go out at once, and one the cash cannot cover is rejected.
COST_ROOM = 0.025


class BuyAndHold(Strategy):
    """Splits `budget` of the starting cash equally over the symbols and buys
    each one at its first tick, in whole lots of 100, then holds to the end
    (a buy the SDK refuses is not tried again)."""

    name = "buy and hold"

    @dataclasses.dataclass(frozen=True)
    class Params(Strategy.Params):
        budget: float = 1.0  # the share of the starting cash invested

        def check(self) -> None:
            if not 0 < self.budget <= 1:
                raise ValueError(f"budget must be in (0, 1], not {self.budget}")

    params: Params

    def __init__(self, symbols: tuple[str, ...] = (), params: Params | None = None) -> None:
        super().__init__(symbols, params)
        self.bought: set[str] = set()  # the symbols whose buy was placed

    def on_tick(self, tick: c_sdk.TickLikeDict2) -> None:
        symbol = tick.symbol
        if symbol in self.bought or not tick.price:
            return
        self.bought.add(symbol)
        part = self.ledger.initial / 100 * self.params.budget / len(self.symbols)
        volume = int(part * (1 - COST_ROOM) / tick.price) // 100 * 100
        if volume:
            self.buy(symbol, volume)
