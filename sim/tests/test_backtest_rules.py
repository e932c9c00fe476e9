"""The backtest's rules, each pinned to its exact figure: the sessions a replay
honours, orders at and after the close, commission and slippage rounding, the
first day of a range and the report's figures.

Needs KQSIM_LIB=/path/to/libkqsdk.so (a build of sim/); skipped otherwise.
"""

import pytest

from test_market import (  # noqa: F401 (lib and sim are fixtures)
    LIB, backtest, call, lib, run, sim)

pytestmark = pytest.mark.skipif(not LIB, reason="KQSIM_LIB not set")

# One symbol around a weekend, with ticks in and out of the sessions
# (09:30-11:30 and 13:00-15:00 of a weekday, each close itself outside).
SESSIONS_CSV = """time,symbol,price,volume
2026-01-09 09:30:00,AAA,10.00,100
2026-01-09 11:29:59,AAA,10.05,100
2026-01-09 11:30:00,AAA,10.10,100
2026-01-09 12:00:00,AAA,10.20,100
2026-01-09 13:00:00,AAA,10.30,100
2026-01-09 14:59:00,AAA,10.40,100
2026-01-09 15:00:00,AAA,10.50,100
2026-01-09 16:00:00,AAA,10.60,100
2026-01-10 10:00:00,AAA,10.70,100
2026-01-12 09:29:59,AAA,10.80,100
2026-01-12 09:30:00,AAA,11.00,100
"""
REPLAYED = [10.00, 10.05, 10.30, 10.40, 11.00]  # the ticks inside the sessions
SKIPPED = 6


def replay(lib, sim, tmp_path, text, **settings):
    path = tmp_path / "ticks.csv"
    path.write_text(text)
    lib.kqi_set_serv_addr(b"csv://" + str(path).encode())
    assert sim.market_state() == "on", sim.market_error()
    assert backtest(lib, **{"start_time": b"2026-01-09", "end_time": b"2026-01-12", **settings}) == 0, \
        sim.backtest_error()


def test_a_replay_delivers_and_counts_only_ticks_inside_the_sessions(sim, lib, tmp_path):
    replay(lib, sim, tmp_path, SESSIONS_CSV)
    assert lib.kqi_subscribe(b"AAA", b"tick,60s", False) == 0
    rec = run(lib, sim, 0)
    assert [t["price"] for t in rec.of("tick")] == REPLAYED
    assert [b["close"] for b in rec.of("bar")] == REPLAYED  # one tick a minute: bars of the same ticks
    (report,) = rec.of("backtest_finished")
    assert report["skipped_ticks"] == SKIPPED
    # the Saturday has only a skipped tick: not a trading day
    assert (report["trading_days"], [d["date"] for d in report["daily"]]) == (2, ["2026-01-09", "2026-01-12"])
    history = call(lib, "kqi_history_ticks_pb", {"symbol": "AAA"})[1]["ticks"]
    assert [t["price"] for t in history] == REPLAYED
    assert call(lib, "kqi_get_account_status_pb")[1]["skipped_ticks"] == SKIPPED


def test_a_replay_with_no_tick_inside_the_sessions_fails_and_says_why(sim, lib, tmp_path):
    path = tmp_path / "weekend.csv"
    path.write_text("time,symbol,price\n2026-01-10 10:00:00,AAA,10.00\n2026-01-09 15:00:00,AAA,10.00\n")
    lib.kqi_set_serv_addr(b"csv://" + str(path).encode())
    assert sim.market_state() == "failed" and "inside the trading sessions" in sim.market_error()


def test_the_seeded_market_skips_nothing(sim, lib):
    lib.kqi_set_serv_addr(b"sim://market?seed=3&symbols=AAA")
    assert backtest(lib, start_time=b"2026-01-09", end_time=b"2026-01-09") == 0
    assert call(lib, "kqi_get_account_status_pb")[1]["skipped_ticks"] == 0
