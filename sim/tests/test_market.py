"""The simulator's market mode, through ctypes and kqsim.py.

Needs KQSIM_LIB=/path/to/libkqsdk.so (a build of sim/); skipped otherwise.
"""

import csv
import ctypes
import datetime as dt
import json
import math
import os
import random
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "sim" / "python"))
import kqsim  # noqa: E402

LIB = os.environ.get("KQSIM_LIB")
pytestmark = pytest.mark.skipif(not LIB, reason="KQSIM_LIB not set")

EPOCH = kqsim.DEFAULT_EPOCH_MS  # Monday 09:30:00 UTC+8
MINUTE = 60_000
SAMPLE = ROOT / "examples" / "data" / "sample_ticks.csv"
CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.POINTER(ctypes.c_char), ctypes.c_int)
C = ctypes
BUFFER = (C.c_int, [C.c_char_p, C.c_int, C.POINTER(C.c_void_p), C.POINTER(C.c_int)])
PROTOS = {
    "kqi_set_event_callback_pb": (C.c_int, [CALLBACK]),
    "kqi_run": (C.c_int, []),
    "kqi_stop": (C.c_int, []),
    "kqi_poll": (C.c_int, []),
    "kqi_get_stop_error_code": (C.c_int, []),
    "kqi_set_timer": (None, [C.c_int]),
    "kqi_set_serv_addr": (None, [C.c_char_p]),
    "kqi_subscribe": (C.c_int, [C.c_char_p, C.c_char_p, C.c_bool]),
    "kqi_unsubscribe": (C.c_int, [C.c_char_p, C.c_char_p]),
    "kqi_current_pb": (C.c_int, [C.c_char_p, C.c_bool, C.c_char_p, C.POINTER(C.c_void_p), C.POINTER(C.c_int)]),
    "kqi_cancel_orders_pb": (C.c_int, [C.c_char_p, C.c_int]),
    "kqi_set_backtest_config": (C.c_int, [C.c_char_p, C.c_char_p, *[C.c_double] * 7, *[C.c_int] * 3]),
    "kqi_set_backtest_intraday": (None, [C.c_int]),
    **{fn: BUFFER for fn in ("kqi_last_tick_pb", "kqi_history_ticks_pb", "kqi_history_bars_pb",
                             "kqi_place_order_pb", "kqi_get_orders_pb", "kqi_get_execution_reports_pb",
                             "kqi_get_cash_pb", "kqi_get_positions_pb", "kqi_get_account_status_pb")},
}


def load_lib():
    """The simulator with the prototypes of PROTOS."""
    lib = ctypes.CDLL(LIB)
    for name, (restype, argtypes) in PROTOS.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = restype, argtypes
    return lib


@pytest.fixture(scope="module")
def lib():
    return load_lib()


class Recorder:
    """An event callback collecting (name, decoded payload, clock)."""

    def __init__(self, sim, stop_after=None):
        self.events, self.sim, self.stop_after = [], sim, stop_after
        self.c = CALLBACK(self)
        self.hook = None

    def __call__(self, name, data, length):
        self.events.append((name.decode(), json.loads(ctypes.string_at(data, length)), self.sim._lib.kqsim_clock()))
        if self.hook:
            self.hook(self.events[-1])

    def of(self, name):
        return [p for n, p, _ in self.events if n == name]


@pytest.fixture
def sim(lib):
    s = kqsim.Simulator(LIB)
    s.reset()
    yield s
    lib.kqi_set_event_callback_pb(CALLBACK())
    s.reset()


def call(lib, fn, request=None):
    """(status, decoded response) of a buffer function."""
    req = request if isinstance(request, bytes) else b"" if request is None else json.dumps(request).encode()
    res, n = C.c_void_p(), C.c_int()
    status = getattr(lib, fn)(req, len(req), C.byref(res), C.byref(n))
    body = C.string_at(res.value, n.value) if res.value else b""
    return status, json.loads(body) if body else None


def run(lib, sim, horizon_ms, rec=None):
    rec = rec or Recorder(sim)
    lib.kqi_set_event_callback_pb(rec.c)
    sim.set_horizon(horizon_ms)
    assert lib.kqi_run() == 0
    return rec


def test_off_by_default_scripts_answer_and_plain_addresses_change_nothing(sim, lib):
    lib.kqi_set_serv_addr(b"tcp://md.example:7001")
    assert sim.market_state() == "off"
    sim.script("kqi_last_tick_pb", response=b"scripted")
    res, n = C.c_void_p(), C.c_int()
    assert lib.kqi_last_tick_pb(b"{}", 2, C.byref(res), C.byref(n)) == 0
    assert C.string_at(res.value, n.value) == b"scripted"
    assert lib.kqi_subscribe(b"NOPE", b"bad", False) == 0  # no market: plain scripted status
    assert run(lib, sim, 10 * MINUTE).events == []  # nothing to do


def test_prices_are_deterministic_per_seed(sim, lib):
    def history(seed):
        sim.market(seed=seed, symbols=["AAA", "BBB:20"])
        return call(lib, "kqi_history_ticks_pb", {"symbol": "BBB"})[1]["ticks"]

    first = history(7)
    assert first and first == history(7) and first != history(8)
    assert all(t["created_at"] < EPOCH + 1 for t in first)  # history ends now
    assert abs(first[0]["price"] - 20) < 1


# One seed, one world: the seeded prices at an instant depend on the seed, the
# symbol and the market's settings only. A whole span's history, and ranges
# inside it (one across the reference day, 2026-01-05, before which the days
# are made backwards from it), with other symbols, other history_days, in
# another process: the same ticks and bars at the same instants.
WORLD = {"seed": 9, "symbols": ["AAA", "BBB:20", "CCC"]}
WORLD_RANGES = [("2025-12-31 14:00:00", "2026-01-05 10:00:00"), ("2026-01-14 11:29:00", "2026-01-15 09:31:00")]
SHAPED = {"correlation": 0.5, "gap": 0.01, "profile": 2}  # a market factor: the other symbols share its moves


def ms(text):
    return int(dt.datetime.fromisoformat(text).replace(tzinfo=TZ).timestamp() * 1000)


def world_history(lib, sim, symbol, a, b):
    """Ticks and 60-second and daily bars of symbol in [a, b] as history answers them, at a clock past b."""
    return {"ticks": call(lib, "kqi_history_ticks_pb", {"symbol": symbol, "start": a, "end": b})[1]["ticks"],
            **{f: call(lib, "kqi_history_bars_pb", {"symbol": symbol, "frequency": f, "start": a, "end": b})[1]["bars"]
               for f in ("60s", "1d")}}


# The reference day moved before both ranges: the days from it on are made forwards from it.
@pytest.mark.parametrize("shape", [{}, SHAPED, {"reference": "2025-12-01"}], ids=["default", "shaped", "reference moved"])
def test_one_seed_is_one_world_whatever_the_range_symbols_and_process(sim, lib, shape):
    assert backtest(lib, start_time=b"2026-01-19", end_time=b"2026-01-19") == 0
    sim.market(history_days=30, **WORLD, **shape)  # history from 2025-12-20
    whole = {r: world_history(lib, sim, "BBB", ms(r[0]), ms(r[1])) for r in WORLD_RANGES}
    code = (f"import json, sys; sys.path[:0] = {[str(ROOT / 'sim' / 'tests'), str(ROOT / 'sim' / 'python')]}\n"
            "import kqsim, test_market as t\n"
            "lib = t.load_lib()\nsim = kqsim.Simulator(t.LIB)\n"
            "assert t.backtest(lib, start_time=b'2026-01-19', end_time=b'2026-01-19') == 0\n"
            f"sim.market(history_days=30, **t.WORLD, **{shape!r})\n"
            "print(json.dumps([t.world_history(lib, sim, 'BBB', t.ms(a), t.ms(b)) for a, b in t.WORLD_RANGES]))")
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env={**os.environ}, timeout=60)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == [whole[r] for r in WORLD_RANGES]
    for a, b in WORLD_RANGES:
        assert whole[(a, b)]["ticks"] and whole[(a, b)]["60s"]
        sim.reset()
        # the range alone, BBB alone, without history: delivered as it runs, then answered by history
        assert backtest(lib, start_time=a.encode(), end_time=b.encode()) == 0
        sim.market(seed=WORLD["seed"], symbols=["BBB:20"], history_days=0, **shape)
        assert lib.kqi_subscribe(b"BBB", b"tick,60s", False) == 0
        rec = run(lib, sim, 0)
        assert rec.of("tick") == whole[(a, b)]["ticks"]
        assert rec.of("bar") == whole[(a, b)]["60s"]
        assert world_history(lib, sim, "BBB", ms(a), ms(b)) == whole[(a, b)]


@pytest.mark.parametrize("start", [b"2026-01-08", b"2027-01-01", b"2025-01-14"],
                         ids=["reference day", "a block of days ahead", "a block of days before"])
def test_every_day_opens_where_the_last_one_closed(sim, lib, start):
    # With gap=0 a day's first tick is the previous close: so across the reference day (2026-01-05) and
    # the first days of the blocks the chain is made in (2026-12-29 and 2025-01-09), the days chain.
    assert backtest(lib, start_time=start, end_time=start) == 0
    sim.market(seed=3, symbols=["AAA", "BBB:3"], history_days=9, gap=0)
    for symbol in ("AAA", "BBB"):
        days = call(lib, "kqi_history_bars_pb", {"symbol": symbol, "frequency": "1d"})[1]["bars"]
        assert len(days) >= 5
        assert [b["open"] for b in days[1:]] == [b["close"] for b in days[:-1]]
        assert len({b["close"] for b in days}) > 2  # they move


# The reference day, wherever it lies (the first and last days the simulator takes included): its first
# tick (with gap=0, no move since the previous close) and the close before it are the starting prices.
@pytest.mark.parametrize("reference", ["1970-01-01", "2025-06-04", "2027-03-05", "2200-12-31"])
def test_the_reference_day_starts_from_the_starting_prices(sim, lib, reference):
    starting = {"AAA": 20, "BBB": 3.07}
    assert backtest(lib, start_time=reference.encode(), end_time=reference.encode()) == 0
    sim.market(seed=3, symbols=[f"{s}:{p}" for s, p in starting.items()], history_days=5, gap=0, reference=reference)
    closes = {s: [b["close"] for b in call(lib, "kqi_history_bars_pb", {"symbol": s, "frequency": "1d"})[1]["bars"]]
              for s in starting}
    assert lib.kqi_subscribe(b"AAA,BBB", b"tick", False) == 0
    ticks = run(lib, sim, 0).of("tick")
    assert {s: min((t for t in ticks if t["symbol"] == s), key=lambda t: t["created_at"])["price"]
            for s in starting} == starting
    if reference != "1970-01-01":  # a day before it to close
        assert {s: c[-1] for s, c in closes.items()} == starting
        assert all(len(set(c)) > 1 for c in closes.values())  # the days before move (towards the starting prices)


def test_the_default_reference_day_and_a_moved_one(sim, lib):
    """2026-01-05 given is the default, to the tick; moved, the prices change but a day's own draws (its
    ticks' volumes) are keyed by the day, not by its distance from the reference day."""
    def ticks(**settings):
        sim.reset()
        assert backtest(lib, start_time=b"2026-01-14", end_time=b"2026-01-14") == 0
        sim.market(seed=9, symbols=["AAA", "BBB:20"], history_days=2, **settings)
        return call(lib, "kqi_history_ticks_pb", {"symbol": "BBB", "start": ms("2026-01-13 09:30:00"),
                                                  "end": ms("2026-01-13 15:00:00")})[1]["ticks"]

    default = ticks()
    assert len(default) == 4800 and ticks(reference="2026-01-05") == default
    moved = ticks(reference="2025-06-04")
    assert [t["last_volume"] for t in moved] == [t["last_volume"] for t in default]
    assert sum(a["price"] != b["price"] for a, b in zip(moved, default)) > 4000


@pytest.mark.parametrize("reference", ["2026-01-04", "2026-01-03", "2026-02-30", "2026-01-05 00:00:00",
                                       "1767576600000", "1969-12-31", "2201-01-01", "2026-1-05", ""])
def test_the_reference_day_is_a_weekday_given_as_a_date(sim, lib, reference):
    reason = f'reference "{reference}" must be a weekday, YYYY-MM-DD of the years 1970 to 2200 (UTC+8)'
    with pytest.raises(ValueError) as refused:
        sim.market(reference=reference)
    assert str(refused.value) == reason
    lib.kqi_set_serv_addr(f"sim://market?reference={reference}".encode())
    assert sim.market_state() == "failed" and sim.market_error() == reason
    lib.kqi_set_serv_addr(b"sim://market?reference=2025-06-04&symbols=AAA:20")
    assert sim.market_state() == "on"
    assert sim._lib.kqsim_market(b'{"reference": 20260105}') == -1
    assert sim.market_error() == "reference must be a weekday, YYYY-MM-DD of the years 1970 to 2200 (UTC+8)"


@pytest.mark.parametrize("price, spread", [(2.99, 0.01), (3.00, 0.02), (100.00, 0.50), (0.10, 0.01)])
def test_spread_ratio_quotes_and_fills_a_share_of_the_price(sim, lib, price, spread):
    # half a percent: 1.495 cents round to 1, 1.5 to 2 (half up), never under a cent
    sim.market(symbols=[f"AAA:{price}"], volatility=0, spread=0.07, spread_ratio=0.005)
    assert lib.kqi_subscribe(b"AAA", b"tick", False) == 0
    assert call(lib, "kqi_place_order_pb", {"symbol": "AAA", "side": "buy", "volume": 100})[0] == 0
    rec = run(lib, sim, 3_000)
    (quote,) = rec.of("tick")[-1]["quotes"]
    assert (quote["bid_p"], quote["ask_p"]) == (round(price - spread, 2), round(price + spread, 2))
    assert rec.of("execution_report")[0]["price"] == round(price + spread, 2)


@pytest.mark.parametrize("settings, reason", [
    ({"correlation": 1.0}, "correlation must be in 0..0.99"),
    ({"gap": 0.021}, "gap must be at most volatility"),
    ({"gap": 0.01, "volatility": 0.0}, "gap must be at most volatility"),
    ({"profile": 0.05}, "profile must be in 0.1..10"),
    ({"spread_ratio": 0.11}, "spread_ratio must be in 0..0.1"),
])
def test_market_shape_settings_are_checked(sim, settings, reason):
    with pytest.raises(ValueError, match=reason):
        sim.market(**settings)
    sim.market(**{**settings, "correlation": 0.99, "gap": 0.0, "profile": 0.1, "spread_ratio": 0.1})  # the limits


def test_run_delivers_subscribed_ticks_and_bars_matching_history(sim, lib):
    sim.market(seed=3, symbols=["AAA", "BBB"])
    assert lib.kqi_subscribe(b"AAA", b"tick,60s", False) == 0
    assert lib.kqi_subscribe(b"BBB", b"120s", False) == 0
    lib.kqi_set_timer(MINUTE)
    rec = run(lib, sim, 10 * MINUTE)
    assert lib.kqi_get_stop_error_code() == kqsim.STOP_HORIZON
    ticks, bars = rec.of("tick"), rec.of("bar")
    assert {t["symbol"] for t in ticks} == {"AAA"} and len(ticks) == 10 * 20 + 1  # every 3 s, both ends
    assert [b["symbol"] for b in bars].count("AAA") == 10 and [b["symbol"] for b in bars].count("BBB") == 5
    # events come in clock order; at one instant bars come first, then ticks, then the timer
    clocks = [c for _, _, c in rec.events]
    assert clocks == sorted(clocks)
    at_minute = [n for n, _, c in rec.events if c == EPOCH + MINUTE]
    assert at_minute == ["bar", "tick", "timer"]
    # the same market answers history and quotes
    assert call(lib, "kqi_history_ticks_pb", {"symbol": "AAA", "start": EPOCH})[1]["ticks"] == ticks
    history = call(lib, "kqi_history_bars_pb", {"symbol": "AAA", "frequency": "60s", "start": EPOCH})[1]["bars"]
    assert history == [b for b in bars if b["symbol"] == "AAA"]
    first = history[0]
    window = [t for t in ticks if first["bob"] <= t["created_at"] < first["eob"]]
    assert (first["open"], first["close"]) == (window[0]["price"], window[-1]["price"])
    assert first["high"] == max(t["price"] for t in window) and first["volume"] == sum(t["last_volume"] for t in window)
    assert call(lib, "kqi_last_tick_pb", {"symbols": "AAA"})[1]["ticks"] == [ticks[-1]]
    res, n = C.c_void_p(), C.c_int()
    assert lib.kqi_current_pb(b"AAA", False, b"symbol,price", C.byref(res), C.byref(n)) == 0
    assert json.loads(C.string_at(res.value, n.value)) == {"ticks": [{"symbol": "AAA", "price": ticks[-1]["price"]}]}
    # never the future
    future = call(lib, "kqi_history_ticks_pb", {"symbol": "AAA", "start": EPOCH, "end": EPOCH + 99 * MINUTE})
    assert future[1]["ticks"] == ticks


def test_subscription_rules(sim, lib):
    sim.market(symbols=["AAA", "BBB"])
    assert lib.kqi_subscribe(b"ZZZ", b"tick", False) == kqsim.MARKET_UNKNOWN_SYMBOL
    assert lib.kqi_subscribe(b"AAA", b"5m", False) == kqsim.MARKET_BAD_REQUEST
    assert lib.kqi_subscribe(b"AAA,BBB", b"tick", False) == 0
    assert lib.kqi_unsubscribe(b"AAA", b"tick") == 0
    assert {t["symbol"] for t in run(lib, sim, MINUTE).of("tick")} == {"BBB"}
    assert lib.kqi_subscribe(b"AAA", b"1d", True) == 0  # replaces the others
    rec = run(lib, sim, 86_400_000)
    assert [(n, p["symbol"], p["frequency"]) for n, p, _ in rec.events] == [("bar", "AAA", "1d")]
    assert rec.events[0][2] == EPOCH + 330 * MINUTE  # 15:00 the same day
    assert lib.kqi_unsubscribe(b"*", b"*") == 0
    assert run(lib, sim, 86_400_000).events == [] and lib.kqi_get_stop_error_code() == 0


class RawRecorder(Recorder):
    """An event callback collecting (name, payload bytes, clock)."""

    def __call__(self, name, data, length):
        self.events.append((name.decode(), ctypes.string_at(data, length), self.sim._lib.kqsim_clock()))


def test_ticks_without_quotes_are_the_same_payloads_less_their_quotes_key(sim, lib):
    sim.market(seed=3, symbols=["AAA", "BBB"])
    assert lib.kqi_subscribe(b"AAA", b"tick", False) == 0
    assert lib.kqi_subscribe(b"AAA,BBB", b"tick:noquotes", False) == 0
    assert lib.kqi_subscribe(b"AAA", b"tick:noquotes,tick", False) == 0  # each pair once
    assert lib.kqi_subscribe(b"AAA", b"tick:quotes", False) == kqsim.MARKET_BAD_REQUEST
    assert call(lib, "kqi_history_bars_pb", {"symbol": "AAA", "frequency": "tick:noquotes"})[0] != 0
    events = run(lib, sim, MINUTE, RawRecorder(sim)).events
    aaa = [(p, c) for n, p, c in events if n == "tick" and p.startswith(b'{"symbol": "AAA"')]
    assert len(aaa) == 2 * 21 and {n for n, _, _ in events} == {"tick"}
    for (full, at), (lean, lean_at) in zip(aaa[::2], aaa[1::2]):  # each instant: "tick" first, as subscribed
        assert at == lean_at and full.endswith(b"]}") and b'"quotes"' not in lean
        assert lean == full[:full.index(b', "quotes": [')] + b"}"
    bbb = [p for n, p, _ in events if p.startswith(b'{"symbol": "BBB"')]
    assert len(bbb) == 21 and not any(b'"quotes"' in p for p in bbb)
    assert lib.kqi_unsubscribe(b"AAA", b"tick") == 0  # leaves AAA's ticks without quotes
    events = run(lib, sim, MINUTE, RawRecorder(sim)).events  # the next minute
    assert len(events) == 2 * 20 and not any(b'"quotes"' in p for _, p, _ in events)
    assert lib.kqi_unsubscribe(b"AAA,BBB", b"tick:noquotes") == 0
    assert run(lib, sim, MINUTE).events == []


def test_many_symbols_deliver_each_instant_s_bars_then_ticks_in_subscription_order(sim, lib, tmp_path):
    """30 symbols ticking at scattered seconds, subscribed in a shuffled order
    over several calls, ticks of some unsubscribed during the run: the events
    are those computed here from the file, instant by instant."""
    rng = random.Random(5)
    names = [f"S{i:02d}" for i in range(30)]
    ticks = sorted({(rng.randrange(600), rng.choice(names)) for _ in range(400)})
    path = tmp_path / "many.csv"
    path.write_text("time,symbol,price,volume\n" + "".join(
        f"{EPOCH + 1000 * sec},{name},{10 + sec / 100:.2f},100\n" for sec, name in ticks))
    lib.kqi_set_serv_addr(b"csv://" + str(path).encode())
    assert backtest(lib, end_time=b"2026-01-05 09:45:00") == 0
    order = []  # (symbol, frequency) in subscription order
    for _ in range(3):
        chosen = rng.sample(names, 12)
        freqs = rng.choice([["tick"], ["60s"], ["60s", "tick"]])
        assert lib.kqi_subscribe(",".join(chosen).encode(), ",".join(freqs).encode(), False) == 0
        order += [(n, f) for n in chosen for f in freqs if (n, f) not in order]
    dropped = [n for n, f in order if f == "tick"][:4]
    rec = Recorder(sim)

    def unsubscribe_once(event):  # at the first event from 09:35 on
        if event[2] >= EPOCH + 5 * MINUTE and rec.hook:
            rec.hook = None
            assert lib.kqi_unsubscribe(",".join(dropped).encode(), b"tick") == 0

    rec.hook = unsubscribe_once
    run(lib, sim, 0, rec)
    got = [(clock, name, p["symbol"]) for name, p, clock in rec.events if name in ("bar", "tick")]
    cut = next(clock for clock, _, _ in got if clock >= EPOCH + 5 * MINUTE)
    at = {(n, EPOCH + 1000 * sec) for sec, n in ticks}
    minutes = {(n, EPOCH + (sec // 60 + 1) * MINUTE) for sec, n in ticks}  # a bar is delivered at its end
    expected = sorted((t, kind, i) for i, (n, f) in enumerate(order)
                      for kind, t in (((0, t) for m, t in minutes if m == n) if f == "60s" else
                                      ((1, t) for m, t in at if m == n and not (n in dropped and t > cut))))
    assert got == [(t, "bar" if kind == 0 else "tick", order[i][0]) for t, kind, i in expected]


def test_orders_match_against_ticks_and_the_account_adds_up(sim, lib):
    sim.market(seed=5, symbols=["AAA:10"], cash=100_000, commission=0.001, spread=0.01)
    assert lib.kqi_subscribe(b"AAA", b"tick", False) == 0
    status, buy = call(lib, "kqi_place_order_pb", {"symbol": "AAA", "side": "buy", "volume": 1000, "cl_ord_id": "b"})
    assert status == 0 and buy["status"] == "new" and buy["order_type"] == "market"
    _, rest = call(lib, "kqi_place_order_pb", {"symbol": "AAA", "side": "buy", "volume": 100, "price": 1.0})
    _, poor = call(lib, "kqi_place_order_pb", {"symbol": "AAA", "side": "buy", "volume": 10**6})
    assert poor["status"] == "rejected" and poor["reason"] == "insufficient cash"
    _, naked = call(lib, "kqi_place_order_pb", {"symbol": "AAA", "side": "sell", "volume": 1})
    assert naked["status"] == "rejected" and naked["reason"] == "insufficient position"
    assert call(lib, "kqi_place_order_pb", {"symbol": "AAA", "side": "hold", "volume": 1})[0] == kqsim.MARKET_BAD_REQUEST
    assert call(lib, "kqi_place_order_pb", {"symbol": "ZZZ", "side": "buy", "volume": 1})[0] == kqsim.MARKET_UNKNOWN_SYMBOL
    assert call(lib, "kqi_place_order_pb", {"symbol": "AAA", "side": "buy", "volume": 0})[0] == kqsim.MARKET_BAD_REQUEST
    assert call(lib, "kqi_place_order_pb", b"not json")[0] == kqsim.MARKET_BAD_REQUEST
    placed = Recorder(sim)
    lib.kqi_set_event_callback_pb(placed.c)
    assert lib.kqi_poll() == 4  # one order_status event per order placed, queued at once
    assert [p["status"] for p in placed.of("order_status")] == ["new", "new", "rejected", "rejected"]

    rec = run(lib, sim, 6_000)
    names = [n for n, _, _ in rec.events]
    assert names == ["tick", "tick", "execution_report", "order_status", "tick"]  # fills at the next tick
    tick, report, filled = rec.events[1][1], rec.of("execution_report")[0], rec.of("order_status")[0]
    assert report["price"] == round(tick["quotes"][0]["ask_p"], 2) == round(tick["price"] + 0.01, 2)
    assert filled["status"] == "filled" and filled["filled_volume"] == 1000 and filled["cl_ord_id"] == "b"
    assert report["commission"] == pytest.approx(report["amount"] * 0.001, abs=0.01)

    req = json.dumps({"order_ids": [rest["order_id"]]}).encode()
    assert lib.kqi_cancel_orders_pb(req, len(req)) == 0
    rec = run(lib, sim, 0)
    assert [(n, p["status"]) for n, p, _ in rec.events] == [("order_status", "canceled")]

    cash = call(lib, "kqi_get_cash_pb")[1]
    (pos,) = call(lib, "kqi_get_positions_pb")[1]["positions"]
    last = call(lib, "kqi_last_tick_pb", {"symbol": "AAA"})[1]["ticks"][0]["price"]
    assert cash["frozen"] == 0 and cash["balance"] == pytest.approx(100_000 - report["amount"] - report["commission"], abs=0.01)
    assert pos["volume"] == 1000 and pos["price"] == last
    assert cash["nav"] == pytest.approx(cash["balance"] + 1000 * last, abs=0.01)
    assert cash["pnl"] == pytest.approx(cash["nav"] - 100_000, abs=0.01)
    statuses = [o["status"] for o in call(lib, "kqi_get_orders_pb")[1]["orders"]]
    assert statuses == ["filled", "canceled", "rejected", "rejected"]
    assert call(lib, "kqi_get_execution_reports_pb", {"symbol": "AAA"})[1]["execution_reports"] == [report]


# (last price, volume, limit or None): a buy's reservation, computed apart in Decimal below.
RESERVATIONS = [
    ("10.01", 100, None),  # 2% over the ask of 10.02 is 10.2204: 10.23 a share, 1,023.00 + 0.31
    ("9.99", 100, None),  # 2% over 10.00 is 10.20 exactly: nothing to round up
    ("0.48", 100, None),  # 0.50 a share: a commission of 0.015 exactly, half a cent up
    ("10.01", 100, "10.00"),  # a limit buy reserves its limit, no 2%
]


@pytest.mark.parametrize("price, volume, limit", RESERVATIONS)
def test_a_buy_reserves_2_percent_over_the_ask_rounded_up_and_its_commission(sim, lib, tmp_path, price, volume, limit):
    path = tmp_path / "one.csv"
    path.write_text(f"time,symbol,price\n2026-01-05 09:30:00,AAA,{price}\n")
    sim.market(csv=path, cash=100_000, commission=0.0003, spread=0.01)
    order = {"symbol": "AAA", "side": "buy", "volume": volume, **({"price": float(limit)} if limit else {})}
    status, placed = call(lib, "kqi_place_order_pb", order)
    assert status == 0 and placed["status"] == "new"
    cent = Decimal("0.01")
    per_share = Decimal(limit) if limit else ((Decimal(price) + cent) * Decimal("1.02")).quantize(cent, "ROUND_CEILING")
    cost = per_share * volume
    reserved = cost + (cost * Decimal("0.0003")).quantize(cent, "ROUND_HALF_UP")
    cash = money(call(lib, "kqi_get_cash_pb")[1])
    assert (cash["frozen"], cash["available"], cash["balance"]) == (reserved, 100_000 - reserved, 100_000)
    req = json.dumps({"order_id": placed["order_id"]}).encode()
    assert lib.kqi_cancel_orders_pb(req, len(req)) == 0
    assert call(lib, "kqi_get_cash_pb")[1]["frozen"] == 0


def test_scripts_still_win_and_fast_mode_and_reset_bypass_the_market(sim, lib):
    sim.market(symbols=["AAA"])
    sim.script("kqi_get_cash_pb", status=-5)
    assert call(lib, "kqi_get_cash_pb")[0] == -5
    sim.script("kqi_subscribe", status=-6)
    assert lib.kqi_subscribe(b"AAA", b"tick", False) == -6
    assert [c.fn for c in sim.journal()][-2:] == ["kqi_get_cash_pb", "kqi_subscribe"]
    sim.set_fast(True, response_size=3)
    res, n = C.c_void_p(), C.c_int()
    assert lib.kqi_get_positions_pb(b"", 0, C.byref(res), C.byref(n)) == 0 and n.value == 3
    sim.set_fast(False)
    sim.reset()
    assert sim.market_state() == "off"
    assert call(lib, "kqi_get_positions_pb") == (0, None)


def test_csv_replay_and_address_rules(sim, lib, tmp_path):
    lib.kqi_set_serv_addr(b"csv://" + str(SAMPLE).encode())
    assert sim.market_state() == "on", sim.market_error()
    with open(SAMPLE) as f:
        rows = list(csv.DictReader(line for line in f if not line.startswith("#")))
    first = [r for r in rows if r["symbol"] == "SZSE.000001"][:3]
    assert lib.kqi_subscribe(b"SZSE.000001", b"tick", False) == 0
    ticks = run(lib, sim, 60_000).of("tick")
    assert [(t["price"], t["last_volume"]) for t in ticks] == [(float(r["price"]), int(r["volume"])) for r in first]
    assert [t["created_at"] for t in ticks] == [EPOCH, EPOCH + 30_000, EPOCH + 60_000]

    not_csv = tmp_path / "bad.csv"
    not_csv.write_text("time,symbol,price\n2026-01-05 09:30:00,AAA,oops\n")
    for address in (b"csv://relative/file.csv", b"csv://host" + str(SAMPLE).encode(),
                    b"csv://" + str(tmp_path).encode(), b"csv://" + str(tmp_path / "missing.csv").encode(),
                    b"csv://" + str(not_csv).encode(), b"sim://market?bogus=1", b"sim://market?tick_ms=5"):
        lib.kqi_set_serv_addr(address)
        assert sim.market_state() == "failed" and sim.market_error(), address
        assert lib.kqi_subscribe(b"AAA", b"tick", False) == kqsim.MARKET_NO_DATA
        assert call(lib, "kqi_get_cash_pb")[0] == kqsim.MARKET_NO_DATA
    lib.kqi_set_serv_addr(b"csv://" + str(not_csv).encode())
    assert sim.market_error() == f'csv file {not_csv} line 2: bad price "oops": a number from 0.005 to 1e7'
    lib.kqi_set_serv_addr(b"sim://market?seed=7&symbols=AAA:10,BBB&cash=5000")
    assert sim.market_state() == "on" and call(lib, "kqi_get_cash_pb")[1]["initial"] == 5000
    with pytest.raises(ValueError, match="history_days"):
        sim.market(history_days=99)
    assert sim.market_state() == "on"  # a refused configuration leaves the market as it was


# --- reading CSV files ----------------------------------------------------------------

PIECE = 1 << 20  # the reader's piece: lines are cut across pieces
ROWS = ["2026-01-05 09:30:00,AAA,10.19,4300", "2026-01-05 09:30:03,AAA,10.21,100"]
CSV_LAYOUTS = {
    "no final newline": "time,symbol,price,volume\n" + "\n".join(ROWS),
    "CR LF, no final newline": "time,symbol,price,volume\r\n" + "\r\n".join(ROWS),
    "a UTF-8 byte order mark": "\ufefftime,symbol,price,volume\n" + "\n".join(ROWS) + "\n",
    "a comment over two pieces": "time,symbol,price,volume\n#" + "x" * (2 * PIECE + 7) + "\n" + "\n".join(ROWS) + "\n",
    "a header over three pieces": "time," + " " * (3 * PIECE) + "symbol,price,volume\n" + "\n".join(ROWS) + "\n",
}


@pytest.mark.parametrize("layout", CSV_LAYOUTS)
def test_every_line_is_read_whole_the_last_one_too(sim, lib, tmp_path, layout):
    path = tmp_path / "ticks.csv"
    path.write_bytes(CSV_LAYOUTS[layout].encode())
    lib.kqi_set_serv_addr(b"csv://" + str(path).encode())
    assert sim.market_state() == "on", sim.market_error()
    assert lib.kqi_subscribe(b"AAA", b"tick", False) == 0
    ticks = run(lib, sim, 60_000).of("tick")
    assert [(t["price"], t["last_volume"]) for t in ticks] == [(10.19, 4300), (10.21, 100)]


# (the whole file, or its rows after the header; the refusal after "csv file <path>")
CSV_REFUSALS = {
    "CR alone": ("time,symbol,price,volume\r" + "\r".join(ROWS) + "\r",
                 " line 1: a line end of CR alone: lines must end in LF or CR LF"),
    "CR alone after a comment": ("# ticks\rtime,symbol,price,volume\r" + "\r".join(ROWS) + "\r",
                                 " line 1: a line end of CR alone: lines must end in LF or CR LF"),
    "CR alone after the header": ("time,symbol,price,volume\n" + "\r".join(ROWS) + "\r",
                                  " line 2: a line end of CR alone: lines must end in LF or CR LF"),
    "a second tick, in order": (["2026-01-05 09:30:00.250,AAA,10,1"] * 2, " line 3: a second tick of AAA at 2026-01-05 09:30:00.250"),
    "a second tick, found when sorted": (["1767576603000,AAA,10,1", "2026-01-05 09:30:00,AAA,10,1", "2026-01-05 09:30:00,BBB,10,1",
                                          "2026-01-05 09:30:03,AAA,11,1"], " line 5: a second tick of AAA at 2026-01-05 09:30:03"),
}


@pytest.mark.parametrize("case", CSV_REFUSALS)
def test_a_refused_file_names_its_line_ends_and_a_second_tick_s_line_and_time(sim, lib, tmp_path, case):
    rows, refusal = CSV_REFUSALS[case]
    path = tmp_path / "ticks.csv"
    path.write_text(rows if isinstance(rows, str) else "time,symbol,price,volume\n" + "\n".join(rows) + "\n", newline="")
    lib.kqi_set_serv_addr(b"csv://" + str(path).encode())
    assert sim.market_error() == f"csv file {path}{refusal}"


@pytest.mark.parametrize("symbols", [10_000, 10_001])
def test_a_file_has_at_most_10000_symbols(sim, lib, tmp_path, symbols):
    path = tmp_path / "many.csv"
    path.write_text("time,symbol,price\n" + "".join(f"2026-01-05 09:30:00,S{i:05},10\n" for i in range(symbols)))
    lib.kqi_set_serv_addr(b"csv://" + str(path).encode())
    if symbols == 10_000:
        assert sim.market_state() == "on", sim.market_error()
        assert len(call(lib, "kqi_last_tick_pb", {})[1]["ticks"]) == 10_000
    else:
        assert sim.market_error() == f"csv file {path} line 10002: more than 10000 symbols"


# --- backtests ---------------------------------------------------------------------

BACKTEST = dict(start_time=b"2026-01-05", end_time=b"2026-01-30", initial_cash=1_000_000.0, transaction_ratio=0.0,
                commission_ratio=0.0003, commission_unit=0.0, slippage_ratio=0.0, option_float_margin_ratio1=0.0,
                option_float_margin_ratio2=0.0, adjust=0, match_mode=0, check_cache=0)
TZ = dt.timezone(dt.timedelta(hours=8))
# Hand-checked ticks of one symbol over five trading days around a weekend.
HAND_CSV = """time,symbol,price,volume
2026-01-08 09:30:00,AAA,10.00,1000
2026-01-08 09:30:03,AAA,10.50,1000
2026-01-08 13:00:00,AAA,11.00,1000
2026-01-09 09:30:00,AAA,12.00,1000
2026-01-12 09:30:00,AAA,12.50,1000
2026-01-13 09:30:00,AAA,13.00,1000
2026-01-14 14:59:57,AAA,13.50,1000
"""


def backtest(lib, **changes):
    settings = {**BACKTEST, **changes}
    return lib.kqi_set_backtest_config(*settings.values())


def local_date(ms):
    return dt.datetime.fromtimestamp(ms / 1000, TZ).date()


def money(payload):
    """A payload with its numbers as Decimal, to compare money to the cent."""
    return json.loads(json.dumps(payload), parse_float=Decimal, parse_int=Decimal)


class Trader(Recorder):
    """Places orders from a table {tick number: (side, volume)} as ticks of `symbol` arrive."""

    def __init__(self, sim, lib, plan, symbol):
        super().__init__(sim)
        self.lib, self.plan, self.symbol, self.seen = lib, plan, symbol, 0
        self.hook = self.trade

    def trade(self, event):
        name, payload, _ = event
        if name != "tick" or payload["symbol"] != self.symbol:
            return
        self.seen += 1
        if self.seen in self.plan:
            side, volume = self.plan[self.seen]
            call(self.lib, "kqi_place_order_pb", {"symbol": self.symbol, "side": side, "volume": volume})


def test_backtest_replays_the_trading_days_of_its_range(sim, lib):
    lib.kqi_set_serv_addr(b"sim://market?seed=3&symbols=AAA")
    for start, end, days in ((b"2026-01-05", b"2026-01-30", 20),  # four weeks
                             (b"2026-01-09 12:00:00", b"2026-01-12T15:00:00", 2),  # Friday to Monday
                             (str(EPOCH - 570 * MINUTE).encode(), b"2026-01-05 14:00:00.000", 0)):
        assert backtest(lib, start_time=start, end_time=end, adjust=1) == 0, sim.backtest_error()
        assert lib.kqi_subscribe(b"AAA", b"tick", False) == 0
        rec = run(lib, sim, 60_000)  # the horizon does not apply
        assert lib.kqi_get_stop_error_code() == 0
        names = [n for n, _, _ in rec.events]
        assert names.count("backtest_finished") == 1 and names[-1] == "backtest_finished"
        report, first, last = rec.of("backtest_finished")[0], rec.of("tick")[0], rec.of("tick")[-1]
        assert (report["state"], report["trading_days"], len(report["daily"])) == ("finished", days, days)
        assert report["start"] <= first["created_at"] and last["created_at"] <= report["end"] == rec.events[-1][2]
        per_day = {}
        for t in rec.of("tick"):
            per_day[local_date(t["created_at"])] = per_day.get(local_date(t["created_at"]), 0) + 1
        assert all(d.weekday() < 5 for d in per_day)  # weekends skipped
        at = lambda d, h, m: dt.datetime.combine(d, dt.time(h, m), TZ).timestamp() * 1000  # noqa: E731
        closed = [d for d in per_day if at(d, 15, 0) <= report["end"]]
        assert [str(d) for d in closed] == [d["date"] for d in report["daily"]]
        # both sessions of every whole day, a tick every 3 s
        assert all(per_day[d] == 4800 for d in closed if at(d, 9, 30) >= report["start"])
        # history answers with the adjustment asked for; a second run has nothing left to do
        assert call(lib, "kqi_history_ticks_pb", {"symbol": "AAA", "count": 1})[1]["adjust"] == 1
        assert run(lib, sim, 60_000).events == [] and lib.kqi_get_stop_error_code() == 0
    assert call(lib, "kqi_get_account_status_pb")[1] == report


@pytest.mark.parametrize("change, reason", [
    ({"start_time": b"2026-13-01"}, "start_time"),
    ({"start_time": None}, "start_time"),
    ({"end_time": b"30/01/2026"}, "end_time"),
    ({"end_time": b"2026-01-04"}, "before start_time"),
    ({"end_time": b"2027-01-06"}, "366 days"),
    ({"initial_cash": 0.0}, "initial_cash"),
    ({"commission_ratio": math.nan}, "commission_ratio"),
    ({"commission_ratio": 0.2}, "commission_ratio"),
    ({"commission_unit": -1.0}, "commission_unit"),
    ({"slippage_ratio": 0.5}, "slippage_ratio"),
    ({"transaction_ratio": 2.0}, "transaction_ratio"),
    ({"option_float_margin_ratio2": math.inf}, "option_float_margin_ratio2"),
    ({"adjust": 3}, "adjust"),
    ({"match_mode": 2}, "match_mode"),
])
def test_malformed_backtest_config_is_refused_and_changes_nothing(sim, lib, change, reason):
    lib.kqi_set_serv_addr(b"sim://market?seed=3&symbols=AAA")
    assert backtest(lib, initial_cash=5000.0, end_time=b"2026-01-05 10:00:00") == 0
    assert lib.kqi_subscribe(b"AAA", b"tick", False) == 0
    before = (sim._lib.kqsim_clock(), call(lib, "kqi_get_cash_pb"), call(lib, "kqi_get_account_status_pb"))
    assert backtest(lib, **change) == kqsim.BACKTEST_BAD_CONFIG
    assert reason in sim.backtest_error()
    assert (sim._lib.kqsim_clock(), call(lib, "kqi_get_cash_pb"), call(lib, "kqi_get_account_status_pb")) == before
    assert run(lib, sim, 0).of("tick")  # still subscribed: the market was not restarted
    assert backtest(lib) == 0 and sim.backtest_error() == ""


# (match_mode, slippage_ratio, commission_ratio, commission_unit): buy and sell (price, commission).
# A buy at the first tick (10.00) and a sell at the third (11.00); the spread is 0.01.
FILLS = [
    ((0, 0.0, 0.001, 0.0), [("10.51", "10.51"), ("11.99", "11.99")]),  # next tick: ask 10.50 + 0.01, bid 12.00 - 0.01
    ((1, 0.0, 0.001, 0.0), [("10", "10"), ("11", "11")]),  # current price, at once
    ((1, 0.0, 0.002, 0.0), [("10", "20"), ("11", "22")]),  # twice the ratio, twice the commission
    ((1, 0.0, 0.001, 15.0), [("10", "15"), ("11", "15")]),  # a minimum commission per fill
    ((1, 0.01, 0.001, 0.0), [("10.1", "10.1"), ("10.89", "10.89")]),  # 1% against the order
    ((0, 0.01, 0.001, 0.0), [("10.62", "10.62"), ("11.87", "11.87")]),  # ceil(10.51%) = 0.11, ceil(11.99%) = 0.12
]


@pytest.mark.parametrize("settings, expected", FILLS)
def test_match_modes_slippage_and_commission_on_hand_checked_ticks(sim, lib, tmp_path, settings, expected):
    path = tmp_path / "hand.csv"
    path.write_text(HAND_CSV)
    lib.kqi_set_serv_addr(b"csv://" + str(path).encode())
    mode, slippage, ratio, unit = settings
    assert backtest(lib, match_mode=mode, slippage_ratio=slippage, commission_ratio=ratio, commission_unit=unit,
                    initial_cash=100_000.0) == 0
    assert lib.kqi_subscribe(b"AAA", b"tick", False) == 0
    rec = run(lib, sim, 0, Trader(sim, lib, {1: ("buy", 1000), 3: ("sell", 1000)}, "AAA"))
    reports = money(rec.of("execution_report"))
    assert [(str(r["price"]), str(r["commission"])) for r in reports] == expected
    assert [r["amount"] for r in reports] == [Decimal(p) * 1000 for p, _ in expected]
    (report,) = money(rec.of("backtest_finished"))
    ledger = Decimal(100_000) - reports[0]["amount"] - reports[0]["commission"] + reports[1]["amount"] - reports[1]["commission"]
    assert report["final_cash"] == report["final_nav"] == ledger
    assert (report["trading_days"], report["first_day"], report["last_day"]) == (5, "2026-01-08", "2026-01-14")
    assert len(rec.of("tick")) == 7  # every day of the file, both sessions


def test_settings_change_the_same_fills_as_documented(sim, lib):
    """Doubling commission_ratio doubles every commission; slippage worsens every fill price."""
    plan = {n: ("buy" if n % 1000 == 1 else "sell", 300) for n in range(1, 24_000, 500)}

    def fills(**change):
        sim.reset()
        lib.kqi_set_serv_addr(b"sim://market?seed=11&symbols=AAA")
        assert backtest(lib, end_time=b"2026-01-09", **change) == 0
        assert lib.kqi_subscribe(b"AAA", b"tick", False) == 0
        reports = money(run(lib, sim, 0, Trader(sim, lib, plan, "AAA")).of("execution_report"))
        assert len(reports) == len(plan)
        return reports

    base = fills(commission_ratio=0.0003)
    doubled = fills(commission_ratio=0.0006)
    slipped = fills(commission_ratio=0.0003, slippage_ratio=0.001)
    assert [(r["price"], r["volume"]) for r in doubled] == [(r["price"], r["volume"]) for r in base]
    # each commission is rounded to the cent once, so twice a rounded one may differ by that cent
    assert all(abs(d["commission"] - 2 * b["commission"]) <= Decimal("0.01") for b, d in zip(base, doubled))
    assert sum(d["commission"] for d in doubled) != sum(b["commission"] for b in base)
    assert all((s["price"] > b["price"]) if b["side"] == "buy" else (s["price"] < b["price"])
               for b, s in zip(base, slipped))


def test_backtest_figures_equal_the_ledger_of_the_order_events(sim, lib):
    lib.kqi_set_serv_addr(b"sim://market?seed=5&symbols=AAA,BBB")
    assert backtest(lib, start_time=b"2026-01-05", end_time=b"2026-01-09", commission_unit=5.0,
                    slippage_ratio=0.0005, match_mode=1) == 0
    lib.kqi_set_backtest_intraday(1)
    assert lib.kqi_subscribe(b"AAA,BBB", b"tick", False) == 0
    rec = Trader(sim, lib, {1: ("buy", 2000), 500: ("sell", 1500), 900: ("buy", 10**6), 1200: ("sell", 10**5),
                            2000: ("buy", 700), 9000: ("sell", 1200)}, "AAA")

    def resting(event):  # a bid that never fills, canceled at the day's end
        rec.trade(event)
        if event[0] == "tick" and event[1]["symbol"] == "BBB" and rec.seen == 1:
            call(lib, "kqi_place_order_pb", {"symbol": "BBB", "side": "buy", "volume": 100, "price": 0.01})

    rec.hook = resting
    run(lib, sim, 0, rec)
    (report,) = money(rec.of("backtest_finished"))
    statuses = {}
    for o in rec.of("order_status"):
        statuses[o["order_id"]] = o
    reports = money(rec.of("execution_report"))
    cash, held = Decimal(1_000_000), {}
    for r in reports:
        sign = -1 if r["side"] == "buy" else 1
        cash += sign * r["amount"] - r["commission"]
        held[r["symbol"]] = held.get(r["symbol"], 0) + -sign * r["volume"]
    last = {t["symbol"]: Decimal(str(t["price"])) for t in rec.of("tick")}
    value = sum(v * last[s] for s, v in held.items())
    assert report["final_cash"] == cash and report["market_value"] == value
    assert report["final_nav"] == cash + value and report["pnl"] == cash + value - 1_000_000
    assert report["commission"] == sum(r["commission"] for r in reports) and min(r["commission"] for r in reports) >= 5
    assert float(report["return"]) == pytest.approx(float(report["pnl"] / 1_000_000))
    assert (report["orders"], report["fills"]) == (len(statuses), len(reports)) == (7, 4)
    assert [report[k] for k in ("rejections", "canceled", "open")] == [
        sum(o["status"] == s for o in statuses.values()) for s in ("rejected", "canceled", "new")] == [2, 1, 0]
    assert [o["reason"] for o in statuses.values() if o["status"] == "canceled"] == ["day end"]
    navs = [Decimal(1_000_000)] + [d["nav"] for d in report["daily"]]
    peak, worst = navs[0], Decimal(0)
    for nav in navs:
        peak = max(peak, nav)
        worst = max(worst, peak - nav)
    assert report["max_drawdown_amount"] == worst
    # the account queries say the same afterwards
    account = money(call(lib, "kqi_get_cash_pb")[1])
    assert [account[k] for k in ("balance", "market_value", "nav", "pnl", "commission")] == [
        report[k] for k in ("final_cash", "market_value", "final_nav", "pnl", "commission")]
    assert money(call(lib, "kqi_get_account_status_pb")[1]) == report
    assert len(call(lib, "kqi_get_orders_pb")[1]["orders"]) == report["orders"]
    assert len(call(lib, "kqi_get_execution_reports_pb")[1]["execution_reports"]) == report["fills"]


# --- partial fills: transaction_ratio ------------------------------------------------

def ticks_csv(*ticks):
    """A CSV of AAA's ticks, each (time, price, volume); a time without a date is on 2026-01-05."""
    return "time,symbol,price,volume\n" + "".join(
        f"{t if ' ' in t else '2026-01-05 ' + t},AAA,{p},{v}\n" for t, p, v in ticks)


MORNING = ("09:30:00", "09:30:03", "09:30:06", "09:30:09", "09:30:12")
BUY, SELL, CANCEL = "buy", "sell", "cancel"
# (name, ticks, backtest settings, {nth tick of AAA: actions (side, volume, limit) or CANCEL},
#  execution reports (order, volume, price, commission), order_status events "order status filled [reason]").
# The spread is 0.01: in match mode 0 a buy pays the next tick's price + 0.01.
PARTIAL_FILLS = [
    ("0.29 of 100 is 29 (not 28.999...), the last share at the next tick",
     [(t, p, 100) for t, p in zip(MORNING, ("10", "10", "10.10"))], dict(transaction_ratio=0.29),
     {1: [(BUY, 30, None)]},
     [("o1", 29, "10.01", "0"), ("o1", 1, "10.11", "0")],
     ["o1 new 0", "o1 partially_filled 29", "o1 filled 30"]),
    ("a volume of 0, and 0.01 of 99, take nothing; 0.01 of 250 is 2",
     [(t, "10", v) for t, v in zip(MORNING, (100, 0, 99, 100, 250))], dict(transaction_ratio=0.01),
     {1: [(BUY, 3, None)]},
     [("o1", 1, "10.01", "0"), ("o1", 2, "10.01", "0")],
     ["o1 new 0", "o1 partially_filled 1", "o1 filled 3"]),
    ("a partial fill followed by a cancel: the rest ends, the filled part stays",
     [(t, "10", 100) for t in MORNING[:3]], dict(transaction_ratio=0.5),
     {1: [(BUY, 200, None)], 2: [CANCEL]},
     [("o1", 50, "10.01", "0")],
     ["o1 new 0", "o1 partially_filled 50", "o1 canceled 50"]),
    ("the close of an intraday backtest ends the rest: day end",
     [("14:59:54", "10", 100), ("14:59:57", "10", 100), ("2026-01-06 09:30:00", "10", 1000)],
     dict(transaction_ratio=0.5, intraday=1),
     {1: [(BUY, 100, None)]},
     [("o1", 50, "10.01", "0")],
     ["o1 new 0", "o1 partially_filled 50", "o1 canceled 50 day end"]),
    ("the end of the backtest leaves the order partially filled",
     [("14:59:54", "10", 100), ("14:59:57", "10", 100), ("2026-01-06 09:30:00", "10", 1000)],
     dict(transaction_ratio=0.5, end_time=b"2026-01-05"),
     {1: [(BUY, 100, None)]},
     [("o1", 50, "10.01", "0")],
     ["o1 new 0", "o1 partially_filled 50"]),
    ("a limit order fills over three ticks, none while the ask is over its limit",
     [(t, p, 100) for t, p in zip(MORNING, ("10", "9.99", "10", "9.98", "9.99"))], dict(transaction_ratio=0.4),
     {1: [(BUY, 100, "10.00")]},
     [("o1", 40, "10", "0"), ("o1", 40, "9.99", "0"), ("o1", 20, "10", "0")],
     ["o1 new 0", "o1 partially_filled 40", "o1 partially_filled 80", "o1 filled 100"]),
    ("a later part that the cash no longer covers is rejected: 100 x 11.00 > 1,099.00 left",
     [(t, p, 200) for t, p in zip(MORNING, ("10", "10", "10.99"))], dict(transaction_ratio=0.5, initial_cash=2100.0),
     {1: [(BUY, 200, None)]},
     [("o1", 100, "10.01", "0")],
     ["o1 new 0", "o1 partially_filled 100", "o1 rejected 100 insufficient cash at fill"]),
    ("... and one that it covers to the cent fills: 100 x 10.99 = 1,099.00",
     [(t, p, 200) for t, p in zip(MORNING, ("10", "10", "10.98"))], dict(transaction_ratio=0.5, initial_cash=2100.0),
     {1: [(BUY, 200, None)]},
     [("o1", 100, "10.01", "0"), ("o1", 100, "10.99", "0")],
     ["o1 new 0", "o1 partially_filled 100", "o1 filled 200"]),
    ("a part dearer than its share of the reservation leaves reserved only the cash left: 2,100 - 1,090",
     [(t, p, 200) for t, p in zip(MORNING, ("10", "10.89", "10.09"))], dict(transaction_ratio=0.5, initial_cash=2100.0),
     {1: [(BUY, 200, None)]},
     [("o1", 100, "10.9", "0"), ("o1", 100, "10.1", "0")],
     ["o1 new 0", "o1 partially_filled 100", "o1 filled 200"]),
    ("match mode 1: the first part at once, bounded by the last tick; the minimum commission per part",
     [(t, p, 100) for t, p in zip(MORNING, ("10", "10.20", "10.10"))],
     dict(transaction_ratio=0.5, match_mode=1, commission_ratio=0.0003, commission_unit=5.0),
     {1: [(BUY, 120, None)]},
     [("o1", 50, "10", "5"), ("o1", 50, "10.2", "5"), ("o1", 20, "10.1", "5")],
     ["o1 new 0", "o1 partially_filled 50", "o1 partially_filled 100", "o1 filled 120"]),
    ("the orders of a symbol share a tick's volume, the oldest first",
     [(t, "10", 100) for t in MORNING[:3]], dict(transaction_ratio=0.5),
     {1: [(BUY, 40, None), (BUY, 40, None)]},
     [("o1", 40, "10.01", "0"), ("o2", 10, "10.01", "0"), ("o2", 30, "10.01", "0")],
     ["o1 new 0", "o2 new 0", "o1 filled 40", "o2 partially_filled 10", "o2 filled 40"]),
    ("a sell in parts; a ratio of 1 takes the whole tick",
     [(t, "10", v) for t, v in zip(MORNING, (100, 30, 100))], dict(transaction_ratio=1.0, match_mode=1),
     {1: [(BUY, 100, None)], 2: [(SELL, 100, None)]},
     [("o1", 100, "10", "0"), ("o2", 30, "10", "0"), ("o2", 70, "10", "0")],
     ["o1 new 0", "o1 filled 100", "o2 new 0", "o2 partially_filled 30", "o2 filled 100"]),
]


# The cash reserved after each order_status of some cases: a buy of 200 at 10.00 reserves 2% over the ask,
# 10.22 a share (2,044.00); a part of 100 frees half of it, or more when the cash left is less.
RESERVED = {"a later part that the cash no longer covers is rejected: 100 x 11.00 > 1,099.00 left": [2044, 1022, 0],
            "... and one that it covers to the cent fills: 100 x 10.99 = 1,099.00": [2044, 1022, 0],
            "a part dearer than its share of the reservation leaves reserved only the cash left: 2,100 - 1,090":
                [2044, 1010, 0]}


@pytest.mark.parametrize("name, ticks, settings, plan, fills, statuses", PARTIAL_FILLS,
                         ids=[case[0] for case in PARTIAL_FILLS])
def test_an_order_takes_at_most_the_ratio_of_each_tick_s_volume(sim, lib, tmp_path, name, ticks, settings, plan,
                                                                fills, statuses):
    path = tmp_path / "ticks.csv"
    path.write_text(ticks_csv(*ticks))
    lib.kqi_set_serv_addr(b"csv://" + str(path).encode())
    settings = {"commission_ratio": 0.0, "initial_cash": 100_000.0, **settings}
    intraday = settings.pop("intraday", 0)
    assert backtest(lib, **settings) == 0, sim.backtest_error()
    lib.kqi_set_backtest_intraday(intraday)
    assert lib.kqi_subscribe(b"AAA", b"tick", False) == 0
    rec, seen, placed, reserved = Recorder(sim), [0], [], []

    def act(event):
        if event[0] == "order_status":
            reserved.append(money(call(lib, "kqi_get_cash_pb")[1])["frozen"])
        if event[0] != "tick":
            return
        seen[0] += 1
        for action in plan.get(seen[0], []):
            if action == CANCEL:
                req = json.dumps({"order_ids": placed}).encode()
                assert lib.kqi_cancel_orders_pb(req, len(req)) == 0
                continue
            side, volume, limit = action
            order = {"symbol": "AAA", "side": side, "volume": volume, **({"price": float(limit)} if limit else {})}
            status, body = call(lib, "kqi_place_order_pb", order)
            assert status == 0 and body["status"] == "new", body
            placed.append(body["order_id"])

    rec.hook = act
    run(lib, sim, 0, rec)
    reports = money(rec.of("execution_report"))
    assert [(r["order_id"], r["volume"], r["price"], r["commission"]) for r in reports] == [
        (o, v, Decimal(p), Decimal(c)) for o, v, p, c in fills]
    assert [" ".join(str(x) for x in (o["order_id"], o["status"], o["filled_volume"], o["reason"]) if x != "")
            for o in rec.of("order_status")] == statuses
    assert reserved == RESERVED.get(name, reserved)
    # Each order's figures are the sums of its parts; the account is their ledger, to the cent.
    cash = Decimal(settings["initial_cash"])
    for order in money(call(lib, "kqi_get_orders_pb")[1]["orders"]):
        parts = [r for r in reports if r["order_id"] == order["order_id"]]
        amount = sum(r["amount"] for r in parts)
        assert (order["filled_volume"], order["filled_amount"], order["commission"]) == (
            sum(r["volume"] for r in parts), amount, sum(r["commission"] for r in parts))
        if parts:
            assert float(order["avg_price"]) == pytest.approx(float(amount / order["filled_volume"]))
        cash += (amount if order["side"] == "sell" else -amount) - order["commission"]
    assert all(r["amount"] == r["price"] * r["volume"] for r in reports)
    (report,) = money(rec.of("backtest_finished"))
    account = money(call(lib, "kqi_get_cash_pb")[1])
    assert report["final_cash"] == account["balance"] == cash and report["fills"] == len(reports)
    still_open = [o for o in call(lib, "kqi_get_orders_pb")[1]["orders"] if o["status"] in ("new", "partially_filled")]
    assert report["open"] == len(still_open)
    assert 0 <= account["frozen"] <= account["balance"] and (account["frozen"] > 0) == any(
        o["side"] == "buy" for o in still_open)


SPLIT_CSV = """time,symbol,price,adj_factor
2026-01-05 09:30:00,AAA,20.00,1
2026-01-05 14:00:00,AAA,21.00,1
2026-01-06 09:30:00,AAA,10.00,2
2026-01-06 14:00:00,AAA,10.40,2
"""


@pytest.mark.parametrize("adjust, ticks, closes", [
    (0, [20, 21, 10, 10.4], [21, 10.4]),  # as traded
    (1, [10, 10.5, 10, 10.4], [10.5, 10.4]),  # forward: the latest prices as traded
    (2, [20, 21, 20, 20.8], [21, 20.8]),  # backward: the earliest prices as traded
])
def test_history_is_adjusted_as_asked_and_live_ticks_are_not(sim, lib, tmp_path, adjust, ticks, closes):
    path = tmp_path / "split.csv"  # a 2:1 split before the second day
    path.write_text(SPLIT_CSV)
    lib.kqi_set_serv_addr(b"csv://" + str(path).encode())
    assert backtest(lib, adjust=adjust, end_time=b"2026-01-06") == 0
    assert lib.kqi_subscribe(b"AAA", b"tick", False) == 0
    assert [t["price"] for t in run(lib, sim, 0).of("tick")] == [20, 21, 10, 10.4]
    history = call(lib, "kqi_history_ticks_pb", {"symbol": "AAA"})[1]
    assert [t["price"] for t in history["ticks"]] == ticks and history["adjust"] == adjust
    bars = call(lib, "kqi_history_bars_pb", {"symbol": "AAA", "frequency": "1d"})[1]["bars"]
    assert [b["close"] for b in bars] == closes


def test_backtest_settings_wait_for_a_market_and_leave_scripted_calls_alone(sim, lib):
    assert backtest(lib) == 0 and sim.market_state() == "off"
    assert call(lib, "kqi_get_account_status_pb") == (0, None)  # scripted: an empty response
    sim.market(seed=1, symbols=["AAA"])  # a market started later starts at the range's start
    assert sim._lib.kqsim_clock() == BACKTEST_START
    assert call(lib, "kqi_get_account_status_pb")[1]["state"] == "running"
    sim.script("kqi_set_backtest_config", status=-3)
    assert backtest(lib, start_time=b"bad") == -3  # a scripted status replaces the behaviour


BACKTEST_START = EPOCH - 570 * MINUTE  # 2026-01-05 00:00 UTC+8
