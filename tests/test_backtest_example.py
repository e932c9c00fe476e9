"""Runs examples/backtest.py end to end on the simulated SDK's backtest mode."""

import importlib.util
import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
BACKTEST = EXAMPLES / "backtest.py"
SUMMARY_KEYS = {"start", "end", "trading_days", "events", "orders", "fills", "commission", "final_nav", "return",
                "max_drawdown"}

# Runs the example's main() with its event callable wrapped so that the raw
# order events reach a file, for the test's own ledger.
RECORDING = textwrap.dedent(f"""
    import json, sys
    sys.path.insert(0, {str(EXAMPLES)!r})
    import backtest
    events = []
    call = backtest.BacktestCrossover.__call__
    def recording(self, name, payload):
        if name in ("execution_report", "order_status", "backtest_finished"):
            events.append([name, json.loads(payload)])
        call(self, name, payload)
    backtest.BacktestCrossover.__call__ = recording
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


def ledger_of(events, initial):
    """The books that the order events alone give, in cents."""
    cash, commission, fills, status = cents(initial), 0, 0, {}
    for name, e in events:
        if name == "execution_report":
            amount, fee = cents(e["amount"]), cents(e["commission"])
            cash += (-amount if e["side"] == "buy" else amount) - fee
            commission += fee
            fills += 1
        elif name == "order_status":
            status[e["order_id"]] = e["status"]
    outcomes = list(status.values())
    return {"final_cash": cash, "commission": commission, "fills": fills, "orders": len(status),
            "rejections": outcomes.count("rejected"), "canceled": outcomes.count("canceled"),
            "open": sum(s not in ("filled", "canceled", "rejected") for s in outcomes)}


@pytest.mark.parametrize("args, days, resting", [
    (["--start", "2026-01-07", "--end", "2026-01-09"], 3, 2),
    # a replay has no prices before its first tick: no resting bids then
    (["--csv", "--match-mode", "1", "--slippage-ratio", "0.001", "--commission-unit", "5",
      "--commission-ratio", "0.0005"], 5, 0),
], ids=["seeded", "csv-current-price-slippage-minimum-commission"])
def test_summary_equals_the_sdk_report_and_the_ledger_of_the_order_events(tmp_path, args, days, resting):
    proc, s, events = run(tmp_path, *args, record=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""  # no progress line off a terminal
    assert "matches the simulator's end-of-backtest report to the cent" in proc.stdout
    assert SUMMARY_KEYS <= s.keys() and s["finished"] and not s["interrupted"]
    assert s["trading_days"] == days and len(s["daily"]) == days
    assert s["mismatches"] == {}

    finished = [e for name, e in events if name == "backtest_finished"]
    assert len(finished) == 1 and events[-1][0] == "backtest_finished"
    report = finished[0]
    ledger = ledger_of(events, report["initial_cash"])
    assert ledger["fills"] > 0 and ledger["canceled"] == resting  # trades, and the resting bids canceled
    for key in ("final_cash", "commission"):  # money, to the cent: summary, report, order events
        assert cents(s[key]) == cents(report[key]) == ledger[key], key
    for key in ("fills", "orders", "rejections", "canceled", "open"):
        assert s[key] == report[key] == ledger[key], key
    assert s["events"] == sum(s["event_counts"].values())
    assert cents(s["final_nav"]) == cents(report["final_nav"]) == cents(s["final_cash"]) + cents(s["market_value"])
    assert s["return"] == pytest.approx(report["return"], abs=1e-12)
    assert s["max_drawdown"] == pytest.approx(report["max_drawdown"], abs=1e-9)
    assert [d["date"] for d in s["daily"]] == [d["date"] for d in report["daily"]]
    assert [cents(d["nav"]) for d in s["daily"]] == [cents(d["nav"]) for d in report["daily"]]

    chart = tmp_path / "backtest.png"
    if importlib.util.find_spec("matplotlib"):
        assert s["chart"] == str(chart) and chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_default_four_weeks(tmp_path):
    proc, s, _ = run(tmp_path, "--no-chart")
    assert proc.returncode == 0, proc.stderr
    assert (s["start"], s["end"], s["trading_days"]) == ("2026-01-05", "2026-01-30", 20)
    assert (s["first_day"], s["last_day"]) == ("2026-01-05", "2026-01-30")
    assert s["mismatches"] == {} and s["events"] > 150_000  # 3-second ticks on two symbols


@pytest.mark.parametrize("args, message", [
    (["--start", "2026-13-01"], "the backtest configuration was refused with status 1005"),
    (["--start", "2026-01-09", "--end", "2026-01-05"], "the backtest configuration was refused with status 1005"),
    (["--fast", "20", "--slow", "20"], "the windows need 1 <= fast < slow"),
])
def test_a_bad_setting_is_reported_and_nothing_runs(tmp_path, args, message):
    proc, s, _ = run(tmp_path, *args)
    assert proc.returncode == 2 and message in proc.stderr and s is None


def test_ctrl_c_stops_the_backtest_with_the_summary_so_far(tmp_path):
    script = textwrap.dedent(f"""
        import os, signal, sys
        sys.path.insert(0, {str(EXAMPLES)!r})
        import backtest
        on_close = backtest.BacktestCrossover.on_close
        def interrupting(self, now):
            on_close(self, now)
            os.kill(os.getpid(), signal.SIGINT)  # at the first day's close
        backtest.BacktestCrossover.on_close = interrupting
        sys.exit(backtest.main(sys.argv[1:]))
        """)
    summary = tmp_path / "summary.json"
    proc = subprocess.run([sys.executable, "-c", script, "--no-chart", "--json", str(summary)],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert proc.returncode == 130, proc.stderr
    assert "KeyboardInterrupt" not in proc.stderr
    assert "Backtest summary (interrupted: the run so far)" in proc.stdout
    s = json.loads(summary.read_text())
    assert s["interrupted"] and not s["finished"] and s["trading_days"] == 1
