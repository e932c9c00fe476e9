"""The sweep's out-of-sample tests and odds (--train/--test, --folds,
--null-seeds, the deflated Sharpe ratio and the probability of overfitting
of every sweep), against the backtests run alone and figures recomputed
here from the results."""

import importlib.util
import json
import pathlib
import statistics
import sys

import pytest

if importlib.util.find_spec("distributed") is None:
    pytest.skip("the sweep example needs dask[distributed] (examples/requirements-sweep.txt)",
                allow_module_level=True)

from test_sweep import backtests_alone, deterministic, sweep  # noqa: E402

try:
    from test_results_schema import check as check_schema
except pytest.skip.Exception:  # no jsonschema: the rest still holds
    def check_schema(kind, document):
        pass

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "research"))

from c_sdk_research.selection import Window, folds  # noqa: E402

GRID = ["--fast", "3,5", "--slow", "20,30", "--workers", "2", "--no-chart"]


def daily_sharpe(initial, navs):
    values = [initial, *navs]
    returns = [b / a - 1 for a, b in zip(values, values[1:])]
    return statistics.fmean(returns) / statistics.stdev(returns) if statistics.pstdev(returns) > 0 else 0.0


def test_train_test_and_fair_markets_against_the_backtests_alone_and_resumed(tmp_path):
    out = tmp_path / "sweep.json"
    args = [*GRID, "--seeds", "7,8", "--train", "2026-01-05..2026-01-07", "--test", "2026-01-08..2026-01-09",
            "--null-seeds", "3", "--output", str(tmp_path), "--json", str(out)]
    proc = sweep(args, tmp_path)
    assert proc.returncode == 0, proc.stderr
    document = json.loads(out.read_text())
    check_schema("sweep", document)
    window = document["selection"]["windows"][0]
    grid = [r for r in document["results"] if "role" not in r]
    tests = [r for r in document["results"] if r.get("role") == "test"]
    nulls = [r for r in document["results"] if r.get("role") == "null"]
    assert len(grid) == 8 and len(nulls) == 3 * 4 * 2 and len(tests) == 2
    assert all(r["overrides"] == {"start": "2026-01-05", "end": "2026-01-07"} for r in grid + nulls)
    assert sorted({r["seed"] for r in nulls}) == list(range(9, 15))  # fresh seeds, after the sweep's

    # chosen: the best mean return in sample; out of sample: exactly its backtests alone on the test range
    means = {}
    for r in grid:
        means.setdefault(tuple(sorted(r["params"].items())), []).append(r["summary"]["return"])
    best = max(means, key=lambda p: statistics.fmean(means[p]))
    assert window["chosen"] == dict(best) and window["in_sample"]["mean_return"] == statistics.fmean(means[best])
    chosen = dict(best)
    alone = backtests_alone([(chosen["fast"], chosen["slow"], chosen["budget"], s) for s in (7, 8)],
                            ["--start", "2026-01-08", "--end", "2026-01-09"], tmp_path)
    assert [deterministic(t["summary"]) for t in sorted(tests, key=lambda t: t["seed"])] == alone
    assert window["out_of_sample"]["mean_return"] == statistics.fmean(a["return"] for a in alone)
    row = next(line for line in proc.stdout.splitlines() if "2026-01-05..2026-01-07 2026-01-08..2026-01-09" in line)
    assert f"{window['in_sample']['mean_return']:+.3%}" in row and f"{window['out_of_sample']['mean_return']:+.3%}" in row

    # fair markets: each one's best mean return over its two seeds, at least as good as the real best
    by_market = {}
    for r in nulls:
        by_market.setdefault(r["null_sweep"], {}).setdefault(tuple(sorted(r["params"].items())), []).append(
            r["summary"]["return"])
    null_bests = [max(statistics.fmean(v) for v in m.values()) for m in by_market.values()]
    as_good = sum(b >= statistics.fmean(means[best]) for b in null_bests)
    odds = window["odds"]
    assert odds["null_markets"]["as_good"] == as_good and odds["null_markets"]["null_sweeps"] == 3
    assert odds["null_markets"]["p_value"] == pytest.approx((1 + as_good) / 4)
    # the deflated Sharpe ratio's trials: every point on every seed; the variance of their Sharpe ratios
    sharpes = [daily_sharpe(r["summary"]["initial_cash"], [d["nav"] for d in r["daily"]]) for r in grid]
    assert odds["deflated_sharpe"]["trials"] == 8
    assert odds["deflated_sharpe"]["sharpe_variance"] == pytest.approx(statistics.variance(sharpes), rel=1e-9)
    assert odds["deflated_sharpe"]["observations"] == 6  # three days on each of two seeds
    assert "fair markets" in proc.stdout and "over 8 trials" in proc.stdout

    # resumed: nothing runs again, every figure the same, the trials still all of them
    again = tmp_path / "again.json"
    proc = sweep([*args[:-1], str(again), "--resume", str(out)], tmp_path)
    assert proc.returncode == 0, proc.stderr
    resumed = json.loads(again.read_text())
    assert resumed["resumed"] == 8 + 24 + 2 and "besides the grid: 26 backtests" in proc.stdout
    assert resumed["selection"] == document["selection"]
    # resumed without the tests and some fair markets' backtests (as a sweep stopped midway leaves it):
    # those run again, and every figure is as before
    partial = dict(document, results=[r for r in document["results"] if r.get("role") != "test"
                                      and r.get("null_sweep") != 1])
    (tmp_path / "partial.json").write_text(json.dumps(partial))
    proc = sweep([*args[:-1], str(again), "--resume", str(tmp_path / "partial.json")], tmp_path)
    assert proc.returncode == 0, proc.stderr
    rerun = json.loads(again.read_text())
    assert rerun["resumed"] == 34 - 2 - 8 and rerun["selection"] == document["selection"]


def test_walk_forward_folds_each_tested_alone_and_chained(tmp_path):
    out = tmp_path / "sweep.json"
    charted = [a for a in GRID if a != "--no-chart"]
    proc = sweep([*charted, "--start", "2026-01-05", "--end", "2026-01-09", "--folds", "2", "--output", str(tmp_path),
                  "--json", str(out)], tmp_path)
    assert proc.returncode == 0, proc.stderr
    document = json.loads(out.read_text())
    check_schema("sweep", document)
    selection = document["selection"]
    windows = selection["windows"]
    # five weekdays in three pieces, the first ones a day longer: 5-6, 7-8, 9; anchored
    assert [(w["fold"], w["train"], w["test"]) for w in windows] == [
        (1, ["2026-01-05", "2026-01-06"], ["2026-01-07", "2026-01-08"]),
        (2, ["2026-01-05", "2026-01-08"], ["2026-01-09", "2026-01-09"])]
    growth = 1.0
    for w in windows:
        p = w["chosen"]
        [alone] = backtests_alone([(p["fast"], p["slow"], p["budget"], 7)], ["--start", w["test"][0], "--end",
                                                                             w["test"][1]], tmp_path)
        assert w["out_of_sample"]["mean_return"] == alone["return"]
        growth *= 1 + alone["return"]  # each fold's equity starts where the last one ended
    walk = selection["walk_forward"]
    assert walk["mean_return"] == pytest.approx(growth - 1, rel=1e-9)
    assert [e["date"] for e in walk["seeds"][0]["equity"]] == [f"2026-01-0{d}" for d in (7, 8, 9)]
    assert "walk-forward over 2 folds" in proc.stdout and "fold 2: the best of 4 points" in proc.stdout
    if importlib.util.find_spec("matplotlib") is not None:
        assert (tmp_path / "sweep-out-of-sample.png").stat().st_size > 0 and "out of sample   " in proc.stdout


def test_rolling_folds_select_on_the_piece_before():
    windows = folds("2026-01-05", "2026-01-16", 3, "rolling")  # ten weekdays: 3, 3, 2, 2
    assert [(w.train, w.test) for w in windows] == [
        (("2026-01-05", "2026-01-07"), ("2026-01-08", "2026-01-12")),
        (("2026-01-08", "2026-01-12"), ("2026-01-13", "2026-01-14")),
        (("2026-01-13", "2026-01-14"), ("2026-01-15", "2026-01-16"))]
    with pytest.raises(ValueError, match="needs at least 4 weekdays"):
        folds("2026-01-05", "2026-01-07", 3)


def test_a_plain_sweep_adds_the_deflated_sharpe_ratio_and_its_trials(tmp_path):
    out = tmp_path / "sweep.json"
    proc = sweep([*GRID, "--start", "2026-01-05", "--end", "2026-01-08", "--output", str(tmp_path), "--json",
                  str(out)], tmp_path)
    assert proc.returncode == 0, proc.stderr
    document = json.loads(out.read_text())
    assert all("role" not in r and "overrides" not in r for r in document["results"])
    [window] = document["selection"]["windows"]
    assert len(document["selection"]["summary"]) == 1 and document["selection"]["summary"][0] in proc.stdout
    assert window["test"] is None and window["odds"]["deflated_sharpe"]["trials"] == 4
    assert window["odds"]["overfitting"]["slices"] == 2 and "null_markets" not in window["odds"]
    assert f"the best of 4 points returned {window['in_sample']['mean_return']:+.2%} in sample; deflated Sharpe " \
           f"ratio {window['odds']['deflated_sharpe']['deflated_sharpe_ratio']:.2f} over 4 trials" in proc.stdout


def test_the_odds_are_for_the_objective_the_sweep_ranks_by(tmp_path):
    out = tmp_path / "sweep.json"
    proc = sweep([*GRID, "--rank-by", "max-drawdown", "--null-seeds", "2", "--train", "2026-01-05..2026-01-07",
                  "--test", "2026-01-08..2026-01-08", "--output", str(tmp_path), "--json", str(out)], tmp_path)
    assert proc.returncode == 0, proc.stderr
    document = json.loads(out.read_text())
    check_schema("sweep", document)
    selection = document["selection"]
    [window] = selection["windows"]
    assert selection["objective"] == "mean_max_drawdown" and window["chosen"] == document["ranking"][0]["params"]
    drawdowns = {}
    for r in document["results"]:
        if r.get("role") == "null":
            drawdowns.setdefault(r["null_sweep"], []).append(r["summary"]["max_drawdown"])
    best = document["ranking"][0]["mean_max_drawdown"]  # one seed: the mean is the point's
    assert window["odds"]["null_markets"]["as_good"] == sum(min(d) <= best for d in drawdowns.values())
    assert window["odds"]["overfitting"]["performance"] == "sharpe"
    assert "the best by max drawdown of 4 points returned" in proc.stdout


@pytest.mark.parametrize("args,message", [
    (["--train", "2026-01-05..2026-01-06"], "--train and --test go together"),
    (["--train", "2026-01-05..2026-01-07", "--test", "2026-01-07..2026-01-08"], "must start after --train"),
    (["--train", "2026-01-05", "--test", "2026-01-07..2026-01-08"], "is not START..END"),
    (["--train", "2026-01-07..2026-01-05", "--test", "2026-01-08..2026-01-09"], "ends before it starts"),
    (["--folds", "2", "--train", "2026-01-05..2026-01-06", "--test", "2026-01-07..2026-01-08"], "not with --train"),
    (["--folds", "5", "--start", "2026-01-05", "--end", "2026-01-09"], "needs at least 6 weekdays"),
    (["--slices", "5"], "must be even"),
    (["--null-seeds", "2", "--csv"], "a CSV replay has no seed"),
    (["--train", "2026-01-10..2026-01-11", "--test", "2026-01-12..2026-01-13"],
     "the range 2026-01-10 to 2026-01-11 holds no trading day"),
])
def test_bad_out_of_sample_options_cost_one_line(tmp_path, args, message):
    proc = sweep([*GRID, *args, "--output", str(tmp_path)], tmp_path, timeout=60)
    assert proc.returncode == 2 and message in proc.stderr.strip().splitlines()[-1], proc.stderr  # after the usage
    assert not (tmp_path / "sweep.json").exists()
