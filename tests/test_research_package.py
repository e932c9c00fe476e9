"""The research package as installed with c_sdk: its command lines find the
host package on the import path (and say how to provide one when there is
none), give the results of the source tree's entry points, and the entry
points never shadow a real host package with the stand-in."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
BIN = pathlib.Path(sys.executable).parent
# The environment of a user's shell: no stand-in host package on the path.
PLAIN = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
ONE_DAY = ["--start", "2026-01-05", "--end", "2026-01-05", "--no-chart", "--quiet"]


@pytest.mark.parametrize("program", ["c-sdk-demo", "c-sdk-backtest", "c-sdk-sweep"])
def test_an_installed_command_line_without_a_host_package_says_how_to_provide_one(tmp_path, program):
    proc = subprocess.run([str(BIN / program), "--quiet"], capture_output=True, text=True, timeout=60,
                          cwd=tmp_path, env=PLAIN)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr.count("\n") == 1 and proc.stderr.startswith(f"{program}: no host package kq")
    assert "install the real one" in proc.stderr and "PYTHONPATH=tests/host" in proc.stderr


def test_the_installed_backtest_gives_the_source_trees_result(tmp_path):
    summaries = []
    with_stand_in = {**PLAIN, "PYTHONPATH": str(ROOT / "tests" / "host")}
    for name, command, env in (("installed", [str(BIN / "c-sdk-backtest")], with_stand_in),
                               ("tree", [sys.executable, str(EXAMPLES / "backtest.py")], PLAIN)):
        out = tmp_path / f"{name}.json"
        proc = subprocess.run([*command, *ONE_DAY, "--json", str(out)], capture_output=True, text=True,
                              timeout=120, cwd=tmp_path, env=env)
        assert proc.returncode == 0, proc.stderr
        summary = json.loads(out.read_text())
        assert summary["fills"] > 0 and not summary["mismatches"]
        for where in ("source", "file"):  # the shipped crossover's file: installed, or the tree's
            summary["settings"]["strategy"].pop(where)
        summaries.append({k: v for k, v in summary.items() if k not in ("seconds", "run", "identity")})
        # the same code; only the source tree is a git checkout
        summaries[-1]["identity"] = {k: v for k, v in summary["identity"].items() if k not in ("commit", "modified")}
    assert summaries[0] == summaries[1]


def test_the_entry_points_take_a_real_host_package_over_the_stand_in(tmp_path):
    real = tmp_path / "site" / "kq"
    real.mkdir(parents=True)
    for path in (ROOT / "tests" / "host" / "kq").glob("*.py"):
        (real / path.name).write_bytes(path.read_bytes())
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(EXAMPLES)!r})
        import source_tree, kq
        print(kq.__file__)
        print({str(ROOT / "tests" / "host")!r} in sys.path)
        """)
    for env, expected in (({**PLAIN, "PYTHONPATH": str(tmp_path / "site")}, [str(real / "__init__.py"), "False"]),
                          (PLAIN, [str(ROOT / "tests" / "host" / "kq" / "__init__.py"), "True"])):
        proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split() == expected
