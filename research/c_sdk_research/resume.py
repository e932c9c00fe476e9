"""Resuming a sweep: what its results depend on, and taking the finished
points of an earlier run of the same sweep."""

from __future__ import annotations

import json
import math
import pathlib
import sys
from typing import Any

from c_sdk_research.cluster import USAGE, SweepError, task_settings
from c_sdk_research.grid import Point, key
from c_sdk_research.host import cents
from c_sdk_research.results import COUNT_KEYS, FRACTION_KEYS, MONEY_KEYS, problem, same
from c_sdk_research.settings import Settings

JSON = dict[str, Any]


def identity_of(settings: Settings, package: JSON, points: list[Point], seeds: list[int]) -> JSON:
    """What a sweep's results depend on; --resume refuses a file with other values."""
    return {**task_settings(settings), "csv_sha256": package["csv_sha256"],
            "code_sha256": package["bundle_sha256"],
            "strategy": f"{package['strategy']['module']}:{package['strategy']['class']}",
            "points": points, "seeds": seeds,
            "versions": package["versions"]}


def brief(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 60 else text[:57] + "..."


def differences(theirs: JSON, ours: JSON) -> list[tuple[str, Any, Any]]:
    """(name, theirs, ours) of each value that differs; of a mapping (the
    versions) each entry that differs, which a shortened whole would hide."""
    found: list[tuple[str, Any, Any]] = []
    for name, now in ours.items():
        there = theirs.get(name)
        if there == now:
            continue
        if isinstance(there, dict) and isinstance(now, dict):
            found += [(f"{name}.{k}", there.get(k), now.get(k)) for k in sorted(there.keys() | now.keys())
                      if there.get(k) != now.get(k)]
        else:
            found.append((name, there, now))
    return found


def resume_from(path: pathlib.Path, identity: JSON, jobs: list[Any]) -> int:
    """Takes the finished results of an earlier run of the same sweep (the
    same settings, grid, seeds, code and versions, else a SweepError naming
    what differs) onto the jobs; how many. Failed and unrun points, and
    results that do not hold up (record_problem), run again: one line
    says how many and why the first."""
    try:
        earlier = json.loads(path.read_text())
    except (OSError, ValueError) as e:
        raise SweepError(f"--resume {path}: not a sweep's results ({type(e).__name__}: {e})", USAGE) from None
    theirs = earlier.get("identity") if isinstance(earlier, dict) else None
    results = earlier.get("results") if isinstance(earlier, dict) else None
    if not isinstance(theirs, dict) or not isinstance(results, list):
        raise SweepError(f"--resume {path}: not a sweep's results (no identity and list of results)", USAGE)
    differ = differences(theirs, identity)
    if differ:
        raise SweepError(f"--resume {path}: made with another " + ", ".join(
            f"{name} ({brief(there)} there, {brief(now)} now)" for name, there, now in differ), USAGE)
    by_point = {run_key(job.params, job.seed, job.overrides): job for job in jobs}
    taken, bad = 0, []
    for i, record in enumerate(results):
        wrong = record_problem(record, by_point, identity)
        if wrong:
            bad.append(f"results[{i}]: {wrong}")
            continue
        job = by_point[run_key(record["params"], record["seed"], record.get("overrides", {}))]
        if job.result is None:
            job.result, job.attempts = record, record["attempts"]
            taken += 1
    if bad:
        print(f"sweep: --resume {path}: {len(bad)} of {len(results)} results do not hold up and run again "
              f"(the first, {bad[0]})", file=sys.stderr)
    return taken


def run_key(params: Point, seed: int, overrides: JSON) -> tuple[Any, ...]:
    """What tells a sweep's backtests apart: the point, the seed and the settings of its own (a range, a fair market)."""
    return key(params), seed, json.dumps(overrides, sort_keys=True)


SUMMARY_NUMBERS = (*COUNT_KEYS, *MONEY_KEYS, *FRACTION_KEYS)


def record_problem(record: Any, by_point: dict[tuple[Any, ...], Any], identity: JSON) -> str | None:
    """Why a saved result cannot stand for its point and seed (None if it
    can): keys of the wrong type, a number that is not finite, a point or
    seed not of this sweep, a summary made for another seed or point, or a
    summary that does not hold up as the sweep checks a fresh one (its own
    figures against its simulator's report, a finished run with a trading
    day, no exception raised by the strategy's handlers) and in itself (net value, profit and return)."""
    if not isinstance(record, dict):
        return "not an object"
    params, seed, summary = record.get("params"), record.get("seed"), record.get("summary")
    if not isinstance(params, dict) or not isinstance(record.get("attempts"), list):
        return "no params or attempts"
    if type(seed) is not int or not isinstance(summary, dict):
        return "no seed or summary"
    not_finite = first_not_finite(record)
    if not_finite:
        return f"{not_finite} is not a finite number"
    try:
        run = run_key(params, seed, record.get("overrides", {}))
        if run not in by_point or set(params) != set(by_point[run].params):
            return f"the point {brief(params)} on seed {seed} is not one of this sweep's"
    except (KeyError, TypeError):
        return f"the point {brief(params)} is not one of this sweep's"
    for name in SUMMARY_NUMBERS:
        value = summary.get(name)
        if type(value) not in ((int,) if name in COUNT_KEYS else (int, float)):
            return f"its summary's {name} is {brief(value)}"
    if type(summary.get("handler_errors")) is not int:
        return f"its summary's handler_errors is {brief(summary.get('handler_errors'))}"
    report, described = summary.get("sdk_report"), summary.get("settings")
    if not isinstance(report, dict) or not isinstance(described, dict):
        return "its summary has no simulator's report or settings"
    if described.get("source") == "seeded" and described.get("seed") != seed:
        return f"its summary was made on seed {brief(described.get('seed'))}, not {seed}"
    strategy = described.get("strategy")
    if not isinstance(strategy, dict) or any(strategy.get(k) != v for k, v in params.items()):
        return f"its summary was made with other parameters than {brief(params)}"
    if summary.get("finished") is not True or summary.get("mismatches") != {}:
        return "its summary is of a backtest that did not finish or differs from the simulator's report"
    differ = [k for k in SUMMARY_NUMBERS if not same(k, summary[k], report)]
    if differ:
        return f"its {differ[0]} {summary[differ[0]]} differs from its simulator's report {report.get(differ[0])}"
    wrong = problem(summary)
    if wrong:
        return wrong
    if cents(summary["initial_cash"]) != cents(identity["initial_cash"]):
        return f"its initial cash {summary['initial_cash']} is not this sweep's {identity['initial_cash']}"
    nav, pnl = cents(summary["final_nav"]), cents(summary["pnl"])
    if nav != cents(summary["final_cash"]) + cents(summary["market_value"]) \
            or pnl != nav - cents(summary["initial_cash"]) \
            or abs(summary["return"] - pnl / cents(summary["initial_cash"])) > 1e-9:
        return "its net value, profit and return do not agree with its cash and positions"
    return None


def first_not_finite(value: Any, where: str = "") -> str | None:
    """The place of the first float in a JSON value that is NaN or infinite (which json reads), or None."""
    if isinstance(value, float):
        return None if math.isfinite(value) else (where or "a value")
    if isinstance(value, dict):
        items: Any = value.items()
    elif isinstance(value, list):
        items = enumerate(value)
    else:
        return None
    for k, v in items:
        found = first_not_finite(v, f"{where}.{k}" if isinstance(k, str) else f"{where}[{k}]")
        if found:
            return found.lstrip(".")
    return None
