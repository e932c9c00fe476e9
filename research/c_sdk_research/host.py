"""The host layer over c_sdk, written the way a strategy host package uses
the module: it encodes requests, decodes responses and event payloads (JSON
documents of the simulated SDK) into dicts wrapped in the module's record
classes, reports failed statuses through c_status_fail, and keeps the
strategy's own books from the order events (the Ledger). The strategy frame
that dispatches events is in strategy.py.

Only c_sdk and the host package `kq` (kq.constant, kq.utils) are needed; the
request and response formats are those of docs/simulator.md.
"""

from __future__ import annotations

import dataclasses
import datetime as dt
import functools
import importlib.metadata
import json
import platform
import sys
import types
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Annotated, Any, NamedTuple, TextIO, Union

import c_sdk

from c_sdk_research import results

JSON = dict[str, Any]


# orjson parses the simulator's payloads several times faster than json and
# gives the same documents (examples/requirements.txt installs it); json
# serves where it is not installed.
_loads: Callable[[bytes], Any]
try:
    from orjson import loads as _loads
except ImportError:
    _loads = json.loads


def decode(payload: bytes | None) -> JSON:
    """A JSON payload or response (bytes) as a dict; {} for an empty one."""
    document: JSON = _loads(payload) if payload else {}
    return document


# --- ticks: decoded as they are read --------------------------------------------
# A tick's payload is a JSON document of about 300 bytes; decoding all of it
# costs more than the rest of a tick's way to its handler. Most handlers read
# a tick's symbol, time and price only: a TickRecord is made with those three
# read from the payload (msgspec finds them and skips the rest without building
# anything of it) and decodes its whole document when anything else of it is
# first read or written. Where msgspec is not installed, or cannot read the
# three as orjson would give them, the whole document is decoded at once.

_decode_ahead: Callable[[bytes], Any] | None = None
_AHEAD_REFUSED: tuple[type[Exception], ...] = ()
try:
    import msgspec
except ImportError:  # then ticks are decoded whole
    _Scalar: Any = object
else:
    # a scalar as orjson gives it; anything else, or a larger integer (which
    # orjson reads as a float), leaves the tick to the whole decoding
    _Scalar = Union[Annotated[int, msgspec.Meta(ge=-(2 ** 63), le=2 ** 63 - 1)], float, str, bool, None]

    _AHEAD_REFUSED = (msgspec.DecodeError, msgspec.ValidationError)


class _DecodedTick(c_sdk.TickLikeDict2):
    """A TickRecord once its document is decoded: a TickLikeDict2 over that
    dict, held in the slot `_document` (also `data`, see below)."""

    __slots__ = ("_symbol", "_created_at", "_price", "_payload", "_document")

    def __reduce__(self) -> tuple[Any, ...]:  # copies and pickles are plain TickLikeDict2 over the document
        return (c_sdk.TickLikeDict2, (self.data,))


setattr(_DecodedTick, "data", _DecodedTick.__dict__["_document"])  # `data` reads and writes the document's slot
_set_payload = _DecodedTick._payload.__set__  # type: ignore[attr-defined]
_get_payload = _DecodedTick._payload.__get__  # type: ignore[attr-defined]
_NO_FIELDS: Mapping[str, Any] = types.MappingProxyType({})
_set_document = _DecodedTick._document.__set__  # type: ignore[attr-defined]
_set_class = object.__setattr__  # the record's own __setattr__ stores into the document


@dataclasses.dataclass(init=False, repr=False, eq=False, match_args=False)
class TickRecord(_DecodedTick):
    """A tick's TickLikeDict2 with only its symbol, time and price decoded:
    `symbol`, `created_at` and `price` read them from slots. Any other use of
    the record (another attribute, an item, a write, str(), `data`) decodes
    the whole payload first and makes the record a TickLikeDict2 over that
    dict, the three then read from it: the record gives the same keys and
    values as TickLikeDict2(decode(payload)).

    It is declared a dataclass of the three for msgspec, which then makes
    the record itself and stores the three straight into their slots."""

    __slots__ = ()
    __annotations__ = dict.fromkeys(("symbol", "created_at", "price"), _Scalar)  # as objects: msgspec's types
    symbol = _DecodedTick._symbol  # type: ignore[attr-defined]
    created_at = _DecodedTick._created_at  # type: ignore[attr-defined]
    price = _DecodedTick._price  # type: ignore[attr-defined]

    @property
    def data(self) -> Any:
        try:
            payload = _get_payload(self)
        except AttributeError:  # the record being made: msgspec asks whether a field missing from
            return _NO_FIELDS   # the payload is set; "yes" leaves its slot empty, to be read from the document
        document = _loads(payload)
        _set_document(self, document)
        _set_class(self, "__class__", _DecodedTick)
        return document

    @data.setter
    def data(self, value: Any) -> None:
        _set_document(self, value)
        _set_class(self, "__class__", _DecodedTick)


if _AHEAD_REFUSED:  # msgspec is there
    from msgspec.json import Decoder

    _decode_ahead = Decoder(TickRecord).decode


def tick_record(payload: bytes) -> c_sdk.TickLikeDict2:
    """The TickLikeDict2 of a tick's payload (a TickRecord where it can be)."""
    if _decode_ahead is not None:
        try:
            tick: c_sdk.TickLikeDict2 = _decode_ahead(payload)
        except _AHEAD_REFUSED:
            pass
        else:
            _set_payload(tick, payload)
            return tick
    return c_sdk.TickLikeDict2(decode(payload))


_encode = json.JSONEncoder(separators=(",", ":")).encode  # made once: json.dumps with options makes one per call


def encode(request: Mapping[str, object]) -> str:
    return _encode(request)


def failure(status: int) -> str:
    """A failed status with the SDK's reason: its extended error text (what
    the last refusal said), or the status's own text when there is none."""
    reason = c_sdk.py_kqi_get_ext_errormsg().decode(errors="replace") or \
        c_sdk.py_kqi_strerror(status).decode(errors="replace")
    return f"status {status}: {reason}"


def versions() -> dict[str, str]:
    """What a result depends on besides its settings: the versions of c_sdk,
    of the SDK library it loaded and of Python."""
    return {"c_sdk": importlib.metadata.version("c_sdk"),
            "kqsdk": c_sdk.kqi_get_c_version().decode(errors="replace"),
            "python": platform.python_version()}


def _exchange(binding: Callable[[str], tuple[int, bytes | None]], sdk_name: str,
              request: Mapping[str, object] | None = None) -> JSON | None:
    """Calls a request/response binding; the decoded response, or None on failure."""
    status, response = binding(encode(request or {}))
    if c_sdk.c_status_fail(status, sdk_name):
        return None
    return decode(response)


# --- money -----------------------------------------------------------------
# The SDK reports money as decimal numbers with two places. The host keeps
# every sum in integer cents, so that its books and the SDK's agree exactly
# instead of drifting by float rounding over thousands of fills.

def cents(amount: float | None) -> int:
    """An SDK money figure (a float with at most two decimals) in integer cents."""
    return round((amount or 0) * 100)


def money(amount_cents: int, sign: bool = False) -> str:
    """Cents as text with thousands separators: 1,234.56 (or +1,234.56 with sign)."""
    text = f"{abs(amount_cents) // 100:,}.{abs(amount_cents) % 100:02d}"
    if amount_cents < 0:
        return "-" + text
    return "+" + text if sign else text


def amount(value: float | None, sign: bool = False) -> str:
    """An SDK money figure (or one of a summary) as text, through its cents."""
    return money(cents(value), sign)


# --- market data -----------------------------------------------------------

def quotes_of(tick: c_sdk.TickLikeDict2) -> list[c_sdk.QuoteItemLikeDict2]:
    """The quote levels of a tick, each wrapped as QuoteItemLikeDict2."""
    return [c_sdk.QuoteItemLikeDict2(q) for q in tick.quotes or ()]


def market_symbols(address: str) -> list[str]:
    """Starts the market at an address and gives its symbols; ValueError
    with the SDK's reason when it does not start."""
    c_sdk.py_kqi_set_serv_addr(address)
    status, response = c_sdk.py_kqi_current("", "symbol", False)
    if status:
        raise ValueError(f"the market did not start: {failure(status)}")
    return [t["symbol"] for t in decode(response).get("ticks", [])]


def current(symbols: str, fields: str = "") -> list[c_sdk.TickLikeDict2]:
    """The latest tick of each symbol (comma-separated text) as TickLikeDict2."""
    status, response = c_sdk.py_kqi_current(symbols, fields, False)
    if c_sdk.c_status_fail(status, "kqi_current_pb"):
        return []
    return [c_sdk.TickLikeDict2(t) for t in decode(response).get("ticks", [])]


def history_bars(symbol: str, frequency: str, start: int | str | None = None,
                 end: int | str | None = None, count: int | None = None) -> list[c_sdk.BarLikeDict2]:
    """Complete bars of one symbol as BarLikeDict2 (history_bars_pb takes bytes only)."""
    request: JSON = {"symbol": symbol, "frequency": frequency}
    for key, value in (("start", start), ("end", end), ("count", count)):
        if value is not None:
            request[key] = value
    status, response = c_sdk.py_kqi_history_bars_pb(encode(request).encode())
    if c_sdk.c_status_fail(status, "kqi_history_bars_pb"):
        return []
    return [c_sdk.BarLikeDict2(b) for b in decode(response).get("bars", [])]


def last_ticks(symbol: str, count: int = 1) -> list[c_sdk.TickLikeDict2]:
    """The last `count` ticks of one symbol up to now, as TickLikeDict2 (history_ticks_pb takes bytes only)."""
    status, response = c_sdk.py_kqi_history_ticks_pb(encode({"symbol": symbol, "count": count}).encode())
    if c_sdk.c_status_fail(status, "kqi_history_ticks_pb"):
        return []
    return [c_sdk.TickLikeDict2(t) for t in decode(response).get("ticks", [])]


# --- orders and account ------------------------------------------------------

def place_order(symbol: str, side: str, volume: int, price: float | None = None,
                cl_ord_id: str = "") -> c_sdk.ObjectLikeDict2 | None:
    """A market order (price None) or a limit order; the order as ObjectLikeDict2, or None."""
    request: JSON = {"symbol": symbol, "side": side, "volume": int(volume), "cl_ord_id": cl_ord_id,
                     "order_type": "market" if price is None else "limit"}
    if price is not None:
        request["price"] = float(price)
    order = _exchange(c_sdk.py_kqi_place_order, "kqi_place_order_pb", request)
    return None if order is None else c_sdk.ObjectLikeDict2(order)


def buy(symbol: str, volume: int, price: float | None = None, cl_ord_id: str = "") -> c_sdk.ObjectLikeDict2 | None:
    return place_order(symbol, "buy", volume, price, cl_ord_id)


def sell(symbol: str, volume: int, price: float | None = None, cl_ord_id: str = "") -> c_sdk.ObjectLikeDict2 | None:
    return place_order(symbol, "sell", volume, price, cl_ord_id)


def cancel_orders(order_ids: Iterable[str]) -> bool:
    status = c_sdk.py_kqi_cancel_order(encode({"order_ids": list(order_ids)}))
    return not c_sdk.c_status_fail(status, "kqi_cancel_orders_pb")


def cash() -> c_sdk.ObjectLikeDict2:
    return c_sdk.ObjectLikeDict2(_exchange(c_sdk.py_kqi_get_cash, "kqi_get_cash_pb") or {})


def positions() -> dict[str, c_sdk.ObjectLikeDict2]:
    response = _exchange(c_sdk.py_kqi_get_positions, "kqi_get_positions_pb") or {}
    return {p["symbol"]: c_sdk.ObjectLikeDict2(p) for p in response.get("positions", [])}


def orders(unfinished: bool = False) -> list[c_sdk.ObjectLikeDict2]:
    if unfinished:
        response = _exchange(c_sdk.py_kqi_get_unfinished_orders, "kqi_get_unfinished_orders_pb")
    else:
        response = _exchange(c_sdk.py_kqi_get_orders, "kqi_get_orders_pb")
    return [c_sdk.ObjectLikeDict2(o) for o in (response or {}).get("orders", [])]


def execution_reports() -> list[c_sdk.ObjectLikeDict2]:
    response = _exchange(c_sdk.py_kqi_get_execution_reports, "kqi_get_execution_reports_pb") or {}
    return [c_sdk.ObjectLikeDict2(e) for e in response.get("execution_reports", [])]


ORDER_OUTCOMES = ("filled", "canceled", "rejected", "open")


def order_outcomes(statuses: Iterable[str]) -> dict[str, int]:
    """How many orders (given by their statuses) were filled, canceled,
    rejected or are still open."""
    counts: dict[str, int] = dict.fromkeys(ORDER_OUTCOMES, 0)
    for status in statuses:
        counts[status if status in counts else "open"] += 1
    return counts


# --- the strategy's own books ----------------------------------------------------

DAY_MS = 86_400_000
UTC8_MS = 8 * 3_600_000  # the exchange's days run on UTC+8 wall time
TZ = dt.timezone(dt.timedelta(hours=8))
EPOCH_DAY = dt.date(1970, 1, 1)
SESSIONS = ((dt.time(9, 30), dt.time(11, 30)), (dt.time(13, 0), dt.time(15, 0)))
SESSION_MINUTES = 240


def clock(ms: int) -> dt.datetime:
    """An SDK time (ms since the epoch) as the exchange's wall time."""
    return dt.datetime.fromtimestamp(ms / 1000, TZ)


def wall_time(ms: int) -> str:
    """An SDK time as the exchange's wall time, as text: 2026-01-05 09:30:00,
    with its milliseconds when there are any (09:30:00.250)."""
    day, in_day = divmod(ms + UTC8_MS, DAY_MS)
    seconds, millis = divmod(in_day, 1000)
    text = f"{wall_date(day)} {seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"
    return f"{text}.{millis:03d}" if millis else text


@functools.lru_cache(maxsize=4096)
def wall_date(day: int) -> str:
    """A day of the exchange's (days since 1970-01-01, UTC+8) as text: 2026-01-05."""
    return (EPOCH_DAY + dt.timedelta(days=day)).isoformat()


def minutes_traded(t: dt.datetime) -> float:
    """Trading minutes of the day before the wall time t."""
    done, now = 0.0, t.hour * 60 + t.minute + t.second / 60
    for open_, close in SESSIONS:
        start, end = open_.hour * 60 + open_.minute, close.hour * 60 + close.minute
        done += max(0.0, min(now, end) - start)
    return done


class Trade(NamedTuple):
    """One fill as the ledger booked it; money in cents."""

    time: int  # ms since the epoch
    symbol: str
    side: str
    volume: int
    price: int
    amount: int
    commission: int
    cash_after: int  # the ledger's cash once the fill is booked
    order_id: str


CLOSE_MS = 15 * 3_600_000  # the time of day of the close


class DayRule(NamedTuple):
    """The days a backtest closes, as the simulator closes them: a trading
    day is the range's when its close (15:00:00) lies in the range, so a
    range that ends before a day's close does not close that day and one
    that starts at exactly 15:00:00 closes that day at once. Trading days
    are every weekday for the seeded market, the days with ticks for a CSV
    replay."""

    start: int  # ms, inclusive
    end: int  # ms, inclusive
    every_weekday: bool

    def closes(self, day: int, traded: bool) -> bool:
        """Whether the day (days since the epoch, UTC+8) is closed; traded: it had ticks."""
        close = day * DAY_MS - UTC8_MS + CLOSE_MS
        return self.start <= close <= self.end and (traded or self.every_weekday and (day + 3) % 7 < 5)

    def last_day(self) -> int:
        return (self.end + UTC8_MS) // DAY_MS


class Ledger:
    """The strategy's own books, kept from the events alone, in integer cents:
    cash and holdings from the execution reports, holdings valued at the last
    tick prices, each order's last status, every fill, the profit of every
    round trip (from a flat position back to flat, commissions included),
    and the cash, net value and prices at the close of every trading day
    (booked when the next day's first tick comes, or by close_day at the
    end); with a DayRule (follow) only the days it closes, those without a
    tick included."""

    def __init__(self, initial_cents: int = 0) -> None:
        self.start(initial_cents)

    def start(self, initial_cents: int) -> None:
        self.initial = self.cash = initial_cents
        self.commission = 0
        self.fills = 0
        self.holdings: dict[str, int] = {}
        self._prices: dict[str, int] = {}  # the last price of each symbol in cents, as of the last read
        self._unread: dict[str, Any] = {}  # symbol -> the price of its last tick since then, as given
        self.first_prices: dict[str, int] = {}  # first price of each symbol, in cents
        self.orders: dict[str, str] = {}  # order id -> its last status
        self.partly_filled: set[str] = set()  # orders whose last status has some but not all of their volume
        self.day = -1  # the current trading day, in days since the epoch (UTC+8)
        # [start, end) in ms of the current day: a tick inside it books no day change
        self._day_start = self._day_end = 0
        self.daily: list[tuple[int, int, int]] = []  # (day, cash, nav) at each day's close
        self.daily_prices: list[dict[str, int]] = []  # the last prices at each day's close
        self.trades: list[Trade] = []
        self.round_trips: list[int] = []  # the profit of each closed round trip
        self._trip_flows: dict[str, int] = {}  # symbol -> cash flow of its open round trip
        self.rule: DayRule | None = None
        self._next_day = 0  # with a rule: the first day whose close is not yet decided

    def follow(self, rule: DayRule, traded_before: int | None = None) -> None:
        """Closes the days the rule closes from now on (set before the first
        tick); traded_before: the time of the last tick before the range,
        whose day, if the range starts on it, counts as traded."""
        self.rule = rule
        self._next_day = (rule.start + UTC8_MS) // DAY_MS
        if traded_before is not None and (traded_before + UTC8_MS) // DAY_MS == self._next_day:
            self.day = self._next_day
            self._day_start = self.day * DAY_MS - UTC8_MS
            self._day_end = self._day_start + DAY_MS

    @property
    def prices(self) -> dict[str, int]:
        """The last price of each symbol, in cents (the ticks' prices are put
        in cents here, as they are read, rather than at every tick)."""
        unread = self._unread
        if unread:
            prices = self._prices
            for symbol, price in unread.items():
                prices[symbol] = round((price or 0) * 100)
            unread.clear()
        return self._prices

    # bookkeeping of one event each
    def tick(self, tick: Mapping[str, Any]) -> None:
        """Books a tick from its decoded payload (or any mapping of it)."""
        self.book_tick(tick["symbol"], tick["created_at"], tick["price"])

    def book_tick(self, symbol: str, created_at: int, price: float | None) -> None:
        """Books a tick's symbol, time (ms) and price. Runs for every tick, so
        the day is recomputed only when the time leaves the current day, and
        the price waits for prices to be read."""
        if not self._day_start <= created_at < self._day_end:
            self._enter_day(created_at)
        if symbol not in self.first_prices:
            self.first_prices[symbol] = round((price or 0) * 100)
        self._unread[symbol] = price

    def _enter_day(self, created_at: int) -> None:
        """Books the close of the day before when a tick's time (ms) starts another."""
        day = (created_at + UTC8_MS) // DAY_MS
        if day != self.day:
            if self.rule is None:
                self.close_day()
            else:
                self._close_through(day - 1)
            self.day = day
        self._day_start = day * DAY_MS - UTC8_MS
        self._day_end = self._day_start + DAY_MS

    def fill(self, report: c_sdk.ObjectLikeDict2) -> None:
        volume: int = report.volume
        symbol: str = report.symbol
        amount, commission = cents(report.amount), cents(report.commission)
        flow = -amount - commission if report.side == "buy" else amount - commission
        held = self.holdings.get(symbol, 0) + (volume if report.side == "buy" else -volume)
        self.cash += flow
        self.holdings[symbol] = held
        self.commission += commission
        self.fills += 1
        self.trades.append(Trade(report.created_at, symbol, report.side, volume, cents(report.price), amount,
                                 commission, self.cash, report.order_id))
        trip = self._trip_flows.get(symbol, 0) + flow
        if held == 0:
            self.round_trips.append(trip)
            self._trip_flows.pop(symbol, None)
        else:
            self._trip_flows[symbol] = trip

    def order(self, order: c_sdk.ObjectLikeDict2) -> None:
        self.orders[order.order_id] = order.status
        if 0 < (order.filled_volume or 0) < (order.volume or 0):  # None: an SDK that does not say
            self.partly_filled.add(order.order_id)
        else:
            self.partly_filled.discard(order.order_id)

    def close_day(self) -> None:
        """Books the current day's close (once; nothing before the first tick)."""
        if self.day >= 0 and (not self.daily or self.daily[-1][0] != self.day):
            self.daily.append((self.day, self.cash, self.nav()))
            self.daily_prices.append(dict(self.prices))

    def close_range(self) -> None:
        """At the end of a finished run: books the closes its rule has left
        (the current day's, and those of days after it without a tick), or
        without a rule the current day's."""
        if self.rule is None:
            self.close_day()
        else:
            self._close_through(self.rule.last_day())

    def _close_through(self, last: int) -> None:
        """Books the close of each day up to `last` not yet decided that the
        rule closes, at the books as they are (a day without a tick changed nothing)."""
        assert self.rule is not None
        for day in range(self._next_day, last + 1):
            if self.rule.closes(day, traded=day == self.day):
                self.daily.append((day, self.cash, self.nav()))
                self.daily_prices.append(dict(self.prices))
        self._next_day = max(self._next_day, last + 1)

    # figures
    def market_value(self) -> int:
        return sum(volume * self.prices.get(symbol, 0) for symbol, volume in self.holdings.items())

    def nav(self) -> int:
        return self.cash + self.market_value()

    def pnl(self) -> int:
        return self.nav() - self.initial

    def outcomes(self) -> dict[str, int]:
        return order_outcomes(self.orders.values())

    def max_drawdown(self) -> tuple[float, int]:
        """The largest fall of the net value from its running peak, over the
        starting cash and the daily closes: as a fraction of that peak, and
        in cents."""
        fraction, amount = results.max_drawdown([self.initial, *(nav for _, _, nav in self.daily)])
        return fraction, round(amount)

    def buy_and_hold(self, symbols: Sequence[str], prices: Mapping[str, int] | None = None) -> float:
        """The benchmark's net value in cents at the given last prices (by
        default the current ones): the starting cash split equally over the
        symbols, each part bought at its symbol's first price and held, with
        no costs; a part stays cash until its symbol's first tick."""
        prices = self.prices if prices is None else prices
        part = self.initial / len(symbols) if symbols else 0.0
        return sum(part * prices[s] / self.first_prices[s] if self.first_prices.get(s) and s in prices else part
                   for s in symbols)


# --- console -------------------------------------------------------------------

class Progress:
    """A progress line on stderr: redrawn in place on a terminal; elsewhere (a
    pipe, a log) only the milestone frames, each as a plain line, if
    `plain` is set; nothing at all when quiet."""

    def __init__(self, quiet: bool = False, plain: bool = True, stream: TextIO | None = None) -> None:
        self.stream = stream or sys.stderr
        self.live = not quiet and self.stream.isatty()
        self.plain = plain and not quiet and not self.live
        self.width = 0  # of the last frame drawn, to blank its remains

    def show(self, text: str, milestone: bool = False) -> None:
        if self.live:
            self.stream.write("\r" + text.ljust(self.width))
            self.width = len(text)
            self.stream.flush()
        elif self.plain and milestone:
            self.stream.write(text + "\n")
            self.stream.flush()

    def end(self) -> None:
        """Ends the line on a terminal, so that what follows starts on its own."""
        if self.live and self.width:
            self.stream.write("\n")
            self.stream.flush()
            self.width = 0
