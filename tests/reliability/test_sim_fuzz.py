"""Fuzzing the simulated SDK's inputs: CSV files, market and backtest settings, orders.

A seeded hypothesis run in a child process (a crash or a hang fails the test,
not the session): each example writes a small CSV file or a seeded market's
address, a backtest configuration and a plan of orders, runs the backtest and
checks the end report against the order events:

- a refusal (a failed market, a refused configuration) says why in
  kqi_get_ext_errormsg, and a CSV refusal names its file;
- cash and every position never go negative, fill by fill (replayed from the
  execution reports), and end where the report and the queries say;
- the final net value is the cash plus the market value, which is the sum of
  the positions' values; no commission is negative;
- under a transaction_ratio, every order's filled volume, amount and
  commission are the sums of its parts, and its status says whether it filled
  whole, in part or not at all.

Budget: C_SDK_SIM_FUZZ_EXAMPLES (3000, about 20 s; 2000 under the sanitizers;
HYPOTHESIS_PROFILE=long: 100000).
"""

import json
import os

from _reliability import run_python

# Under the sanitizers (make test-asan) each example costs about 2.5 times as much.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
EXAMPLES = int(os.environ.get("C_SDK_SIM_FUZZ_EXAMPLES", "100000" if os.environ.get("HYPOTHESIS_PROFILE") == "long"
                              else "2000" if SANITIZED else "3000"))

FUZZ = r"""
import ctypes as C, itertools, json, os, random, sys, tempfile
from decimal import Decimal
from hypothesis import HealthCheck, given, settings, strategies as st
import c_sdk  # noqa: F401  the simulator the module loaded, which kqsim then finds by name
import kqsim

examples = int(sys.argv[1])
sim = kqsim.Simulator()
lib = sim.sdk()
CALLBACK = kqsim.CALLBACK
CSV = os.path.join(tempfile.mkdtemp(), "ticks.csv")
seen_outcomes = dict.fromkeys(["refused config", "refused market", "run", "fill", "partial fill", "rejected at fill"], 0)

def call(fn, request):
    req = json.dumps(request).encode()
    res, n = C.c_void_p(), C.c_int()
    status = getattr(lib, fn)(req, len(req), C.byref(res), C.byref(n))
    body = C.string_at(res.value, n.value) if res.value and n.value > 0 else b""
    return status, json.loads(body, parse_float=Decimal) if body else None

# Hypothesis picks from pools made once from their own seed: one draw per
# value keeps an example cheap (a strategy's draws cost more than the run).
pool = random.Random(7)


# A pool of 100: common values nine times in ten; the first is common (hypothesis shrinks to it).
def weighted(common, rare):
    return [common[i % len(common)] if i % 10 else rare[i // 10 % len(rare)] for i in range(1, 101)]


# Session instants of Friday 2026-01-09 to Tuesday 2026-01-13 (a close or a lunch among them),
# and times past the limits.
DAYS = ["2026-01-09", "2026-01-12", "2026-01-13"]
TIMES = [f"{d} {h:02}:{m:02}:{s:02}" for d in DAYS for h in (9, 10, 11, 13, 14, 15) for m in (0, 29, 30, 59)
         for s in (0, 3, 57)]
BAD_TIMES = ["-9223372036854775808", "9223372036854775807", "-28800001", "2201-01-01 09:30:00",
             "2026-02-30 10:00:00", "2026-02-29 10:00:00", "2026-01-09 25:00:00", "", "x"]
PRICES = weighted([f"{pool.uniform(1, 30):.2f}" for _ in range(50)],
                  ["0.005", "0.01", "10000000", *(f"{pool.uniform(0.01, 1e7):.2f}" for _ in range(3))])
BAD_PRICES = ["0.004", "10000000.01", "1e9", "-1", "nan", "inf", "oops", ""]
VOLUMES = weighted([str(pool.randint(0, 10**6)) for _ in range(50)], ["0", "1", "1000000000000000"])
BAD_VOLUMES = ["1.5", "1000000000000001", "-5", "x"]
good_row = st.tuples(st.sampled_from(TIMES), st.sampled_from(["A", "B"]), st.sampled_from(PRICES),
                     st.sampled_from(VOLUMES))
BAD_ROWS = [*([t, "A", "10", "100"] for t in BAD_TIMES), *(["2026-01-09 10:00:00", "A", p, "100"] for p in BAD_PRICES),
            *(["2026-01-09 10:00:00", "A", "10", v] for v in BAD_VOLUMES)]


# good nine times in ten, else good with one of bad put in.
def mostly(good, bad):
    return st.tuples(good, st.integers(0, 9), st.sampled_from(bad)).map(
        lambda t: t[0] if t[1] != 7 else [*t[0][:len(t[0]) // 2], t[2], *t[0][len(t[0]) // 2:]])


rows = mostly(st.lists(good_row, min_size=1, max_size=12, unique_by=lambda r: (r[0], r[1])), BAD_ROWS)
QUERY = ["seed=3", "tick_ms=1800000", "cash=0.6", "cash=1e15", "spread=0", "spread=1000000", "volatility=1",
         "symbols=A:0.01,B:10000000", "commission=0.1", "history_days=0"]
BAD_QUERY = ["tick_ms=5", "cash=1e16", "volatility=2", "symbols=A:1e8", "history_days=31", "bogus=1"]
# Only coarse tick grids run: a fine grid would make an example slow, not different.
source = st.one_of(rows.map(lambda r: ("csv", r)), mostly(st.lists(st.sampled_from(QUERY), max_size=4), BAD_QUERY).map(
    lambda q: ("sim", ["tick_ms=3600000", "symbols=A,B", *q])))
# (start, end, cash, commission_ratio, commission_unit, slippage_ratio, match_mode, intraday,
# transaction_ratio): all in range nine times in ten, else one of them out of range.
GOOD_CONFIGS = list(itertools.product(
    ["2026-01-09", "2026-01-09 14:59:57", "1767916800000"], ["2026-01-13", "2026-01-12", "2026-01-13 15:00:00"],
    [1e5, 1e4, 1e6, 0.01, 0.6, 1.0, 1e12], [0.0003, 0.0, 0.1], [0.0, 0.5, 5.0, 1e6], [0.0, 0.001, 0.1], [0, 1],
    [False, True], [0.0, 0.1, 0.003, 1.0]))
BAD_SETTINGS = [(0, "-9223372036854775808"), (0, "2026-02-30"), (0, "2201-01-01"), (1, "9223372036854775807"),
                (1, "2026-02-29"), (1, "2026-01-08"), (2, 0.0), (2, 2e12), (2, float("nan")), (3, 0.2), (3, -0.1),
                (4, -1.0), (4, 2e6), (5, 0.2), (6, 2), (6, -1), (8, 1.5), (8, -0.1)]
config = st.tuples(st.sampled_from(GOOD_CONFIGS), st.integers(0, 9), st.sampled_from(BAD_SETTINGS)).map(
    lambda t: t[0] if t[1] != 7 else tuple(t[2][1] if i == t[2][0] else v for i, v in enumerate(t[0])))
# (nth tick of the symbol, symbol, side, volume, limit price or None for a market order)
ORDERS = [(pool.randint(1, 6), pool.choice("AB"), pool.choice(["buy", "buy", "sell"]),
           pool.randint(1, 2000) if pool.random() < 0.9 else pool.choice([10**9, 10**12]),
           None if pool.random() < 0.7 else pool.choice([0.01, 9.99, 10.5, 1e7, 1e9])) for _ in range(500)]
plan = st.lists(st.sampled_from(ORDERS), min_size=1, max_size=8)

def start_market(kind, spec):
    if kind == "csv":
        with open(CSV, "w") as f:
            f.write("time,symbol,price,volume\n" + "".join(",".join(r) + "\n" for r in spec))
        lib.kqi_set_serv_addr(b"csv://" + CSV.encode())
    else:
        lib.kqi_set_serv_addr(("sim://market?" + "&".join(spec)).encode())

def check_refusal():
    why = lib.kqi_get_ext_errormsg().decode()
    assert why, "a refusal without a reason"
    return why

@settings(max_examples=examples, derandomize=True, deadline=None, database=None,
          suppress_health_check=list(HealthCheck))
@given(source=source, config=config, plan=plan)
def test_invariants(source, config, plan):
    sim.reset()
    events = []
    seen = {}
    orders = {}
    for at, symbol, side, volume, price in plan:
        request = {"symbol": symbol, "side": side, "volume": volume}
        if price is not None:
            request["price"] = price
        orders.setdefault((symbol, at), []).append(request)

    def on_event(name, data, length):
        payload = json.loads(C.string_at(data, length), parse_float=Decimal)
        events.append((name.decode(), payload))
        if name == b"tick":
            seen[payload["symbol"]] = n = seen.get(payload["symbol"], 0) + 1
            for request in orders.get((payload["symbol"], n), []):
                call("kqi_place_order_pb", request)

    callback = CALLBACK(on_event)
    lib.kqi_set_event_callback_pb(callback)
    start, end, cash, ratio, unit, slippage, mode, intraday, volume_share = config
    status = lib.kqi_set_backtest_config(start.encode(), end.encode(), cash, volume_share, ratio, unit, slippage,
                                         0.0, 0.0, 0, mode, 0)
    if status:
        assert status == kqsim.BACKTEST_BAD_CONFIG and check_refusal() == sim.backtest_error()
        seen_outcomes["refused config"] += 1
        return
    lib.kqi_set_backtest_intraday(int(intraday))
    start_market(*source)
    if sim.market_state() != "on":
        why = check_refusal()
        assert why == sim.market_error()
        assert source[0] != "csv" or why.startswith("csv file " + CSV)
        seen_outcomes["refused market"] += 1
        return
    assert lib.kqi_subscribe(b"*", b"tick,60s", False) == 0
    assert lib.kqi_run() == 0
    lib.kqi_set_event_callback_pb(CALLBACK())
    reports = [p for n, p in events if n == "backtest_finished"]
    assert len(reports) == 1
    report = reports[0]
    # Replays cash and positions fill by fill from the execution reports.
    ledger, held = Decimal(report["initial_cash"]), {}
    for name, p in events:
        if name != "execution_report":
            continue
        assert p["commission"] >= 0 and p["amount"] == p["price"] * p["volume"]
        sign = -1 if p["side"] == "buy" else 1
        ledger += sign * p["amount"] - p["commission"]
        held[p["symbol"]] = held.get(p["symbol"], 0) - sign * p["volume"]
        assert ledger >= 0 and held[p["symbol"]] >= 0, (p, ledger, held)
    assert ledger == report["final_cash"] >= 0
    assert report["commission"] >= 0 and all(d["cash"] >= 0 for d in report["daily"])
    assert report["final_nav"] == report["final_cash"] + report["market_value"]
    assert report["pnl"] == report["final_nav"] - report["initial_cash"]
    positions = call("kqi_get_positions_pb", {})[1]["positions"]
    assert {p["symbol"]: p["volume"] for p in positions} == {s: v for s, v in held.items() if v}
    assert all(p["volume"] > 0 and p["available"] >= 0 for p in positions)
    assert sum(p["market_value"] for p in positions) == report["market_value"]
    account = call("kqi_get_cash_pb", {})[1]
    assert account["balance"] == report["final_cash"] and account["nav"] == report["final_nav"]
    assert 0 <= account["frozen"] <= account["balance"] and account["available"] >= 0
    # Every order's figures are the sums of its execution reports, in parts or whole.
    parts = {}
    for name, p in events:
        if name == "execution_report":
            volume, amount, fee = parts.get(p["order_id"], (0, 0, 0))
            parts[p["order_id"]] = (volume + p["volume"], amount + p["amount"], fee + p["commission"])
    for o in call("kqi_get_orders_pb", {})[1]["orders"]:
        assert (o["filled_volume"], o["filled_amount"], o["commission"]) == parts.get(o["order_id"], (0, 0, 0)), o
        assert (o["status"] == "filled") == (o["filled_volume"] == o["volume"]), o
        assert (o["status"] == "partially_filled") == (o["status"] not in ("filled", "rejected", "canceled")
                                                        and o["filled_volume"] > 0), o
    rejected = [p for n, p in events if n == "order_status" and p["status"] == "rejected"]
    assert all(p["reason"] for p in rejected)
    seen_outcomes["run"] += 1
    seen_outcomes["fill"] += any(n == "execution_report" for n, _ in events)
    seen_outcomes["partial fill"] += any(n == "order_status" and p["status"] == "partially_filled" for n, p in events)
    seen_outcomes["rejected at fill"] += any(p["reason"].endswith("at fill") or p["reason"] == "amount out of range"
                                             for p in rejected)

test_invariants()
sim.reset()
print(json.dumps(seen_outcomes))
"""


def test_simulator_inputs_keep_the_account_invariants():
    done = run_python(FUZZ, str(EXAMPLES), timeout=600)
    print(done.stdout.decode())
    assert done.returncode == 0, done.stderr.decode()[-6000:]
    outcomes = json.loads(done.stdout)
    # Every kind of outcome came up: the run exercised the fills, not only the refusals.
    assert all(outcomes.values()), outcomes
