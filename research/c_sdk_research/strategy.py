"""The strategy frame: a Strategy dispatches the SDK's events to its
handlers, books them in its ledger and runs the SDK; and the loading of a
strategy class from a file or module (FILE.py:Class, module:Class)."""

from __future__ import annotations

import contextlib
import gc
import importlib
import pathlib
import signal
import sys
import threading
from collections import Counter
from collections.abc import Callable, Iterable, Iterator
from typing import Any

import c_sdk

from c_sdk_research import host

host_loads = host._loads  # the payload decoder, bound once for the per-event path


class Strategy:
    """Dispatches SDK events to on_<event name>(record) methods.

    tick and bar payloads arrive as TickLikeDict2 / BarLikeDict2, every other
    JSON payload as ObjectLikeDict2. Ticks, execution reports and order
    statuses are booked in the strategy's ledger before their handler runs.

    Exceptions in a handler are the module's business (reported on stderr,
    never propagated into the SDK), so a handler cannot stop the run by
    raising. That holds for KeyboardInterrupt too: Ctrl-C during py_kqi_run
    raises it in whatever Python code runs next, which is this event
    callable, so the callable catches it, records the interruption and calls
    py_kqi_stop; py_kqi_run then returns and the host reports what it has.

    A KeyboardInterrupt can also surface at the callable's very first
    instruction, outside any try of its own: that is where Python first looks
    at a signal that came while the SDK's code ran, and the module would
    report and swallow it, losing the Ctrl-C. So for the run, run() makes
    SIGINT call interrupt() directly, without raising anything.
    """

    RECORDS: dict[str, Callable[[Any], Any]] = {
        "tick": c_sdk.TickLikeDict2, "bar": c_sdk.BarLikeDict2}

    def __init__(self) -> None:
        self.events: Counter[str] = Counter()
        self.ledger = host.Ledger()
        self.interrupted = False
        # the ledger books ticks from the decoded payload, the rest from their records
        document_books: dict[str, Callable[[Any], None]] = {"tick": self.ledger.tick}
        books: dict[str, Callable[[Any], None]] = {
            "execution_report": self.ledger.fill, "order_status": self.ledger.order}
        handlers = {name[3:]: handler for name in dir(self)
                    if name.startswith("on_") and name != "on_start"
                    and (handler := self.handler(name[3:])) is not None}
        # event name -> (record class, bookkeeping of the document, bookkeeping
        # of the record, handler), looked up once instead of per event
        self._dispatch: dict[str, tuple[Callable[[Any], Any], Callable[[Any], None] | None,
                                        Callable[[Any], None] | None, Callable[[Any], object] | None]] = {
            name: (self.RECORDS.get(name, c_sdk.ObjectLikeDict2), document_books.get(name), books.get(name),
                   handlers.get(name))
            for name in document_books.keys() | books.keys() | handlers.keys()}

    def handler(self, name: str) -> Callable[[Any], object] | None:
        """The handler of an event (its on_<name> method), or None for an
        event the strategy ignores: then its record is not even made."""
        handler: Callable[[Any], object] | None = getattr(self, "on_" + name, None)
        return handler

    def __call__(self, name: str, payload: bytes) -> None:
        try:
            self.events[name] += 1
            entry = self._dispatch.get(name)
            if entry is not None:
                record_class, book_document, book, handler = entry
                document = host_loads(payload) if payload else {}  # decode(), without its call
                if book_document is not None:
                    book_document(document)
                if book is None and handler is None:
                    return
                record = record_class(document)
                if book is not None:
                    book(record)
                if handler is not None:
                    handler(record)
        except KeyboardInterrupt:
            self.interrupt()

    def interrupt(self) -> None:
        """Ends the run at the next instant; py_kqi_run then returns."""
        self.interrupted = True
        c_sdk.py_kqi_stop()

    @staticmethod
    def now() -> int:
        return c_sdk.kqi_now()

    @staticmethod
    def stop() -> None:
        c_sdk.py_kqi_stop()

    def run(self, address: str, subscriptions: Iterable[tuple[str, str]], *,
            token: str = "demo-token", strategy_id: str = "strategy",
            configure: Callable[[], None] | None = None) -> int:
        """Configures the SDK (configure() after the address, for further
        settings such as a backtest), subscribes, calls on_start and runs
        until the strategy stops or the SDK's run ends; the stop code."""
        c_sdk.py_kqi_set_token(token)
        c_sdk.py_kqi_set_serv_addr(address)
        c_sdk.py_kqi_set_strategy_id(strategy_id)
        if configure is not None:
            configure()
        c_sdk.py_kqi_set_data_callback(self)
        for symbols, frequency in subscriptions:
            status = c_sdk.py_kqi_subscribe(symbols, frequency, False)
            if c_sdk.c_status_fail(status, "kqi_subscribe"):
                raise RuntimeError(f"subscribe {symbols} {frequency} failed with {host.failure(status)}")
        self.ledger.start(host.cents(host.cash().initial))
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
        return c_sdk.py_kqi_get_stop_error_code()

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

    def on_start(self) -> None:
        pass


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
