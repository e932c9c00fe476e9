"""Events per second of a backtest through c_sdk, and the peak RSS it leaves.

One backtest per process: the simulator's seeded market (or a CSV replay)
with ticks and one-minute bars of its symbols runs through `py_kqi_run`, and
every event reaches one of two event callables:

- empty: a callable that only counts, so that the time is the simulator's
  and the module's event bridge;
- host: the research package's strategy frame (research/c_sdk_research/strategy.py),
  which decodes every payload and wraps it in a record.

    python bench/event_rate.py [--callable empty|host] [--start DAY] [--end DAY]
                               [--csv FILE] [--symbols A,B]

prints one JSON object: events, seconds, events_per_second, us_per_event,
load_seconds (of starting the market: reading a CSV file), bridge_us (with the
empty callable: the module's event bridge and the callable alone, per event,
so that us_per_event - bridge_us is the simulator's own cost), peak_rss_mb
(the process's peak resident set at the end, from getrusage).
"""

import argparse
import json
import pathlib
import resource
import sys
import time

BENCH = pathlib.Path(__file__).resolve().parent
ROOT = BENCH.parent
for p in (ROOT / "tests" / "host", ROOT / "sim" / "python", ROOT / "research"):
    if str(p) not in sys.path:
        sys.path.insert(0, str(p))

SYMBOLS = "SHSE.600000,SZSE.000001"


def counting():
    """The empty callable: a plain function that only counts (about as cheap
    as a Python callable gets), and a function giving its count."""
    n = 0

    def on_event(name, payload):
        nonlocal n
        n += 1

    return on_event, lambda: n


def host_callable():
    from c_sdk_research.strategy import Strategy

    class Reader(Strategy):
        def on_tick(self, tick):
            return tick.price

        def on_bar(self, bar):
            return bar.close

    return Reader()


def measure(kind="empty", start="2026-01-05", end="2026-01-30", csv=None, symbols=SYMBOLS):
    import c_sdk
    import kqsim

    sim = kqsim.Simulator()
    sim.reset()
    try:
        t0 = time.perf_counter()
        if csv:
            c_sdk.py_kqi_set_serv_addr("csv://" + str(pathlib.Path(csv).resolve()))
        else:
            c_sdk.py_kqi_set_serv_addr(f"sim://market?seed=7&symbols={symbols}")
        if sim.market_state() != "on":
            raise RuntimeError(f"the market did not start: {sim.market_error()}")
        load_seconds = time.perf_counter() - t0
        status = c_sdk.py_kqi_set_backtest_config(start, end, 1_000_000.0, 1.0, 0.0003, 0.0, 0.0, 0.0, 0.0, 0, 0, 0)
        if status != 0:
            raise RuntimeError(f"backtest configuration refused ({status}): {sim.backtest_error()}")
        if kind == "empty":
            on_event, count = counting()
        else:
            on_event = host_callable()
            count = lambda: on_event.events.total()  # noqa: E731
        c_sdk.py_kqi_set_data_callback(on_event)
        subscribed = "*" if csv else symbols
        if c_sdk.py_kqi_subscribe(subscribed, "tick,60s", False) != 0:
            raise RuntimeError("subscribe failed")
        t0 = time.perf_counter()
        c_sdk.py_kqi_run()
        seconds = time.perf_counter() - t0
        status, report = c_sdk.py_kqi_get_account_status(b"{}")
        if status != 0 or json.loads(report)["state"] != "finished":
            raise RuntimeError("the backtest did not finish")
        events = count()
        bridge = bridge_us(c_sdk, sim, on_event) if kind == "empty" else None
    finally:
        sim.reset()
    return {"callable": kind, "source": csv or "seeded", "start": start, "end": end, "events": events,
            "seconds": seconds, "events_per_second": events / seconds, "us_per_event": seconds / events * 1e6,
            "bridge_us": bridge, "load_seconds": load_seconds,
            "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}


def bridge_us(c_sdk, sim, on_event, payload_size=330, n=100_000):
    """The µs per event of the module's event bridge and the callable alone:
    the simulator's fast event source delivers a tick-sized payload n times
    from a plain loop (best of 5)."""
    best = float("inf")
    sim.set_fast(True)
    try:
        for _ in range(5):
            sim.set_fast_events(b"tick", b"x" * payload_size, n)
            t0 = time.perf_counter()
            c_sdk.kqi_poll()
            best = min(best, (time.perf_counter() - t0) / n * 1e6)
    finally:
        sim.set_fast(False)
    return best


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--callable", choices=("empty", "host"), default="empty")
    ap.add_argument("--start", default="2026-01-05")
    ap.add_argument("--end", default="2026-01-30")
    ap.add_argument("--csv")
    ap.add_argument("--symbols", default=SYMBOLS)
    a = ap.parse_args(argv)
    print(json.dumps(measure(a.callable, a.start, a.end, a.csv, a.symbols)))


if __name__ == "__main__":
    main()
