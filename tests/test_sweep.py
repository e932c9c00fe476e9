"""Runs examples/sweep.py on a local Dask cluster (every connection on 127.0.0.1)."""

import importlib.util
import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

if importlib.util.find_spec("distributed") is None:
    pytest.skip("the sweep example needs dask[distributed] (examples/requirements-sweep.txt)",
                allow_module_level=True)

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
RANGE = ["--start", "2026-01-05", "--end", "2026-01-06"]  # two days: short backtests


def deterministic(summary):
    """A backtest's summary without what depends on the machine, or on when
    and how its process was started (the date and the command line)."""
    return {k: v for k, v in summary.items() if k not in ("seconds", "daily", "chart", "run")}


def test_a_sweep_gives_exactly_the_backtests_run_one_by_one_in_fresh_processes(tmp_path):
    out = tmp_path / "sweep.json"
    proc = subprocess.run([sys.executable, str(EXAMPLES / "sweep.py"), "--fast", "3,5", "--slow", "20,30", *RANGE,
                           "--workers", "2", "--quiet", "--output", str(tmp_path), "--json", str(out)],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "Sweep: 4 backtests, 4 finished, 0 failed" in proc.stdout
    document = json.loads(out.read_text())
    results = document["results"]
    assert [(r["params"]["fast"], r["params"]["slow"]) for r in results] == [(3, 20), (3, 30), (5, 20), (5, 30)]
    assert len({r["worker_pid"] for r in results}) <= 2  # so some worker ran several backtests in turn
    if importlib.util.find_spec("matplotlib"):
        assert (tmp_path / "sweep.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    for r in results:
        alone = tmp_path / f"alone-{r['params']['fast']}-{r['params']['slow']}.json"
        single = subprocess.run([sys.executable, str(EXAMPLES / "backtest.py"), *RANGE, "--no-chart",
                                 "--fast", str(r["params"]["fast"]), "--slow", str(r["params"]["slow"]),
                                 "--budget", str(r["params"]["budget"]), "--json", str(alone)],
                                capture_output=True, text=True, timeout=300, cwd=tmp_path)
        assert single.returncode == 0, single.stderr
        assert r["summary"]["mismatches"] == {} and r["summary"]["finished"]
        assert deterministic(r["summary"]) == deterministic(json.loads(alone.read_text())), r["params"]
    # the points differ, so the comparison above compared different backtests
    assert len({r["summary"]["fills"] * 1000 + r["summary"]["commission"] for r in results}) > 1


# A bad parameter fails in the worker; a task that kills its worker process
# fails as well, after its retry; both are reported and the rest complete.
FAILING = textwrap.dedent(f"""
    import json, os, sys
    sys.path.insert(0, {str(EXAMPLES)!r})
    import sweep
    from backtest import Settings

    def task(point, settings):
        if point["fast"] == 5:
            os.abort()  # a crash of the worker process
        return sweep.backtest_task(point, settings)

    if __name__ == "__main__":
        sweep.configure_dask()
        points = sweep.grid([3, 5, 30], [20], [0.25])
        with sweep.local_cluster(2) as cluster, sweep.Client(cluster) as client:
            results, failures = sweep.run_sweep(client, points, Settings("2026-01-05", "2026-01-05"), task)
        sweep.print_table(results, failures, top=5)
        print(json.dumps({{"results": results, "failures": failures}}))
    """)


def test_failed_points_are_reported_with_their_parameters_and_the_others_complete(tmp_path):
    script = tmp_path / "failing_sweep.py"
    script.write_text(FAILING)
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    table, document = proc.stdout.rsplit("\n", 2)[0], json.loads(proc.stdout.splitlines()[-1])
    assert "Sweep: 3 backtests, 1 finished, 2 failed" in table
    assert "failed: fast 5 slow 20 budget 0.25: the worker process died running it" in table
    assert "failed: fast 30 slow 20 budget 0.25: ValueError: the windows need 1 <= fast < slow" in table
    [result] = document["results"]
    assert result["params"] == {"fast": 3, "slow": 20, "budget": 0.25} and result["summary"]["finished"]
    assert [f["params"]["fast"] for f in document["failures"]] == [5, 30]
