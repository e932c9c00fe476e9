"""A small host layer over c_sdk, written the way a strategy host package uses
the module: it encodes requests, decodes responses and event payloads (JSON
documents of the simulated SDK) into dicts wrapped in the module's record
classes, and reports failed statuses through c_status_fail.

Only c_sdk and the host package `kq` (kq.constant, kq.utils) are needed; the
request and response formats are those of docs/simulator.md.
"""

import json

import c_sdk


def decode(payload):
    """A JSON payload or response (bytes) as a dict; {} for an empty one."""
    return json.loads(payload) if payload else {}


def encode(request):
    return json.dumps(request, separators=(",", ":"))


def _exchange(binding, sdk_name, request=None):
    """Calls a request/response binding; the decoded response, or None on failure."""
    status, response = binding(encode(request or {}))
    if c_sdk.c_status_fail(status, sdk_name):
        return None
    return decode(response)


# --- market data -----------------------------------------------------------

def tick_of(payload):
    return c_sdk.TickLikeDict2(decode(payload))


def bar_of(payload):
    return c_sdk.BarLikeDict2(decode(payload))


def quotes_of(tick):
    """The quote levels of a tick, each wrapped as QuoteItemLikeDict2."""
    return [c_sdk.QuoteItemLikeDict2(q) for q in tick.quotes or ()]


def current(symbols, fields=""):
    """The latest tick of each symbol (comma-separated text) as TickLikeDict2."""
    status, response = c_sdk.py_kqi_current(symbols, fields, False)
    if c_sdk.c_status_fail(status, "kqi_current_pb"):
        return []
    return [c_sdk.TickLikeDict2(t) for t in decode(response).get("ticks", [])]


def history_bars(symbol, frequency, start=None, end=None, count=None):
    """Complete bars of one symbol as BarLikeDict2 (history_bars_pb takes bytes only)."""
    request = {"symbol": symbol, "frequency": frequency}
    for key, value in (("start", start), ("end", end), ("count", count)):
        if value is not None:
            request[key] = value
    status, response = c_sdk.py_kqi_history_bars_pb(encode(request).encode())
    if c_sdk.c_status_fail(status, "kqi_history_bars_pb"):
        return []
    return [c_sdk.BarLikeDict2(b) for b in decode(response).get("bars", [])]


# --- orders and account ------------------------------------------------------

def place_order(symbol, side, volume, price=None, cl_ord_id=""):
    """A market order (price None) or a limit order; the order as ObjectLikeDict2, or None."""
    request = {"symbol": symbol, "side": side, "volume": int(volume), "cl_ord_id": cl_ord_id,
               "order_type": "market" if price is None else "limit"}
    if price is not None:
        request["price"] = float(price)
    order = _exchange(c_sdk.py_kqi_place_order, "kqi_place_order_pb", request)
    return None if order is None else c_sdk.ObjectLikeDict2(order)


def buy(symbol, volume, price=None, cl_ord_id=""):
    return place_order(symbol, "buy", volume, price, cl_ord_id)


def sell(symbol, volume, price=None, cl_ord_id=""):
    return place_order(symbol, "sell", volume, price, cl_ord_id)


def cancel_orders(order_ids):
    status = c_sdk.py_kqi_cancel_order(encode({"order_ids": list(order_ids)}))
    return not c_sdk.c_status_fail(status, "kqi_cancel_orders_pb")


def cash():
    return c_sdk.ObjectLikeDict2(_exchange(c_sdk.py_kqi_get_cash, "kqi_get_cash_pb") or {})


def positions():
    response = _exchange(c_sdk.py_kqi_get_positions, "kqi_get_positions_pb") or {}
    return {p["symbol"]: c_sdk.ObjectLikeDict2(p) for p in response.get("positions", [])}


def orders(unfinished=False):
    if unfinished:
        response = _exchange(c_sdk.py_kqi_get_unfinished_orders, "kqi_get_unfinished_orders_pb")
    else:
        response = _exchange(c_sdk.py_kqi_get_orders, "kqi_get_orders_pb")
    return [c_sdk.ObjectLikeDict2(o) for o in (response or {}).get("orders", [])]


def execution_reports():
    response = _exchange(c_sdk.py_kqi_get_execution_reports, "kqi_get_execution_reports_pb") or {}
    return [c_sdk.ObjectLikeDict2(e) for e in response.get("execution_reports", [])]


# --- strategy frame ------------------------------------------------------------

class Strategy:
    """Dispatches SDK events to on_<event name>(record) methods.

    tick and bar payloads arrive as TickLikeDict2 / BarLikeDict2, every other
    JSON payload as ObjectLikeDict2. Exceptions in a handler are the module's
    business (reported on stderr, never propagated into the SDK), so handlers
    should not rely on raising to stop the run: call stop().
    """

    def __init__(self):
        self.events = {}

    def __call__(self, name, payload):
        self.events[name] = self.events.get(name, 0) + 1
        handler = getattr(self, "on_" + name, None)
        if handler is None:
            return
        if name == "tick":
            handler(tick_of(payload))
        elif name == "bar":
            handler(bar_of(payload))
        else:
            handler(c_sdk.ObjectLikeDict2(decode(payload)))

    @staticmethod
    def now():
        return c_sdk.kqi_now()

    @staticmethod
    def stop():
        c_sdk.py_kqi_stop()

    def run(self, token, address, strategy_id, subscriptions):
        """Configures the SDK, subscribes, and runs until the strategy stops."""
        c_sdk.py_kqi_set_token(token)
        c_sdk.py_kqi_set_serv_addr(address)
        c_sdk.py_kqi_set_strategy_id(strategy_id)
        c_sdk.py_kqi_set_data_callback(self)
        for symbols, frequency in subscriptions:
            status = c_sdk.py_kqi_subscribe(symbols, frequency, False)
            if c_sdk.c_status_fail(status, "kqi_subscribe"):
                raise RuntimeError(f"subscribe {symbols} {frequency} failed with status {status}: "
                                   f"{c_sdk.py_kqi_strerror(status).decode()}")
        self.on_start()
        c_sdk.py_kqi_run()
        return c_sdk.py_kqi_get_stop_error_code()

    def on_start(self):
        pass
