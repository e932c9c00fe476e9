"""A user's own strategy on the user's own data: a strategy written in a
folder outside the project (importing a module beside it), on a CSV file of
three symbols none of which is the seeded market's, backtested through the
command line and the Python API, and swept over two of its parameters on a
local cluster and on an external one whose workers have neither the file
nor the data; every point equals the same backtest run alone. Then the
command line's errors, the grid's types and the ranking's objectives."""

import importlib.util
import json
import math
import pathlib
import subprocess
import sys
import textwrap
import types

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
BACKTEST, SWEEP = EXAMPLES / "backtest.py", EXAMPLES / "sweep.py"
if str(ROOT / "research") not in sys.path:
    sys.path.insert(0, str(ROOT / "research"))

from c_sdk_research import grid  # noqa: E402
from c_sdk_research.strategy import Strategy  # noqa: E402

HAS_DASK = importlib.util.find_spec("distributed") is not None
SYMBOLS = ["SHSE.601318", "SHSE.600519", "SZSE.000858"]  # in the order the file first names them
TWO_DAYS = ["--start", "2026-01-05", "--end", "2026-01-06"]

STRATEGY = '''
import dataclasses

from c_sdk_research.strategy import Strategy
from signals import momentum  # a module beside this file


class Breakout(Strategy):
    """Buys after the close rose by `threshold` over `lookback` bars, sells after it fell as much."""

    @dataclasses.dataclass(frozen=True)
    class Params(Strategy.Params):
        lookback: int = 10
        threshold: float = 0.002
        budget: float = 0.2

        def check(self):
            if self.lookback < 1:
                raise ValueError(f"lookback must be at least 1, not {self.lookback}")

    def __init__(self, symbols=(), params=None):
        super().__init__(symbols, params)
        self.closes = {s: [] for s in self.symbols}

    def on_bar(self, bar):
        closes = self.closes[bar.symbol]
        closes.append(bar.close)
        move = momentum(closes, self.params.lookback)
        if move is None:
            return
        held = self.position(bar.symbol)
        if move > self.params.threshold and not held:
            volume = int(self.initial_cash() * self.params.budget / bar.close) // 100 * 100
            if volume:
                self.buy(bar.symbol, volume)
        elif move < -self.params.threshold and held:
            self.sell(bar.symbol, self.available(bar.symbol))
'''
SIGNALS = '''
def momentum(closes, n):
    return closes[-1] / closes[-n - 1] - 1 if len(closes) > n else None
'''


def write_project(folder):
    """The strategy, the module it imports and a CSV of three symbols (two
    days: the sample week's ticks under other names, a third symbol at three
    times the first one's prices)."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "breakout.py").write_text(STRATEGY)
    (folder / "signals.py").write_text(SIGNALS)
    rows = ["time,symbol,price,volume"]
    for line in (EXAMPLES / "data" / "week_ticks.csv").read_text().splitlines():
        if not line.startswith("2026-01-05") and not line.startswith("2026-01-06"):
            continue
        time, symbol, price, *rest = line.split(",")
        if symbol == "SHSE.600000":
            rows.append(",".join([time, SYMBOLS[0], price, *rest]))
            rows.append(",".join([time, SYMBOLS[1], f"{float(price) * 3:.2f}", *rest]))
        else:
            rows.append(",".join([time, SYMBOLS[2], price, *rest]))
    (folder / "ticks.csv").write_text("\n".join(rows) + "\n")
    return folder


@pytest.fixture
def project(tmp_path):
    return write_project(tmp_path / "mine")


def deterministic(summary):
    """A summary without what depends on the machine, the time or the command line."""
    return {k: v for k, v in summary.items() if k not in ("seconds", "daily", "chart", "run", "identity", "trades")}


def backtest_alone(cwd, *args):
    out = pathlib.Path(cwd) / f"alone-{abs(hash(args))}.json"
    proc = subprocess.run([sys.executable, str(BACKTEST), "--strategy", "breakout.py:Breakout", "--csv", "ticks.csv",
                           *TWO_DAYS, *args, "--quiet", "--no-chart", "--json", str(out)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(out.read_text())


API = textwrap.dedent(f"""
    import json, sys
    if sys.argv[1] == "no-pandas":
        sys.modules["pandas"] = None  # import pandas raises ImportError
    sys.path.insert(0, {str(EXAMPLES)!r})
    import source_tree  # noqa: F401
    from c_sdk_research.backtest import backtest
    result = backtest("breakout.py:Breakout", {{"lookback": 5}}, csv="ticks.csv", start="2026-01-05",
                      end="2026-01-06")
    daily, equity, trades = result.daily, result.equity, result.trades
    if sys.argv[1] == "no-pandas":
        kind = type(daily).__name__
        rows = lambda table: table
    else:
        kind = type(daily).__name__
        rows = lambda table: table.to_dict("records")
    print(json.dumps({{"kind": kind, "summary": result.summary, "problem": result.problem,
                      "daily": [{{k: str(v) for k, v in r.items()}} for r in rows(daily)],
                      "equity": len(rows(equity)), "last_nav": rows(equity)[-1]["nav"],
                      "trades": [[str(r["time"]), r["symbol"], r["side"], r["volume"], r["price"]]
                                 for r in rows(trades)]}}))
    """)


def test_the_command_line_and_the_api_give_the_same_backtest_of_a_users_strategy(project):
    cli = backtest_alone(project, "--param", "lookback=5", "--trades", "trades.csv")
    assert cli["settings"]["symbols"] == SYMBOLS and cli["settings"]["source"] == "csv"
    assert cli["settings"]["strategy"] == {"name": "Breakout", "lookback": 5, "threshold": 0.002, "budget": 0.2,
                                           "source": "breakout.py:Breakout", "class": "Breakout",
                                           "file": str(project / "breakout.py")}
    assert cli["identity"]["strategy_sha256"]  # the code's hash is recorded
    assert cli["finished"] and not cli["mismatches"] and cli["fills"] > 0
    traded = {line.split(",")[1] for line in (project / "trades.csv").read_text().splitlines()[1:]}
    assert traded <= set(SYMBOLS) and len(traded) >= 2
    runs = {}
    for mode in ("pandas", "no-pandas"):
        proc = subprocess.run([sys.executable, "-c", API, mode], cwd=project, capture_output=True, text=True,
                              timeout=300)
        assert proc.returncode == 0, proc.stderr
        runs[mode] = json.loads(proc.stdout.splitlines()[-1])
    assert runs["pandas"]["kind"] == "DataFrame" and runs["no-pandas"]["kind"] == "list"
    for run in runs.values():
        assert run["problem"] is None
        assert deterministic(run["summary"]) == deterministic(cli)
        assert [(d["date"], float(d["nav"])) for d in run["daily"]] == [(d["date"], d["nav"]) for d in cli["daily"]]
        assert run["last_nav"] == cli["final_nav"]
        assert len(run["trades"]) == cli["fills"]
    assert runs["pandas"]["trades"] == runs["no-pandas"]["trades"]


NOTEBOOK = textwrap.dedent(f"""
    import sys
    sys.path.insert(0, {str(EXAMPLES)!r})
    import source_tree  # noqa: F401
    from c_sdk_research.backtest import backtest
    from c_sdk_research.strategy import Strategy
    from c_sdk_research.sweep import SweepError, sweep

    class Idle(Strategy):  # defined where a notebook's cell defines it: in a module of no file
        pass

    result = backtest(Idle, start="2026-01-05", end="2026-01-05")
    print(result.summary["settings"]["strategy"]["source"], result.summary["return"], result.summary["fills"])
    try:
        sweep(Idle, {{}}, start="2026-01-05", end="2026-01-05", workers=1)
    except SweepError as e:
        print(e)
    """)


@pytest.mark.skipif(not HAS_DASK, reason="the sweep needs dask[distributed] (examples/requirements-sweep.txt)")
def test_a_class_of_no_file_backtests_in_the_calling_process_and_a_sweep_says_it_needs_a_file(tmp_path):
    proc = subprocess.run([sys.executable, "-c", NOTEBOOK], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    ran, refused = proc.stdout.splitlines()[-2:]
    assert ran == "__main__:Idle 0.0 0"
    assert refused == ("Idle is defined in no file (a notebook's cell?): put it in a file and give it as "
                       "FILE.py:Class")


def points_of(document):
    return {(r["params"]["lookback"], r["params"]["threshold"]): r["summary"] for r in document["results"]}


GRID = ["--strategy", "breakout.py:Breakout", "--csv", "ticks.csv", *TWO_DAYS,
        "--grid", "lookback=3,5", "--grid", "threshold=0.001:0.002:0.001"]


def check_points_equal_backtests_alone(document, cwd):
    points = points_of(document)
    assert sorted(points) == [(3, 0.001), (3, 0.002), (5, 0.001), (5, 0.002)]
    for (lookback, threshold), summary in points.items():
        alone = backtest_alone(cwd, "--param", f"lookback={lookback}", "--param", f"threshold={threshold}")
        assert summary["settings"].pop("csv_sha256", None) in (None, document["identity"]["csv_sha256"])
        assert deterministic(summary) == deterministic(alone), (lookback, threshold)
    assert len({s["final_nav"] for s in points.values()}) == len(points)  # the points differ


@pytest.mark.skipif(not HAS_DASK, reason="the sweep needs dask[distributed] (examples/requirements-sweep.txt)")
def test_a_sweep_of_a_users_strategy_on_a_local_cluster_gives_each_point_as_run_alone(project):
    proc = subprocess.run([sys.executable, str(SWEEP), *GRID, "--workers", "2", "--rank-by", "return-over-drawdown",
                           "--quiet", "--no-chart", "--json", "sweep.json"], cwd=project, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    document = json.loads((project / "sweep.json").read_text())
    assert document["strategy"]["source"] == "breakout.py:Breakout" and document["rank_by"] == "return-over-drawdown"
    assert document["settings"]["symbols"] == SYMBOLS
    ranked = [math.inf if r["return_over_drawdown"] is None else r["return_over_drawdown"] for r in document["ranking"]]
    assert ranked == sorted(ranked, reverse=True)
    held = document["benchmark"]
    assert held["return"] == document["results"][0]["summary"]["benchmark"]["return"]
    assert "buy and hold: return" in proc.stdout and "best 4 by return over drawdown" in proc.stdout
    check_points_equal_backtests_alone(document, project)

    # the Python API: the same table
    script = textwrap.dedent(f"""
        import json, sys
        sys.path.insert(0, {str(EXAMPLES)!r})
        import source_tree  # noqa: F401
        from c_sdk_research.sweep import sweep
        result = sweep("breakout.py:Breakout", {{"lookback": [3, 5], "threshold": "0.001:0.002:0.001"}},
                       csv="ticks.csv", start="2026-01-05", end="2026-01-06", workers=2,
                       rank_by="return-over-drawdown")
        print(json.dumps([[r["lookback"], r["threshold"], r["mean_return"]] for r in result.table.to_dict("records")]))
        """)
    api = subprocess.run([sys.executable, "-c", script], cwd=project, capture_output=True, text=True, timeout=300)
    assert api.returncode == 0, api.stderr
    assert json.loads(api.stdout.splitlines()[-1]) == [
        [r["params"]["lookback"], r["params"]["threshold"], r["mean_return"]] for r in document["ranking"]]


@pytest.mark.skipif(not HAS_DASK, reason="the sweep needs dask[distributed] (examples/requirements-sweep.txt)")
def test_a_sweep_on_an_external_cluster_whose_workers_have_neither_the_strategy_nor_the_data(tmp_path):
    from test_sweep_cluster import hosts, namespaces_possible

    isolated = namespaces_possible()  # else one host, the workers in folders of their own
    with hosts(tmp_path, isolated) as (cluster, client_folder):
        write_project(client_folder)  # hidden from the workers where namespaces allow it
        address = cluster.scheduler(0)
        cluster.worker(1, "worker", address, 2)
        proc = subprocess.run([sys.executable, str(SWEEP), *GRID, "--scheduler", address, "--quiet", "--no-chart",
                               "--json", "sweep.json"], cwd=client_folder, capture_output=True, text=True,
                              timeout=300)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        document = json.loads((client_folder / "sweep.json").read_text())
    assert all(r["worker"] != "" for r in document["results"])
    check_points_equal_backtests_alone(document, client_folder)


# --- the command lines' errors: one line, exit 2 ------------------------------------------

ERRORS = [
    (BACKTEST, ["--strategy", "missing.py:X"], "--strategy missing.py: no such file"),
    (BACKTEST, ["--strategy", "breakout.py"], "--strategy breakout.py: expected FILE.py:Class or module:Class"),
    (BACKTEST, ["--strategy", "breakout.py:Nope"], "--strategy breakout.py: no class Nope in it"),
    (BACKTEST, ["--strategy", "signals.py:momentum"],
     "--strategy signals.py: momentum is not a subclass of c_sdk_research.strategy.Strategy"),
    (BACKTEST, ["--strategy", "broken.py:Broken"],
     "--strategy broken.py: importing it raised NameError: name 'undefined' is not defined"),
    (BACKTEST, ["--strategy", "no_such_module:X"], "--strategy no_such_module: no such module"),
    (BACKTEST, ["--param", "window=3"],
     "--param window=3: Breakout has no parameter 'window' (its parameters: lookback, threshold, budget)"),
    (BACKTEST, ["--param", "lookback=2.5"], "--param lookback=2.5: lookback must be a whole number, not '2.5'"),
    (BACKTEST, ["--param", "lookback=0"], "lookback must be at least 1, not 0"),
    (BACKTEST, ["--param", "lookback"], "--param lookback: expected NAME=VALUE"),
    (BACKTEST, ["--param", "lookback=3", "--param", "lookback=4"],
     "--param lookback=4: lookback is given twice (also by --param lookback=3)"),
    (BACKTEST, ["--fast", "5"], "--fast 5: Breakout has no parameter 'fast'"),
    (BACKTEST, ["--symbols", "SHSE.600000"],
     f"symbol SHSE.600000 is not in {{folder}}/ticks.csv (its symbols: {', '.join(SYMBOLS)})"),
    (SWEEP, ["--grid", "lookback=3:x"], "--grid lookback=3:x: lookback must be a whole number, not 'x'"),
    (SWEEP, ["--grid", "threshold=0.5:0.1:0.1"], "--grid threshold=0.5:0.1:0.1: threshold: '0.5:0.1:0.1' gives no value"),
    (SWEEP, ["--grid", "size=1,2"], "--grid size=1,2: Breakout has no parameter 'size'"),
    (SWEEP, ["--grid", "lookback=0"], "no point of the grid is valid (1 skipped: lookback must be at least 1, not 0)"),
    (SWEEP, ["--strategy", "breakout.py:Nope"], "--strategy breakout.py: no class Nope in it"),
    (SWEEP, ["--symbols", "SHSE.601318,SZSE.000001"], "symbol SZSE.000001 is not in"),
    (SWEEP, ["--rank-by", "profit"], "argument --rank-by: invalid choice: 'profit'"),
]


def test_every_command_line_error_is_one_line_naming_what_is_wrong_and_exit_2(project):
    (project / "broken.py").write_text("undefined\n")
    procs = []
    for script, args, _ in ERRORS:
        strategy = [] if "--strategy" in args else ["--strategy", "breakout.py:Breakout"]
        workers = ["--workers", "1"] if script == SWEEP else []
        procs.append(subprocess.Popen([sys.executable, str(script), *strategy, "--csv", "ticks.csv", *args,
                                       "--quiet", "--no-chart", *workers],
                                      cwd=project, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for (script, args, message), proc in zip(ERRORS, procs):
        stdout, stderr = proc.communicate(timeout=120)
        program = "sweep" if script == SWEEP else "backtest"
        assert (proc.returncode, stdout) == (2, ""), (args, stderr)
        lines = stderr.splitlines()
        # the error's one line, after argparse's usage for what argparse itself refuses
        assert message.format(folder=project) in lines[-1], (args, stderr)
        assert len(lines) == 1 and lines[0].startswith(f"{program}: ") or lines[0].startswith("usage:"), stderr


def test_the_seeded_market_takes_its_symbols_tick_interval_volatility_and_drift(tmp_path):
    out = tmp_path / "seeded.json"
    proc = subprocess.run([sys.executable, str(BACKTEST), "--start", "2026-01-05", "--end", "2026-01-05",
                           "--symbols", "SHSE.601318,SZSE.000858,SHSE.600519", "--tick-ms", "60000",
                           "--volatility", "0.05", "--drift", "0.5", "--quiet", "--no-chart", "--json", str(out)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    s = json.loads(out.read_text())
    assert s["settings"]["symbols"] == ["SHSE.601318", "SZSE.000858", "SHSE.600519"]
    assert (s["settings"]["tick_ms"], s["settings"]["volatility"], s["settings"]["drift"]) == (60000, 0.05, 0.5)
    assert "tick_ms=60000" in s["settings"]["address"] and "volatility=0.05&drift=0.5" in s["settings"]["address"]
    # a tick a minute: 240 ticks and 240 bars of each of the three symbols in the day
    assert s["event_counts"]["tick"] == s["event_counts"]["bar"] == 3 * 240
    bad = subprocess.run([sys.executable, str(BACKTEST), "--tick-ms", "99", "--quiet", "--no-chart"],
                         capture_output=True, text=True, timeout=120)
    assert bad.returncode == 2 and bad.stderr.count("\n") == 1 and "tick_ms must be an integer in 100..3600000" \
        in bad.stderr


# --- the grid and the ranking, in this process ----------------------------------------------

class Typed(Strategy):
    import dataclasses as _dc

    @_dc.dataclass(frozen=True)
    class Params(Strategy.Params):
        n: int = 1
        x: float = 0.5
        flag: bool = False
        mode: str = "a"


@pytest.mark.parametrize("name, text, values", [
    ("n", "3:6", [3, 4, 5, 6]),                          # the last value included
    ("n", "3:10:3", [3, 6, 9]),                          # 10 is not reached
    ("n", "5,3:4", [5, 3, 4]),                           # lists and ranges mixed, in the order given
    ("x", "0.1:0.5:0.1", [0.1, 0.2, 0.3, 0.4, 0.5]),     # float steps that do not add up exactly still end at 0.5
    ("x", "0.1:0.45:0.1", [0.1, 0.2, 0.3, 0.4]),
    ("x", "2", [2.0]),
    ("flag", "true,false", [True, False]),
    ("mode", "a,b", ["a", "b"]),
])
def test_an_axis_is_typed_by_the_declaration(name, text, values):
    got = grid.parse_axis(Typed, name, text)
    assert got == values and [type(v) for v in got] == [type(v) for v in values]


@pytest.mark.parametrize("name, text, message", [
    ("n", "0.5", "n must be a whole number, not '0.5'"),
    ("x", "nan", "x must be a number, not 'nan'"),
    ("flag", "maybe", "flag must be true or false, not 'maybe'"),
    ("mode", "a:b", None),  # text: no range, the value as written
    ("n", "1:2:0", "n: the step of '1:2:0' must be more than 0"),
    ("y", "1", "Typed has no parameter 'y' (its parameters: n, x, flag, mode)"),
])
def test_an_axis_of_the_wrong_type_names_the_parameter(name, text, message):
    if message is None:
        assert grid.parse_axis(Typed, name, text) == [text]
        return
    with pytest.raises(ValueError) as raised:
        grid.parse_axis(Typed, name, text)
    assert str(raised.value) == message


def job(index, ret, drawdown, sharpe, held=0.01):
    summary = {"return": ret, "max_drawdown": drawdown, "sharpe_ratio": sharpe, "fills": 1, "commission": 1.0,
               "final_nav": 1e6 * (1 + ret), "benchmark": {"return": held, "max_drawdown_daily": 0.02}}
    return types.SimpleNamespace(params={"n": index}, seed=7, result={"summary": summary}, failure=None)


def test_each_objective_ranks_best_first_with_ties_in_grid_order():
    jobs = [job(0, 0.02, 0.04, 1.0), job(1, 0.03, 0.10, 2.0), job(2, 0.01, 0.0, None), job(3, 0.02, 0.04, 1.0),
            job(4, -0.01, 0.01, -1.0)]
    order = {objective: [r["params"]["n"] for r in grid.ranking(jobs, objective)] for objective in grid.OBJECTIVES}
    assert order["return"] == [1, 0, 3, 2, 4]
    assert order["sharpe"] == [1, 0, 3, 4, 2]  # no Sharpe ratio (returns that never vary) ranks last
    assert order["max-drawdown"] == [2, 4, 0, 3, 1]  # the smallest drawdown first
    assert order["return-over-drawdown"] == [2, 0, 3, 1, 4]  # a gain without a drawdown is infinitely good
    rows = {r["params"]["n"]: r for r in grid.ranking(jobs)}
    assert rows[1]["return_over_drawdown"] == pytest.approx(0.3)
    assert rows[4]["mean_excess_return"] == pytest.approx(-0.02)
    assert rows[2]["return_over_drawdown"] is None and rows[2]["mean_sharpe"] is None
    assert grid.return_over_drawdown(0.0, 0.0) == 0.0 and grid.return_over_drawdown(1e-9, 0.0) is None


# The SDK is state of the process: in a notebook one backtest follows another,
# and the market's clock is wherever the one before left it.
ONE_AFTER_ANOTHER = textwrap.dedent(f"""
    import json, sys
    sys.path.insert(0, {str(EXAMPLES)!r})
    import source_tree  # noqa: F401
    from c_sdk_research.backtest import backtest
    from c_sdk_research.settings import Settings
    runs = [backtest(None, {{}}, start="2026-01-05", end="2026-01-05").summary]  # seeded first
    for _ in range(2):
        runs.append(backtest("breakout.py:Breakout", {{"lookback": 5}}, csv="ticks.csv", start="2026-01-05",
                             end="2026-01-06").summary)
    # a file whose ticks all come after the clock's first instant
    later = Settings(csv="february.csv", start="2026-02-02", end="2026-02-02").resolve().symbols
    print(json.dumps({{"runs": runs, "later": list(later)}}))
    """)


def test_backtests_one_after_another_in_a_process_each_trade_the_data_s_own_symbols(project):
    (project / "february.csv").write_text("time,symbol,price,volume\n2026-02-02 10:00:00,AAA.1,10.00,100\n"
                                          "2026-02-02 10:00:03,BBB.2,20.00,100\n")
    proc = subprocess.run([sys.executable, "-c", ONE_AFTER_ANOTHER], cwd=project, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    done = json.loads(proc.stdout.splitlines()[-1])
    first, second = done["runs"][1:]
    assert first["settings"]["symbols"] == second["settings"]["symbols"] == SYMBOLS
    assert deterministic(first) == deterministic(second) and first["fills"] > 0
    assert done["later"] == ["AAA.1", "BBB.2"]
