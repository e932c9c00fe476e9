"""Runs examples/sweep.py on a local Dask cluster (every connection on 127.0.0.1)."""

import csv
import datetime as dt
import importlib.metadata
import importlib.util
import json
import pathlib
import shutil
import statistics
import subprocess
import sys
import textwrap

import pytest

from stopped_runs import FAULTY_SWEEP, interrupted_sweep

if importlib.util.find_spec("distributed") is None:
    pytest.skip("the sweep example needs dask[distributed] (examples/requirements-sweep.txt)",
                allow_module_level=True)

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
SWEEP = EXAMPLES / "sweep.py"
DAY = ["--start", "2026-01-05", "--end", "2026-01-05"]
TWO_DAYS = ["--start", "2026-01-05", "--end", "2026-01-06"]


def deterministic(summary):
    """A backtest's summary without what depends on the machine, or on when
    and how its process was started (the date and the command line), and
    the record of its data and code (the sweep's JSON has one for all points)."""
    return {k: v for k, v in summary.items() if k not in ("seconds", "daily", "chart", "run", "identity")}


def sweep(args, cwd, timeout=300, script=SWEEP):
    return subprocess.run([sys.executable, str(script), *args], capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)


def backtests_alone(cases, range_args, cwd, extra=()):
    """Each (fast, slow, budget, seed) as examples/backtest.py alone, in a
    fresh process of its own (all at once): their summaries."""
    procs = []
    for i, (fast, slow, budget, seed) in enumerate(cases):
        out = pathlib.Path(cwd) / f"alone-{i}.json"
        procs.append((out, subprocess.Popen(
            [sys.executable, str(EXAMPLES / "backtest.py"), *range_args, *extra, "--no-chart", "--quiet",
             "--fast", str(fast), "--slow", str(slow), "--budget", str(budget), "--seed", str(seed),
             "--json", str(out)], cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)))
    summaries = []
    for out, proc in procs:
        _, err = proc.communicate(timeout=300)
        assert proc.returncode == 0, err
        summaries.append(deterministic(json.loads(out.read_text())))
    return summaries


def test_a_sweep_over_seeds_gives_exactly_the_backtests_run_one_by_one(tmp_path):
    out, table = tmp_path / "sweep.json", tmp_path / "sweep.csv"
    partial = ("--transaction-ratio", "0.1")  # orders fill in parts: the setting reaches every worker
    proc = sweep(["--fast", "3,5,30", "--slow", "20,30", "--seeds", "7,8", *TWO_DAYS, *partial, "--workers", "2",
                  "--output", str(tmp_path), "--json", str(out), "--csv-out", str(table)], tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert ("Sweep: 8 backtests, 8 finished, 0 failed; 2 points skipped (invalid parameters, e.g. slow must be more "
            "than fast (30), not 20)") in proc.stdout
    # standard error is a pipe: plain progress lines, the last one the whole sweep
    assert "\r" not in proc.stderr and "8/8 backtests  failed 0" in proc.stderr.splitlines()[-1]
    document = json.loads(out.read_text())
    results = document["results"]
    cases = [(r["params"]["fast"], r["params"]["slow"], r["params"]["budget"], r["seed"]) for r in results]
    assert cases == [(f, s, 0.25, seed) for f in (3, 5) for s in (20, 30) for seed in (7, 8)]  # grid order
    assert all([a["outcome"] for a in r["attempts"]] == ["finished"] for r in results)

    alone = backtests_alone(cases, TWO_DAYS, tmp_path, partial)
    for r, expected in zip(results, alone):
        assert r["summary"]["mismatches"] == {} and r["summary"]["finished"] and r["summary"]["orders_filled_in_parts"]
        assert deterministic(r["summary"]) == expected, r["params"]
    # the seeds and points differ, so the comparison above compared different backtests
    assert len({a["return"] for a in alone}) == len(alone)

    # ranked by the mean over the seeds, with their spread, as computed from the backtests alone
    by_point = {}
    for (f, s, b, _), a in zip(cases, alone):
        by_point.setdefault((f, s, b), []).append(a)
    expected_ranking = sorted(by_point.items(), key=lambda kv: -statistics.fmean(a["return"] for a in kv[1]))
    ranking = document["ranking"]
    assert [(r["params"]["fast"], r["params"]["slow"]) for r in ranking] == [k[:2] for k, _ in expected_ranking]
    for row, (_, summaries) in zip(ranking, expected_ranking):
        returns = [a["return"] for a in summaries]
        assert row["mean_return"] == pytest.approx(statistics.fmean(returns), abs=1e-12)
        assert row["return_spread"] == pytest.approx(statistics.pstdev(returns), abs=1e-12)
        assert row["mean_max_drawdown"] == pytest.approx(statistics.fmean(a["max_drawdown"] for a in summaries))
    best = ranking[0]
    assert f"{best['params']['fast']:>4} {best['params']['slow']:>4}   0.25 {best['mean_return']:>+9.3%}" \
        in proc.stdout

    rows = list(csv.DictReader(table.open()))
    assert [(int(r["fast"]), int(r["slow"]), int(r["seed"]), r["status"]) for r in rows] == \
        [(f, s, seed, "finished") for f, s, _, seed in cases]
    assert [float(r["return"]) for r in rows] == [r["summary"]["return"] for r in results]

    # what the sweep ran on, for the record
    assert document["grid"]["skipped"] == [{"fast": 30, "slow": s, "budget": 0.25} for s in (20, 30)]
    assert document["settings"]["seeds"] == [7, 8] and document["settings"]["start"] == "2026-01-05"
    assert document["settings"]["transaction_ratio"] == 0.1
    assert document["versions"]["client"]["c_sdk"] == importlib.metadata.version("c_sdk")
    assert len(document["versions"]["workers"]) == 2
    assert document["cluster"]["processes"] == 2 and document["cluster"]["threads"] == 2
    assert "--seeds 7,8" in document["command"]
    assert dt.datetime.fromisoformat(document["date"]).tzinfo is not None
    if importlib.util.find_spec("matplotlib"):
        assert (tmp_path / "sweep.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# The first point is held back (rescheduled, so that it holds no worker) until
# the client has received every other result: it finishes last, on purpose.
FIRST_LAST = textwrap.dedent(f"""
    import json, sys, time
    sys.path.insert(0, {str(EXAMPLES)!r})
    import distributed
    import source_tree  # noqa: F401  (the research package and a host package on the path)
    from c_sdk_research import cluster, grid, sweep
    from c_sdk_research.backtest import strategy_of
    from c_sdk_research.cluster import run_point
    from c_sdk_research.settings import Settings

    def first_last(package, job):
        if job["index"] == 0 and not distributed.Event("others-done").is_set():
            time.sleep(0.05)
            raise distributed.Reschedule()
        return run_point(package, job)

    if __name__ == "__main__":
        cluster.configure_dask(1)
        settings = Settings("2026-01-05", "2026-01-05").resolve()
        crossover, source = strategy_of(None)
        points, _, _ = grid.grid(crossover, {{"fast": [3, 5], "slow": [20, 30]}})
        jobs = sweep.jobs_of(points, [7])
        with cluster.local_cluster(2) as local, cluster.Client(local) as client:
            package, _ = cluster.open_session(client, cluster.package_of(settings, source))
            release = distributed.Event("others-done", client=client)
            done = []

            def on_done(job):
                done.append(job.index)
                if len(done) == len(jobs) - 1:
                    release.set()

            outcome = sweep.run_sweep(client, jobs, package, cluster.task_settings(settings), task=first_last,
                                      on_done=on_done)
        print(json.dumps({{"order": outcome.completion_order, "results": outcome.results(),
                          "failures": outcome.failures()}}))
    """)


def test_results_come_in_grid_order_when_the_first_point_finishes_last(tmp_path):
    script = tmp_path / "first_last.py"
    script.write_text(FIRST_LAST)
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    document = json.loads(proc.stdout.splitlines()[-1])
    assert document["failures"] == []
    assert document["order"][-1] == 0 and sorted(document["order"]) == [0, 1, 2, 3]
    assert [(r["params"]["fast"], r["params"]["slow"]) for r in document["results"]] == \
        [(3, 20), (3, 30), (5, 20), (5, 30)]


@pytest.mark.parametrize("retries", [0, 2])
def test_a_failed_point_is_reported_never_ranked_and_fails_the_sweep(tmp_path, retries):
    script = tmp_path / "faulty_sweep.py"
    script.write_text(FAULTY_SWEEP)
    out, table = tmp_path / "sweep.json", tmp_path / "sweep.csv"
    proc = sweep(["--fast", "3,4,5,6,7", "--slow", "20", *DAY, "--workers", "2", "--retries", str(retries),
                  "--quiet", "--no-chart", "--json", str(out), "--csv-out", str(table)], tmp_path, script=script)
    assert proc.returncode == 1, proc.stderr
    assert "Sweep: 5 backtests, 1 finished, 4 failed" in proc.stdout
    for line in ("failed: fast 4 slow 20 budget 0.25 seed 7: ValueError: a bad parameter",
                 f"failed: fast 5 slow 20 budget 0.25 seed 7: its worker was lost on each of {retries + 1} attempts",
                 "failed: fast 6 slow 20 budget 0.25 seed 7: differs from the simulator's report: "
                 "final_cash own 1.0 sdk 2.0",
                 "failed: fast 7 slow 20 budget 0.25 seed 7: the backtest did not finish"):
        assert line in proc.stdout
    document = json.loads(out.read_text())
    assert [r["params"]["fast"] for r in document["results"]] == [3]
    assert [r["params"]["fast"] for r in document["ranking"]] == [3]
    assert [f["params"]["fast"] for f in document["failures"]] == [4, 5, 6, 7]
    killed = document["failures"][1]["attempts"]
    assert [a["outcome"] for a in killed] == ["lost"] * (retries + 1)
    assert len({a["pid"] for a in killed}) == retries + 1  # each attempt killed its own process
    assert all("was lost while running it" in a["reason"] for a in killed)
    assert [r["status"] for r in csv.DictReader(table.open())] == ["finished"] + ["failed"] * 4


def test_ctrl_c_keeps_every_finished_point_and_resume_gives_the_uninterrupted_results(tmp_path):
    """Interrupted as a terminal would (SIGINT to the whole process group),
    the sweep writes what finished and exits 130; --resume runs only the rest
    and ends with the results of a sweep that was never interrupted. The CSV
    is given by a path relative to the client's folder."""
    (tmp_path / "data").mkdir()
    shutil.copy(EXAMPLES / "data" / "week_ticks.csv", tmp_path / "data" / "ticks.csv")
    grid = ["--fast", "3,5,8,10", "--slow", "20,30,40", "--csv", "data/ticks.csv", *TWO_DAYS, "--workers", "2",
            "--no-chart"]
    out = tmp_path / "sweep.json"
    status, stdout = interrupted_sweep(tmp_path, *grid, "--json", str(out))
    assert status == 130, stdout
    interrupted = json.loads(out.read_text())
    finished, left = len(interrupted["results"]), len(interrupted["not_run"])
    assert interrupted["status"] == "interrupted" and finished >= 1 and left >= 1 and finished + left == 12
    assert f"Sweep: 12 backtests, {finished} finished, 0 failed, {left} not run (interrupted by Ctrl-C)" in stdout

    resumed = sweep([*grid, "--resume", str(out), "--json", str(out), "--quiet"], tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert json.loads(out.read_text())["resumed"] == finished
    whole = sweep([*grid, "--json", str(tmp_path / "whole.json"), "--quiet"], tmp_path)
    assert whole.returncode == 0, whole.stderr

    def figures(path):
        document = json.loads(path.read_text())
        return ([(r["params"], r["seed"], deterministic(r["summary"])) for r in document["results"]],
                document["ranking"])
    assert figures(out) == figures(tmp_path / "whole.json")
    assert resumed.stdout.split("results")[0] == whole.stdout.split("results")[0]  # the same table

    # a resume with other settings, or another CSV content, is refused and names what differs
    other = sweep([*grid[:-3], "--slippage-ratio", "0.001", "--resume", str(out)], tmp_path)
    assert other.returncode == 2 and "made with another slippage_ratio (0.0 there, 0.001 now)" in other.stderr
    with open(tmp_path / "data" / "ticks.csv", "a") as f:
        f.write("# changed\n")
    changed = sweep([*grid, "--resume", str(out)], tmp_path)
    assert changed.returncode == 2 and "made with another csv_sha256" in changed.stderr


def test_command_line_errors_say_what_is_wrong_in_one_line(tmp_path):
    """Each refused before any cluster starts (or, for a scheduler that does
    not answer, within --connect-timeout), with the exit status --help lists."""
    with __import__("socket").socket() as s:  # a port that nothing listens on
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    cases = [
        (["--fast", "abc"], 2, "--fast abc: fast must be a whole number, not 'abc'"),
        (["--workers", "0"], 2, "argument --workers: must be at least 1, not 0"),
        (["--budget", "1.5"], 2, "no point of the grid is valid (36 skipped: budget must be in (0, 1], not 1.5)"),
        (["--transaction-ratio", "-0.1"], 2, "argument --transaction-ratio: expected a number from 0 to 1, not '-0.1'"),
        (["--reference", "2026-01-03"], 2, "argument --reference: expected a weekday YYYY-MM-DD of the years 1970 to "
                                           "2200, not '2026-01-03'"),
        (["--fast", "30", "--slow", "20,30"], 2,
         "no point of the grid is valid (2 skipped: slow must be more than fast (30), not 20)"),
        (["--start", "2026-01-10", "--end", "2026-01-11"], 2, "the range 2026-01-10 to 2026-01-11 holds no trading day"),
        (["--csv", "missing.csv"], 2, f"{tmp_path / 'missing.csv'}: cannot open: No such file or directory"),
        # the backtest's own checks, made by the client before any point runs, naming the user's file
        (["--start", "2026-13-01"], 2, 'start_time "2026-13-01" must be YYYY-MM-DD'),
        (["--initial-cash", "0"], 2, "initial_cash 0 must be at least 0.01"),
        (["--csv", "bad.csv"], 2, f'csv file {tmp_path / "bad.csv"} line 3: bad price "abc"'),
        # a file's symbols are its own; one asked for that it lacks is named
        (["--csv", "other.csv", "--symbols", "SHSE.600000"], 2,
         f"symbol SHSE.600000 is not in {tmp_path / 'other.csv'} (its symbols: SHSE.600001)"),
        (["--connect-timeout", "nan"], 2, "argument --connect-timeout: 'nan' is not a finite number"),
        (["--seeds", "1,,2"], 2, "argument --seeds: '1,,2' is not a list of integers"),
        # output paths, checked before the sweep starts
        (["--json", "plain.txt/sweep.json"], 2, "--json plain.txt/sweep.json: Not a directory"),
        (["--csv-out", "."], 2, "--csv-out .: is a folder"),
        (["--scheduler", f"tcp://127.0.0.1:{closed}", "--connect-timeout", "1"], 3,
         f"no scheduler answers at tcp://127.0.0.1:{closed} within 1 s"),
    ]
    (tmp_path / "bad.csv").write_text("time,symbol,price\n2026-01-05 09:30:00,SHSE.600000,10\n"
                                      "2026-01-05 09:30:03,SHSE.600000,abc\n")
    (tmp_path / "other.csv").write_text("time,symbol,price\n2026-01-05 09:30:00,SHSE.600001,10\n")
    (tmp_path / "plain.txt").write_text("")
    procs = [subprocess.Popen([sys.executable, str(SWEEP), *args, "--no-chart"], cwd=tmp_path, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) for args, _, _ in cases]
    for (args, status, message), proc in zip(cases, procs):
        stdout, stderr = proc.communicate(timeout=120)
        assert (proc.returncode, stdout) == (status, ""), (args, stderr)
        # one line, after argparse's usage for what argparse refuses
        *usage, last = stderr.splitlines()
        assert message in last and all(u.startswith(("usage:", " ")) for u in usage), (args, stderr)
        assert not usage if status == 3 else not usage or usage[0].startswith("usage:"), (args, stderr)  # any length
    # a CSV replay's days are the file's: known once the backtests ran
    outside = sweep(["--csv", "--start", "2026-01-12", "--end", "2026-01-13", "--fast", "3", "--slow", "20",
                     "--workers", "1", "--no-chart", "--quiet", "--json", str(tmp_path / "none.json")], tmp_path)
    assert outside.returncode == 2, outside.stderr
    assert outside.stderr.endswith(f"sweep: the range 2026-01-12 to 2026-01-13 holds no trading day of "
                                   f"{EXAMPLES / 'data' / 'week_ticks.csv'}\n")
    help_text = sweep(["--help"], tmp_path).stdout
    for shown in ("(default: 3,5,8,10,13,15)", "(default: 0.0003)", "(default: 10.0)", "exit status:",
                  "130  interrupted by Ctrl-C"):
        assert shown in help_text


@pytest.mark.parametrize("args, reference", [
    (["--start", "2026-01-02", "--end", "2026-01-06"], "2026-01-05"),
    (["--start", "2026-01-02", "--end", "2026-01-09", "--folds", "2"], "2026-01-05"),
    (["--train", "2025-06-03..2025-06-04", "--test", "2025-06-05..2025-06-06", "--reference", "2025-06-04"],
     "2025-06-04"),
    (DAY, None),  # on the reference day: fair
    (["--train", "2025-06-04..2025-06-04", "--test", "2025-06-05..2025-06-06", "--reference", "2025-06-04"], None),
    (["--csv", "--start", "2026-01-02", "--end", "2026-01-09"], None),
], ids=["range", "folds", "train", "on-the-day", "train-on-the-day", "csv"])
def test_a_seeded_sweep_before_the_reference_day_warns_in_one_line_before_it_starts(tmp_path, args, reference):
    with __import__("socket").socket() as s:  # a port that nothing listens on: the sweep stops there
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    proc = sweep([*args, "--fast", "3", "--slow", "20", "--scheduler", f"tcp://127.0.0.1:{closed}",
                  "--connect-timeout", "0.1", "--no-chart"], tmp_path)
    *warned, last = proc.stderr.splitlines()
    assert proc.returncode == 3 and "no scheduler answers" in last, proc.stderr
    assert warned == ([] if reference is None else [
        f"sweep: warning: the range starts before the seeded market's reference day {reference}, so its days "
        "before it lead towards the starting prices and are not a fair market; --reference DAY (a weekday on or "
        "before the start) moves it"]), proc.stderr


def test_timing_splits_the_sweep_into_scheduling_and_running_side_by_side(capsys):
    """--timing's figures, on records made up so that each is known: two
    processes, one of which ran two backtests with 10 ms between them."""
    sys.path.insert(0, str(ROOT / "research"))
    from c_sdk_research import sweep as sweep_module

    def record(pid, started, backtest, task):
        return {"worker": f"tcp://w{pid}", "pid": pid, "started_at": started, "ended_at": started + task,
                "backtest_seconds": backtest, "task_seconds": task}

    records = [record(1, 100.0, 1.0, 1.02), record(1, 101.03, 1.2, 1.21), record(2, 100.0, 0.9, 0.95)]
    timing = sweep_module.timing_report(0.8, 2.5, records, processes=2, start_up=1.0, steal=0.25)
    assert timing["bound"] == 2.6 and timing["ratio"] == 3.125  # 1.3 x ceil(3 / 2); 2.5 / 0.8
    assert timing["busiest_process_seconds"] == 2.2  # the two backtests of process 1
    assert timing["scheduler_seconds_per_point"] == pytest.approx(0.01)  # within a process only
    assert timing["task_setup_seconds"] == pytest.approx((0.02 + 0.01 + 0.05) / 3, abs=1e-5)
    assert timing["slowdown_beside_others"] == pytest.approx(3.1 / 3 / 0.8, abs=1e-3)
    assert "(over)" in capsys.readouterr().out
    # exactly at the bound (1.3 / 0.5 == 1.3 x 2) is within; an external cluster has no steal figure
    timing = sweep_module.timing_report(0.5, 1.3, records, processes=2, start_up=1.0)
    assert timing["ratio"] == timing["bound"] and timing["cpu_steal_share"] is None
    assert "(within)" in capsys.readouterr().out
    # steal over the time the CPUs were wanted: 40 of 100 user + 10 system + 40 steal ticks, idle and I/O
    # wait left out
    before = [100, 0, 50, 1000, 10, 0, 0, 5, 0, 0]
    after = [200, 0, 60, 5000, 30, 0, 0, 45, 0, 0]
    assert sweep_module.stolen_share(before, after) == pytest.approx(40 / 150)
    assert sweep_module.stolen_share(None, after) is None


WORKER_PROBE = """
import json, sys
sys.path.insert(0, {examples!r})
import source_tree  # noqa: F401  (as examples/sweep.py starts)
from c_sdk_research import cluster


def probe():
    import sys
    loaded = "numpy" in sys.modules
    import numpy
    return [loaded, int(numpy.arange(4).sum())]


if __name__ == "__main__":
    with cluster.local_cluster(1) as local, cluster.Client(local) as client:
        (before,) = client.run(probe).values()
        after = client.submit(lambda n: bytes(n), 1 << 20, pure=False).result()  # a 1 MiB message back
        print(json.dumps([before, "numpy" in sys.modules, len(after)]))
"""


@pytest.mark.skipif(importlib.util.find_spec("numpy") is None, reason="numpy is not installed")
def test_a_local_worker_starts_without_numpy_and_can_still_import_it(tmp_path):
    """distributed would import numpy into every worker; a local worker
    starts without it, imports it when a task does, and still exchanges
    large messages; the client keeps its own numpy."""
    script = tmp_path / "probe.py"
    script.write_text(WORKER_PROBE.format(examples=str(EXAMPLES)))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    (worker, client_has_numpy, size) = json.loads(proc.stdout.splitlines()[-1])
    assert worker == [False, 6]
    assert client_has_numpy and size == 1 << 20
