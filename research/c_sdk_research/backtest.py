"""Running one backtest of a strategy through the SDK functions alone."""

from __future__ import annotations

import array
import dataclasses
import sys
import time
import typing
import warnings
from typing import Any, TypeVar

import c_sdk

from c_sdk_research import host, results
from c_sdk_research.host import money
from c_sdk_research.settings import Settings
from c_sdk_research.results import BacktestResult
from c_sdk_research.strategy import (Strategy, StrategyError, StrategySource, check_class, default_strategy,
                                     import_file, load_strategy, make_params, shipped_strategies)

RunT = TypeVar("RunT", bound="Recording")


class Recording(Strategy):
    """What a run adds to any strategy: its net value and the buy-and-hold
    benchmark's sampled at the end of each minute (at its first bar, before
    the strategy acts on it), and on_close(now) at each day's close (its
    first bar at 15:00). One-minute bars of the symbols are subscribed when
    the strategy does not take them itself."""

    def __init__(self, *args: Any, keep_prices: bool = False, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        # (time, net value, buy-and-hold's net value) in cents at the end of each minute bar
        self.equity: list[tuple[int, int, float]] = []
        self.closed = -1  # the last day whose close was seen
        # with keep_prices, each symbol's (bar ends, closes) of its minute bars, for the HTML report
        self.minute_closes: dict[str, tuple[array.array[int], array.array[float]]] | None = (
            {s: (array.array("q"), array.array("d")) for s in self.symbols} if keep_prices else None)

    def subscriptions(self) -> list[tuple[str, str]]:
        pairs = super().subscriptions()
        if self.symbols and not any(frequency == "60s" for _, frequency in pairs):
            pairs.append((",".join(self.symbols), "60s"))
        return pairs

    def on_bar(self, bar: c_sdk.BarLikeDict2) -> None:
        if not self.equity or self.equity[-1][0] != bar.eob:
            self.equity.append((bar.eob, self.ledger.nav(), self.ledger.buy_and_hold(self.symbols)))
            day, time_of_day = divmod(bar.eob + host.UTC8_MS, host.DAY_MS)
            if time_of_day >= host.CLOSE_MS and self.closed != day:
                self.closed = day
                self.on_close(bar.eob)
        if self.minute_closes is not None and bar.symbol in self.minute_closes and bar.frequency == "60s":
            times, prices = self.minute_closes[bar.symbol]
            times.append(bar.eob)
            prices.append(bar.close)
        super().on_bar(bar)

    def on_close(self, now: int) -> None:
        """The trading day's close."""


class Backtesting(Recording):
    """What a backtest adds: a progress line by day, and the end-of-backtest
    event's report kept for the summary's check."""

    def __init__(self, *args: Any, days: int | None = None, day_progress: host.Progress | None = None,
                 day_rule: host.DayRule | None = None, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.report: host.JSON | None = None  # the end-of-backtest event's payload
        self.days = days
        self.day_progress = day_progress
        self.day_rule = day_rule  # the days the books close, as the simulator does

    def setup(self, *args: Any, **kwargs: Any) -> None:
        super().setup(*args, **kwargs)
        if self.day_rule is not None:
            # a CSV replay's day is a trading day when it has ticks: the range may start after them
            ticks = [] if self.day_rule.every_weekday else [t for s in self.symbols for t in host.last_ticks(s)]
            self.ledger.follow(self.day_rule, max((t.created_at for t in ticks), default=None))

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


_MADE: dict[tuple[type[Strategy], type[Strategy]], type[Strategy]] = {}


def with_run(run: type[RunT], strategy_class: type[Strategy]) -> type[RunT]:
    """The strategy class with what a run adds (a Recording subclass) first,
    made once per pair; it keeps the strategy's name."""
    made = _MADE.get((run, strategy_class))
    if made is None:
        made = _MADE[(run, strategy_class)] = type(f"{run.__name__}{strategy_class.__name__}",
                                                   (run, strategy_class), {"name": strategy_class.label()})
    return typing.cast(type[RunT], made)  # a subclass of run, made by type()


def backtest_of(strategy_class: type[Strategy]) -> type[Backtesting]:
    """The strategy class with what a backtest adds (Backtesting) first."""
    return with_run(Backtesting, strategy_class)


def shipped_crossover() -> Any:
    """The module of the shipped crossover strategy."""
    return import_file(shipped_strategies() / "crossover.py")


def backtest_strategy(settings: Settings, strategy_class: type[Strategy] | None = None, params: Any = None,
                      progress: host.Progress | None = None, keep_prices: bool = False) -> tuple[Any, dict[str, Any]]:
    """The strategy of one backtest (by default the shipped crossover, on
    the settings' symbols) and the arguments of its run."""
    if strategy_class is None:
        default: type[Strategy] = shipped_crossover().Crossover
        strategy_class = default
    strategy = backtest_of(strategy_class)(settings.symbols, params, days=settings.weekdays(),
                                           day_progress=progress, day_rule=settings.day_rule(),
                                           keep_prices=keep_prices)
    return strategy, {"address": settings.address(), "strategy_id": f"{strategy_class.__name__}-backtest",
                      "configure": settings.configure}


def check_backtest(settings: Settings, strategy_class: type[Strategy] | None = None, params: Any = None) -> None:
    """Sets one backtest up as run_backtest does, without running it: a bad
    setting or source (a CSV file that cannot be read or lacks the
    strategy's symbols) raises here, as it would in the run, with the same
    message."""
    strategy, run = backtest_strategy(settings, strategy_class, params)
    strategy.setup(**run)


def run_backtest(settings: Settings, strategy_class: type[Strategy] | None = None, params: Any = None,
                 progress: host.Progress | None = None, keep_prices: bool = False,
                 source: dict[str, str] | None = None) -> tuple[dict[str, Any], Any]:
    """Sets up one backtest through the SDK functions alone and runs it: the
    summary and the strategy (by default the shipped crossover; settings
    without symbols are resolved first, see Settings.resolve; keep_prices
    keeps each symbol's minute closes, as strategy.minute_closes). `source`,
    what StrategySource.describe() says, goes into the summary's settings.
    Everything the run depends on is set here, so that a process running
    several backtests one after another gives each the result it would get
    alone."""
    if not settings.symbols:
        settings = settings.resolve()
    strategy, run = backtest_strategy(settings, strategy_class, params, progress, keep_prices)
    began = time.perf_counter()
    stop_code = strategy.run(**run)
    elapsed = time.perf_counter() - began
    if strategy.interrupted:
        strategy.ledger.close_day()  # the day so far
    else:
        strategy.ledger.close_range()
    return results.summary(settings, strategy, stop_code, elapsed, source), strategy


def strategy_of(strategy: type[Strategy] | str | None) -> tuple[type[Strategy], StrategySource]:
    """A strategy given as a class, FILE.py:Class or module:Class (None:
    the shipped crossover), and where it comes from; StrategyError when it
    cannot be had (or, for a class, when it has no file to load it from)."""
    if strategy is None:
        strategy = default_strategy()
    if isinstance(strategy, str):
        return load_strategy(strategy)
    module = sys.modules.get(strategy.__module__)
    file = getattr(module, "__file__", None)
    if not file:
        raise StrategyError(f"{strategy.__name__} is defined in no file (a notebook's cell?): put it in a file "
                            "and give it as FILE.py:Class")
    if module is not None and getattr(module, "__spec__", None) is not None and "." in strategy.__module__:
        loaded, source = load_strategy(f"{strategy.__module__}:{strategy.__qualname__}")
    else:
        loaded, source = load_strategy(f"{file}:{strategy.__qualname__}")
    if loaded is not strategy:
        raise StrategyError(f"{strategy.__qualname__} of {file} is not the class that loading the file gives "
                            "(the file changed, or the class was made again)")
    return loaded, source


def params_of(strategy: type[Strategy], params: Any) -> Any:
    """The strategy's Params: as given, or made from a dict of values over
    the defaults (ValueError naming a parameter that is unknown, of a wrong
    type or invalid)."""
    if params is None or isinstance(params, dict):
        return make_params(strategy, params or {})
    if not isinstance(params, strategy.Params):
        raise ValueError(f"params must be {strategy.__name__}.Params or a dict, not {type(params).__name__}")
    return params


def backtest(strategy: type[Strategy] | str | None = None, params: Any = None, *,
             settings: Settings | None = None, progress: bool = False, **changes: Any) -> BacktestResult:
    """Runs one backtest in this process and gives its BacktestResult.

    strategy: a Strategy subclass (also one of no file, such as a
    notebook's), "FILE.py:Class" or "module:Class"; by default the shipped
    crossover. params: its Params,
    or a dict of values over the defaults. settings: a Settings (default
    Settings()), with `changes` over it, e.g. start="2026-01-05",
    end="2026-01-09", csv="ticks.csv", symbols=("A", "B"), seed=3,
    commission_ratio=0.0005. A bad strategy, parameter or setting raises
    ValueError (StrategyError for the strategy) naming it; so does a range
    without a trading day. The figures are checked against the simulator's
    report, and the exceptions the strategy's handlers raised are counted:
    a RuntimeWarning says so when they differ or any was raised
    (result.problem)."""
    try:
        strategy_class, source = strategy_of(strategy)
        described = source.describe()
    except StrategyError:
        if not (isinstance(strategy, type) and issubclass(strategy, Strategy)):
            raise
        # a class of no file (a notebook's cell) runs here all the same; only a sweep needs its file
        strategy_class = check_class(strategy, strategy.__module__, strategy.__name__)
        described = {"source": f"{strategy.__module__}:{strategy.__qualname__}", "class": strategy.__name__,
                     "file": ""}
    chosen = params_of(strategy_class, params)
    try:
        resolved = dataclasses.replace(settings or Settings(), **changes)
    except TypeError as e:
        raise ValueError(f"not a setting of a backtest: {e}") from None
    resolved = resolved.resolve()
    display = host.Progress(quiet=not progress)
    try:
        summary, run = run_backtest(resolved, strategy_class, chosen, display, source=described)
    finally:
        display.end()
    summary["daily"] = summary.get("daily", [])
    result = BacktestResult(summary, run)
    if summary["finished"] and not summary["trading_days"]:
        raise ValueError(results.no_trading_day(resolved))
    if result.problem is not None:
        warnings.warn(f"backtest: {result.problem}", RuntimeWarning, stacklevel=2)
    return result
