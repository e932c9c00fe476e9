"""What a sweep's statistics (the deflated Sharpe ratio, the probability of
overfitting, the fair markets' share: c_sdk_research.selection) cost beside
its backtests.

Runs the default sweep (36 points, one week) on a local cluster and reads
its JSON's timing: the statistics' seconds over the sweep's. Then, for a
large grid, times the same figures on 1,200 points over 20 days of made-up
returns, against what the backtests of such a sweep need at the least: 1,200
four-week backtests (the median of three alone) split over the machine's
cores. Prints one JSON object.

    python bench/statistics_cost.py
"""

import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "examples")]
import source_tree  # noqa: E402,F401  (the research package and a host package on sys.path)
from c_sdk_research.backtest import run_backtest  # noqa: E402
from c_sdk_research.selection import Plan, Window  # noqa: E402
from c_sdk_research.settings import Settings  # noqa: E402

POINTS, DAYS = 1200, 20


def default_sweep():
    with tempfile.TemporaryDirectory() as folder:
        out = pathlib.Path(folder) / "sweep.json"
        p = subprocess.run([sys.executable, str(ROOT / "examples" / "sweep.py"), "--no-chart", "--quiet",
                            "--json", str(out)], capture_output=True, text=True, cwd=folder, timeout=600)
        if p.returncode != 0:
            raise RuntimeError(p.stderr.strip().splitlines()[-1])
        timing = json.loads(out.read_text())["timing"]
    return timing["statistics_seconds"], timing["sweep_seconds"]


def large_grid():
    settings = Settings("2026-01-05", "2026-01-30")
    points = [{"fast": f, "slow": 1000 + s, "budget": 0.25} for f in range(40) for s in range(POINTS // 40)]
    plan = Plan(settings, [7], [Window((settings.start, settings.end))])
    jobs = plan.jobs(points)
    rng = random.Random(7)
    for job in jobs:
        nav, daily = 1_000_000.0, []
        for d in range(DAYS):
            nav *= 1 + rng.gauss(0, 0.01)
            daily.append({"date": f"2026-01-{d + 5:02d}", "nav": round(nav, 2)})
        job.result = {"summary": {"return": nav / 1e6 - 1, "max_drawdown": 0.0, "fills": 0, "commission": 0.0,
                                  "final_nav": nav, "initial_cash": 1_000_000.0}, "daily": daily}
    began = time.perf_counter()
    plan.figures(jobs)
    seconds = time.perf_counter() - began
    alone = statistics.median(run_backtest(settings)[0]["seconds"] for _ in range(3))
    return seconds, alone


def main():
    stats_seconds, sweep_seconds = default_sweep()
    large_seconds, alone = large_grid()
    cores = len(os.sched_getaffinity(0))
    least = POINTS * alone / cores
    print(json.dumps({"default_statistics_seconds": stats_seconds, "default_sweep_seconds": sweep_seconds,
                      "default_share": stats_seconds / sweep_seconds, "large_points": POINTS, "large_days": DAYS,
                      "large_statistics_seconds": large_seconds, "four_week_backtest_seconds": alone,
                      "cores": cores, "large_backtests_least_seconds": least, "large_share": large_seconds / least}))


if __name__ == "__main__":
    main()
