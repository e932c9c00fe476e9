"""The simulator under bad input: times and amounts at and past their limits.

Each case runs in a child process with a time limit, since the faults it pins
were hangs (a run that never returns while holding the interpreter), crashes
and wrong figures. A case is a snippet run after PRELUDE; it fills `out`,
which the parent checks.

Needs KQSIM_LIB=/path/to/libkqsdk.so (a build of sim/); skipped otherwise.
"""

import json
import os
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
LIB = os.environ.get("KQSIM_LIB")
pytestmark = pytest.mark.skipif(not LIB, reason="KQSIM_LIB not set")
TIMEOUT = 120  # seconds; a case takes well under one, also under the sanitizers

PRELUDE = r"""
import ctypes as C, json, os, sys, tempfile
import kqsim
LIB = os.environ["KQSIM_LIB"]
sim = kqsim.Simulator(LIB)
sim.reset()
lib = sim.sdk()
CALLBACK = kqsim.CALLBACK
out = {}
events = []
plan = {}  # {(symbol, nth tick of it): order request}, placed as that tick arrives
seen = {}

def call(fn, request=None):
    req = json.dumps(request or {}).encode()
    res, n = C.c_void_p(), C.c_int()
    status = getattr(lib, fn)(req, len(req), C.byref(res), C.byref(n))
    body = C.string_at(res.value, n.value) if res.value and n.value > 0 else b""
    return status, json.loads(body) if body else None

def on_event(name, data, length):
    payload = json.loads(C.string_at(data, length))
    events.append([name.decode(), payload])
    if name == b"tick":
        key = (payload["symbol"], seen.get(payload["symbol"], 0) + 1)
        seen[payload["symbol"]] = key[1]
        if key in plan:
            call("kqi_place_order_pb", plan[key])

callback = CALLBACK(on_event)
lib.kqi_set_event_callback_pb(callback)

def backtest(start=b"2026-01-05", end=b"2026-01-06", cash=1e6, ratio=0.0003, unit=0.0, slippage=0.0, mode=0):
    return lib.kqi_set_backtest_config(start, end, cash, 0.0, ratio, unit, slippage, 0.0, 0.0, 0, mode, 0)

def csv_market(text):
    path = os.path.join(tempfile.mkdtemp(), "ticks.csv")
    with open(path, "w") as f:
        f.write(text)
    lib.kqi_set_serv_addr(b"csv://" + path.encode())
    return path

def errormsg():
    return lib.kqi_get_ext_errormsg().decode()

def run():
    lib.kqi_run()
    return [name for name, _ in events]

def of(name):
    return [p for n, p in events if n == name]
"""


def run_case(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "sim" / "python"), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", PRELUDE + code + "\nprint(json.dumps(out))"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr.decode()
    return json.loads(done.stdout, parse_float=Decimal)


# --- times: a documented range, real calendar dates ---------------------------------

LOW, HIGH = "-9223372036854775808", "9223372036854775807"
FIRST_MS, LAST_MS = -28_800_000, 7_289_625_599_999  # 1970-01-01 00:00:00.000 and 2200-12-31 23:59:59.999 UTC+8

# (start_time, end_time, the field a refusal names or None)
BACKTEST_RANGES = [
    (LOW, "2026-01-06", "start_time"),
    ("-9223372036854775807", HIGH, "start_time"),
    ("2026-01-05", HIGH, "end_time"),
    (str(FIRST_MS - 1), str(FIRST_MS + 86_400_000), "start_time"),
    (str(FIRST_MS), str(FIRST_MS + 86_400_000), None),
    ("1969-12-31", "1970-01-02", "start_time"),
    ("1970-01-01", "1970-01-02", None),
    ("2200-12-30", "2200-12-31", None),  # the end's day ends at LAST_MS
    (str(LAST_MS - 86_400_000), str(LAST_MS), None),
    (str(LAST_MS - 86_400_000), str(LAST_MS + 1), "end_time"),
    ("2200-12-30", "2201-01-01", "end_time"),
    ("2026-02-30", "2026-02-31", "start_time"),
    ("2026-02-28", "2026-02-29", "end_time"),  # 2026 is no leap year
    ("2028-02-28", "2028-02-29", None),
    ("2100-02-28", "2100-02-29", "end_time"),  # nor is 2100
    ("2000-02-28", "2000-02-29", None),
    ("2026-04-31", "2026-05-01", "start_time"),
    ("2026-04-30", "2026-05-01", None),
]


@pytest.mark.parametrize("start, end, refused", BACKTEST_RANGES)
def test_backtest_range_is_checked_before_any_arithmetic_and_a_run_returns(start, end, refused):
    out = run_case(f"""
lib.kqi_set_serv_addr(b"sim://market?seed=7&symbols=AAA")
out["status"] = backtest({start.encode()!r}, {end.encode()!r})
out["error"] = errormsg()
out["events"] = run()[-1:]
""")
    if refused is None:
        assert (out["status"], out["error"]) == (0, "")
        assert out["events"] == ["backtest_finished"]
    else:
        given = start if refused == "start_time" else end
        assert out["status"] == 1005
        assert out["error"].startswith(f'{refused} "{given}" must be YYYY-MM-DD'), out["error"]
        assert "years 1970 to 2200" in out["error"]
        assert out["events"] == []  # nothing configured: no market work, the run returns


# (start_time, end_time, accepted): at most 366 x 24 h from the start to the (inclusive) end.
RANGE_LENGTHS = [
    ("2024-01-01 00:00:00", "2025-01-01 00:00:00", True),  # exactly 366 x 24 h, over a leap year
    ("2024-01-01 00:00:00", "2025-01-01 00:00:00.001", False),
    ("2024-01-01", "2024-12-31", True),  # the end's day ends 1 ms before 366 x 24 h
    ("2024-01-01", "2025-01-01", False),
]


@pytest.mark.parametrize("start, end, accepted", RANGE_LENGTHS)
def test_a_range_of_366_days_is_accepted_and_its_refusal_states_the_same_rule(start, end, accepted):
    out = run_case(f"""
lib.kqi_set_serv_addr(b"sim://market?seed=7&symbols=AAA")
out["status"] = backtest({start.encode()!r}, {end.encode()!r})
out["error"] = errormsg()
out["report"] = of("backtest_finished") if run() else []
""")
    if accepted:
        assert (out["status"], out["error"]) == (0, "")
        assert out["report"][0]["last_day"] == "2024-12-31"
    else:
        assert out["status"] == 1005
        assert out["error"] == "the range from start_time to end_time must be at most 366 days (of 24 h)"


CSV_HEAD = "time,symbol,price,volume\n"

# (time of a tick, accepted); another follows it, inside the sessions, for an accepted time outside them
CSV_TIMES = [
    (LOW, False),
    (HIGH, False),
    (str(FIRST_MS - 1), False),
    (str(FIRST_MS), True),
    ("2200-12-31 23:59:59.999", True),
    ("2201-01-01 00:00:00", False),
    ("2026-02-31 10:00:00", False),
    ("2026-02-29 10:00:00", False),
    ("2028-02-29 10:00:00", True),
    ("2026-01-05 24:00:00", False),
]


@pytest.mark.parametrize("when, accepted", CSV_TIMES)
def test_csv_times_lie_in_the_range_and_a_refusal_names_file_line_and_value(when, accepted):
    out = run_case(f"""
path = csv_market({CSV_HEAD + "# a comment\n" + when + ",A,10,100\n2026-01-05 10:00:00,B,10,100\n"!r})
out["path"] = path
out["state"] = sim.market_state()
out["error"] = errormsg()
out["market_error"] = sim.market_error()
out["subscribe"] = lib.kqi_subscribe(b"A", b"tick", False)
out["after"] = errormsg()
""")
    if accepted:
        assert (out["state"], out["error"], out["subscribe"]) == ("on", "", 0)
    else:
        expected = f'csv file {out["path"]} line 3: bad time "{when}": expected '
        assert out["state"] == "failed" and out["error"].startswith(expected), out["error"]
        assert out["market_error"] == out["error"] and "years 1970 to 2200" in out["error"]
        # a call the failed market refuses says why as well
        assert (out["subscribe"], out["after"]) == (1002, out["error"])


def test_a_one_day_backtest_over_the_first_and_last_accepted_ticks_returns():
    out = run_case(f"""
csv_market({CSV_HEAD + "1970-01-01 09:30:00,A,10,100\n2200-12-31 14:59:59.999,A,11,100\n"!r})
out["early"] = backtest(b"1970-01-01", b"1970-01-01")
lib.kqi_subscribe(b"A", b"tick,60s,1d", False)
run()
out["early_report"] = of("backtest_finished")
events.clear()
out["late"] = backtest(b"2200-12-31", b"2200-12-31")
lib.kqi_subscribe(b"A", b"tick,60s,1d", False)
run()
out["late_events"] = [n for n, _ in events]
out["late_report"] = of("backtest_finished")
""")
    assert out["early"] == out["late"] == 0
    assert [r["trading_days"] for r in out["early_report"] + out["late_report"]] == [1, 1]
    assert out["late_events"] == ["tick", "bar", "bar", "backtest_finished"]


# --- amounts: no accepted row or fill overflows --------------------------------------

# (rows, accepted or the reason's start); an amount is price x volume in cents, the file's sum at most 1e18.
CSV_AMOUNTS = [
    (["2026-01-05 09:30:00,A,1000000000,1000000000000000"], 'bad price "1000000000"'),
    (["2026-01-05 09:30:00,A,10000000.01,1"], 'bad price "10000000.01"'),
    (["2026-01-05 09:30:00,A,10000000,100000000000"], "the amounts (price x volume) of the file add up"),
    (["2026-01-05 09:30:00,A,0.004,1"], 'bad price "0.004"'),
    (["2026-01-05 09:30:00,A,10,1000000000000001"], 'bad volume "1000000000000001"'),
    (["2026-01-05 09:30:00,A,10,1.5"], 'bad volume "1.5"'),
    (["2026-01-05 09:30:00,A,10,1000000000000000", "2026-01-05 09:30:03,A,10,1"],
     "the amounts (price x volume) of the file add up"),
    (["2026-01-05 09:30:00,A,0.01,1000000000000000"] * 1000 + ["2026-01-05 09:30:00,A,0.01,1"],
     "the volumes of the file add up to more than 1e18"),
]


@pytest.mark.parametrize("rows, reason", CSV_AMOUNTS)
def test_csv_amounts_are_bounded_and_refused_with_their_line(rows, reason):
    out = run_case(f"""
path = csv_market({CSV_HEAD + "\n".join(rows) + "\n"!r})
out["path"], out["error"] = path, errormsg()
""")
    assert out["error"] == f'csv file {out["path"]} line {len(rows) + 1}: ' + out["error"].split(": ", 1)[1]
    assert out["error"].split(": ", 1)[1].startswith(reason), out["error"]


def test_the_largest_accepted_amounts_come_out_exact():
    # 10.00 x 1e15 is 1e18 cents, the file's limit: the tick and its bar carry it to the cent.
    out = run_case(f"""
csv_market({CSV_HEAD + "2026-01-05 09:30:00,A,10,1000000000000000\n"!r})
out["error"] = errormsg()
lib.kqi_subscribe(b"A", b"tick,60s", False)
sim.set_horizon(120_000)
run()
out["tick"], out["bar"] = of("tick")[0], of("bar")[0]
""")
    assert out["error"] == ""
    assert out["tick"]["cum_amount"] == out["tick"]["last_amount"] == 10**16 == out["bar"]["amount"]
    assert out["tick"]["cum_volume"] == 10**15 == out["bar"]["volume"]


# --- cash and positions at the fill --------------------------------------------------

GAP = CSV_HEAD + "2026-01-09 14:59:57,A,10.00,100\n2026-01-12 09:30:00,A,{monday},100\n"


@pytest.mark.parametrize("monday, filled", [("11.00", False), ("10.52", False), ("10.51", True)])
def test_a_buy_that_an_overnight_gap_makes_unaffordable_is_rejected_at_the_fill(monday, filled):
    # Mode 0, cash 10,000: 950 bought at Friday's close of 10.00 fill at Monday's first ask, a cent
    # over its price. An ask of 10.52 (cost 9,994.00 + 3.00) the cash pays; 10.53 (10,003.50 + 3.00) not.
    out = run_case(f"""
csv_market({GAP.format(monday=monday)!r})
out["config"] = backtest(b"2026-01-09", b"2026-01-12", cash=10000.0)
lib.kqi_subscribe(b"A", b"tick", False)
plan[("A", 1)] = {{"symbol": "A", "side": "buy", "volume": 950}}
run()
out["statuses"] = [(o["status"], o["reason"]) for o in of("order_status")]
out["fills"] = of("execution_report")
out["report"] = of("backtest_finished")[0]
out["cash"] = call("kqi_get_cash_pb")[1]
""")
    report, cash = out["report"], out["cash"]
    assert out["config"] == 0
    if filled:
        assert out["statuses"] == [["new", ""], ["filled", ""]]
        assert (out["fills"][0]["price"], out["fills"][0]["amount"], out["fills"][0]["commission"]) == (
            Decimal("10.52"), 9994, 3)
        assert report["final_cash"] == Decimal("3") and cash["balance"] == 3
    else:
        assert out["statuses"] == [["new", ""], ["rejected", "insufficient cash at fill"]]
        assert out["fills"] == [] and report["fills"] == 0 and report["rejections"] == 1
        assert report["final_cash"] == 10000 == cash["balance"] == cash["available"] and cash["frozen"] == 0
    assert report["final_nav"] == report["final_cash"] + report["market_value"]


def test_a_fill_spends_its_own_reservation_and_the_free_cash_not_another_order_s():
    # Cash 10,000 reserves 5,111.53 for 500 and 4,600.38 for 450 bought at Friday's close of 10.00.
    # Monday's ask of 11.00 makes the first cost 5,501.65: more than its reservation plus the
    # 288.09 left free, so it is rejected although the cash would pay it; the second then fills.
    out = run_case(f"""
csv_market({GAP.format(monday="10.99")!r})
backtest(b"2026-01-09", b"2026-01-12", cash=10000.0)
lib.kqi_subscribe(b"A", b"tick", False)
def place_both(name, data, length, first=[True]):
    on_event(name, data, length)
    if name == b"tick" and first[0]:
        first[0] = False
        for volume in (500, 450):
            call("kqi_place_order_pb", {{"symbol": "A", "side": "buy", "volume": volume}})
callback2 = CALLBACK(place_both)
lib.kqi_set_event_callback_pb(callback2)
run()
out["final"] = [(o["volume"], o["status"], o["reason"]) for o in call("kqi_get_orders_pb")[1]["orders"]]
out["report"] = of("backtest_finished")[0]
""")
    assert out["final"] == [[500, "rejected", "insufficient cash at fill"], [450, "filled", ""]]
    assert out["report"]["final_cash"] == Decimal("5048.51")


@pytest.mark.parametrize("cash, sold", [(0.60, False), (0.99, False), (1.00, True)])
def test_a_sell_whose_minimum_commission_the_cash_cannot_pay_is_rejected(cash, sold):
    # Mode 1 at 0.01 with a minimum commission of 0.50: the buy leaves cash - 0.51; the sell brings
    # 0.01 and costs 0.50, which cash 1.00 just pays (to 0.00) and 0.99 does not.
    out = run_case(f"""
csv_market({CSV_HEAD + "2026-01-05 09:30:00,A,0.01,100\n2026-01-05 09:30:03,A,0.01,100\n"!r})
backtest(cash={cash}, unit=0.5, mode=1)
lib.kqi_subscribe(b"A", b"tick", False)
plan[("A", 1)] = {{"symbol": "A", "side": "buy", "volume": 1}}
plan[("A", 2)] = {{"symbol": "A", "side": "sell", "volume": 1}}
run()
out["statuses"] = [(o["side"], o["status"], o["reason"]) for o in of("order_status")]
out["report"] = of("backtest_finished")[0]
out["positions"] = call("kqi_get_positions_pb")[1]["positions"]
""")
    report, after_buy = out["report"], Decimal(str(cash)) - Decimal("0.51")
    assert out["statuses"][:2] == [["buy", "new", ""], ["buy", "filled", ""]]
    if sold:
        assert out["statuses"][2:] == [["sell", "new", ""], ["sell", "filled", ""]]
        assert report["final_cash"] == 0 and out["positions"] == []
    else:
        assert out["statuses"][2:] == [["sell", "new", ""], ["sell", "rejected", "insufficient cash at fill"]]
        assert report["final_cash"] == after_buy and [p["volume"] for p in out["positions"]] == [1]
        assert report["market_value"] == Decimal("0.01")
    assert report["final_nav"] == report["final_cash"] + report["market_value"] >= 0
    assert report["commission"] == (1 if sold else Decimal("0.5"))


def test_values_past_64_bits_are_exact_and_a_fill_past_the_limit_is_refused():
    # 1e12 shares bought at 0.01 are worth 1e21 cents at 1e7: the net value is exact, and the sell,
    # whose proceeds no account figure can hold, is rejected.
    out = run_case(f"""
csv_market({"time,symbol,price\n2026-01-05 09:30:00,A,0.01\n2026-01-05 09:30:03,A,10000000\n"
            "2026-01-05 09:30:06,A,10000000\n"!r})
backtest(cash=1e12, ratio=0.0, mode=1)
lib.kqi_subscribe(b"A", b"tick", False)
plan[("A", 1)] = {{"symbol": "A", "side": "buy", "volume": 10**12}}
plan[("A", 2)] = {{"symbol": "A", "side": "sell", "volume": 10**12}}
run()
out["statuses"] = [(o["side"], o["status"], o["reason"]) for o in of("order_status")]
out["report"] = of("backtest_finished")[0]
out["cash"] = call("kqi_get_cash_pb")[1]
""")
    report = out["report"]
    assert out["statuses"] == [["buy", "new", ""], ["buy", "filled", ""], ["sell", "new", ""],
                               ["sell", "rejected", "amount out of range"]]
    assert report["final_cash"] == 10**12 - 10**10 and report["market_value"] == 10**19
    assert report["final_nav"] == report["final_cash"] + report["market_value"] == out["cash"]["nav"]
    assert report["pnl"] == report["final_nav"] - 10**12


def test_a_limit_order_whose_reservation_is_past_64_bits_is_rejected_when_placed():
    out = run_case("""
lib.kqi_set_serv_addr(b"sim://market?symbols=A:10")
out["order"] = call("kqi_place_order_pb", {"symbol": "A", "side": "buy", "volume": 10**12, "price": 1e9})[1]
out["cash"] = call("kqi_get_cash_pb")[1]
""")
    assert (out["order"]["status"], out["order"]["reason"]) == ("rejected", "insufficient cash")
    assert out["cash"]["frozen"] == 0


# --- requests, timers and schedules ---------------------------------------------------

def test_request_times_and_schedules_out_of_range_are_refused_with_a_reason():
    out = run_case("""
lib.kqi_set_serv_addr(b"sim://market?symbols=A")
out["history"] = [call("kqi_history_ticks_pb", {"symbol": "A", "start": start})[0]
                  for start in (1e30, -1e30, 9.3e18, "2026-02-30 10:00:00", -28_800_000)]
out["history_error"] = errormsg()
out["schedule"] = lib.kqi_schedule(b"0d", b"10:00:00")
out["schedule_error"] = errormsg()
out["subscribe"] = lib.kqi_subscribe(b"A", b"5m", False)
out["subscribe_error"] = errormsg()
out["unknown"] = lib.kqi_subscribe(b"ZZZ", b"tick", False)
out["unknown_error"] = errormsg()
sim.reset()
out["after_reset"] = errormsg()
""")
    assert out["history"] == [1003, 1003, 1003, 1003, 0]
    assert out["history_error"].startswith("start must be YYYY-MM-DD")
    assert out["schedule"] == -1 and out["schedule_error"].startswith('kqi_schedule: date_rule "0d" must be')
    assert out["subscribe"] == 1003 and '"5m"' in out["subscribe_error"]
    assert out["unknown"] == 1004 and out["unknown_error"] == 'kqi_subscribe: unknown symbol in "ZZZ"'
    assert out["after_reset"] == ""


def test_the_clock_and_the_run_stay_inside_the_range():
    # An epoch past the range is held at its end; a horizon of 2^63 - 1 stops there.
    out = run_case("""
sim._lib.kqsim_set_epoch.argtypes = [C.c_longlong]
sim._lib.kqsim_clock.restype = C.c_longlong
sim._lib.kqsim_set_epoch(2**63 - 1)
out["epoch"] = sim._lib.kqsim_clock()
sim._lib.kqsim_set_epoch(1767576600000)
lib.kqi_user_timer(2**31 - 1, 2**31 - 1)
sim.set_horizon(2**63 - 1)
out["timers"] = len(run())
out["clock"] = sim._lib.kqsim_clock()
out["code"] = lib.kqi_get_stop_error_code()
""")
    assert out["epoch"] == LAST_MS
    assert out["clock"] == LAST_MS and out["code"] == 1001
    assert out["timers"] == (LAST_MS - 1767576600000 - (2**31 - 1)) // (2**31 - 1) + 1


# --- a refusal quotes a bounded prefix of what it refuses -------------------------------

HUGE = 3 << 20  # a 3 MiB value
# (code refusing a value of HUGE bytes (3,145,728), the text before the quoted value, the value's first 64 bytes)
LONG_VALUES = [
    ('backtest(b"9" * HUGE, b"2026-01-06")', "start_time ", "9" * 64),
    ('backtest(b"2026-01-05", b"2026-01-06" + b" " * (HUGE - 10))', "end_time ", "2026-01-06" + " " * 54),
    ('lib.kqi_subscribe(b"A", b"9" * (HUGE - 1) + b"s", False)', 'kqi_subscribe: bad symbols "A" or frequency ', "9" * 64),
    ('lib.kqi_subscribe(("x" + "\u00e9" * (HUGE // 2 - 1) + "y").encode(), b"tick", False)', "kqi_subscribe: unknown symbol in ",
     "x" + "\u00e9" * 31),  # 63 bytes: the 64th is inside a character
    ('lib.kqi_schedule(b"1" * (HUGE - 1) + b"d", b"10:00:00")', "kqi_schedule: date_rule ", "1" * 64),
    ('call("kqi_last_tick_pb", {"symbols": "Z" * HUGE})[0]', "unknown symbol ", "Z" * 64),
    ('lib.kqi_set_serv_addr(b"sim://market?" + b"k" * HUGE + b"=1")', "unknown market option ", "k" * 64),
    ('csv_market("time,symbol,price\\n" + "9" * HUGE + ",A,10\\n")', "/ticks.csv line 2: bad time ", "9" * 64),
    ('csv_market("time,symbol,price\\n2026-01-05 09:30:00,A," + "1" * HUGE + "\\n")', "/ticks.csv line 2: bad price ",
     "1" * 64),
    ('lib.kqi_set_serv_addr(b"csv://" + b"/" * HUGE)', "csv file ", "/" * 64),  # longer than any path
]


@pytest.mark.parametrize("code, before, prefix", LONG_VALUES)
def test_a_refusal_quotes_at_most_64_bytes_of_the_value_and_its_length(code, before, prefix):
    out = run_case(f"""
HUGE = {HUGE}
lib.kqi_set_serv_addr(b"sim://market?symbols=A")
{code}
out["error"] = errormsg()  # decodes strictly: a whole UTF-8 character at the cut
""")
    assert (before + f'"{prefix}"... ({HUGE} bytes)') in out["error"][:200], out["error"][:200]
    assert len(out["error"]) < 300


# --- frequencies: canonical only, and a bar's written from its value ------------------

# (frequency, accepted); each is asked of history and subscribed, then a run delivers its bars
FREQUENCIES = [
    ("60s", True),
    ("86400s", True),
    ("1d", True),
    ("060s", False),
    ("0" * 700 + "60s", False),  # was a bar with a 703-character frequency
    ("0" * 900 + "60s", False),  # overflowed the payload's stack room (SIGSEGV)
    ("86401s", False),
    ("0s", False),
    ("+60s", False),
]


@pytest.mark.parametrize("frequency, accepted", FREQUENCIES, ids=lambda v: v if len(str(v)) < 12 else "long")
def test_a_frequency_must_be_canonical_and_a_bar_names_it_as_asked(frequency, accepted):
    out = run_case(f"""
frequency = {frequency!r}
lib.kqi_set_serv_addr(b"sim://market?seed=7&symbols=A")
backtest(b"2026-01-05", b"2026-01-06")
out["history"] = call("kqi_history_bars_pb", {{"symbol": "A", "frequency": frequency, "count": 1}})
out["subscribe"] = lib.kqi_subscribe(b"A", frequency.encode(), False)
out["error"] = errormsg()
run()
out["bars"] = sorted({{bar["frequency"] for bar in of("bar")}})
""")
    status, history = out["history"]
    if accepted:
        assert (status, out["subscribe"], out["error"]) == (0, 0, "")
        assert [bar["frequency"] for bar in history["bars"]] == [frequency] and out["bars"] == [frequency]
    else:
        assert (status, out["subscribe"], out["bars"]) == (1003, 1003, [])
        assert history == {"error": 'frequency must be "<N>s" or "1d"'}
        assert len(out["error"]) < 300


# --- every refusal says why -------------------------------------------------------------

# (code that is refused, the status or market state it gives, the start of kqi_get_ext_errormsg)
REFUSALS = [
    ('lib.kqi_set_serv_addr(b"csv:///no/such/ticks.csv")', "failed",
     "csv file /no/such/ticks.csv: cannot open: No such file or directory"),
    ('lib.kqi_set_serv_addr(b"csv://" + tempfile.mkdtemp().encode())', "failed", "csv file /"),
    ('csv_market("time,symbol\\n")', "failed", "csv file /"),
    ('lib.kqi_set_serv_addr(b"sim://market?tick_ms=5")', "failed", "tick_ms must be an integer in 100..3600000"),
    ('backtest(b"2026-01-09", b"2026-01-05")', 1005, 'end_time "2026-01-05" lies before start_time "2026-01-09"'),
    ("backtest(cash=0.0)", 1005, "initial_cash 0 must be at least 0.01"),
    ('backtest(slippage=float("nan"))', 1005, "slippage_ratio nan must be in 0..0.1"),
    ('backtest(b"2026-01-05", b"2027-01-06")', 1005, "the range from start_time to end_time must be at most 366 days"),
]


@pytest.mark.parametrize("code, outcome, reason", REFUSALS)
def test_every_refusal_sets_the_error_text(code, outcome, reason):
    out = run_case(f"""
lib.kqi_set_serv_addr(b"sim://market?symbols=A")
out["status"] = {code}
out["state"] = sim.market_state()
out["error"] = errormsg()
""")
    assert out["state" if isinstance(outcome, str) else "status"] == outcome
    assert out["error"].startswith(reason), out["error"]
