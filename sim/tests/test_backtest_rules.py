"""The backtest's rules, each pinned to its exact figure: the sessions a replay
honours, orders at and after the close, commission and slippage rounding, the
first day of a range and the report's figures.

Needs KQSIM_LIB=/path/to/libkqsdk.so (a build of sim/); skipped otherwise.
"""

import ctypes
import datetime as dt
from decimal import ROUND_CEILING, ROUND_HALF_UP, Decimal

import pytest

from test_market import (  # noqa: F401 (lib and sim are fixtures)
    LIB, TZ, Recorder, backtest, call, lib, money, run, sim)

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


def ms(text):
    return int(dt.datetime.fromisoformat(text).replace(tzinfo=TZ).timestamp() * 1000)


# An order placed at the first event of `name` at `when`: what becomes of it,
# by match mode and intraday. ("fill", time, price) or ("day end", time).
CLOSE_CASES = [
    ("tick", "2026-01-09 14:59:00", 0, 0, ("fill", "2026-01-12 09:30:00", 11.01)),  # the 15:00 tick is skipped
    ("tick", "2026-01-09 14:59:00", 0, 1, ("day end", "2026-01-09 15:00:00")),  # open at the close
    ("tick", "2026-01-09 14:59:00", 1, 1, ("fill", "2026-01-09 14:59:00", 10.40)),  # at once, inside a session
    ("bar", "2026-01-09 15:00:00", 1, 0, ("fill", "2026-01-12 09:30:00", 11.00)),  # not at once at the close
    ("bar", "2026-01-09 15:00:00", 1, 1, ("day end", "2026-01-09 15:00:00")),  # placed at the close: canceled
    ("bar", "2026-01-09 15:00:00", 0, 1, ("day end", "2026-01-09 15:00:00")),
    ("bar", "2026-01-09 11:30:00", 1, 1, ("fill", "2026-01-09 13:00:00", 10.30)),  # lunch: at the next tick
    ("schedule", "2026-01-09 16:00:00", 1, 1, ("day end", "2026-01-09 16:00:00")),  # evening
    ("schedule", "2026-01-10 16:00:00", 1, 0, ("fill", "2026-01-12 09:30:00", 11.00)),  # weekend
    ("schedule", "2026-01-10 16:00:00", 1, 1, ("day end", "2026-01-10 16:00:00")),  # no trading day
    ("schedule", "2026-01-12 09:00:00", 0, 1, ("fill", "2026-01-12 09:30:00", 11.01)),  # before the open: that day's
]


@pytest.mark.parametrize("name, when, mode, intraday, outcome", CLOSE_CASES)
def test_orders_fill_only_inside_the_sessions_and_day_orders_end_at_the_close(
        sim, lib, tmp_path, name, when, mode, intraday, outcome):
    replay(lib, sim, tmp_path, SESSIONS_CSV, match_mode=mode)
    lib.kqi_set_backtest_intraday(intraday)
    assert lib.kqi_subscribe(b"AAA", b"tick,60s", False) == 0
    lib.kqi_schedule.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    assert lib.kqi_schedule(b"1d", when[11:].encode()) == 0
    rec = Recorder(sim)

    def place(event):
        if event[0] == name and event[2] == ms(when) and not rec.placed:
            rec.placed = call(lib, "kqi_place_order_pb", {"symbol": "AAA", "side": "buy", "volume": 100})[1]

    rec.placed, rec.hook = None, place
    run(lib, sim, 0, rec)
    assert rec.placed and rec.placed["status"] == "new"
    final = rec.of("order_status")[-1]
    fills = rec.of("execution_report")
    if outcome[0] == "fill":
        assert [(f["created_at"], f["price"]) for f in fills] == [(ms(outcome[1]), outcome[2])]
        assert final["status"] == "filled"
    else:
        assert fills == [] and (final["status"], final["reason"], final["updated_at"]) == (
            "canceled", "day end", ms(outcome[1]))


# --- the rules of a fill and of the report, each at the boundary that tells a wrong computation -------

CENT = Decimal("0.01")
RULES_CSV = """time,symbol,price,volume
2026-01-09 09:30:00,AAA,10.01,100
2026-01-09 10:00:00,AAA,12.34,100
2026-01-12 09:30:00,AAA,11.57,100
"""


def slipped(price, ratio, buy):
    """The documented slippage: ceil(p * ratio) to the cent, at least a cent, against the order."""
    by = max(CENT, (price * ratio).quantize(CENT, ROUND_CEILING))
    return price + by if buy else max(CENT, price - by)


def commission(amount, ratio, minimum=Decimal(0)):
    """The documented commission: amount * ratio rounded to the cent, at least the minimum."""
    return max((amount * ratio).quantize(CENT, ROUND_HALF_UP), minimum)


class PlanTrader(Recorder):
    """Places {tick number: side} orders of 100 AAA as the ticks arrive."""

    def __init__(self, sim, lib, plan):
        super().__init__(sim)
        self.lib, self.plan, self.seen = lib, plan, 0
        self.hook = self.trade

    def trade(self, event):
        if event[0] == "tick":
            self.seen += 1
            if self.seen in self.plan:
                call(self.lib, "kqi_place_order_pb", {"symbol": "AAA", "side": self.plan[self.seen], "volume": 100})


def test_slippage_is_rounded_up_and_commission_to_the_nearest_cent(sim, lib, tmp_path):
    ratio, slip = Decimal("0.0003"), Decimal("0.001")
    replay(lib, sim, tmp_path, RULES_CSV, match_mode=1, slippage_ratio=float(slip), commission_ratio=float(ratio))
    assert lib.kqi_subscribe(b"AAA", b"tick", False) == 0
    reports = money(run(lib, sim, 0, PlanTrader(sim, lib, {1: "buy", 2: "sell"})).of("execution_report"))
    expected = []
    for side, price in (("buy", Decimal("10.01")), ("sell", Decimal("12.34"))):
        # 10.01 * 0.001 = 0.01001 and 12.34 * 0.001 = 0.01234: fractions of a cent far below one half
        assert Decimal("0") < (price * slip / CENT) % 1 < Decimal("0.5")
        fill = slipped(price, slip, side == "buy")
        amount = fill * 100
        expected.append((side, fill, amount, commission(amount, ratio)))
    # buy: 10.03, commission 1003 * 0.0003 = 0.3009 -> 0.30; sell: 12.32, 1232 * 0.0003 = 0.3696 -> 0.37
    assert [(s, str(p), str(c)) for s, p, _, c in expected] == [("buy", "10.03", "0.30"), ("sell", "12.32", "0.37")]
    assert (Decimal("1003") * ratio / CENT) % 1 < Decimal("0.5")  # the buy's commission: below half a cent over
    assert [(r["side"], r["price"], r["amount"], r["commission"]) for r in reports] == expected


@pytest.mark.parametrize("start, days", [
    (b"2026-01-09 15:00:00", ["2026-01-09", "2026-01-12"]),  # the close itself is in the range: that day is kept
    (b"2026-01-09 15:00:00.001", ["2026-01-12"]),
    (b"2026-01-09 14:59:59.999", ["2026-01-09", "2026-01-12"]),
])
def test_a_range_keeps_the_day_whose_close_it_holds(sim, lib, tmp_path, start, days):
    replay(lib, sim, tmp_path, RULES_CSV, start_time=start, initial_cash=5000.0)
    lib.kqi_set_backtest_intraday(1)
    (report,) = run(lib, sim, 0).of("backtest_finished")
    assert [d["date"] for d in report["daily"]] == days
    assert (report["trading_days"], report["first_day"], report["last_day"]) == (len(days), days[0], days[-1])
    assert report["daily"][0]["nav"] == 5000


def test_pnl_counts_a_position_still_open_at_the_end(sim, lib, tmp_path):
    initial, ratio, minimum = Decimal(100_000), Decimal("0.0003"), Decimal(5)
    replay(lib, sim, tmp_path, RULES_CSV, match_mode=1, initial_cash=float(initial), commission_ratio=float(ratio),
           commission_unit=float(minimum))
    assert lib.kqi_subscribe(b"AAA", b"tick", False) == 0
    rec = run(lib, sim, 0, PlanTrader(sim, lib, {1: "buy"}))  # bought at 10.01 and held to the end
    (report,) = money(rec.of("backtest_finished"))
    amount = Decimal("10.01") * 100
    cash = initial - amount - commission(amount, ratio, minimum)  # 100000 - 1001 - 5 = 98994
    nav = cash + 100 * Decimal("11.57")  # valued at the last price
    assert (report["final_cash"], report["market_value"], report["final_nav"]) == (cash, 1157, nav)
    assert report["pnl"] == nav - initial == Decimal("151")  # not the cash's -1006, nor the unrealised 156
    assert Decimal(str(report["return"])) == (nav - initial) / initial
    # each day's close values the position at that day's last price
    assert [d["nav"] for d in report["daily"]] == [cash + 100 * Decimal("12.34"), nav]
    assert money(call(lib, "kqi_get_cash_pb")[1])["pnl"] == report["pnl"]


# Rounding at the boundaries a double product gets wrong: (price, commission_ratio, slippage_ratio,
# the buy's and the sell's fill price and commission). 100 shares are bought, then sold at the same quote.
EXACT_CASES = {
    # 50.00 * 0.0003 = 0.015 exactly, a tie: half a cent up (the double product is 1.4999999999999998 cents)
    "commission tie": ("0.50", "0.0003", "0", ("0.50", "0.02"), ("0.50", "0.02")),
    # 1.00 * 0.024999999999999998 = 0.024999999999999998, just under a half: down (in doubles 2.5 cents)
    "commission under a half": ("0.01", "0.024999999999999998", "0", ("0.01", "0.02"), ("0.01", "0.02")),
    # 1.00 * 0.07 = 0.07 exactly: not up (in doubles 7.000000000000001 cents)
    "slippage whole": ("1.00", "0", "0.07", ("1.07", "0"), ("0.93", "0")),
    # 1.00 * 0.07000000001 = 0.0700000000100: up, however little over the cent it is
    "slippage just over": ("1.00", "0", "0.07000000001", ("1.08", "0"), ("0.92", "0")),
    # the smallest double: a power of ten far past the product's width; a cent of slippage, no commission
    "smallest ratios": ("1.00", "5e-324", "5e-324", ("1.01", "0"), ("0.99", "0")),
}


@pytest.mark.parametrize("price, ratio, slip, buy, sell", EXACT_CASES.values(), ids=EXACT_CASES.keys())
def test_commission_and_slippage_are_exact_for_the_ratio_as_written(sim, lib, tmp_path, price, ratio, slip, buy, sell):
    csv = f"time,symbol,price,volume\n2026-01-09 09:30:00,AAA,{price},100\n2026-01-09 10:00:00,AAA,{price},100\n"
    replay(lib, sim, tmp_path, csv, match_mode=1, commission_ratio=float(ratio), slippage_ratio=float(slip))
    assert lib.kqi_subscribe(b"AAA", b"tick", False) == 0
    reports = money(run(lib, sim, 0, PlanTrader(sim, lib, {1: "buy", 2: "sell"})).of("execution_report"))
    assert [(r["side"], r["price"], r["commission"]) for r in reports] == [
        ("buy", Decimal(buy[0]), Decimal(buy[1])), ("sell", Decimal(sell[0]), Decimal(sell[1]))]
    for (fill, fee), side in ((buy, "buy"), (sell, "sell")):  # the figures are the documented rules'
        quote = Decimal(price)
        assert Decimal(fill) == (slipped(quote, Decimal(slip), side == "buy") if slip != "0" else quote)
        assert Decimal(fee) == commission(Decimal(fill) * 100, Decimal(ratio))
