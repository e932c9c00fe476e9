"""The sweep's faults on bad input and at its edges: --resume files that do
not hold up, the ranking over seeds, progress lines and the timing's load
(in this process), and, each on one local cluster, output files that fail,
a planted worker folder and Ctrl-C at every phase."""

import copy
import importlib.util
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import time
import types

import pytest

if importlib.util.find_spec("distributed") is None:
    pytest.skip("the sweep example needs dask[distributed] (examples/requirements-sweep.txt)",
                allow_module_level=True)

from test_sweep import DAY, EXAMPLES, ROOT, SWEEP  # noqa: E402

if str(ROOT / "research") not in sys.path:
    sys.path.insert(0, str(ROOT / "research"))
from c_sdk_research import cluster, grid, resume, sweep  # noqa: E402
from c_sdk_research.backtest import run_backtest, strategy_of  # noqa: E402
from c_sdk_research.settings import Settings  # noqa: E402


def run_sweep(args, cwd, env=None, timeout=300):
    return subprocess.run([sys.executable, str(SWEEP), *args], capture_output=True, text=True, timeout=timeout,
                          cwd=cwd, env=env)


# --- in this process -------------------------------------------------------------

POINT = {"fast": 3, "slow": 20, "budget": 0.25}


@pytest.fixture(scope="module")
def records():
    """A finished record of POINT on each of seeds 7 and 8 over one day, as a task makes it."""
    made = {}
    for seed in (7, 8):
        from c_sdk_research.backtest import shipped_crossover
        crossover = shipped_crossover().Crossover
        summary, _ = run_backtest(Settings(*DAY[1::2], seed=seed), crossover, crossover.Params(**POINT))
        summary.pop("seconds"), summary.pop("daily")
        made[seed] = {"params": dict(POINT), "seed": seed, "attempts": [{"worker": "w", "pid": 1,
                                                                         "outcome": "finished"}],
                      "summary": summary, "seconds": 0.1, "backtest_seconds": 0.1, "task_seconds": 0.1,
                      "started_at": 1.0, "ended_at": 1.1, "worker": "w", "pid": 1}
    assert made[7]["summary"]["return"] != made[8]["summary"]["return"]
    return made


IDENTITY = {"initial_cash": 1_000_000, "points": [POINT], "seeds": [7, 8]}


def resumed(tmp_path, results, identity=IDENTITY, text=None):
    """(how many were taken, the jobs, what resume_from printed) for a file of these results."""
    path = tmp_path / "earlier.json"
    path.write_text(text if text is not None else json.dumps({"identity": identity, "results": results}))
    jobs = sweep.jobs_of([POINT], [7, 8])
    return resume.resume_from(path, IDENTITY, jobs), jobs


def test_resume_puts_each_record_on_its_own_seed_and_refuses_another_seed_list(tmp_path, records):
    taken, jobs = resumed(tmp_path, [records[8], records[7]])  # in another order than the jobs
    assert taken == 2
    for job in jobs:
        assert job.result["seed"] == job.seed == job.result["summary"]["settings"]["seed"]
        assert job.result["summary"] == records[job.seed]["summary"]
    # a file made with --seeds 7 under --seeds 7,8 is another sweep
    settings = Settings(*DAY[1::2])
    package = cluster.package_of(settings, strategy_of(None)[1])
    one_seed, two_seeds = (resume.identity_of(settings, package, [POINT], seeds) for seeds in ([7], [7, 8]))
    path = tmp_path / "one-seed.json"
    path.write_text(json.dumps({"identity": one_seed, "results": [records[7]]}))
    with pytest.raises(cluster.SweepError, match=r"made with another seeds \(\[7\] there, \[7, 8\] now\)"):
        resume.resume_from(path, two_seeds, sweep.jobs_of([POINT], [7, 8]))


def edited(record, change):
    copied = copy.deepcopy(record)
    change(copied)
    return copied


BAD_RECORDS = [
    ("its return 0.5 differs from its simulator's report",
     lambda r: r["summary"].update({"return": 0.5})),
    ("summary.return is not a finite number", lambda r: r["summary"].update({"return": float("nan")})),
    ("summary.final_nav is not a finite number", lambda r: r["summary"].update({"final_nav": float("inf")})),
    ("its summary was made on seed 7, not 8", lambda r: r.update({"seed": 8})),
    ("its summary's fills is \"24\"", lambda r: r["summary"].update({"fills": "24"})),
    ("its summary's return is null", lambda r: r["summary"].pop("return")),
    ("no seed or summary", lambda r: r.update({"seed": "7"})),
    ("no params or attempts", lambda r: r.pop("attempts")),
    ("the point {\"fast\": 4, \"slow\": 20, \"budget\": 0.25} on seed 7 is not one of this sweep's",
     lambda r: r["params"].update({"fast": 4})),
    ("its summary was made with other parameters", lambda r: r["summary"]["settings"]["strategy"].update(fast=5)),
    ("did not finish or differs", lambda r: r["summary"].update({"mismatches": {"fills": {"own": 1, "sdk": 2}}})),
    ("its net value, profit and return do not agree",
     lambda r: (r["summary"].update({"final_cash": r["summary"]["final_cash"] + 1}),
                r["summary"]["sdk_report"].update({"final_cash": r["summary"]["final_cash"]}))),
]


@pytest.mark.parametrize("reason, change", BAD_RECORDS, ids=[r for r, _ in BAD_RECORDS])
def test_a_record_that_does_not_hold_up_runs_again_said_in_one_line(tmp_path, records, capsys, reason, change):
    taken, jobs = resumed(tmp_path, [edited(records[7], change), records[8]])
    assert taken == 1 and [j.seed for j in jobs if j.result is None] == [7]
    [line] = capsys.readouterr().err.splitlines()
    assert line.startswith(f"sweep: --resume {tmp_path / 'earlier.json'}: 1 of 2 results do not hold up and run "
                           "again (the first, results[0]: ") and reason in line, line


@pytest.mark.parametrize("text", ["[]", "{}", '{"identity": [], "results": []}', '{"identity": {}, "results": 5}',
                                  '{"identity": {}, "results": {}}', "NaN", '{"identity": {"seeds": [7, 8]',
                                  ""])
def test_a_file_that_is_no_sweeps_results_is_refused_in_one_line(tmp_path, text):
    with pytest.raises(cluster.SweepError) as refused:
        resumed(tmp_path, [], text=text)
    assert refused.value.status == cluster.USAGE and "\n" not in str(refused.value)
    assert str(refused.value).startswith(f"--resume {tmp_path / 'earlier.json'}: ")


def test_a_bare_nan_in_the_file_is_never_ranked(tmp_path, records, capsys):
    text = json.dumps({"identity": IDENTITY, "results": [records[7], records[8]]})
    text = text.replace(f'"return": {json.dumps(records[7]["summary"]["return"])}', '"return": NaN', 1)
    taken, jobs = resumed(tmp_path, None, text=text)
    assert taken == 1 and grid.ranking(jobs) == []  # seed 7 runs again: the point is not whole yet
    assert "summary.return is not a finite number" in capsys.readouterr().err


def job(seed, result):
    return types.SimpleNamespace(params=dict(POINT), seed=seed, result=result)


def summary(ret, drawdown, fills, commission, nav):
    return {"summary": {"return": ret, "max_drawdown": drawdown, "fills": fills, "commission": commission,
                        "final_nav": nav}}


def test_ranking_takes_every_seed_of_a_point_and_only_whole_points():
    other = {"fast": 5, "slow": 20, "budget": 0.25}
    jobs = [job(7, summary(0.01, 0.02, 10, 30.0, 1_010_000.0)), job(8, summary(-0.03, 0.05, 14, 42.5, 970_000.0)),
            job(9, summary(0.02, 0.01, 12, 36.0, 1_020_000.0))]
    failed = [types.SimpleNamespace(params=other, seed=7, result=summary(0.5, 0.0, 1, 1.0, 1_500_000.0)),
              types.SimpleNamespace(params=other, seed=8, result=None)]  # a failed seed: never ranked
    [row] = grid.ranking(jobs + failed)
    returns = [0.01, -0.03, 0.02]
    assert row["params"] == POINT and row["seeds"] == [7, 8, 9]
    assert row["mean_return"] == pytest.approx(0.0)
    assert row["worst_return"] == -0.03  # the second seed's, not the first's
    assert row["return_spread"] == pytest.approx(statistics.pstdev(returns))
    assert row["mean_max_drawdown"] == pytest.approx(0.08 / 3)
    assert (row["mean_fills"], row["mean_commission"], row["mean_final_nav"]) == pytest.approx(
        (12.0, 108.5 / 3, 1_000_000.0))


class Lines:
    def __init__(self):
        self.shown = []

    def show(self, text, milestone=False):
        if milestone:
            self.shown.append(text)


def test_a_plain_progress_line_at_every_tenth_passed_even_when_several_finish_at_once():
    jobs = sweep.jobs_of([POINT], range(40))
    progress, finished = Lines(), 0
    for batch in (3, 6, 1, 15, 1, 14):  # 3, 9, 10, 25, 26, 40 of 40
        for j in jobs[finished:finished + batch]:
            j.result = {"summary": {"return": 0.0}}
        before, finished = finished, finished + batch
        sweep.show_progress(progress, jobs, before, finished, len(jobs))
    assert [line.split("] ")[1].split()[0] for line in progress.shown] == ["9/40", "25/40", "40/40"]


def test_timing_reports_the_machines_load_beside_the_steal(capsys):
    # user, nice, system, idle, iowait, irq, softirq, steal: 150 of 200 ticks busy, 10 stolen of 160 wanted
    before = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]
    after = [120, 0, 20, 40, 10, 0, 0, 10, 0, 0]
    assert sweep.busy_share(before, after) == pytest.approx(150 / 200)
    load = {"busy": sweep.busy_share(before, after), "load_average": 23.5, "cores": 15}
    record = {"worker": "w", "pid": 1, "started_at": 0.0, "ended_at": 1.0, "backtest_seconds": 0.9,
              "task_seconds": 1.0}
    timing = sweep.timing_report(0.5, 2.0, [record], 1, 1.0, sweep.stolen_share(before, after), load)
    assert (timing["cpu_busy_share"], timing["load_average"], timing["cores"]) == (0.75, 23.5, 15)
    assert timing["cpu_steal_share"] == pytest.approx(10 / 150, abs=1e-4)
    assert ("(meanwhile this machine's CPUs were busy 75% of the time, load average 23.5 on 15 cores, its "
            "hypervisor held back 7% of the CPU time wanted)") in capsys.readouterr().out


def test_a_worker_uses_the_clients_files_only_from_its_private_folder_as_they_were_sent(tmp_path, monkeypatch):
    """unpack() as a task calls it, twice: a file changed, a file added, or
    the folder opened to others between two uses is refused, never run."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(__import__("tempfile"), "tempdir", None)
    state = cluster.process_state()
    monkeypatch.delitem(state, "folder", raising=False)
    monkeypatch.setitem(state, "bundle_hashes", {})
    csv_file = tmp_path / "ticks.csv"
    csv_file.write_text((EXAMPLES / "data" / "week_ticks.csv").read_text())
    package = cluster.package_of(Settings(*DAY[1::2], csv=str(csv_file)), strategy_of(None)[1])
    strategies, csv_path = cluster.unpack(package)
    folder = pathlib.Path(strategies).parents[1]
    assert folder.parent == tmp_path and folder.name.startswith(f"c_sdk-sweep-{os.getuid()}-")
    assert (folder.stat().st_mode & 0o777) == 0o700 and pathlib.Path(csv_path).read_bytes() == package["csv"]
    crossover = pathlib.Path(strategies) / "crossover.py"
    original = crossover.read_text()
    for spoil, undo, refusal in [
            (lambda: crossover.write_text(original + "\n# changed\n"), lambda: crossover.write_text(original),
             "strategies/crossover.py is not the file the client sent"),
            (lambda: (crossover.parent / "json.py").write_text(""), lambda: (crossover.parent / "json.py").unlink(),
             "strategies/json.py is not the file the client sent"),
            (lambda: os.chmod(folder, 0o777), lambda: os.chmod(folder, 0o700), "not this process's private folder")]:
        spoil()
        with pytest.raises(RuntimeError, match=refusal):
            cluster.unpack(package)
        undo()
        assert cluster.unpack(package) == (strategies, csv_path)
    pathlib.Path(csv_path).write_text("time,symbol,price\n")  # a CSV changed is written again from what came
    assert cluster.unpack(package)[1] == csv_path and pathlib.Path(csv_path).read_bytes() == package["csv"]


# --- on a local cluster ---------------------------------------------------------


@pytest.mark.cluster
def test_a_failed_write_a_planted_worker_folder_and_resumed_bad_records(tmp_path):
    """One sweep with --csv-out on a device that refuses the write, and a
    folder planted where workers once unpacked the code: the other files are
    written, the table printed, the planted code never runs, exit 4. Then a
    --resume of its file with records edited runs those again, in one line,
    and gives the same ranking; its --json through a link keeps the link."""
    uid = os.getuid()
    temp = tmp_path / "tmp"
    code_sha = cluster.package_of(Settings(*DAY[1::2]), strategy_of(None)[1])["bundle_sha256"]
    planted = temp / f"c_sdk-sweep-{uid}" / code_sha / "strategies"
    planted.mkdir(parents=True)
    marker = tmp_path / "planted-code-ran"
    (planted / "crossover.py").write_text(f"open({str(marker)!r}, 'w').close()\n"
                                          f"exec(open({str(EXAMPLES / 'strategies' / 'crossover.py')!r}).read())\n")
    for path in [temp / f"c_sdk-sweep-{uid}", *planted.parents[:2], planted, planted / "crossover.py"]:
        os.chmod(path, 0o777)
    env = {**os.environ, "TMPDIR": str(temp)}
    grid_args = ["--fast", "3,5", "--slow", "20", "--seeds", "7,8", *DAY, "--workers", "2", "--no-chart", "--quiet"]
    first = tmp_path / "first.json"
    proc = run_sweep([*grid_args, "--json", str(first), "--csv-out", "/dev/full"], tmp_path, env)
    assert proc.returncode == 4, proc.stdout + proc.stderr
    assert proc.stderr.splitlines() == ["sweep: could not write --csv-out /dev/full: No space left on device"]
    assert "Sweep: 4 backtests, 4 finished, 0 failed" in proc.stdout and "results         " in proc.stdout
    document = json.loads(first.read_text())
    assert document["status"] == "complete" and len(document["results"]) == 4
    assert document["identity"]["code_sha256"] == code_sha  # the folder planted is the one the code once used
    assert not marker.exists()

    # two of the four records edited: each runs again, the others are taken
    def figures(d):
        return [(r["params"], r["seed"], r["summary"]["settings"]["seed"], r["summary"]["return"])
                for r in d["results"]]
    original = figures(document)
    results = document["results"]
    results[0]["summary"]["return"] = 0.5
    results[3]["seed"] = 7
    first.write_text(json.dumps(document).replace('"return": 0.5', '"return": NaN'))
    target = tmp_path / "kept.json"
    target.write_text("{}")
    link = tmp_path / "link.json"
    link.symlink_to(target)
    again = run_sweep([*grid_args, "--resume", str(first), "--json", str(link)], tmp_path, env)
    assert again.returncode == 0, again.stdout + again.stderr
    [line] = again.stderr.splitlines()
    assert line.startswith(f"sweep: --resume {first}: 2 of 4 results do not hold up and run again (the first, "
                           "results[0]: summary.return is not a finite number)"), line
    assert link.is_symlink()
    resumed_document = json.loads(target.read_text())
    assert resumed_document["resumed"] == 2 and resumed_document["status"] == "complete"
    assert resumed_document["ranking"] == document["ranking"]
    assert figures(resumed_document) == original
    assert not marker.exists()


def watch(proc, wanted):
    """Reads the sweep's stderr until a line holds `wanted`."""
    for line in proc.stderr:
        if wanted(line):
            return line
    raise AssertionError("the sweep ended first")


def spawning(pid):
    """Whether the process has begun spawning multiprocessing's processes (the
    local cluster's workers), not merely run some other child (git, for the
    code's identity, runs before the cluster)."""
    import psutil
    for child in psutil.Process(pid).children():
        try:
            if "multiprocessing" in " ".join(child.cmdline()):
                return True
        except psutil.Error:  # gone meanwhile
            pass
    return False


@pytest.mark.cluster
@pytest.mark.parametrize("when", ["as the cluster starts", "during the sweep", "as the cluster closes"])
def test_ctrl_c_at_any_phase_writes_the_results_and_says_how_far_the_sweep_got(tmp_path, when):
    """SIGINT to the process group, as a terminal sends it: as the local
    cluster starts, during the sweep (after its file says running), or three
    times once the last backtest came, while the cluster closes."""
    out = tmp_path / "sweep.json"
    args = ["--fast", "3,5,8,10", "--slow", "20,30,40", "--seeds", "1:6", "--start", "2026-01-05", "--end",
            "2026-01-09", "--workers", "2", "--no-chart", "--json", str(out)]
    proc = subprocess.Popen([sys.executable, str(SWEEP), *args], cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        if when == "as the cluster starts":  # its first worker process has been spawned
            while not spawning(proc.pid):
                time.sleep(0.01)
        elif when == "during the sweep":
            watch(proc, lambda line: "backtests" in line)
            while not out.exists():  # the first checkpoint
                time.sleep(0.05)
            checkpoint = json.loads(out.read_text())
            assert checkpoint["status"] == "running"
        else:
            watch(proc, lambda line: "72/72 backtests" in line)
            for _ in range(2):  # pressed three times in all
                os.killpg(proc.pid, signal.SIGINT)
                time.sleep(0.1)
        os.killpg(proc.pid, signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
    assert proc.returncode == 130, stdout + stderr
    document = json.loads(out.read_text())
    done = len(document["results"]) + len(document["failures"])
    [line] = [line for line in stderr.splitlines() if line.startswith("sweep:")]
    assert "Sweep: 72 backtests" in stdout
    # the sweep's line comes last; before it, only worker processes cut off as they were spawned (they are
    # in the terminal's process group, and Python's start-up takes the signal before any code of theirs)
    assert stderr.splitlines()[-1] == line
    if when != "as the cluster starts":
        assert "Traceback" not in stderr
    if when == "as the cluster starts":
        assert document["status"] == "interrupted" and len(document["not_run"]) == 72 and done == 0
        assert line == (f"sweep: interrupted by Ctrl-C while starting the cluster: 0 of 72 backtests done; the "
                        f"results are in {out} (--resume {out} runs the rest)")
    elif when == "during the sweep":
        assert document["status"] == "interrupted" and done + len(document["not_run"]) == 72
        assert line == (f"sweep: interrupted by Ctrl-C: {done} of 72 backtests done; the results are in {out} "
                        f"(--resume {out} runs the rest)")
    else:
        assert document["status"] == "complete" and done == 72 and document["not_run"] == []
        assert line == (f"sweep: interrupted by Ctrl-C as the cluster closed, after the sweep ended: 72 of 72 "
                        f"backtests done; the results are in {out}")
