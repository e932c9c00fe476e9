"""The strategy interface: a Strategy subclass takes the SDK's events in
its handlers (on_tick, on_bar, on_order, on_fill, on_timer, on_start,
on_end), trades through its order and account helpers, and declares its
parameters as a frozen dataclass Params nested in the class. The frame
dispatches the events, books them in the strategy's ledger and runs the
SDK. Also here: loading a strategy class from FILE.py:Class or
module:Class, and reading a parameter's value from text by its declared
type."""

from __future__ import annotations

import contextlib
import dataclasses
import gc
import importlib
import importlib.util
import math
import pathlib
import signal
import sys
import threading
import types
import typing
from collections import Counter
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, ClassVar

import c_sdk

from c_sdk_research import host

host_loads = host._loads  # the payload decoder, bound once for the per-event path
tick_record = host.tick_record

# The handler of each of the SDK's events; any other event X goes to on_X.
HANDLERS = {"tick": "on_tick", "bar": "on_bar", "order_status": "on_order", "execution_report": "on_fill",
            "schedule": "on_timer", "user_timer": "on_timer"}


class Strategy:
    """A strategy: subclass it, set what it subscribes to, define the
    handlers of the events it takes, and make it as
    Class(symbols=..., params=Class.Params(...)).

    Handlers (each optional; an event without one costs no record):
    on_tick(tick) and on_bar(bar) take TickLikeDict2 / BarLikeDict2;
    on_order(order) (order status updates), on_fill(report) (execution
    reports) and on_timer(event) (schedules, user timers) take
    ObjectLikeDict2, as does on_X(event) for any other event X (a tick is
    a host.TickRecord: its symbol, created_at and price read ahead, the rest
    decoded when first used); on_start()
    runs once subscribed, before the first event, on_end() once the run has
    ended. Ticks, fills and order statuses are booked in self.ledger before
    their handler runs, so a handler sees the books with its event in them.

    subscriptions() says what the strategy takes: by default each of
    `frequencies` ("tick" and "60s": ticks and one-minute bars) of its
    symbols. A strategy whose handlers read no quote levels says so with
    reads_quotes = False: its ticks then come without their `quotes` key
    (the simulator's "tick:noquotes" subscription), which is less to
    deliver and decode; every other key and value is the same.

    Exceptions in a handler are the module's business (reported on stderr,
    never propagated into the SDK), so a handler cannot stop the run by
    raising; the callable counts them on their way to the module
    (handler_errors, first_handler_error), since a run whose handlers
    failed gives figures that are not the strategy's. That holds for KeyboardInterrupt too: Ctrl-C during py_kqi_run
    raises it in whatever Python code runs next, which is this event
    callable, so the callable catches it, records the interruption and calls
    py_kqi_stop; py_kqi_run then returns and the host reports what it has.

    A KeyboardInterrupt can also surface at the callable's very first
    instruction, outside any try of its own: that is where Python first looks
    at a signal that came while the SDK's code ran, and the module would
    report and swallow it, losing the Ctrl-C. So for the run, run() makes
    SIGINT call interrupt() directly, without raising anything.
    """

    @dataclasses.dataclass(frozen=True)
    class Params:
        """The base of a strategy's parameters, and the parameters of one that
        has none. A strategy declares its own as a frozen dataclass named Params
        nested in its class (subclassing this one), each field typed (int,
        float, bool or str) with a default:

            @dataclasses.dataclass(frozen=True)
            class Params(Strategy.Params):
                window: int = 20

                def check(self) -> None:
                    if self.window < 2:
                        raise ValueError(f"window must be at least 2, not {self.window}")

        Made, the fields are checked against their types (TypeError naming the
        field), then check() runs (ValueError naming it)."""

        def __post_init__(self) -> None:
            check_types(self)
            self.check()

        def check(self) -> None:
            """Raises ValueError, naming the field, for a value the strategy cannot run with."""

    name: ClassVar[str] = ""  # what results call the strategy; its class name when empty
    frequencies: ClassVar[tuple[str, ...]] = ("tick", "60s")
    reads_quotes: ClassVar[bool] = True  # False: ticks without their quote levels
    # a parameter's name as charts label it (the name itself when missing)
    labels: ClassVar[dict[str, str]] = {}
    # the values a sweep takes of a parameter it is given no --grid of (else its default)
    grid: ClassVar[dict[str, tuple[Any, ...]]] = {}

    # the record class of each event's payload (ticks: host.tick_record's TickLikeDict2)
    RECORDS: dict[str, Callable[[Any], Any]] = {"bar": c_sdk.BarLikeDict2}

    def __init__(self, symbols: Sequence[str] = (), params: Any = None) -> None:
        if isinstance(symbols, str):
            raise TypeError(f"{type(self).__name__}: symbols is a sequence of names, not the text {symbols!r}")
        self.symbols: tuple[str, ...] = tuple(symbols)
        declared = type(self).Params
        if params is None:
            params = declared()
        elif not isinstance(params, declared):
            raise TypeError(f"{type(self).__name__}: params must be {type(self).__name__}.Params, "
                            f"not {type(params).__name__}")
        self.params = params
        self._events: Counter[str] = Counter()  # of every event but ticks
        self._ticks = 0
        self.ledger = host.Ledger()
        self.interrupted = False
        self.handler_errors = 0  # exceptions raised while events were handled (handler_failed)
        self.first_handler_error = ""
        self.orders_placed = 0
        books: dict[str, Callable[[Any], None]] = {
            "execution_report": self.ledger.fill, "order_status": self.ledger.order}
        handlers = {event: handler for event in self.handled_events()
                    if (handler := self.handler(event)) is not None}
        # Ticks, most of the events, take a path of their own in __call__:
        # their TickRecord, booked from the fields it reads ahead. Any other
        # event name -> (record class, bookkeeping of the record, handler),
        # looked up once instead of per event.
        self._on_tick = handlers.pop("tick", None)
        self._dispatch: dict[str, tuple[Callable[[Any], Any], Callable[[Any], None] | None,
                                        Callable[[Any], object] | None]] = {
            name: (self.RECORDS.get(name, c_sdk.ObjectLikeDict2), books.get(name), handlers.get(name))
            for name in books.keys() | handlers.keys()}

    @property
    def events(self) -> Counter[str]:
        """How many events of each name came (the one being handled included)."""
        counts = Counter(self._events)
        if self._ticks:
            counts["tick"] = self._ticks
        return counts

    @classmethod
    def label(cls) -> str:
        return cls.name or cls.__name__

    def title(self) -> str:
        """The strategy and its parameters in a few words, for charts."""
        values = ", ".join(f"{k} {v}" for k, v in dataclasses.asdict(self.params).items())
        return f"{self.label()} ({values})" if values else self.label()

    def handled_events(self) -> set[str]:
        """The events this strategy has a handler for (of its own, not the base's no-ops)."""
        named = {event for event in HANDLERS if self.handler(event) is not None}
        others = {name[3:] for name in dir(self) if name.startswith("on_") and name[3:] not in HANDLERS
                  and name not in HANDLERS.values() and name not in ("on_start", "on_end")}
        return named | others

    def handler(self, name: str) -> Callable[[Any], object] | None:
        """The handler of an event, or None for an event the strategy
        ignores (no method, or the base's no-op): then its record is not
        even made."""
        method = HANDLERS.get(name, "on_" + name)
        own = getattr(type(self), method, None)
        if own is None or own is getattr(Strategy, method, None):
            return None
        handler: Callable[[Any], object] = getattr(self, method)
        return handler

    def subscriptions(self) -> list[tuple[str, str]]:
        """(symbols, frequency) pairs to subscribe, in order: each of
        `frequencies` of the strategy's symbols ("tick" as "tick:noquotes"
        when the strategy reads no quote levels)."""
        if not self.symbols:
            return []
        tick = "tick" if self.reads_quotes else "tick:noquotes"
        return [(",".join(self.symbols), tick if frequency == "tick" else frequency)
                for frequency in self.frequencies]

    def __call__(self, name: str, payload: bytes) -> None:
        try:
            if name == "tick":
                self._ticks += 1
                tick = tick_record(payload)
                self.ledger.book_tick(tick.symbol, tick.created_at, tick.price)
                handler = self._on_tick
                if handler is not None:
                    handler(tick)
                return
            self._events[name] += 1
            entry = self._dispatch.get(name)
            if entry is not None:
                record_class, book, handler = entry
                record = record_class(host_loads(payload) if payload else {})  # decode(), without its call
                if book is not None:
                    book(record)
                if handler is not None:
                    handler(record)
        except KeyboardInterrupt:
            self.interrupt()
        except Exception as error:
            self.handler_failed(name, error)
            raise  # the module reports it on stderr, as it does any event callable's

    def handler_failed(self, name: str, error: Exception) -> None:
        """Counts an exception raised while an event was handled, keeping the
        first one's event, type and message: the figures of such a run are
        not the strategy's result."""
        self.handler_errors += 1
        if self.handler_errors == 1:
            message = (str(error).splitlines() or [""])[0]
            self.first_handler_error = f"{name}: {type(error).__name__}" + (f": {message}" if message else "")

    def interrupt(self) -> None:
        """Ends the run at the next instant; py_kqi_run then returns."""
        self.interrupted = True
        c_sdk.py_kqi_stop()


    def run(self, address: str, subscriptions: Iterable[tuple[str, str]] | None = None, *,
            token: str = "demo-token", strategy_id: str = "strategy",
            configure: Callable[[], None] | None = None) -> int:
        """Configures the SDK (configure() after the address, for further
        settings such as a backtest), subscribes (by default to what
        subscriptions() says), calls on_start, runs until the strategy stops
        or the SDK's run ends, then calls on_end; the stop code."""
        self.setup(address, subscriptions, token=token, strategy_id=strategy_id, configure=configure)
        with self._ctrl_c_stops():
            self.on_start()
            if not self.interrupted:  # a stop requested before the run would not carry into it
                # The objects made before the run (modules, matplotlib) are left
                # out of the collector's passes during it: the run makes many
                # short-lived payload dicts, whose collections then look at
                # those alone.
                gc.freeze()
                try:
                    c_sdk.py_kqi_run()
                finally:
                    gc.unfreeze()
            self.on_end()
        return c_sdk.py_kqi_get_stop_error_code()

    def setup(self, address: str, subscriptions: Iterable[tuple[str, str]] | None = None, *,
              token: str = "demo-token", strategy_id: str = "strategy",
              configure: Callable[[], None] | None = None) -> None:
        """What run() does before the run: the SDK configured and subscribed,
        the books started; a refused setting raises (ValueError from
        configure(), RuntimeError naming the subscription)."""
        c_sdk.py_kqi_set_token(token)
        c_sdk.py_kqi_set_serv_addr(address)
        c_sdk.py_kqi_set_strategy_id(strategy_id)
        if configure is not None:
            configure()
        # the bound __call__: the module calls it as a method, cheaper than
        # calling the instance (the type's __call__ looked up every event)
        c_sdk.py_kqi_set_data_callback(self.__call__)
        for symbols, frequency in self.subscriptions() if subscriptions is None else subscriptions:
            status = c_sdk.py_kqi_subscribe(symbols, frequency, False)
            if c_sdk.c_status_fail(status, "kqi_subscribe"):
                raise RuntimeError(f"subscribe {symbols} {frequency} failed with {host.failure(status)}")
        self.ledger.start(host.cents(host.cash().initial))

    @contextlib.contextmanager
    def _ctrl_c_stops(self) -> Iterator[None]:
        """SIGINT calls interrupt() while the block runs (signal handlers can
        only be set from the main thread; elsewhere the callable's catch
        alone serves)."""
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        previous = signal.signal(signal.SIGINT, lambda signum, frame: self.interrupt())
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, previous)

    # -- handlers: the base's do nothing -------------------------------------

    def on_start(self) -> None:
        """Once subscribed, before the first event."""

    def on_end(self) -> None:
        """Once the run has ended (also when stopped or interrupted)."""

    def on_tick(self, tick: c_sdk.TickLikeDict2) -> None:
        """Each tick of a subscribed symbol."""

    def on_bar(self, bar: c_sdk.BarLikeDict2) -> None:
        """Each complete bar of a subscribed frequency."""

    def on_order(self, order: c_sdk.ObjectLikeDict2) -> None:
        """Each status change of one of the strategy's orders."""

    def on_fill(self, report: c_sdk.ObjectLikeDict2) -> None:
        """Each fill (execution report) of one of the strategy's orders."""

    def on_timer(self, event: c_sdk.ObjectLikeDict2) -> None:
        """Each firing of a schedule (schedule()) or user timer."""

    def indicators(self, symbol: str) -> dict[str, float | None]:
        """Values the strategy follows for a symbol, by name, for the demo's
        chart (drawn beside the symbol's closes after each bar); none here."""
        return {}

    # -- orders and the account ---------------------------------------------

    def buy(self, symbol: str, volume: int, price: float | None = None,
            tag: str = "") -> c_sdk.ObjectLikeDict2 | None:
        """A market order (price None) or a limit order to buy; the order, or
        None when the SDK refused it (reported on stderr)."""
        return self.order(symbol, "buy", volume, price, tag)

    def sell(self, symbol: str, volume: int, price: float | None = None,
             tag: str = "") -> c_sdk.ObjectLikeDict2 | None:
        """A market or limit order to sell; the order, or None."""
        return self.order(symbol, "sell", volume, price, tag)

    def order(self, symbol: str, side: str, volume: int, price: float | None = None,
              tag: str = "") -> c_sdk.ObjectLikeDict2 | None:
        order = host.place_order(symbol, side, volume, price, tag)
        if order is not None:
            self.orders_placed += 1
        return order

    @staticmethod
    def cancel(order_ids: Iterable[str]) -> bool:
        return host.cancel_orders(order_ids)

    def position(self, symbol: str) -> int:
        """The volume held of a symbol, by the strategy's own books."""
        return self.ledger.holdings.get(symbol, 0)

    @staticmethod
    def available(symbol: str) -> int:
        """The volume of a symbol that can be sold now, by the SDK."""
        position = host.positions().get(symbol)
        return int(position.available) if position is not None else 0

    def price(self, symbol: str) -> float | None:
        """The last price of a symbol (None before its first tick)."""
        cents = self.ledger.prices.get(symbol)
        return None if cents is None else cents / 100

    def cash(self) -> float:
        """The cash by the strategy's own books."""
        return self.ledger.cash / 100

    def initial_cash(self) -> float:
        return self.ledger.initial / 100

    def net_value(self) -> float:
        """Cash and holdings at their last prices, by the strategy's own books."""
        return self.ledger.nav() / 100

    @staticmethod
    def history(symbol: str, frequency: str = "60s", count: int | None = None) -> list[c_sdk.BarLikeDict2]:
        """The latest complete bars of a symbol before now."""
        return host.history_bars(symbol, frequency, count=count)

    @staticmethod
    def schedule(date_rule: str, time_rule: str) -> bool:
        """A timer that fires on_timer by date and time rules (e.g. "1d",
        "14:50:00"); False if the SDK refused it."""
        status = c_sdk.py_kqi_schedule(date_rule, time_rule)
        return not c_sdk.c_status_fail(status, "kqi_schedule")

    @staticmethod
    def now() -> int:
        """The SDK's clock, in ms since the epoch."""
        return c_sdk.kqi_now()

    @staticmethod
    def stop() -> None:
        """Ends the run at the next instant."""
        c_sdk.py_kqi_stop()


# --- parameters ------------------------------------------------------------------

SIMPLE_TYPES: dict[type, str] = {int: "a whole number", float: "a number", bool: "true or false", str: "text"}


def field_types(params_class: type[Any]) -> dict[str, Any]:
    """Each declared parameter's type, its annotation resolved."""
    hints = typing.get_type_hints(params_class)
    return {field.name: hints.get(field.name, Any) for field in dataclasses.fields(params_class)}


def conforms(value: Any, expected: Any) -> bool:
    """Whether a value is of a declared type: int, float (a whole number
    too), bool, str, a union of them (X | None) or a Literal; other types
    are not checked."""
    if expected is float:
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if expected is int:
        return isinstance(value, int) and not isinstance(value, bool)
    if expected in (bool, str):
        return isinstance(value, expected)
    if expected is type(None):
        return value is None
    origin = typing.get_origin(expected)
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, option) for option in typing.get_args(expected))
    if origin is typing.Literal:
        return value in typing.get_args(expected)
    return True


def type_text(expected: Any) -> str:
    if expected in SIMPLE_TYPES:
        return SIMPLE_TYPES[expected]
    if typing.get_origin(expected) is typing.Literal:
        return "one of " + ", ".join(map(repr, typing.get_args(expected)))
    return getattr(expected, "__name__", str(expected))


def check_types(params: Any) -> None:
    """TypeError naming the first field whose value is not of its declared type."""
    for name, expected in field_types(type(params)).items():
        value = getattr(params, name)
        if not conforms(value, expected):
            raise TypeError(f"{name} must be {type_text(expected)}, not {value!r}")


def parse_value(name: str, expected: Any, text: str) -> Any:
    """A parameter's value from text, by its declared type; ValueError
    naming the parameter when the text is none of it."""
    text = text.strip()
    options = typing.get_args(expected) if typing.get_origin(expected) in (typing.Union, types.UnionType) \
        else (expected,)
    if type(None) in options and text.lower() in ("none", ""):
        return None
    for option in options:
        try:
            if option is bool:
                if text.lower() in ("true", "yes", "1"):
                    return True
                if text.lower() in ("false", "no", "0"):
                    return False
                continue
            if option is int:
                return int(text)
            if option is float:
                value = float(text)
                if math.isfinite(value):
                    return value
                continue
            if option is str:
                return text
            if typing.get_origin(option) is typing.Literal:
                for choice in typing.get_args(option):
                    if str(choice) == text:
                        return choice
                continue
        except ValueError:
            continue
    if all(o in SIMPLE_TYPES or o is type(None) or typing.get_origin(o) is typing.Literal for o in options):
        raise ValueError(f"{name} must be {' or '.join(type_text(o) for o in options)}, not {text!r}")
    raise ValueError(f"{name}: a parameter of type {type_text(expected)} cannot be given on the command line")


def make_params(strategy: type[Strategy], values: dict[str, Any]) -> Any:
    """The strategy's Params with the given values over the defaults; an
    unknown name, a wrong type or an invalid value raises ValueError
    naming the parameter (and what the strategy declares)."""
    check_names(strategy, values)
    try:
        params = strategy.Params(**values)
        check_types(params)  # a Params that is not Strategy.Params' subclass is checked here
    except TypeError as e:
        raise ValueError(str(e)) from None
    return params


def check_names(strategy: type[Strategy], names: Iterable[str]) -> None:
    """ValueError naming the first name the strategy declares no parameter of."""
    declared = field_types(strategy.Params)
    for name in names:
        if name not in declared:
            known = ", ".join(declared) or "none"
            raise ValueError(f"{strategy.label()} has no parameter {name!r} (its parameters: {known})")


# --- loading a strategy --------------------------------------------------------

def shipped_strategies() -> pathlib.Path:
    """The folder of the strategies shipped with the project: in the package
    when installed (the wheel puts examples/strategies there), else the
    source tree's examples/strategies."""
    installed = pathlib.Path(__file__).resolve().parent / "strategies"
    if installed.is_dir():
        return installed
    return pathlib.Path(__file__).resolve().parents[2] / "examples" / "strategies"


def import_file(path: pathlib.Path) -> Any:
    """The module of a strategy file, imported by its name with its folder
    first on sys.path, so that the modules beside it that it imports are
    found (as running it as a script would find them)."""
    path = path.resolve()
    folder = str(path.parent)
    if sys.path[:1] != [folder]:
        sys.path[:] = [folder] + [p for p in sys.path if p != folder]
    module = importlib.import_module(path.stem)
    if pathlib.Path(getattr(module, "__file__", "") or "").resolve() != path:
        raise ImportError(f"{path}: the module name {path.stem!r} is already taken by {module.__file__}")
    return module


class StrategyError(ValueError):
    """A strategy that cannot be loaded or made; the message is one line."""


@dataclasses.dataclass(frozen=True)
class StrategySource:
    """Where a strategy class comes from, so that a sweep's workers can load
    the same: a file (FILE.py:Class, or module:Class of a module file that
    is no package's), whose folder's modules travel with the sweep, or a
    module of a package (module:Class), whose top-level package travels
    unless it is this one (the workers have it)."""

    spec: str  # as given, FILE.py:Class or module:Class
    class_name: str
    module: str  # the module's name
    file: str  # the module's file
    by_name: bool  # imported by its module name (a package's module), else from its file
    travels: str | None  # the folder (or package) whose modules the sweep sends, None when the workers have them

    def describe(self) -> dict[str, str]:
        """What the results record of where the strategy comes from (the hash
        of its code is the identity's, provenance.py)."""
        return {"source": self.spec, "class": self.class_name, "file": self.file}

    def load(self) -> type[Strategy]:
        """The class, in this process (a worker's copy of the folder on its path)."""
        module = importlib.import_module(self.module) if self.by_name else import_file(pathlib.Path(self.file))
        return check_class(getattr(module, self.class_name, None), self.spec, self.class_name)


def default_strategy() -> str:
    """The spec of the strategy the tools run by default: the shipped crossover."""
    return f"{shipped_strategies() / 'crossover.py'}:Crossover"


def load_strategy(spec: str) -> tuple[type[Strategy], StrategySource]:
    """The strategy class of FILE.py:Class or module:Class (a relative file
    is the current folder's), and where it comes from; a StrategyError
    naming the file, the module or the class when it cannot be had."""
    where, colon, class_name = spec.rpartition(":")
    if not colon or not where or not class_name.isidentifier():
        raise StrategyError(f"{spec}: expected FILE.py:Class or module:Class")
    if where.endswith(".py") or "/" in where or where.startswith("."):
        path = pathlib.Path(where).expanduser().resolve()
        if not path.is_file():
            raise StrategyError(f"{where}: no such file")
        module = import_strategy_module(path.stem, lambda: import_file(path), where)
        source = StrategySource(spec, class_name, path.stem, str(path), False, str(path.parent))
    else:
        try:
            found = importlib.util.find_spec(where)
        except (ImportError, ValueError):
            found = None
        if found is None or found.origin is None or not found.origin.endswith(".py"):
            raise StrategyError(f"{where}: no such module (a file is given as FILE.py)")
        path = pathlib.Path(found.origin).resolve()
        module = import_strategy_module(where, lambda: importlib.import_module(where), where)
        top = where.split(".")[0]
        packaged = "." in where or found.submodule_search_locations is not None
        if not packaged:
            travels: str | None = str(path.parent)
        elif top == __name__.split(".")[0]:
            travels = None  # this package: the workers have it, of the client's version
        else:
            top_spec = importlib.util.find_spec(top)
            locations = list(top_spec.submodule_search_locations or []) if top_spec else []
            travels = str(pathlib.Path(locations[0])) if locations else None
        source = StrategySource(spec, class_name, where, str(path), packaged, travels)
    return check_class(getattr(module, class_name, None), where, class_name), source


def import_strategy_module(name: str, load: Callable[[], Any], where: str) -> Any:
    try:
        return load()
    except Exception as e:
        text = (str(e).splitlines() or [""])[0]
        raise StrategyError(f"{where}: importing it raised {type(e).__name__}: {text}") from None


def check_class(found: Any, where: str, class_name: str) -> type[Strategy]:
    """The class, if it is a Strategy with a frozen dataclass Params; else a StrategyError naming it."""
    if found is None:
        raise StrategyError(f"{where}: no class {class_name} in it")
    if not isinstance(found, type) or not issubclass(found, Strategy):
        raise StrategyError(f"{where}: {class_name} is not a subclass of c_sdk_research.strategy.Strategy")
    params = found.Params
    if not (isinstance(params, type) and dataclasses.is_dataclass(params)
            and getattr(params, "__dataclass_params__").frozen):
        raise StrategyError(f"{where}: {class_name}.Params is not a frozen dataclass")
    try:
        field_types(params)
        params()
    except Exception as e:
        raise StrategyError(f"{where}: {class_name}.Params() fails with its defaults: {e}") from None
    return found

