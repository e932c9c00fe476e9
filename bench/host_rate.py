"""The host layer's path against its floor, on a tick-level crossover.

The simulator's seeded market (two symbols, 3-second ticks, 5 to 30 January
2026: 192,000 ticks) runs through `py_kqi_run` with one of three event
callables, and an empty handler is called on prepared records:

- host: the example host layer's Strategy (decoding, records, dispatch, the
  ledger) running a moving-average crossover on every tick, with market
  orders through the layer's order helpers; it reads no quote levels, so
  its ticks come without them;
- bare: the same crossover and orders in a plain function written for it
  alone (orjson, a TickLikeDict2, the holdings kept from the fills), which
  shows what a hand-written callable costs;
- empty: a function that only counts: the simulator and the module's event
  bridge alone;
- handler: an empty method called with a prepared TickLikeDict2, per call.

The floor is empty + handler: what any callable that hands each tick to a
handler costs at least. Every round runs the four in a rotated order, and
each figure is the median over rounds of its per-round ratio to that round's
floor, so that drift of the machine between rounds cancels.

    python bench/host_rate.py [--rounds N] [--end DAY]

prints one JSON object: per way its median µs per event, events per second
and ratio to the floor, the events and fills of each run, and the strategy's
own arithmetic per tick (on prepared records). The host and bare runs must
book the same fills; when they do not, it says so and exits with status 1.
"""

import argparse
import collections
import gc
import json
import pathlib
import statistics
import sys
import time
import types

BENCH = pathlib.Path(__file__).resolve().parent
ROOT = BENCH.parent
for p in (ROOT / "tests" / "host", ROOT / "sim" / "python", ROOT / "research"):
    if str(p) not in sys.path:
        sys.path.insert(0, str(p))

import c_sdk  # noqa: E402
import kqsim  # noqa: E402
from orjson import loads  # noqa: E402

SYMBOLS = ("SHSE.600000", "SZSE.000001")
ADDRESS = "sim://market?seed=7&symbols=" + ",".join(SYMBOLS)
START, END = "2026-01-05", "2026-01-30"
FAST, SLOW = 20, 60  # moving-average windows, in ticks
VOLUME = 100


def host_layer():
    """The host layer's Strategy and order helpers (the research package's
    strategy and host modules)."""
    from c_sdk_research import host, strategy

    return types.SimpleNamespace(Strategy=strategy.Strategy, buy=host.buy, sell=host.sell)


class Signal:
    """Fast and slow moving averages of one symbol's tick prices, kept as
    running sums: update() gives +1 when the fast one crosses above the slow
    one, -1 when it crosses below, else 0."""

    __slots__ = ("window", "fast_sum", "slow_sum", "above")

    def __init__(self):
        self.window = collections.deque()
        self.fast_sum = self.slow_sum = 0.0
        self.above = None

    def update(self, price):
        window = self.window
        window.append(price)
        self.fast_sum += price
        self.slow_sum += price
        n = len(window)
        if n > FAST:
            self.fast_sum -= window[n - FAST - 1]
        if n > SLOW:
            self.slow_sum -= window.popleft()
        elif n < SLOW:
            return 0
        above = self.fast_sum * SLOW > self.slow_sum * FAST
        was, self.above = self.above, above
        if was is None or above == was:
            return 0
        return 1 if above else -1


def host_strategy():
    host = host_layer()

    class TickCrossover(host.Strategy):
        frequencies = ("tick",)
        reads_quotes = False  # its ticks come without quote levels

        def __init__(self):
            super().__init__(SYMBOLS)
            self.signals = {s: Signal() for s in SYMBOLS}

        def on_tick(self, tick):
            symbol = tick.symbol
            cross = self.signals[symbol].update(tick.price)
            if cross:
                held = self.ledger.holdings.get(symbol, 0)
                if cross > 0 and not held:
                    host.buy(symbol, VOLUME)
                elif cross < 0 and held:
                    host.sell(symbol, held)

    strategy = TickCrossover()
    return strategy, lambda: strategy.events.total(), lambda: strategy.ledger.fills


def bare_callable():
    signals = {s: Signal() for s in SYMBOLS}
    holdings = dict.fromkeys(SYMBOLS, 0)
    counts = {"events": 0, "fills": 0}
    record = c_sdk.TickLikeDict2
    place = c_sdk.py_kqi_place_order

    def order(symbol, side, volume):
        place(json.dumps({"symbol": symbol, "side": side, "volume": volume, "cl_ord_id": "",
                          "order_type": "market"}, separators=(",", ":")))

    def on_event(name, payload):
        counts["events"] += 1
        if name == "tick":
            tick = record(loads(payload))
            symbol = tick.symbol
            cross = signals[symbol].update(tick.price)
            if cross:
                held = holdings[symbol]
                if cross > 0 and not held:
                    order(symbol, "buy", VOLUME)
                elif cross < 0 and held:
                    order(symbol, "sell", held)
        elif name == "execution_report":
            report = loads(payload)
            holdings[report["symbol"]] += report["volume"] if report["side"] == "buy" else -report["volume"]
            counts["fills"] += 1

    return on_event, lambda: counts["events"], lambda: counts["fills"]


def counting_callable():
    n = 0

    def on_event(name, payload):
        nonlocal n
        n += 1

    return on_event, lambda: n, lambda: 0


def backtest(on_event, end):
    """Runs the backtest with on_event as the event callable, set up as the
    host layer sets itself up (a Strategy: its setup(), which registers the
    callable and subscribes what it says) or subscribed to the symbols'
    ticks; its seconds."""
    sim = kqsim.Simulator()
    sim.reset()
    try:
        def configure():
            status = c_sdk.py_kqi_set_backtest_config(START, end, 1_000_000.0, 1.0, 0.0003, 0.0, 0.0, 0.0, 0.0, 0, 0, 0)
            if status != 0:
                raise RuntimeError(f"backtest configuration refused ({status}): {sim.backtest_error()}")

        if hasattr(on_event, "setup"):
            on_event.setup(ADDRESS, configure=configure)
        else:
            c_sdk.py_kqi_set_serv_addr(ADDRESS)
            configure()
            c_sdk.py_kqi_set_data_callback(on_event)
            if c_sdk.py_kqi_subscribe(",".join(SYMBOLS), "tick", False) != 0:
                raise RuntimeError("subscribe failed")
        gc.collect()
        gc.freeze()  # as the host layer's run does
        try:
            t0 = time.perf_counter()
            c_sdk.py_kqi_run()
            seconds = time.perf_counter() - t0
        finally:
            gc.unfreeze()
        status, report = c_sdk.py_kqi_get_account_status(b"{}")
        if status != 0 or json.loads(report)["state"] != "finished":
            raise RuntimeError("the backtest did not finish")
    finally:
        sim.reset()
    return seconds


def prepared_records():
    """TickLikeDict2 records of the first day's tick payloads."""
    payloads = []
    backtest(lambda name, payload: payloads.append(payload) if name == "tick" else None, START)
    return [c_sdk.TickLikeDict2(loads(p)) for p in payloads]


def per_call_us(records, handler, repeat=5):
    """The best µs per call of handler(record) over the records."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for r in records:
            handler(r)
        best = min(best, time.perf_counter() - t0)
    return best / len(records) * 1e6


class Empty:
    def on_tick(self, tick):
        pass


def arithmetic():
    """The strategy's own work per tick: the signal of its symbol."""
    signals = {s: Signal() for s in SYMBOLS}

    def on_tick(tick):
        signals[tick.symbol].update(tick.price)

    return on_tick


WAYS = {"host": host_strategy, "bare": bare_callable, "empty": counting_callable}


def measure(rounds=5, end=END):
    records = prepared_records()
    per_round = collections.defaultdict(list)
    runs = {}
    for k in range(rounds):
        order = list(WAYS) + ["handler"]
        order = order[k % len(order):] + order[:k % len(order)]
        us = {}
        for way in order:
            if way == "handler":
                us["handler"] = per_call_us(records, Empty().on_tick)
                us["arithmetic"] = per_call_us(records, arithmetic(), repeat=3)
                continue
            on_event, events, fills = WAYS[way]()
            seconds = backtest(on_event, end)
            us[way] = seconds / events() * 1e6
            runs[way] = {"events": events(), "fills": fills()}
        floor = us["empty"] + us["handler"]
        for way, value in us.items():
            per_round[way].append(value)
            per_round[way + " ratio"].append(value / floor)
        per_round["floor"].append(floor)
    med = {k: statistics.median(v) for k, v in per_round.items()}
    result = {"rounds": rounds, "range": f"{START} to {end}", "runs": runs,
              "floor_us": med["floor"], "arithmetic_us": med["arithmetic"]}
    for way in ("host", "bare", "empty", "handler"):
        result[way] = {"us_per_event": med[way], "events_per_second": 1e6 / med[way], "ratio": med[way + " ratio"]}
    return result


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--end", default=END)
    a = ap.parse_args(argv)
    if a.rounds < 1:
        ap.error("--rounds must be at least 1")
    result = measure(a.rounds, a.end)
    print(json.dumps(result))
    if result["runs"]["host"]["fills"] != result["runs"]["bare"]["fills"]:
        print(f"the host layer booked {result['runs']['host']['fills']} fills, the bare callable "
              f"{result['runs']['bare']['fills']}: they run the same strategy", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
