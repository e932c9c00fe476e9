"""Running one backtest of a strategy through the SDK functions alone."""

from __future__ import annotations

import functools
import time
from typing import Any

import c_sdk

from c_sdk_research import host, results
from c_sdk_research.host import money
from c_sdk_research.settings import Settings
from c_sdk_research.strategy import Strategy, import_file, shipped_strategies


class Backtesting(Strategy):
    """What a backtest adds to a strategy: a progress line by day, and the
    end-of-backtest event's report kept for the summary's check."""

    def __init__(self, *args: Any, days: int | None = None, day_progress: host.Progress | None = None,
                 **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.report: host.JSON | None = None  # the end-of-backtest event's payload
        self.days = days
        self.day_progress = day_progress

    def handler(self, name: str) -> Any:
        # the demo's tick handler only draws its minute line, which a backtest
        # never shows: its ticks are booked by the ledger alone
        return None if name == "tick" else super().handler(name)

    def on_close(self, now: int) -> None:
        if self.day_progress is None:
            return
        done = len(self.ledger.daily) + 1  # today is booked when tomorrow's first tick comes
        of = f"/{self.days}" if self.days else ""
        bar = "#" * (done * 30 // self.days) if self.days else ""
        self.day_progress.show(f"[{bar:<30}] day {done}{of} {host.clock(now):%Y-%m-%d}"
                               f"  events {self.events.total():7d}  fills {self.ledger.fills:4d}"
                               f"  net value {money(self.ledger.nav())}", milestone=True)

    def on_backtest_finished(self, event: c_sdk.ObjectLikeDict2) -> None:
        self.report = dict(event.data)


@functools.cache
def backtest_of(strategy_class: type[Strategy]) -> type[Backtesting]:
    """The strategy class with what a backtest adds (Backtesting) first."""
    return type(f"Backtest{strategy_class.__name__}", (Backtesting, strategy_class), {})


def shipped_crossover() -> Any:
    """The module of the shipped crossover strategy."""
    return import_file(shipped_strategies() / "crossover.py")


def run_backtest(settings: Settings, params: Any = None, progress: host.Progress | None = None,
                 strategy_module: Any = None) -> tuple[dict[str, Any], Any]:
    """Sets up one backtest through the SDK functions alone and runs it: the
    summary and the strategy. Everything the run depends on is set here, so
    that a process running several backtests one after another gives each
    the result it would get alone."""
    crossover = strategy_module or shipped_crossover()
    strategy = backtest_of(crossover.Crossover)(crossover.SYMBOLS, params or crossover.Params(),
                                                stop_at_close=False, keep_bars=False,
                                                days=settings.weekdays(), day_progress=progress)
    began = time.perf_counter()
    stop_code = strategy.run(settings.address(), [(",".join(crossover.SYMBOLS), "tick"), (",".join(crossover.SYMBOLS), "60s")], strategy_id="ma-crossover-backtest",
                             configure=settings.configure)
    elapsed = time.perf_counter() - began
    strategy.ledger.close_day()  # the last day (or, after Ctrl-C, the day so far)
    return results.summary(settings, strategy, stop_code, elapsed), strategy
