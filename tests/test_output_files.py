"""The research tools' output files (c_sdk_research.files): every path
checked before the run, a special file or a link's target written in place,
and a write that fails after the run costs that file alone."""

import json
import math
import os
import pathlib
import stat
import subprocess
import sys
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BACKTEST = ROOT / "examples" / "backtest.py"
DAY = ["--start", "2026-01-05", "--end", "2026-01-05", "--quiet"]
if str(ROOT / "research") not in sys.path:
    sys.path.insert(0, str(ROOT / "research"))


def backtest(tmp_path, *args):
    return subprocess.run([sys.executable, str(BACKTEST), *DAY, "--output", str(tmp_path / "out"), *args],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)


def test_a_bad_output_path_is_refused_in_one_line_before_the_run(tmp_path):
    (tmp_path / "plain").write_text("")
    (tmp_path / "folder").mkdir()
    cases = [(["--json", "folder"], "backtest: --json folder: is a folder"),
             (["--trades", "plain/trades.csv"], "backtest: --trades plain/trades.csv: Not a directory"),
             (["--output", "plain"], "backtest: --output plain/backtest.png: Not a directory"),
             (["--json", "ok.json", "--trades", "folder"], "backtest: --trades folder: is a folder")]
    for args, message in cases:
        proc = subprocess.run([sys.executable, str(BACKTEST), *DAY, *args], capture_output=True, text=True,
                              timeout=120, cwd=tmp_path)
        assert (proc.returncode, proc.stdout, proc.stderr) == (2, "", message + "\n"), args  # nothing ran
    assert not (tmp_path / "ok.json").exists()
    demo = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py"), "--quiet", "--json", "folder"],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert (demo.returncode, demo.stdout, demo.stderr) == (2, "", "demo: --json folder: is a folder\n")


def test_a_write_that_fails_names_its_file_and_the_rest_is_written(tmp_path):
    """/dev/full passes every check (a device open for writing) and fails
    the write: the summary is printed, --json written, exit 4."""
    out = tmp_path / "summary.json"
    proc = backtest(tmp_path, "--trades", "/dev/full", "--json", str(out), "--no-chart")
    assert proc.returncode == 4, proc.stderr
    assert proc.stderr.splitlines() == ["backtest: could not write --trades /dev/full: No space left on device"]
    assert "Backtest summary" in proc.stdout and "matches the simulator's end-of-backtest report" in proc.stdout
    summary = json.loads(out.read_text())
    assert summary["fills"] > 0 and "trades" not in summary  # the file it names is the one written
    assert "4    a result file could not be written" in backtest(tmp_path, "--help").stdout
    demo = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py"), "--quiet", "--no-chart", "--json",
                           "/dev/full"], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert demo.returncode == 4 and "\nSummary\n" in demo.stdout  # the summary printed all the same
    assert demo.stderr == "demo: could not write --json /dev/full: No space left on device\n"


def test_a_link_and_a_pipe_are_written_through_never_replaced(tmp_path):
    target = tmp_path / "kept" / "trades.csv"
    target.parent.mkdir()
    target.write_text("old")
    os.chmod(target, 0o640)
    link = tmp_path / "trades-link.csv"
    link.symlink_to(target)
    pipe = tmp_path / "summary-pipe"
    os.mkfifo(pipe)
    received = []
    reader = threading.Thread(target=lambda: received.append(pipe.read_bytes()), daemon=True)
    reader.start()
    try:
        proc = backtest(tmp_path, "--trades", str(link), "--json", str(pipe), "--no-chart")
    finally:
        if reader.is_alive():  # the run never opened the pipe: let the reader go
            with open(pipe, "wb"):
                pass
        reader.join(timeout=10)
    assert proc.returncode == 0, proc.stderr
    assert link.is_symlink() and link.resolve() == target
    assert target.read_text().startswith("time,symbol,side,") and stat.S_IMODE(target.stat().st_mode) == 0o640
    assert stat.S_ISFIFO(pipe.lstat().st_mode)
    assert json.loads(received[0])["fills"] > 0
    assert sorted(p.name for p in target.parent.iterdir()) == ["trades.csv"]  # no scratch file left

    # the sweep's JSON, rewritten while it runs, the same way
    pytest.importorskip("distributed")
    from c_sdk_research import sweep
    received.clear()
    reader = threading.Thread(target=lambda: received.append(pipe.read_bytes()), daemon=True)
    reader.start()
    sweep.write_json({"status": "running"}, pipe)
    reader.join(timeout=10)
    sweep.write_json({"status": "complete"}, link)
    assert json.loads(received[0]) == {"status": "running"} and stat.S_ISFIFO(pipe.lstat().st_mode)
    assert link.is_symlink() and json.loads(target.read_text()) == {"status": "complete"}
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept", "summary-pipe", "trades-link.csv"]


def test_a_figure_that_is_not_finite_is_never_written_as_json(tmp_path):
    from c_sdk_research import files
    for value in (math.nan, math.inf, -math.inf):
        with pytest.raises(ValueError):
            files.to_json({"return": value})
    reported = []
    outputs = files.Outputs("sweep", reported.append)
    path = tmp_path / "sweep.json"
    assert not outputs.write("--json", path, lambda p: files.write_text(p, files.to_json({"x": [math.nan]})))
    assert outputs.failed == [f"--json {path}"] and not path.exists()
    [line] = reported
    assert line.startswith(f"sweep: could not write --json {path}: Out of range float values are not JSON")
