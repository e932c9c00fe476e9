"""How a sweep's best point is put to the test: the ranges it is selected on
and tested on (--train/--test, walk-forward --folds), the fair markets it is
compared with (--null-seeds), as the sweep's jobs; and, from their results,
the chosen points in and out of sample and the odds that the best is chance
(the figures themselves in stats.py)."""

from __future__ import annotations

import dataclasses
import itertools
import datetime as dt
import statistics
from collections.abc import Sequence
from typing import Any

from c_sdk_research import stats
from c_sdk_research.grid import OBJECTIVES, Point, key, ranking
from c_sdk_research.results import max_drawdown, sharpe_ratio
from c_sdk_research.settings import Settings
from c_sdk_research.sweep import Job

JSON = dict[str, Any]
Range = tuple[str, str]
RETURN = "mean_return"  # what the sentence reports in and out of sample, whatever the ranking's objective
WINDOWS = ("anchored", "rolling")


def range_of(text: str) -> Range:
    """START..END, each a day or "YYYY-MM-DD HH:MM:SS" (UTC+8), START not after END."""
    start, separator, end = text.partition("..")
    start, end = start.strip(), end.strip()
    if not separator or not start or not end:
        raise ValueError(f"{text!r} is not START..END, e.g. 2026-01-05..2026-01-16")
    for value in (start, end):
        try:
            dt.datetime.fromisoformat(value)
        except ValueError:
            raise ValueError(f"{value!r} is not a day (YYYY-MM-DD) or an instant (YYYY-MM-DD HH:MM:SS)") from None
    if dt.datetime.fromisoformat(end) < dt.datetime.fromisoformat(start):
        raise ValueError(f"{text!r} ends before it starts")
    return start, end


def after(first: Range, second: Range) -> bool:
    """Whether the second range starts after the first ends (a day as its whole)."""
    def moment(text: str, last: bool) -> dt.datetime:
        value = dt.datetime.fromisoformat(text)
        return value + dt.timedelta(days=1) - dt.timedelta(microseconds=1) if last and len(text) == 10 else value
    return moment(second[0], False) > moment(first[1], True)


@dataclasses.dataclass(frozen=True)
class Window:
    """One selection: the range the grid runs on, and the range its best point is then tested on."""

    train: Range
    test: Range | None = None
    fold: int | None = None  # 1.. in a walk-forward

    def describe(self) -> JSON:
        """As JSON gives it back (lists for the ranges)."""
        return {"train": list(self.train), "test": None if self.test is None else list(self.test), "fold": self.fold}


def folds(start: str, end: str, count: int, window: str = "anchored") -> list[Window]:
    """Walk-forward: the weekdays of the range in count + 1 consecutive
    pieces (as equal as can be, the first ones a day longer); fold k tests on
    piece k, selected on every piece before it (anchored) or on the one
    just before it (rolling). A ValueError when the range has too few days."""
    try:
        first, last = dt.date.fromisoformat(start), dt.date.fromisoformat(end)
    except ValueError:
        raise ValueError(f"--folds splits a range of days, not {start}..{end}") from None
    days = [first + dt.timedelta(d) for d in range((last - first).days + 1)]
    days = [d for d in days if d.weekday() < 5]
    if len(days) < count + 1:
        raise ValueError(f"--folds {count} needs at least {count + 1} weekdays in {start}..{end}, which has {len(days)}")
    size, longer = divmod(len(days), count + 1)
    ends = list(itertools.accumulate(size + (i < longer) for i in range(count + 1)))
    pieces = [days[end - size - (i < longer):end] for i, end in enumerate(ends)]
    return [Window((str(pieces[0 if window == "anchored" else k - 1][0]), str(pieces[k - 1][-1])),
                   (str(pieces[k][0]), str(pieces[k][-1])), k) for k in range(1, count + 1)]


@dataclasses.dataclass
class Plan:
    """What a sweep runs besides its grid on its range, and how its jobs are told apart."""

    settings: Settings
    seeds: list[int]
    windows: list[Window]
    null_sweeps: int = 0
    slices: int = stats.SLICES

    @property
    def null_seeds(self) -> list[int]:
        """Fresh seeds, those after the largest of the sweep's: as many per fair market as the sweep has."""
        first = max(self.seeds) + 1
        return list(range(first, first + self.null_sweeps * len(self.seeds)))

    def identity(self) -> JSON:
        """What resuming must match beyond the grid and its seeds (nothing for a plain sweep)."""
        plain = self.windows == [Window((self.settings.start, self.settings.end))]
        return ({} if plain else {"windows": [window.describe() for window in self.windows]}) | (
            {"null_seeds": self.null_seeds} if self.null_sweeps else {})

    def overrides(self, span: Range, fair: bool = False) -> JSON:
        own = {} if span == (self.settings.start, self.settings.end) else {"start": span[0], "end": span[1]}
        return own | ({"drift": 0.0} if fair and self.settings.drift else {})

    def tags(self, window: int, role: str, **more: int) -> JSON:
        return ({"window": window} if len(self.windows) > 1 else {}) | ({"role": role} if role != "grid" else {}) | more

    def jobs(self, points: list[Point]) -> list[Job]:
        """Every window's grid on the sweep's seeds, then on each fair market's seeds, in this order."""
        jobs: list[Job] = []
        groups = [self.null_seeds[g * len(self.seeds):(g + 1) * len(self.seeds)] for g in range(self.null_sweeps)]
        for i, window in enumerate(self.windows):
            sweeps: list[tuple[list[int], JSON]] = [(self.seeds, self.tags(i, "grid"))]
            sweeps += [(seeds, self.tags(i, "null", null_sweep=g)) for g, seeds in enumerate(groups)]
            for seeds, tags in sweeps:
                for point, seed in itertools.product(points, seeds):
                    jobs.append(Job(len(jobs), point, seed, self.overrides(window.train, fair="role" in tags), tags))
        return jobs

    def of(self, jobs: Sequence[Job], window: int, role: str = "grid") -> list[Job]:
        return [j for j in jobs if j.tags.get("window", 0) == window and j.tags.get("role", "grid") == role]

    def test_jobs(self, jobs: Sequence[Job], rank_by: str = "return") -> list[Job]:
        """The best point of each window's grid on its test range, one job per seed (numbered after `jobs`)."""
        tests: list[Job] = []
        for i, window in enumerate(self.windows):
            rows = ranking(self.of(jobs, i), rank_by)
            if window.test is not None and rows:
                for s in self.seeds:
                    tests.append(Job(len(jobs) + len(tests), rows[0]["params"], s, self.overrides(window.test),
                                     self.tags(i, "test")))
        return tests

    # --- the figures ------------------------------------------------------------

    def figures(self, jobs: Sequence[Job], rank_by: str = "return") -> JSON:
        """Per window: the chosen point, its figures in and out of sample, and
        the odds that it is chance; for a walk-forward, the out-of-sample
        equity of the folds' chosen points one after another, and its figures."""
        windows = []
        for i, window in enumerate(self.windows):
            grid = self.of(jobs, i)
            rows = ranking(grid, rank_by)
            entry: JSON = {**window.describe(), "points": len({key(j.params) for j in grid}),
                           "chosen": rows[0]["params"] if rows else None,
                           "in_sample": rows[0] if rows else None, "out_of_sample": None}
            tests = ranking(self.of(jobs, i, "test"), rank_by)
            if tests and rows and key(tests[0]["params"]) == key(rows[0]["params"]):
                entry["out_of_sample"] = tests[0]
            nulls = [self.of([j for j in jobs if j.tags.get("null_sweep") == g], i, "null")
                     for g in range(self.null_sweeps)]
            entry["odds"] = odds(grid, rows, nulls, self.slices, rank_by)
            windows.append(entry)
        figures: JSON = {"objective": OBJECTIVES[rank_by][0], "rank_by": rank_by, "windows": windows}
        if len(self.windows) > 1 and all(w.test for w in self.windows):
            figures["walk_forward"] = self.walk_forward(jobs)
        figures["summary"] = sentence(figures)
        return figures

    def walk_forward(self, jobs: Sequence[Job]) -> JSON | None:
        """Each seed's out-of-sample equity, the folds' test ranges one after
        another (each fold's daily returns applied to where the last ended),
        its return, drawdown and Sharpe ratio; the mean over the seeds."""
        initial = self.settings.initial_cash
        per_seed: list[JSON] = []
        for seed in self.seeds:
            equity: list[JSON] = []
            for i in range(len(self.windows)):
                test = [j for j in self.of(jobs, i, "test") if j.seed == seed and j.result is not None]
                if not test:
                    return None  # a fold without its test: no whole equity
                result = test[0].result or {}
                navs = [d["nav"] for d in result["daily"]]
                level = equity[-1]["nav"] if equity else initial
                for day, r in zip(result["daily"], stats.daily_returns(result["summary"]["initial_cash"], navs)):
                    level *= 1 + r
                    equity.append({"date": day["date"], "nav": level})
            values = [initial, *(e["nav"] for e in equity)]
            per_seed.append({"seed": seed, "return": values[-1] / initial - 1, "max_drawdown": max_drawdown(values)[0],
                             "sharpe_ratio": sharpe_ratio(values), "equity": equity})
        sharpes = [s["sharpe_ratio"] for s in per_seed if s["sharpe_ratio"] is not None]
        return {"mean_return": statistics.fmean(s["return"] for s in per_seed),
                "mean_max_drawdown": statistics.fmean(s["max_drawdown"] for s in per_seed),
                "mean_sharpe_ratio": statistics.fmean(sharpes) if sharpes else None, "seeds": per_seed}


def returns_of(job: Job) -> list[float]:
    result = job.result or {}
    return stats.daily_returns(result["summary"]["initial_cash"], [d["nav"] for d in result.get("daily", [])])


def odds(grid: Sequence[Job], rows: list[JSON], nulls: list[list[Job]], slices: int, rank_by: str = "return") -> JSON:
    """The odds that the best of this grid is chance: its deflated Sharpe
    ratio over every finished backtest of the grid (every point on every
    seed) as the trials, the best point's daily returns over its seeds one
    after another; the probability of overfitting over the points whose
    every seed finished (their seeds' days one after another); the share of
    the fair markets whose best is as good."""
    if not rows:
        return {}
    finished = [j for j in grid if j.result is not None]
    by_run = {(key(j.params), j.seed): j for j in finished}
    series = [[r for s in row["seeds"] for r in returns_of(by_run[(key(row["params"]), s)])] for row in rows]
    figures: JSON = {"deflated_sharpe": stats.deflated_sharpe(series[0], [stats.sharpe(returns_of(j))
                                                                          for j in finished])}
    if len({len(s) for s in series}) == 1:
        import numpy as np
        figures["overfitting"] = stats.overfitting(np.array(series).T, slices, rank_by)
    else:
        figures["overfitting"] = {"probability_of_overfitting": None,
                                  "why": "the points' backtests hold different numbers of days"}
    if nulls:
        order = OBJECTIVES[rank_by][1]  # smaller is better
        bests = [-order(r[0]) for group in nulls if (r := ranking(group, rank_by))]
        figures["null_markets"] = stats.chance_share(-order(rows[0]), bests)
    return figures


def sentence(figures: JSON) -> list[str]:
    """The summary's plain sentence, one per window."""
    lines = []
    for w in figures["windows"]:
        if w["in_sample"] is None:
            continue
        odds, where = w["odds"], (f"fold {w['fold']}: " if w["fold"] else "")
        by = "" if figures.get("rank_by", "return") == "return" else f" by {figures['rank_by'].replace('-', ' ')}"
        text = f"{where}the best{by} of {w['points']} points returned {w['in_sample'][RETURN]:+.2%} in sample"
        if w["out_of_sample"] is not None:
            text += f", {w['out_of_sample'][RETURN]:+.2%} out of sample"
        null = odds.get("null_markets")
        if null and null["null_sweeps"]:
            low, high = null["interval"]
            text += (f"; a best this good appeared in {null['share']:.0%} of {null['null_sweeps']} fair markets "
                     f"(95% interval {low:.0%} to {high:.0%}: "
                     + ("unlikely to be chance at 5%)" if null["unlikely_chance"] else "may well be chance)"))
        deflated = odds["deflated_sharpe"]
        if deflated["deflated_sharpe_ratio"] is not None:
            text += (f"; deflated Sharpe ratio {deflated['deflated_sharpe_ratio']:.2f} over "
                     f"{deflated['trials']} trials")
        else:
            text += f"; {deflated['trials']} trials (too few days for a deflated Sharpe ratio)"
        pbo = odds["overfitting"]["probability_of_overfitting"]
        if pbo is not None:
            text += f"; probability of overfitting {pbo:.2f}"
        lines.append(text)
    walk = figures.get("walk_forward")
    if walk is not None:
        lines.append(f"walk-forward over {len(figures['windows'])} folds: out of sample one after another "
                     f"{walk['mean_return']:+.2%}, maximum drawdown {walk['mean_max_drawdown']:.2%}")
    return lines
