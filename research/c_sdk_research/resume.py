"""Resuming a sweep: what its results depend on, and taking the finished
points of an earlier run of the same sweep."""

from __future__ import annotations

import json
import pathlib
from typing import Any

from c_sdk_research.cluster import USAGE, SweepError, task_settings
from c_sdk_research.grid import Point, key
from c_sdk_research.settings import Settings

JSON = dict[str, Any]


def identity_of(settings: Settings, package: JSON, points: list[Point], seeds: list[int]) -> JSON:
    """What a sweep's results depend on; --resume refuses a file with other values."""
    return {**task_settings(settings), "csv_sha256": package["csv_sha256"],
            "code_sha256": package["bundle_sha256"], "points": points, "seeds": seeds,
            "versions": package["versions"]}


def brief(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 60 else text[:57] + "..."


def resume_from(path: pathlib.Path, identity: JSON, jobs: list[Any]) -> int:
    """Takes the finished results of an earlier run of the same sweep (the
    same settings, grid, seeds, code and versions, else a SweepError naming
    what differs) onto the jobs; how many. Failed and unrun points run again."""
    try:
        earlier = json.loads(path.read_text())
        theirs = earlier["identity"]
        results = earlier["results"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise SweepError(f"--resume {path}: not a sweep's results ({type(e).__name__}: {e})", USAGE) from None
    differ = [name for name in identity if theirs.get(name) != identity[name]]
    if differ:
        raise SweepError(f"--resume {path}: made with another " + ", ".join(
            f"{name} ({brief(theirs.get(name))} there, {brief(identity[name])} now)" for name in differ), USAGE)
    by_point = {(key(job.params), job.seed): job for job in jobs}
    taken = 0
    for record in results:
        job = by_point.get((key(record["params"]), record["seed"]))
        if job is not None and job.result is None:
            job.result, job.attempts = record, record.get("attempts", [])
            taken += 1
    return taken
