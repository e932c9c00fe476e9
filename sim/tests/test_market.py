"""The simulator's market mode, through ctypes and kqsim.py.

Needs KQSIM_LIB=/path/to/libkqsdk.so (a build of sim/); skipped otherwise.
"""

import csv
import ctypes
import json
import os
import sys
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
    **{fn: BUFFER for fn in ("kqi_last_tick_pb", "kqi_history_ticks_pb", "kqi_history_bars_pb",
                             "kqi_place_order_pb", "kqi_get_orders_pb", "kqi_get_execution_reports_pb",
                             "kqi_get_cash_pb", "kqi_get_positions_pb")},
}


@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL(LIB)
    for name, (restype, argtypes) in PROTOS.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = restype, argtypes
    return lib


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
    assert sim.market_error() == "line 2: bad price"
    lib.kqi_set_serv_addr(b"sim://market?seed=7&symbols=AAA:10,BBB&cash=5000")
    assert sim.market_state() == "on" and call(lib, "kqi_get_cash_pb")[1]["initial"] == 5000
    with pytest.raises(ValueError, match="history_days"):
        sim.market(history_days=99)
    assert sim.market_state() == "on"  # a refused configuration leaves the market as it was
