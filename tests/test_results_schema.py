"""Every results file the tools write passes its schema
(docs/schemas/results.schema.json), and the demo's, the backtest's and the
sweep's JSON name the same figure the same way, their older names kept as
equal aliases, with the data's and the code's identity."""

import csv
import hashlib
import html
import json
import pathlib
import subprocess
import sys

import pytest

jsonschema = pytest.importorskip("jsonschema")
ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(ROOT / "tests"))

from stopped_runs import FAULTY_SWEEP, INTERRUPTED_BACKTEST, interrupted_sweep  # noqa: E402

SCHEMA = json.loads((ROOT / "docs" / "schemas" / "results.schema.json").read_text())
WEEK_CSV = EXAMPLES / "data" / "week_ticks.csv"
SHARED = ("final_nav", "final_cash", "initial_cash", "commission", "fills", "orders", "filled", "canceled", "rejected",
          "open", "events_handled", "event_counts", "first_day", "last_day", "trading_days", "return", "pnl",
          "market_value", "interrupted", "stop_code", "versions")
ALIASES = {"demo": {"nav": "final_nav", "cash": "final_cash", "events": "event_counts"},
           "backtest": {"rejections": "rejected", "events": "events_handled"}}


def check(kind, document):
    validator = jsonschema.Draft202012Validator({**SCHEMA, "$ref": f"#/$defs/{kind}"})
    errors = [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in validator.iter_errors(document)]
    assert not errors, "\n".join(errors[:10])


def run(tmp_path, script, *args, status=0, program=None):
    command = [sys.executable, *(program or [str(EXAMPLES / script)]), "--quiet", "--no-chart", *args]
    proc = subprocess.run(command, capture_output=True, text=True, timeout=240, cwd=tmp_path)
    assert proc.returncode == status, proc.stderr
    return proc


def head_commit():
    proc = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD"], capture_output=True, text=True)
    return proc.stdout.strip() if proc.returncode == 0 else None


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The files of one demo, two backtests (seeded, CSV replay) and a sweep over two seeds."""
    out = tmp_path_factory.mktemp("results")
    run(out, "demo.py", "--json", str(out / "demo.json"))
    run(out, "backtest.py", "--start", "2026-01-05", "--end", "2026-01-06", "--json", str(out / "backtest.json"),
        "--trades", str(out / "trades.csv"))
    run(out, "backtest.py", "--csv", str(WEEK_CSV), "--start", "2026-01-05", "--end", "2026-01-09",
        "--json", str(out / "replay.json"))
    run(out, "sweep.py", "--fast", "3,30", "--slow", "20", "--seeds", "7,8", "--start", "2026-01-05",
        "--end", "2026-01-05", "--workers", "2", "--json", str(out / "sweep.json"), "--csv-out", str(out / "sweep.csv"))
    run(out, None, "--start", "2026-01-05", "--end", "2026-01-09", "--json", str(out / "interrupted.json"),
        "--trades", str(out / "interrupted-trades.csv"), status=130, program=["-c", INTERRUPTED_BACKTEST])
    (out / "faulty_sweep.py").write_text(FAULTY_SWEEP)
    run(out, None, "--fast", "3,4,5,6,7", "--slow", "20", "--start", "2026-01-05", "--end", "2026-01-05",
        "--workers", "2", "--retries", "1", "--json", str(out / "failed.json"), "--csv-out", str(out / "failed.csv"),
        "--html", str(out / "failed.html"), status=1, program=[str(out / "faulty_sweep.py")])
    status, _ = interrupted_sweep(out, "--no-chart", "--fast", "3,5,8,10", "--slow", "20,30,40", "--csv", str(WEEK_CSV),
                                  "--start", "2026-01-05", "--end", "2026-01-06", "--workers", "2",
                                  "--json", str(out / "stopped.json"), "--csv-out", str(out / "stopped.csv"))
    assert status == 130
    documents = ("demo", "backtest", "replay", "sweep", "interrupted", "failed", "stopped")
    tables = {"trades": "trades", "interrupted_trades": "interrupted-trades", "sweep_rows": "sweep",
              "failed_rows": "failed", "stopped_rows": "stopped"}
    return {name: json.loads((out / f"{name}.json").read_text()) for name in documents} | {
        "failed_html": (out / "failed.html").read_text()} | {
        name: list(csv.DictReader((out / f"{file}.csv").open())) for name, file in tables.items()}


def test_every_file_the_tools_write_passes_its_schema(files):
    """Also where a run ends short: a backtest interrupted, a sweep with failed points, one interrupted."""
    for kind, names in (("demo", ["demo"]), ("backtest", ["backtest", "replay", "interrupted"]),
                        ("sweep", ["sweep", "failed", "stopped"])):
        for name in names:
            check(kind, files[name])
    for kind, names in (("trades_row", ["trades", "interrupted_trades"]),
                        ("sweep_row", ["sweep_rows", "failed_rows", "stopped_rows"])):
        for name in names:
            assert files[name], name
            for row in files[name]:
                check(kind, row)
    # the files are of the runs they claim: cut short, with failures of every kind, interrupted
    assert files["interrupted"]["interrupted"] and files["interrupted"]["trading_days"] == 1
    failed = files["failed"]
    assert failed["status"] == "complete" and [f["params"]["fast"] for f in failed["failures"]] == [4, 5, 6, 7]
    assert [a["outcome"] for a in failed["failures"][1]["attempts"]] == ["lost", "lost"]
    assert [r["status"] for r in files["failed_rows"]] == ["finished"] + ["failed"] * 4
    # its report names each failed point's reason in the point's cell
    report = files["failed_html"]
    for failure in failed["failures"]:
        where = ", ".join(f"{k} {v}" for k, v in failure["params"].items())
        assert f"{where}<br>failed: {html.escape(failure['error'])}" in report, where
    stopped = files["stopped"]
    assert stopped["status"] == "interrupted" and stopped["results"] and stopped["not_run"]


def test_the_schema_refuses_what_breaks_it(files):
    """The schema is no formality: an unknown key, a figure of the wrong type, a missing identity fail."""
    for kind, document, broken in (
            ("backtest", files["backtest"], {"nav_final": 1.0}),
            ("backtest", files["backtest"], {"final_nav": "1,000.00"}),
            ("demo", files["demo"], {"identity": {}}),
            ("sweep", files["sweep"], {"ranking": [{"params": {}}]})):
        with pytest.raises(AssertionError):
            check(kind, {**document, **broken})


def test_one_vocabulary_in_the_demo_the_backtest_and_the_sweep(files):
    point = files["sweep"]["results"][0]["summary"]
    for name, document in (("demo", files["demo"]), ("backtest", files["backtest"]), ("sweep point", point)):
        missing = [k for k in SHARED if k not in document]
        assert not missing, f"{name} lacks {missing}"
        assert isinstance(document["event_counts"], dict) and document["events_handled"] == sum(
            document["event_counts"].values()), name
        assert document["settings"]["spread"] == 0.01 and document["settings"]["source"] == "seeded", name
    for kind, aliases in ALIASES.items():
        for document in ((files[kind], point) if kind == "backtest" else (files[kind],)):
            for alias, shared in aliases.items():
                assert document[alias] == document[shared]
    assert files["demo"]["first_day"] == files["demo"]["last_day"] == "2026-01-05"
    sweep = files["sweep"]
    assert sweep["run"] == {"date": sweep["date"], "command": sweep["command"]}
    assert sweep["settings"]["spread"] == 0.01 and sweep["settings"]["symbols"] == point["settings"]["symbols"]


def test_each_result_names_its_data_and_its_code(files):
    replay, seeded, demo, sweep = files["replay"], files["backtest"], files["demo"], files["sweep"]
    assert replay["identity"]["csv_sha256"] == hashlib.sha256(WEEK_CSV.read_bytes()).hexdigest()
    assert replay["settings"]["source"] == "csv" and replay["settings"]["volatility"] is None
    assert seeded["identity"]["csv_sha256"] is None
    code = ("strategy_sha256", "tools_sha256", "commit", "modified")
    assert {k: demo["identity"][k] for k in code} == {k: seeded["identity"][k] for k in code} == \
        {k: sweep["identity"][k] for k in code}
    assert seeded["identity"]["commit"] == head_commit()
    # the tools' hash is the one the sweep's workers are checked against (its first 16 digits)
    assert seeded["identity"]["tools_sha256"][:16] == sweep["versions"]["client"]["c_sdk_research"]
