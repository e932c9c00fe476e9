"""End-to-end rate of a backtest through c_sdk.

The simulator's default four-week backtest (5 to 30 January 2026: 3-second
ticks and one-minute bars of two symbols, about 200,000 events) runs through
`py_kqi_run`, and every event reaches a Python event callable that decodes
its payload and wraps it in the module's record classes. The rate includes
the simulator, the module's event bridge, the callable and the records, so
beside the bare event-dispatch figure it shows what a host layer costs.

The callable is the research package's strategy frame
(research/c_sdk_research/strategy.py) when it is there, else a minimal one of
the same shape.

    python bench/backtest_rate.py      prints the measurement
"""

import json
import pathlib
import sys
import time

BENCH = pathlib.Path(__file__).resolve().parent
ROOT = BENCH.parent
RESEARCH = ROOT / "research"
for p in (ROOT / "tests" / "host", ROOT / "sim" / "python"):
    if str(p) not in sys.path:
        sys.path.insert(0, str(p))

START, END = "2026-01-05", "2026-01-30"
SYMBOLS = ("SHSE.600000", "SZSE.000001")
ADDRESS = "sim://market?seed=7&symbols=" + ",".join(SYMBOLS)


class MinimalCallable:
    """Dispatches like a host layer: decodes each payload and wraps it."""

    def __init__(self, c_sdk):
        self.events = {}
        self.records = {"tick": c_sdk.TickLikeDict2, "bar": c_sdk.BarLikeDict2}
        self.other = c_sdk.ObjectLikeDict2

    def __call__(self, name, payload):
        self.events[name] = self.events.get(name, 0) + 1
        record = self.records.get(name, self.other)(json.loads(payload) if payload else {})
        return record.symbol


def _event_callable(c_sdk):
    """(callable, description): the research package's strategy frame if present."""
    if (RESEARCH / "c_sdk_research" / "strategy.py").is_file():
        if str(RESEARCH) not in sys.path:
            sys.path.insert(0, str(RESEARCH))
        from c_sdk_research.strategy import Strategy

        class Reader(Strategy):
            def on_tick(self, tick):
                return tick.price

            def on_bar(self, bar):
                return bar.close

        return Reader(), "c_sdk_research Strategy"
    return MinimalCallable(c_sdk), "minimal callable"


def measure():
    """Runs the default backtest once; events delivered, seconds, events per second."""
    import c_sdk
    import kqsim

    sim = kqsim.Simulator()
    sim.reset()
    try:
        c_sdk.py_kqi_set_serv_addr(ADDRESS)
        status = c_sdk.py_kqi_set_backtest_config(START, END, 1_000_000.0, 1.0, 0.0003, 0.0, 0.0, 0.0, 0.0, 0, 0, 0)
        if status != 0:
            raise RuntimeError(f"backtest configuration refused ({status}): {sim.backtest_error()}")
        on_event, kind = _event_callable(c_sdk)
        c_sdk.py_kqi_set_data_callback(on_event)
        status = c_sdk.py_kqi_subscribe(",".join(SYMBOLS), "tick,60s", False)
        if status != 0:
            raise RuntimeError(f"subscribe failed ({status})")
        t0 = time.perf_counter()
        c_sdk.py_kqi_run()
        seconds = time.perf_counter() - t0
    finally:
        sim.reset()
    events = sum(on_event.events.values())
    if not on_event.events.get("backtest_finished"):
        raise RuntimeError("the backtest did not finish")
    return {"events": events, "seconds": seconds, "events_per_second": events / seconds,
            "callable": kind, "range": f"{START} to {END}", "symbols": list(SYMBOLS)}


if __name__ == "__main__":
    result = measure()
    print(f"backtest {result['range']}, {len(result['symbols'])} symbols, {result['callable']}: "
          f"{result['events']:,} events in {result['seconds']:.2f} s = {result['events_per_second']:,.0f} events/s")
