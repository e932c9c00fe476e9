"""Calibration of the sweep's verdict "unlikely to be chance at 5%" (the
fair markets of --null-seeds), on seeded markets where the truth is known:
on fair markets it comes in 5% of sweeps, within the 99% binomial interval,
over 200 sweeps; with an edge planted that a point of the grid exploits (a
drift, bought and held) it comes in at least the share docs/statistics.md
states. The sweeps' jobs and figures are the sweep's own (selection.Plan);
their backtests run in two processes of their own, a few thousand short
ones, about a minute on two cores. Marked statistical: left out of the
sanitizer run."""

import dataclasses
import json
import pathlib
import subprocess
import sys

import pytest

scipy_stats = pytest.importorskip("scipy.stats")

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "research"))

from c_sdk_research.selection import Plan, Window  # noqa: E402
from c_sdk_research.settings import Settings  # noqa: E402

pytestmark = pytest.mark.statistical

STRATEGIES = ROOT / "examples" / "strategies"
PROCESSES = 2
SWEEPS = 200  # fair ones
EDGE_SWEEPS = 40
NULL_SWEEPS = 19  # the fewest fair markets with which a best can reach 5%: (1 + 0) / (1 + 19)
EDGE_SHARE = 0.75  # docs/statistics.md states it (measured: 93 of 100 sweeps)

# Runs the backtests of a JSON file of jobs one after another in this process
# (the SDK is state of the process) and writes their summaries.
RUNNER = """
import json, pathlib, sys
sys.path[:0] = [sys.argv[3], sys.argv[4]]
from c_sdk_research.backtest import run_backtest
from c_sdk_research.settings import Settings
from c_sdk_research.strategy import import_file
classes = {}
out = []
for job in json.loads(pathlib.Path(sys.argv[1]).read_text()):
    if job["file"] not in classes:
        classes[job["file"]] = getattr(import_file(pathlib.Path(job["file"])), job["class"])
    strategy = classes[job["file"]]
    summary, _ = run_backtest(Settings(**job["settings"]), strategy, strategy.Params(**job["params"]))
    out.append({"summary": {k: v for k, v in summary.items() if k != "daily"},
                "daily": [{"date": d["date"], "nav": d["nav"]} for d in summary["daily"]]})
pathlib.Path(sys.argv[2]).write_text(json.dumps(out))
"""


def verdicts(tmp_path, settings, strategy_file, strategy_class, points, sweeps):
    """Each sweep (one real seed and NULL_SWEEPS fair markets of its own
    fresh seeds, as the sweep makes them) run and judged as the sweep does:
    whether its best is flagged unlikely to be chance."""
    plans, jobs = [], []
    for g in range(sweeps):
        plan = Plan(settings, [10_000 + g * (NULL_SWEEPS + 1)], [Window((settings.start, settings.end))], NULL_SWEEPS)
        plans.append((plan, plan.jobs(points)))
        jobs += plans[-1][1]
    specs = [{"file": str(strategy_file), "class": strategy_class, "params": job.params,
              "settings": {**dataclasses.asdict(settings), **job.overrides, "seed": job.seed}} for job in jobs]
    parts = [specs[i::PROCESSES] for i in range(PROCESSES)]
    procs = []
    for i, part in enumerate(parts):
        (tmp_path / f"jobs-{i}.json").write_text(json.dumps(part))
        procs.append(subprocess.Popen([sys.executable, "-c", RUNNER, str(tmp_path / f"jobs-{i}.json"),
                                       str(tmp_path / f"out-{i}.json"), str(ROOT / "research"),
                                       str(ROOT / "tests" / "host")], stderr=subprocess.PIPE, text=True))
    for proc in procs:
        _, err = proc.communicate(timeout=900)
        assert proc.returncode == 0, err
    results = [json.loads((tmp_path / f"out-{i}.json").read_text()) for i in range(PROCESSES)]
    for i, job in enumerate(jobs):
        job.result = results[i % PROCESSES][i // PROCESSES]
    flags = []
    for plan, plan_jobs in plans:
        null = plan.figures(plan_jobs)["windows"][0]["odds"]["null_markets"]
        assert null["null_sweeps"] == NULL_SWEEPS
        flags.append(null["unlikely_chance"])
    return flags


def test_on_fair_markets_the_best_is_flagged_in_five_percent_of_sweeps(tmp_path):
    # an hour of the crossover, two points: after 20 minutes both trade
    settings = Settings("2026-01-05 09:30:00", "2026-01-05 10:30:00")
    points = [{"fast": 3, "slow": 20, "budget": 0.5}, {"fast": 5, "slow": 10, "budget": 0.5}]
    flags = verdicts(tmp_path, settings, STRATEGIES / "crossover.py", "Crossover", points, SWEEPS)
    low, high = scipy_stats.binom.interval(0.99, SWEEPS, 0.05)
    assert low <= sum(flags) <= high, f"{sum(flags)} of {SWEEPS} fair sweeps flagged (99% interval {low}..{high})"


def test_a_planted_drift_is_found_and_flagged(tmp_path):
    # a day of a market that drifts up 300% a year (0.55% a day) at a tenth of the usual volatility;
    # the fair markets have the same volatility, no drift; buying and holding exploits it
    settings = Settings("2026-01-05", "2026-01-05", drift=3.0, volatility=0.002)
    points = [{"budget": 0.45}, {"budget": 0.9}]
    flags = verdicts(tmp_path, settings, STRATEGIES / "buy_and_hold.py", "BuyAndHold", points, EDGE_SWEEPS)
    assert sum(flags) >= EDGE_SHARE * EDGE_SWEEPS, f"{sum(flags)} of {EDGE_SWEEPS} sweeps with an edge flagged"
