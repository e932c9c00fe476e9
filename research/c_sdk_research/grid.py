"""The sweep's grid of a strategy's parameters: its axes read from text by
the parameters' declared types, its points (and those skipped as invalid),
and their ranking by a chosen objective."""

from __future__ import annotations

import itertools
import math
import statistics
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from c_sdk_research.strategy import Strategy, check_names, field_types, make_params, parse_value

Point = dict[str, Any]  # one set of the strategy's parameters, every declared one, in declaration order
JSON = dict[str, Any]
RANGE_LIMIT = 100_000  # values one range may give


def parse_axis(strategy: type[Strategy], name: str, text: str) -> list[Any]:
    """The values of one axis, typed by the parameter's declaration: a list
    (3,5,8; true,false) or, for a number, a range FIRST:LAST[:STEP] with
    LAST included (3:15, 0.1:0.5:0.1); ValueError naming the parameter."""
    check_names(strategy, [name])
    kind = field_types(strategy.Params)[name]
    values: list[Any] = []
    for part in (p.strip() for p in text.split(",")):
        if not part:
            continue
        if ":" in part and kind in (int, float):
            values += number_range(name, kind, part)
        else:
            values.append(parse_value(name, kind, part))
    if not values:
        raise ValueError(f"{name}: {text!r} gives no value")
    return values


def number_range(name: str, kind: type, text: str) -> list[Any]:
    """FIRST:LAST[:STEP], LAST included when the steps reach it (floats to
    within a millionth of a step, each value rounded to 12 digits)."""
    parts = text.split(":")
    if len(parts) not in (2, 3):
        raise ValueError(f"{name}: {text!r} is not a range FIRST:LAST[:STEP]")
    first, last, step = (parse_value(name, kind, p) for p in (*parts, *([] if len(parts) == 3 else ["1"])))
    if step <= 0:
        raise ValueError(f"{name}: the step of {text!r} must be more than 0")
    count = math.floor((last - first) / step + 1e-6) + 1
    if count > RANGE_LIMIT:
        raise ValueError(f"{name}: {text!r} gives {count:,} values, more than {RANGE_LIMIT:,}")
    if kind is int:
        return list(range(first, last + 1, step))
    return [round(first + i * step, 12) for i in range(max(count, 0))]


def grid(strategy: type[Strategy], axes: Mapping[str, Sequence[Any]]) -> tuple[list[Point], list[Point], list[str]]:
    """Every combination of the axes (a parameter without one keeps its
    default), in declaration order, so that the results keep this order
    whatever the order in which tasks finish: (the points, those skipped
    because the strategy refuses their parameters, why each was skipped)."""
    defaults = make_params(strategy, {})
    names = list(field_types(strategy.Params))
    check_names(strategy, axes)
    columns = [list(axes.get(name, [getattr(defaults, name)])) for name in names]
    points, skipped, reasons = [], [], []
    for values in itertools.product(*columns):
        point = dict(zip(names, values))
        try:
            make_params(strategy, point)
        except ValueError as e:
            skipped.append(point)
            reasons.append(str(e))
        else:
            points.append(point)
    return points, skipped, reasons


def key(point: Point) -> tuple[Any, ...]:
    return tuple(point.values())


# --- ranking ---------------------------------------------------------------------

def return_over_drawdown(mean_return: float, mean_drawdown: float) -> float | None:
    """The mean return over the mean maximum drawdown; without a drawdown,
    None for a gain (infinitely good, which JSON cannot write) and 0 for
    none (a loss always draws down)."""
    if mean_drawdown > 0:
        return mean_return / mean_drawdown
    return None if mean_return > 0 else 0.0


# objective -> (what the table and the JSON call its column, the figure of a row, best first by it)
OBJECTIVES: dict[str, tuple[str, Callable[[JSON], float]]] = {
    "return": ("mean_return", lambda r: -r["mean_return"]),
    "sharpe": ("mean_sharpe", lambda r: math.inf if r["mean_sharpe"] is None else -r["mean_sharpe"]),
    "max-drawdown": ("mean_max_drawdown", lambda r: r["mean_max_drawdown"]),
    "return-over-drawdown": ("return_over_drawdown",
                             lambda r: -math.inf if r["return_over_drawdown"] is None else -r["return_over_drawdown"]),
}


def ranking(jobs: Sequence[Any], rank_by: str = "return") -> list[JSON]:
    """One row per point whose every seed finished, best first by the
    objective (the highest mean return or Sharpe ratio or return over
    drawdown, the smallest mean maximum drawdown at the daily closes),
    ties in grid order; the spread is the standard deviation of the return
    over the seeds (0 for one seed), the excess the mean return minus the
    buy-and-hold benchmark's."""
    order = OBJECTIVES[rank_by][1]
    by_point: dict[tuple[Any, ...], list[Any]] = {}
    for job in jobs:
        by_point.setdefault(key(job.params), []).append(job)
    rows = []
    for index, group in enumerate(by_point.values()):
        if any(j.result is None for j in group):
            continue
        summaries = [j.result["summary"] for j in group if j.result is not None]
        returns = [s["return"] for s in summaries]
        sharpes = [s["sharpe_ratio"] for s in summaries if s.get("sharpe_ratio") is not None]
        drawdown = statistics.fmean(s["max_drawdown"] for s in summaries)
        held = [s["benchmark"]["return"] for s in summaries if "benchmark" in s]
        rows.append({"params": group[0].params, "seeds": [j.seed for j in group],
                     "mean_return": statistics.fmean(returns),
                     "return_spread": statistics.pstdev(returns) if len(returns) > 1 else 0.0,
                     "worst_return": min(returns),
                     "mean_max_drawdown": drawdown,
                     "mean_sharpe": statistics.fmean(sharpes) if len(sharpes) == len(summaries) else None,
                     "return_over_drawdown": return_over_drawdown(statistics.fmean(returns), drawdown),
                     "mean_excess_return": statistics.fmean(returns) - statistics.fmean(held) if held else None,
                     "mean_fills": statistics.fmean(s["fills"] for s in summaries),
                     "mean_commission": statistics.fmean(s["commission"] for s in summaries),
                     "mean_final_nav": statistics.fmean(s["final_nav"] for s in summaries),
                     "_order": index})
    rows.sort(key=lambda r: (order(r), r["_order"]))
    for r in rows:
        del r["_order"]
    return rows


def benchmark(jobs: Sequence[Any]) -> JSON | None:
    """The buy-and-hold benchmark of the sweep's finished backtests (the
    same for every point of a seed): per seed, and its mean return and
    maximum drawdown at the daily closes over the seeds."""
    by_seed: dict[int, JSON] = {}
    for job in jobs:
        if job.result is not None:
            by_seed.setdefault(job.seed, job.result["summary"]["benchmark"])
    if not by_seed:
        return None
    held = list(by_seed.values())
    return {"rule": held[0].get("rule", ""),
            "return": statistics.fmean(b["return"] for b in held),
            "max_drawdown": statistics.fmean(b.get("max_drawdown_daily", math.nan) for b in held),
            "seeds": {str(seed): {"return": b["return"], "max_drawdown": b.get("max_drawdown_daily")}
                      for seed, b in sorted(by_seed.items())}}
