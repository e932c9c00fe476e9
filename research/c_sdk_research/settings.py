"""A backtest's settings: the range, the source (the seeded market with its
own settings, or a CSV replay) and its symbols, the account and its costs,
as the SDK takes them."""

from __future__ import annotations

import dataclasses
import datetime as dt
import pathlib
from typing import Any

import c_sdk

from c_sdk_research import host

SYMBOLS = ("SHSE.600000", "SZSE.000001")  # of the seeded market
TICK_MS = 3000  # of the seeded market
# The market's settings that the address leaves at the simulator's defaults
# (docs/simulator.md), recorded with every result: the spread applies to a
# CSV replay too, the others make the seeded prices.
SPREAD = {"spread": 0.01, "spread_ratio": 0.0}
# The seeded market's default reference day: its prices are pinned to the
# starting prices there, and fair only from it on.
REFERENCE = "2026-01-05"
# gap None: a day's close-to-open move is as a tick's
SEEDED_DEFAULTS = {"volatility": 0.02, "drift": 0.0, "correlation": 0.0, "gap": None, "profile": 1.0,
                   "history_days": 5, "reference": REFERENCE}
NO_TRADING_DAY = 2  # the exit status of a range without a trading day, as of a bad setting


@dataclasses.dataclass(frozen=True)
class Settings:
    """One backtest: the range (days or "YYYY-MM-DD HH:MM:SS", UTC+8), the
    source, and the settings of py_kqi_set_backtest_config.

    The symbols traded are the data's: empty means every symbol of a CSV
    replay, or the seeded market's default two (SYMBOLS); resolve() decides
    them and checks those asked for."""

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
    symbols: tuple[str, ...] = ()  # the symbols traded; empty: the data's (see above)
    # The share of each tick's volume that orders may take (partial fills); 0: orders fill whole.
    transaction_ratio: float = 0.0
    drift: float = 0.0  # the seeded market's expected return a year (0: a fair market)
    volatility: float = 0.02  # the seeded market's realised daily volatility (SEEDED_DEFAULTS')
    reference: str = REFERENCE  # the seeded market's reference day, a weekday: fair from it on
    tick_ms: int = TICK_MS  # the seeded market's tick interval

    def __post_init__(self) -> None:
        object.__setattr__(self, "symbols", tuple(self.symbols))  # a list from JSON

    def address(self) -> str:
        if self.csv:
            return "csv://" + str(pathlib.Path(self.csv).resolve())
        model = "".join(f"&{name}={value}" for name, value in self.model().items()
                        if value != SEEDED_DEFAULTS[name])
        return (f"sim://market?seed={self.seed}&tick_ms={self.tick_ms}&symbols={','.join(self.symbols or SYMBOLS)}"
                f"{model}")

    def model(self) -> dict[str, Any]:
        """The seeded price model: its defaults but for the drift, the volatility and the reference day given."""
        return SEEDED_DEFAULTS | {"drift": self.drift, "volatility": self.volatility, "reference": self.reference}

    def resolve(self) -> Settings:
        """These settings with the CSV's path absolute and the symbols
        decided: a CSV replay's are those of the file (in the order they
        first appear) or the ones asked for, each of them checked; the
        seeded market's those asked for or its default two. Starts the
        market to learn them, so a source the SDK refuses (a file it cannot
        read, a tick_ms out of range) raises ValueError with its reason, as
        does a symbol asked for that the file lacks, named."""
        resolved = self if self.csv is None else dataclasses.replace(self, csv=str(pathlib.Path(self.csv).resolve()))
        # The market answers with the symbols that have ticked by its clock, which
        # starts where the last backtest configured it (or at the clock's default):
        # a range of one instant at this range's end sets it there, so that the
        # answer depends on the range alone, not on what ran before in the process.
        range_ms = self.range_ms()
        if range_ms is not None:
            end = str(range_ms[1])
            dataclasses.replace(self, start=end, end=end).configure()
        available = host.market_symbols(resolved.address())
        if not self.symbols:
            return dataclasses.replace(resolved, symbols=tuple(available) if self.csv else SYMBOLS)
        missing = [s for s in self.symbols if s not in available]
        if missing:
            shown = ", ".join(available[:8]) + (f" and {len(available) - 8} more" if len(available) > 8 else "")
            raise ValueError(f"symbol {missing[0]} is not in {resolved.csv} (its symbols: {shown})")
        return resolved

    def configure(self) -> None:
        """Hands the backtest to the SDK; a refused configuration raises."""
        status = c_sdk.py_kqi_set_backtest_config(
            self.start, self.end, self.initial_cash, self.transaction_ratio, self.commission_ratio,
            self.commission_unit, self.slippage_ratio, 0.0, 0.0, 0, self.match_mode, 0)
        if c_sdk.c_status_fail(status, "kqi_set_backtest_config"):
            raise ValueError(f"the backtest configuration was refused with {host.failure(status)}")
        c_sdk.py_kqi_set_backtest_intraday(int(self.intraday))

    def market(self) -> dict[str, Any]:
        """The market's settings that decide a result besides the range, the
        account and its costs: the source and its symbols, ticks, spread and
        (seeded) price model."""
        csv = bool(self.csv)
        return {"source": "csv" if csv else "seeded", "symbols": list(self.symbols),
                "tick_ms": None if csv else self.tick_ms, **SPREAD,
                **{k: None if csv else v for k, v in self.model().items()}}

    def describe(self, strategy: Any, params: Any, source: dict[str, str] | None = None) -> dict[str, Any]:
        """Every setting that decides the result, the strategy's included
        (with where it comes from, when given)."""
        csv_path = str(pathlib.Path(self.csv).resolve()) if self.csv else None
        return {"start": self.start, "end": self.end, **self.market(),
                "address": self.address(), "csv": csv_path, "seed": None if csv_path else self.seed,
                "initial_cash": self.initial_cash, "commission_ratio": self.commission_ratio,
                "commission_unit": self.commission_unit, "slippage_ratio": self.slippage_ratio,
                "match_mode": self.match_mode, "intraday": self.intraday,
                "transaction_ratio": self.transaction_ratio,
                "strategy": {"name": strategy.label(), **dataclasses.asdict(params), **(source or {})}}

    def range_ms(self) -> tuple[int, int] | None:
        """The range in ms as the SDK reads it: a day alone starts at its
        00:00:00.000 and ends at its 23:59:59.999 (UTC+8), an instant is
        itself, digits alone are ms; None for a text the SDK would refuse."""
        def instant(text: str, end: bool) -> int | None:
            if text.isdigit():
                return int(text)
            try:
                if len(text) == 10:
                    day = dt.datetime.fromisoformat(text).replace(tzinfo=host.TZ)
                    return int(day.timestamp() * 1000) + (host.DAY_MS - 1 if end else 0)
                return round(dt.datetime.fromisoformat(text).replace(tzinfo=host.TZ).timestamp() * 1000)
            except ValueError:
                return None
        start, end = instant(self.start, False), instant(self.end, True)
        return None if start is None or end is None else (start, end)

    def reference_warning(self) -> str | None:
        """One line when a seeded range starts before the reference day (its
        days lead towards the starting prices there: not a fair market), else
        None. The history before the start, as warm-up, does not count."""
        range_ms = self.range_ms()
        if self.csv or range_ms is None:
            return None
        pinned = dt.datetime.fromisoformat(self.reference).replace(tzinfo=host.TZ)
        if range_ms[0] >= int(pinned.timestamp() * 1000):
            return None
        return (f"warning: the range starts before the seeded market's reference day {self.reference}, "
                f"so its days before it lead towards the starting prices and are not a fair market; "
                f"--reference DAY (a weekday on or before the start) moves it")

    def day_rule(self) -> host.DayRule | None:
        """Which days the books close: those the SDK closes in this range."""
        range_ms = self.range_ms()
        return None if range_ms is None else host.DayRule(*range_ms, every_weekday=self.csv is None)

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
