"""Runs examples/backtest.py end to end on the simulated SDK's backtest mode."""

import csv
import datetime as dt
import importlib
import importlib.util
import json
import math
import pathlib
import random
import re
import shlex
import statistics
import subprocess
import sys
import textwrap

import pytest

from stopped_runs import INTERRUPTED_BACKTEST

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
BACKTEST = EXAMPLES / "backtest.py"
SUMMARY_KEYS = {"start", "end", "trading_days", "events", "orders", "fills", "commission", "final_nav", "return",
                "max_drawdown", "max_drawdown_daily", "max_drawdown_minute", "sharpe_ratio", "round_trips",
                "win_rate", "benchmark", "settings", "versions", "run"}
SYMBOLS = ("SHSE.600000", "SZSE.000001")
UTC8 = dt.timezone(dt.timedelta(hours=8))

# Runs the example's main() with its event callable wrapped so that the raw
# order events reach a file, for the test's own ledger.
RECORDING = textwrap.dedent(f"""
    import json, sys
    sys.path.insert(0, {str(EXAMPLES)!r})
    import backtest
    from c_sdk_research.strategy import Strategy
    events = []
    call = Strategy.__call__
    def recording(self, name, payload):
        if name in ("execution_report", "order_status", "backtest_finished"):
            events.append([name, json.loads(payload)])
        call(self, name, payload)
    Strategy.__call__ = recording
    code = backtest.main(sys.argv[2:])
    with open(sys.argv[1], "w") as f:
        json.dump(events, f)
    sys.exit(code)
    """)


def cents(x):
    return round(x * 100)


def run(tmp_path, *args, record=False):
    summary = tmp_path / "summary.json"
    events = tmp_path / "events.json"
    command = [sys.executable, *(["-c", RECORDING, str(events)] if record else [str(BACKTEST)]), *args,
               "--output", str(tmp_path), "--json", str(summary)]
    proc = subprocess.run(command, capture_output=True, text=True, timeout=300, cwd=tmp_path)
    result = json.loads(summary.read_text()) if summary.exists() else None
    return proc, result, (json.loads(events.read_text()) if record and events.exists() else None)


# the options of a backtest's settings and their keys in the summary's settings
OPTIONS = {"--start": ("start", str), "--end": ("end", str), "--seed": ("seed", int),
           "--initial-cash": ("initial_cash", float), "--commission-ratio": ("commission_ratio", float),
           "--commission-unit": ("commission_unit", float), "--slippage-ratio": ("slippage_ratio", float),
           "--match-mode": ("match_mode", int), "--transaction-ratio": ("transaction_ratio", float),
           "--reference": ("reference", str), "--fast": ("fast", int), "--slow": ("slow", int), "--budget": ("budget", float)}
DEFAULTS = {"start": "2026-01-05", "end": "2026-01-30", "seed": 7, "initial_cash": 1e6, "commission_ratio": 0.0003,
            "commission_unit": 0.0, "slippage_ratio": 0.0, "match_mode": 0, "transaction_ratio": 0.0,
            "reference": "2026-01-05", "fast": 5, "slow": 20, "budget": 0.25}


def check_settings(s, args, csv_file=None):
    """The summary records every setting that decides the result as the
    command line gave it (or its default), the versions, the date and the
    command line."""
    given = dict(DEFAULTS)
    for option, value in zip(args, args[1:]):
        if option in OPTIONS:
            key, kind = OPTIONS[option]
            given[key] = kind(value)
    if "--csv" in args:
        csv_file = csv_file or EXAMPLES / "data" / "week_ticks.csv"
    recorded = dict(s["settings"])
    strategy = recorded.pop("strategy")
    shipped = str(EXAMPLES / "strategies" / "crossover.py")
    assert strategy == {"name": "moving-average crossover", "fast": given.pop("fast"), "slow": given.pop("slow"),
                        "budget": given.pop("budget"), "source": f"{shipped}:Crossover", "class": "Crossover",
                        "file": shipped}
    if csv_file:
        given.update(source="csv", csv=str(csv_file.resolve()), seed=None, tick_ms=None,
                     address="csv://" + str(csv_file.resolve()),
                     **dict.fromkeys(("volatility", "drift", "correlation", "gap", "profile", "history_days",
                                      "reference")))
    else:  # the seeded market's price model at the simulator's defaults, but for a reference day given
        moved = "" if given["reference"] == DEFAULTS["reference"] else f"&reference={given['reference']}"
        given.update(source="seeded", csv=None, tick_ms=3000,
                     address=f"sim://market?seed={given['seed']}&tick_ms=3000&symbols={','.join(SYMBOLS)}{moved}",
                     volatility=0.02, drift=0.0, correlation=0.0, gap=None, profile=1.0, history_days=5)
    assert recorded == {**given, "symbols": list(SYMBOLS), "intraday": True, "spread": 0.01, "spread_ratio": 0.0}
    assert cents(s["initial_cash"]) == cents(given["initial_cash"]) == cents(s["sdk_report"]["initial_cash"])
    assert s["versions"]["python"] == ".".join(map(str, sys.version_info[:3]))
    assert s["versions"]["c_sdk"].startswith("0.") and s["versions"]["kqsdk"]
    command = shlex.split(s["run"]["command"])
    assert command[0].endswith("backtest.py") and command[1:len(args) + 1] == list(args)
    made = dt.datetime.fromisoformat(s["run"]["date"])
    assert abs((dt.datetime.now(dt.UTC) - made).total_seconds()) < 600


def ledger_of(events, initial):
    """The books that the order events alone give, in cents."""
    cash, commission, fills, status, parts, last = cents(initial), 0, 0, {}, {}, {}
    for name, e in events:
        if name == "execution_report":
            amount, fee = cents(e["amount"]), cents(e["commission"])
            cash += (-amount if e["side"] == "buy" else amount) - fee
            commission += fee
            fills += 1
            parts[e["order_id"]] = parts.get(e["order_id"], 0) + 1
        elif name == "order_status":
            status[e["order_id"]] = e["status"]
            last[e["order_id"]] = e
    outcomes = list(status.values())
    return {"final_cash": cash, "commission": commission, "fills": fills, "orders": len(status),
            "orders_filled_in_parts": sum(n > 1 for n in parts.values()),
            "partially_filled": sum(0 < e["filled_volume"] < e["volume"] for e in last.values()),
            "rejections": outcomes.count("rejected"), "canceled": outcomes.count("canceled"),
            "open": sum(s not in ("filled", "canceled", "rejected") for s in outcomes)}


@pytest.mark.parametrize("args, days, resting", [
    (["--start", "2026-01-07", "--end", "2026-01-09", "--initial-cash", "250000"], 3, 2),
    # a replay has no prices before its first tick: no resting bids then
    (["--csv", "--match-mode", "1", "--slippage-ratio", "0.001", "--commission-unit", "5",
      "--commission-ratio", "0.0005"], 5, 0),
    # partial fills: a buy of a quarter of the cash takes some 200 shares of a tick (of 100 to 4,000)
    (["--start", "2026-01-07", "--end", "2026-01-09", "--transaction-ratio", "0.1", "--commission-unit", "5"], 3, None),
    # a range on a moved reference day: no warning (standard error holds the progress lines alone)
    (["--start", "2025-06-04", "--end", "2025-06-05", "--reference", "2025-06-04"], 2, None),
], ids=["seeded", "csv-current-price-slippage-minimum-commission", "seeded-partial-fills", "seeded-reference-moved"])
def test_summary_equals_the_sdk_report_and_the_ledger_of_the_order_events(tmp_path, args, days, resting):
    proc, s, events = run(tmp_path, *args, record=True)
    assert proc.returncode == 0, proc.stderr
    # off a terminal: one plain progress line a day, none redrawn
    assert "\r" not in proc.stderr
    lines = re.findall(r"^\[[# ]{30}\] day (\d+)\S* (\S+) ", proc.stderr, re.MULTILINE)
    assert len(lines) == len(proc.stderr.splitlines()), proc.stderr
    assert lines == [(str(i), d["date"]) for i, d in enumerate(s["daily"], 1)]
    assert "matches the simulator's end-of-backtest report to the cent" in proc.stdout
    assert SUMMARY_KEYS <= s.keys() and s["finished"] and not s["interrupted"]
    assert s["trading_days"] == days and len(s["daily"]) == days
    assert s["mismatches"] == {} and s["skipped_ticks"] == 0
    check_settings(s, args)

    finished = [e for name, e in events if name == "backtest_finished"]
    assert len(finished) == 1 and events[-1][0] == "backtest_finished"
    report = finished[0]
    ledger = ledger_of(events, report["initial_cash"])
    assert ledger["fills"] > 0 and resting in (None, ledger["canceled"])  # trades, and the resting bids canceled
    for key in ("final_cash", "commission"):  # money, to the cent: summary, report, order events
        assert cents(s[key]) == cents(report[key]) == ledger[key], key
    for key in ("fills", "orders", "rejections", "canceled", "open"):
        assert s[key] == report[key] == ledger[key], key
    for key in ("orders_filled_in_parts", "partially_filled"):
        assert s[key] == ledger[key], key
    assert bool(s["orders_filled_in_parts"]) == ("--transaction-ratio" in args)
    assert s["events"] == sum(s["event_counts"].values())
    assert cents(s["final_nav"]) == cents(report["final_nav"]) == cents(s["final_cash"]) + cents(s["market_value"])
    assert s["return"] == pytest.approx(report["return"], abs=1e-12)
    assert s["max_drawdown"] == pytest.approx(report["max_drawdown"], abs=1e-9)
    assert [d["date"] for d in s["daily"]] == [d["date"] for d in report["daily"]]
    assert [cents(d["nav"]) for d in s["daily"]] == [cents(d["nav"]) for d in report["daily"]]

    chart = tmp_path / "backtest.png"
    if importlib.util.find_spec("matplotlib"):
        assert s["chart"] == str(chart) and chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("source, start, end, days", [
    ([], "2026-01-05", "2026-01-07 12:00:00", ["2026-01-05", "2026-01-06"]),  # ends before the last close
    ([], "2026-01-05", "2026-01-07 14:59:59.999", ["2026-01-05", "2026-01-06"]),
    ([], "2026-01-05", "2026-01-07 15:00:00", ["2026-01-05", "2026-01-06", "2026-01-07"]),
    ([], "2026-01-05 15:00:00", "2026-01-07", ["2026-01-05", "2026-01-06", "2026-01-07"]),  # closed at once
    ([], "2026-01-05 15:00:00.001", "2026-01-07", ["2026-01-06", "2026-01-07"]),
    ([], "2026-01-09 15:00:00", "2026-01-12 12:00:00", ["2026-01-09"]),  # a close, a weekend, no close
    (["--csv"], "2026-01-05 15:00:00", "2026-01-07", ["2026-01-05", "2026-01-06", "2026-01-07"]),
    (["--csv"], "2026-01-05", "2026-01-07 12:00:00", ["2026-01-05", "2026-01-06"]),
], ids=["end-12:00", "end-before-close", "end-at-close", "start-at-close", "start-after-close", "friday-close",
        "csv-start-at-close", "csv-end-12:00"])
def test_the_books_close_the_days_the_simulator_closes(tmp_path, source, start, end, days):
    """A trading day is the range's when its close (15:00:00) lies in it: a
    range that ends before a close does not close that day, one that starts
    at exactly 15:00:00 closes it at once, with nothing traded."""
    proc, s, _ = run(tmp_path, *source, "--start", start, "--end", end, "--no-chart", "--quiet")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert [d["date"] for d in s["daily"]] == days and s["trading_days"] == len(days) and s["mismatches"] == {}
    if start.endswith("15:00:00"):
        assert cents(s["daily"][0]["nav"]) == cents(s["daily"][0]["cash"]) == cents(s["initial_cash"])


def test_the_default_four_weeks(tmp_path):
    proc, s, _ = run(tmp_path, "--no-chart")
    assert proc.returncode == 0, proc.stderr
    assert (s["start"], s["end"], s["trading_days"]) == ("2026-01-05", "2026-01-30", 20)
    assert (s["first_day"], s["last_day"]) == ("2026-01-05", "2026-01-30")
    assert s["mismatches"] == {} and s["events"] > 150_000  # 3-second ticks on two symbols
    # the figures that the README gives for the default run
    readme = " ".join((ROOT / "README.md").read_text().split())
    b = s["benchmark"]
    for figure in (f"return of {s['return']:+.2%} over the 20 days, {s['fills']} fills paying "
                   f"{s['commission']:,.2f} in commission",
                   f"{s['max_drawdown_daily']:.2%} at the daily closes and {s['max_drawdown_minute']:.2%} on the "
                   f"minute equity", f"{s['winning_round_trips']} of {s['round_trips']} round trips won",
                   f"returns {b['return']:+.2%} over the same days"):
        assert figure in readme


@pytest.mark.parametrize("args, message", [
    # the SDK's reason after the status, naming the setting or the file
    (["--start", "2026-13-01"], 'the backtest configuration was refused with status 1005: start_time "2026-13-01" '),
    (["--start", "2026-01-09", "--end", "2026-01-05"], "the backtest configuration was refused with status 1005: "
                                                        'end_time "2026-01-05" lies before start_time "2026-01-09"'),
    (["--initial-cash", "0"], "the backtest configuration was refused with status 1005: initial_cash 0 "),
    (["--csv", "/nonexistent/ticks.csv"], "the market did not start: status 1002: "
                                          "csv file /nonexistent/ticks.csv: cannot open"),
    (["--fast", "20", "--slow", "20"], "slow must be more than fast (20), not 20"),
    (["--fast", "abc"], "--fast abc: fast must be a whole number, not 'abc'"),
    (["--initial-cash", "nan"], "argument --initial-cash: expected a number, not 'nan'"),
    (["--match-mode", "2"], "argument --match-mode: invalid choice: 2"),
    (["--transaction-ratio", "1.01"], "argument --transaction-ratio: expected a number from 0 to 1, not '1.01'"),
    (["--reference", "2026-01-04"], "argument --reference: expected a weekday YYYY-MM-DD of the years 1970 to 2200, "
                                    "not '2026-01-04'"),
    # a weekend; a range outside the replayed file
    (["--start", "2026-01-10", "--end", "2026-01-11"], "backtest: the range 2026-01-10 to 2026-01-11 holds no "
                                                        "trading day\n"),
    (["--csv", "--start", "2026-02-02", "--end", "2026-02-06"],
     f"backtest: the range 2026-02-02 to 2026-02-06 holds no trading day of {EXAMPLES / 'data' / 'week_ticks.csv'}"),
], ids=["bad-date", "end-before-start", "no-cash", "missing-csv", "windows", "not-a-number", "nan", "match-mode",
        "transaction-ratio", "reference-on-a-sunday", "weekend", "csv-outside"])
def test_a_bad_setting_is_reported_and_nothing_runs(tmp_path, args, message):
    proc, s, _ = run(tmp_path, "--quiet", *args)
    assert proc.returncode == 2 and message in proc.stderr and s is None, proc.stderr
    assert proc.stdout == ""


# The SDK's extended error text (what its last refusal said) follows the status.
REFUSING = textwrap.dedent(f"""
    import sys
    sys.path[:0] = [{str(EXAMPLES)!r}, {str(ROOT / "sim" / "python")!r}]
    import backtest, kqsim
    sim = kqsim.Simulator()
    sim.script(sys.argv[1], status=int(sys.argv[2]))
    sim.script("kqi_get_ext_errormsg", text=sys.argv[3])
    sys.exit(backtest.main(["--quiet", "--no-chart"]))
    """)


@pytest.mark.parametrize("function, status, message", [
    ("kqi_set_backtest_config", 1005, "the backtest configuration was refused with status 1005: "),
    ("kqi_subscribe", 1002, "subscribe SHSE.600000,SZSE.000001 tick:noquotes failed with status 1002: "),
])
def test_a_refusal_is_reported_with_the_sdks_reason(tmp_path, function, status, message):
    reason = "csv file /p/x.csv line 3: bad time \"2026-02-31 10:00:00\""
    proc = subprocess.run([sys.executable, "-c", REFUSING, function, str(status), reason],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert proc.returncode == 2 and proc.stderr == f"backtest: {message}{reason}\n"


def test_help_shows_the_defaults():
    proc = subprocess.run([sys.executable, str(BACKTEST), "--help"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0
    text = " ".join(proc.stdout.split())  # argparse wraps the lines
    for default in ("--start DAY first day or instant (UTC+8) (default: 2026-01-05)",
                    "(default: 1000000)", "--commission-ratio COMMISSION_RATIO commission as a fraction of the "
                    "traded amount (default: 0.0003)", "--fast FAST fast average, in minute bars: --param fast=...",
                    "such as the crossover (default: 5)", "--strategy FILE.py:Class",
                    "--match-mode {0,1} 0: fill at the next tick's bid/ask; 1: at the current price (default: 0)"):
        assert default in text
    assert "(default: None)" not in text and "(default: False)" not in text


def test_ctrl_c_stops_the_backtest_with_the_summary_so_far(tmp_path):
    summary = tmp_path / "summary.json"
    proc = subprocess.run([sys.executable, "-c", INTERRUPTED_BACKTEST, "--no-chart", "--json", str(summary)],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert proc.returncode == 130, proc.stderr
    assert "KeyboardInterrupt" not in proc.stderr
    assert "Backtest summary (interrupted: the run so far)" in proc.stdout
    s = json.loads(summary.read_text())
    assert s["interrupted"] and not s["finished"] and s["trading_days"] == 1


def write_fixture(path, days=("2026-01-05", "2026-01-06", "2026-01-07"), seed=3, first_stops=None):
    """Ticks every 30 s for both symbols through both sessions of a few days:
    a seeded walk with steps large enough that the strategy trades often and
    the net value dips within days; and ticks at lunch and in the evening at
    a tenth of the price, which the replay skips. With first_stops ("HH:MM")
    the first symbol has no ticks from that time of each day on."""
    rng = random.Random(seed)
    price = {"SHSE.600000": 10.0, "SZSE.000001": 20.0}
    rows = ["time,symbol,price,volume"]
    for day in days:
        for open_, close in (("09:30", "11:30"), ("13:00", "15:00")):
            t = dt.datetime.fromisoformat(f"{day} {open_}")
            while t < dt.datetime.fromisoformat(f"{day} {close}"):
                for symbol in SYMBOLS:
                    price[symbol] = max(1.0, round(price[symbol] * math.exp(rng.gauss(0, 0.003)), 2))
                    if symbol == SYMBOLS[0] and first_stops and f"{t:%H:%M}" >= first_stops:
                        continue
                    rows.append(f"{t:%Y-%m-%d %H:%M:%S},{symbol},{price[symbol]:.2f},{rng.randrange(1, 50) * 100}")
                t += dt.timedelta(seconds=30)
    rows += OFF_SESSION
    path.write_text("\n".join([rows[0], *sorted(rows[1:], key=lambda row: row[:19])]) + "\n")


OFF_SESSION = ["2026-01-05 12:00:00,SHSE.600000,1.00,100", "2026-01-06 16:00:00,SZSE.000001,2.00,100"]


def ms(text):
    return int(dt.datetime.fromisoformat(text).replace(tzinfo=UTC8).timestamp() * 1000)


def drawdown(values):
    """The largest fall from a running peak, as a fraction of the peak and in cash."""
    fraction, amount, peak = 0.0, 0, values[0]
    for v in values:
        peak = max(peak, v)
        fraction, amount = max(fraction, (peak - v) / peak), max(amount, peak - v)
    return fraction, amount


def equity_at(instants, ticks, trades, initial):
    """The net value in cents at each instant: the cash after the fills
    before it, the holdings valued at each symbol's last tick before it (at
    an instant the bars come before its ticks and fills)."""
    values, cash, held, last = [], initial, dict.fromkeys(SYMBOLS, 0), {}
    ticks, trades = iter(ticks), iter(trades)
    tick, trade = next(ticks, None), next(trades, None)
    for t in instants:
        while tick is not None and tick[0] < t:
            last[tick[1]] = tick[2]
            tick = next(ticks, None)
        while trade is not None and trade["ms"] < t:
            cash = trade["cash"]
            held[trade["symbol"]] += trade["volume"] if trade["side"] == "buy" else -trade["volume"]
            trade = next(trades, None)
        values.append(cash + sum(v * last.get(s, 0) for s, v in held.items()))
    return values


def test_the_new_figures_equal_an_independent_computation_from_the_trades_and_the_ticks(tmp_path):
    fixture = tmp_path / "ticks.csv"
    write_fixture(fixture, first_stops="10:00")  # the minutes after 10:00 have bars of the second symbol only
    trades_file = tmp_path / "trades.csv"
    args = ["--csv", str(fixture), "--start", "2026-01-05", "--end", "2026-01-07", "--match-mode", "1",
            "--commission-unit", "20", "--fast", "2", "--slow", "6", "--initial-cash", "200000",
            "--trades", str(trades_file), "--no-chart"]
    proc, s, events = run(tmp_path, *args, record=True)
    assert proc.returncode == 0, proc.stderr
    check_settings(s, args, fixture)
    assert s["trades"] == str(trades_file)
    report = [e for name, e in events if name == "backtest_finished"][0]
    initial = cents(report["initial_cash"])
    assert initial == 200_000_00

    # the trades file: one row per execution report, the cash replayed from the starting cash
    with trades_file.open(newline="") as f:
        rows = list(csv.DictReader(f))
    assert list(rows[0]) == ["time", "symbol", "side", "volume", "price", "amount", "commission", "cash_after",
                             "order_id"]
    fills = [e for name, e in events if name == "execution_report"]
    assert len(rows) == len(fills) == s["fills"] > 10
    trades, cash = [], initial
    for row, fill in zip(rows, fills):
        volume, amount, fee = int(row["volume"]), cents(float(row["amount"])), cents(float(row["commission"]))
        assert (ms(row["time"]), row["symbol"], row["side"], volume, row["order_id"]) == (
            fill["created_at"], fill["symbol"], fill["side"], fill["volume"], fill["order_id"])
        assert amount == volume * cents(float(row["price"])) == cents(fill["amount"])
        assert fee == max(round(amount * 0.0003), 2000) == cents(fill["commission"])  # the minimum bites
        cash += (-amount if row["side"] == "buy" else amount) - fee
        assert cents(float(row["cash_after"])) == cash
        trades.append({"ms": ms(row["time"]), "symbol": row["symbol"], "side": row["side"], "volume": volume,
                       "cash": cash, "flow": (-amount if row["side"] == "buy" else amount) - fee,
                       "gross": -amount if row["side"] == "buy" else amount})
    assert cash == cents(report["final_cash"])

    # round trips: from flat back to flat, per symbol, commissions included
    net, gross, open_net, open_gross, held = [], [], {}, {}, {}
    for t in trades:
        symbol = t["symbol"]
        held[symbol] = held.get(symbol, 0) + (t["volume"] if t["side"] == "buy" else -t["volume"])
        open_net[symbol] = open_net.get(symbol, 0) + t["flow"]
        open_gross[symbol] = open_gross.get(symbol, 0) + t["gross"]
        if held[symbol] == 0:
            net.append(open_net.pop(symbol))
            gross.append(open_gross.pop(symbol))
    won = sum(n > 0 for n in net)
    assert (s["round_trips"], s["winning_round_trips"]) == (len(net), won)
    assert s["win_rate"] == won / len(net)
    assert won != sum(g > 0 for g in gross)  # the fixture shows a win rate that leaves out the commission

    # the Sharpe ratio from the simulator's daily net values
    navs = [initial] + [cents(d["nav"]) for d in report["daily"]]
    returns = [b / a - 1 for a, b in zip(navs, navs[1:])]
    assert len(returns) == 3
    assert s["sharpe_ratio"] == pytest.approx(statistics.mean(returns) / statistics.stdev(returns) * math.sqrt(252),
                                              rel=1e-9)

    # drawdowns: at the daily closes (the simulator's), and on the net value at each minute bar's end
    daily = drawdown(navs)
    assert s["max_drawdown_daily"] == pytest.approx(daily[0], abs=1e-12) == s["max_drawdown"]
    assert cents(s["max_drawdown_daily_amount"]) == daily[1]
    ticks = []
    for line in fixture.read_text().splitlines()[1:]:
        if line in OFF_SESSION:
            continue
        time_, symbol, price, _ = line.split(",")
        ticks.append((ms(time_), symbol, cents(float(price))))
    bar_ends = sorted({t // 60_000 * 60_000 + 60_000 for t, _, _ in ticks})  # the minute ends of any symbol
    minute = drawdown([initial, *equity_at(bar_ends, ticks, trades, initial)])
    assert s["max_drawdown_minute"] == pytest.approx(minute[0], abs=1e-12)
    assert cents(s["max_drawdown_minute_amount"]) == round(minute[1])
    assert minute[0] > daily[0]  # the fixture dips within its days

    # the benchmark: half the cash in each symbol at its first price, held
    first, closes = {}, {}
    for t, symbol, price in ticks:
        first.setdefault(symbol, price)
        closes.setdefault(dt.datetime.fromtimestamp(t / 1000, UTC8).date().isoformat(), {})[symbol] = price
    held_value = [sum(initial / 2 * c[sym] / first[sym] for sym in SYMBOLS) for c in closes.values()]
    b = s["benchmark"]
    assert b["first_prices"] == {sym: first[sym] / 100 for sym in SYMBOLS}
    assert [d["date"] for d in b["daily"]] == list(closes)
    assert [cents(d["nav"]) for d in b["daily"]] == [round(v) for v in held_value]
    assert b["return"] == pytest.approx(held_value[-1] / initial - 1, abs=1e-12)
    assert s["excess_return"] == pytest.approx(s["return"] - b["return"], abs=1e-12)
    assert b["max_drawdown_daily"] == pytest.approx(drawdown([initial, *held_value])[0], abs=1e-12)
    last, ticks_before, held_minutes = {}, iter(ticks), []
    tick = next(ticks_before, None)
    for t in bar_ends:
        while tick is not None and tick[0] < t:
            last[tick[1]] = tick[2]
            tick = next(ticks_before, None)
        held_minutes.append(sum(initial / 2 * last[sym] / first[sym] for sym in SYMBOLS))
    assert b["max_drawdown_minute"] == pytest.approx(drawdown([initial, *held_minutes])[0], abs=1e-12)
    assert s["skipped_ticks"] == len(OFF_SESSION)
    assert "skipped ticks   2 outside the trading sessions" in proc.stdout
    assert "buy and hold    return" in proc.stdout and "on the minute equity" in proc.stdout


def research(name):
    """A module of the research package, imported in this process from this tree."""
    if str(ROOT / "research") not in sys.path:
        sys.path.insert(0, str(ROOT / "research"))
    return importlib.import_module(f"c_sdk_research.{name}")


# A seeded range that starts before the reference day (its days lead towards the starting prices there)
# warns; one that starts on it, or a CSV replay, does not. The history before the start does not count.
@pytest.mark.parametrize("start, reference, csv, warns", [
    ("2026-01-02", None, None, True),
    ("2026-01-04 23:59:59.999", None, None, True),
    (str(1767542400000 - 1), None, None, True),  # in ms: the last one before 2026-01-05 00:00:00 UTC+8
    ("2026-01-05", None, None, False),
    ("2026-01-05 00:00:00", None, None, False),
    ("2025-06-03", "2025-06-04", None, True),
    ("2025-06-04", "2025-06-04", None, False),
    ("2025-06-05 09:30:00", "2025-06-04", None, False),
    ("2026-01-02", None, "ticks.csv", False),
])
def test_a_seeded_range_before_the_reference_day_is_warned_of(start, reference, csv, warns):
    settings = research("settings")
    given = settings.Settings(start, "2026-01-30", csv, **({"reference": reference} if reference else {}))
    warning = given.reference_warning()
    assert (warning is not None) == warns
    if warns:
        day = reference or "2026-01-05"
        assert "\n" not in warning and f"reference day {day}" in warning and "--reference DAY" in warning


def test_the_backtest_warns_of_a_range_before_the_reference_day_in_one_line(tmp_path):
    proc, s, _ = run(tmp_path, "--quiet", "--no-chart", "--start", "2026-01-02", "--end", "2026-01-05")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.startswith("backtest: warning: the range starts before the seeded market's reference day "
                                  "2026-01-05") and len(proc.stderr.splitlines()) == 1, proc.stderr
    assert s["settings"]["reference"] == "2026-01-05" and s["trading_days"] == 2


def ledger_after(fills):
    """The host layer's ledger after the given fills (symbol, side, volume, price, commission)."""
    host = research("host")
    import c_sdk

    ledger = host.Ledger(1_000_000)
    for i, (symbol, side, volume, price, commission) in enumerate(fills):
        ledger.fill(c_sdk.ObjectLikeDict2({"symbol": symbol, "side": side, "volume": volume, "price": price,
                                           "amount": round(volume * price, 2), "commission": commission,
                                           "created_at": i, "order_id": f"o{i}"}))
    return ledger


@pytest.mark.parametrize("fills, trips", [
    # break-even after commission: a round trip that neither wins nor loses
    ([("A", "buy", 100, 10.00, 0.5), ("A", "sell", 100, 10.01, 0.5)], [0]),
    # a sell that leaves some of the position open closes nothing; a second buy adds to the open trip
    ([("A", "buy", 100, 10.00, 0), ("A", "sell", 50, 10.10, 0), ("A", "buy", 50, 9.90, 0),
      ("A", "sell", 100, 10.00, 0)], [-1000_00 + 505_00 - 495_00 + 1000_00]),
    # two symbols interleaved: each trip is its own symbol's
    ([("A", "buy", 100, 10.00, 0), ("B", "buy", 10, 50.00, 0), ("A", "sell", 100, 9.99, 0),
      ("B", "sell", 10, 50.02, 0)], [-1_00, 20]),
    # a trip still open at the end is not counted
    ([("A", "buy", 100, 10.00, 1), ("A", "sell", 100, 10.05, 1), ("A", "buy", 100, 10.00, 1)], [3_00]),
], ids=["break-even", "partial", "interleaved", "open-at-the-end"])
def test_round_trips_run_from_flat_to_flat_per_symbol_commissions_included(fills, trips):
    ledger = ledger_after(fills)
    assert ledger.round_trips == trips
    assert [t.cash_after for t in ledger.trades][-1] == ledger.cash


def test_the_win_rate_counts_a_break_even_round_trip_as_not_won(tmp_path, monkeypatch):
    backtest, results, settings = research("backtest"), research("results"), research("settings")
    crossover = backtest.shipped_crossover()
    strategy = backtest.backtest_of(crossover.Crossover)(crossover.SYMBOLS)
    strategy.ledger = ledger_after([("A", "buy", 100, 10.00, 0.5), ("A", "sell", 100, 10.01, 0.5),
                                    ("A", "buy", 100, 10.00, 0), ("A", "sell", 100, 10.01, 0)])
    s = results.summary(settings.Settings(), strategy, 0, 0.0)
    assert (s["round_trips"], s["winning_round_trips"], s["win_rate"]) == (2, 1, 0.5)


@pytest.mark.parametrize("values, fraction, amount", [
    ([100, 90, 95, 80, 120, 108], 0.2, 20),  # the deepest fall, not the last one
    ([100, 110, 99, 105], 0.1, 11),          # from the peak after the start, not from the start
    ([100, 150, 120, 60, 50], 2 / 3, 100),   # fraction and amount of the same fall
    ([100, 100, 101], 0.0, 0),
], ids=["deepest", "later-peak", "same-fall", "never-falls"])
def test_max_drawdown_is_the_largest_fall_from_a_running_peak(values, fraction, amount):
    results = research("results")
    assert results.max_drawdown(values) == (pytest.approx(fraction), amount)
    assert drawdown(values) == (pytest.approx(fraction), amount)  # the tests' own computation agrees


def test_the_sharpe_ratio_needs_two_returns_that_vary():
    results = research("results")
    assert results.sharpe_ratio([100, 101]) is None            # one return
    assert results.sharpe_ratio([100, 110, 121]) is None       # returns that never vary
    returns = [0.01, -0.02, 0.005]
    navs = [100.0]
    for r in returns:
        navs.append(navs[-1] * (1 + r))
    assert results.sharpe_ratio(navs) == pytest.approx(
        statistics.mean(returns) / statistics.stdev(returns) * math.sqrt(252), rel=1e-9)
