"""Runs examples/demo.py end to end on the simulated SDK's market mode."""

import importlib.util
import json
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEMO = ROOT / "examples" / "demo.py"


@pytest.mark.parametrize("source", [[], ["--csv"]], ids=["seeded", "csv"])
def test_demo_runs_a_day_and_its_books_balance(tmp_path, source):
    summary = tmp_path / "summary.json"
    proc = subprocess.run([sys.executable, str(DEMO), *source, "--output", str(tmp_path), "--json", str(summary)],
                          capture_output=True, timeout=120, cwd=tmp_path)
    stdout, stderr = proc.stdout.decode(), proc.stderr.decode()  # bytes: keep the carriage returns
    assert proc.returncode == 0, stderr
    assert "\r[" in stderr and "15:00" in stderr  # the progress line reached the close
    assert "Summary" in stdout and "profit and loss" in stdout
    s = json.loads(summary.read_text())

    assert s["events"]["tick"] > 0 and s["events"]["bar"] > 0 and s["events"]["schedule"] == 2
    assert s["events_handled"] == sum(s["events"].values())
    assert 0 < s["fills"] <= s["orders"] == s["orders_placed"]
    assert s["fills"] == s["fills_seen"] == s["events"]["execution_report"]
    assert s["positions"] == {}  # flattened before the close
    valuation = sum(p["volume"] * p["price"] for p in s["positions"].values())
    assert s["nav"] == pytest.approx(s["cash"] + valuation, abs=0.02)
    assert s["pnl"] == pytest.approx(s["nav"] - s["initial_cash"], abs=0.02)
    assert s["pnl"] == pytest.approx(s["ledger_pnl"], abs=0.01 * (s["fills"] + 1))

    chart = tmp_path / "demo.png"
    if importlib.util.find_spec("matplotlib"):
        assert s["chart"] == str(chart) and chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert f"chart           {chart}" in stdout
    else:
        assert "matplotlib is not installed" in stdout
