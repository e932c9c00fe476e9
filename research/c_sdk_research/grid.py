"""The sweep's grid of the strategy's parameters, its points and their ranking."""

from __future__ import annotations

import itertools
import statistics
from collections.abc import Sequence
from typing import Any

Point = dict[str, Any]  # one set of the strategy's parameters: fast, slow, budget
JSON = dict[str, Any]


def grid(fast: Sequence[int], slow: Sequence[int], budget: Sequence[float]) -> tuple[list[Point], list[Point]]:
    """Every combination in a fixed order (the results' order whatever the
    order in which tasks finish): (the points, the impossible ones, fast >= slow)."""
    points = [{"fast": f, "slow": s, "budget": b} for f, s, b in itertools.product(fast, slow, budget)]
    return [p for p in points if p["fast"] < p["slow"]], [p for p in points if p["fast"] >= p["slow"]]


def key(point: Point) -> tuple[Any, ...]:
    return point["fast"], point["slow"], point["budget"]


def ranking(jobs: Sequence[Any]) -> list[JSON]:
    """One row per point whose every seed finished, by mean return, best first;
    the spread is the standard deviation over the seeds (0 for one seed)."""
    by_point: dict[tuple[Any, ...], list[Any]] = {}
    for job in jobs:
        by_point.setdefault(key(job.params), []).append(job)
    rows = []
    for group in by_point.values():
        if any(j.result is None for j in group):
            continue
        summaries = [j.result["summary"] for j in group if j.result is not None]
        returns = [s["return"] for s in summaries]
        rows.append({"params": group[0].params, "seeds": [j.seed for j in group],
                     "mean_return": statistics.fmean(returns),
                     "return_spread": statistics.pstdev(returns) if len(returns) > 1 else 0.0,
                     "worst_return": min(returns),
                     "mean_max_drawdown": statistics.fmean(s["max_drawdown"] for s in summaries),
                     "mean_fills": statistics.fmean(s["fills"] for s in summaries),
                     "mean_commission": statistics.fmean(s["commission"] for s in summaries),
                     "mean_final_nav": statistics.fmean(s["final_nav"] for s in summaries)})
    rows.sort(key=lambda r: (-r["mean_return"], key(r["params"])))
    return rows
