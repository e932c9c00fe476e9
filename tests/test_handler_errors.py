"""A strategy whose handler raises: the module still reports each
exception on stderr and the run goes on, but the run is no result. The
backtest says so in one line and exits 1, its JSON counts the exceptions,
the Python API's problem names them, and a sweep fails that point alone
(and a resumed record with them runs again)."""

import importlib.util
import json
import subprocess
import sys
import textwrap

import pytest

from test_research_api import BACKTEST, EXAMPLES, SWEEP, TWO_DAYS, write_project

HAS_DASK = importlib.util.find_spec("distributed") is not None

# Breakout whose on_bar raises on the fail_at-th bar and every 100th after
# (0: never), counting its raises itself; on_end writes the count.
FRAGILE = '''
import dataclasses
import pathlib

from breakout import Breakout


class Fragile(Breakout):
    @dataclasses.dataclass(frozen=True)
    class Params(Breakout.Params):
        fail_at: int = 3

    def __init__(self, symbols=(), params=None):
        super().__init__(symbols, params)
        self.bars = self.raised = 0

    def on_bar(self, bar):
        self.bars += 1
        at = self.params.fail_at
        if at and self.bars >= at and (self.bars - at) % 100 == 0:
            self.raised += 1
            raise RuntimeError(f"broken at bar {self.bars}")
        super().on_bar(bar)

    def on_end(self):
        pathlib.Path(f"raised-{self.params.fail_at}.txt").write_text(str(self.raised))
'''
FIRST = "bar: RuntimeError: broken at bar 3"


@pytest.fixture
def project(tmp_path):
    folder = write_project(tmp_path / "mine")
    (folder / "fragile.py").write_text(FRAGILE)
    return folder


def test_a_backtest_whose_handler_raises_says_so_in_one_line_and_exits_1(project):
    proc = subprocess.run([sys.executable, str(BACKTEST), "--strategy", "fragile.py:Fragile", "--csv", "ticks.csv",
                           *TWO_DAYS, "--quiet", "--no-chart", "--json", "out.json"], cwd=project,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    raised = int((project / "raised-3.txt").read_text())
    assert raised > 1  # the run went on after the first
    summary = json.loads((project / "out.json").read_text())
    assert (summary["handler_errors"], summary["first_handler_error"]) == (raised, FIRST)
    assert summary["finished"] and summary["mismatches"] == {}  # the figures alone would pass the check
    [line] = [line for line in proc.stdout.splitlines() if "handler errors" in line]
    assert line == (f"  handler errors  the strategy's handlers raised {raised} exceptions (the first: {FIRST}): "
                    "the figures are not the strategy's result")
    # the module still reports each one with its traceback
    assert proc.stderr.count("Traceback (most recent call last)") >= raised
    assert "RuntimeError: broken at bar 3\n" in proc.stderr and "in on_bar" in proc.stderr

    # the Python API, each backtest in a process of its own
    script = textwrap.dedent(f"""
        import json, sys, warnings
        sys.path.insert(0, {str(EXAMPLES)!r})
        import source_tree  # noqa: F401
        from c_sdk_research.backtest import backtest
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = backtest("fragile.py:Fragile", {{"fail_at": int(sys.argv[1])}}, csv="ticks.csv",
                              start="2026-01-05", end="2026-01-06")
        print(json.dumps([result.problem, result.strategy.raised, result.summary["handler_errors"],
                          result.summary["first_handler_error"], [str(w.message) for w in caught]]))
        """)

    def api(fail_at):
        proc = subprocess.run([sys.executable, "-c", script, str(fail_at)], cwd=project, capture_output=True,
                              text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.splitlines()[-1])

    problem, strategy_raised, counted, first, caught = api(3)
    assert strategy_raised == counted == raised and first == FIRST
    assert problem == line.split("handler errors  ")[1]
    assert caught == [f"backtest: {problem}"]
    assert api(0) == [None, 0, 0, None, []]


@pytest.mark.cluster
@pytest.mark.skipif(not HAS_DASK, reason="the sweep needs dask[distributed] (examples/requirements-sweep.txt)")
def test_a_sweep_fails_the_point_whose_handler_raises_and_a_resumed_record_with_them_runs_again(project):
    args = ["--strategy", "fragile.py:Fragile", "--csv", "ticks.csv", *TWO_DAYS, "--grid", "fail_at=0,3",
            "--workers", "2", "--quiet", "--no-chart"]
    proc = subprocess.run([sys.executable, str(SWEEP), *args, "--json", "sweep.json"], cwd=project,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    document = json.loads((project / "sweep.json").read_text())
    [result], [failure] = document["results"], document["failures"]
    assert result["params"]["fail_at"] == 0 and result["summary"]["handler_errors"] == 0
    assert [row["params"]["fail_at"] for row in document["ranking"]] == [0]
    assert failure["params"]["fail_at"] == 3
    assert failure["error"].startswith("the strategy's handlers raised ")
    assert f"(the first: {FIRST})" in failure["error"]

    # a saved result that counts handler errors does not stand for its point
    result["summary"].update(handler_errors=1, first_handler_error=FIRST)
    (project / "edited.json").write_text(json.dumps(document))
    again = subprocess.run([sys.executable, str(SWEEP), *args, "--resume", "edited.json", "--json", "again.json"],
                           cwd=project, capture_output=True, text=True, timeout=300)
    assert again.returncode == 1, again.stdout + again.stderr
    assert "results[0]: the strategy's handlers raised 1 exception (the first: " in again.stderr
    resumed = json.loads((project / "again.json").read_text())
    assert resumed["resumed"] == 0 and resumed["results"][0]["summary"]["handler_errors"] == 0
