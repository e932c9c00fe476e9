"""Runs examples/demo.py end to end on the simulated SDK's market mode."""

import importlib.util
import json
import os
import pathlib
import pty
import re
import select
import signal
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEMO = ROOT / "examples" / "demo.py"
SAMPLE = ROOT / "examples" / "data" / "sample_ticks.csv"
SYMBOLS = ["SHSE.600000", "SZSE.000001"]


def cents(x):
    return round(x * 100)


def check_books(s):
    """The summary's figures agree with each other to the cent."""
    assert s["events_handled"] == sum(s["events"].values())
    assert s["orders"] == s["orders_placed"] == s["filled"] + s["canceled"] + s["rejected"] + s["open"]
    assert s["fills"] == s["fills_seen"] == s["events"].get("execution_report", 0)
    valuation = sum(cents(p["market_value"]) for p in s["positions"].values())
    assert cents(s["nav"]) == cents(s["cash"]) + valuation
    assert cents(s["pnl"]) == cents(s["nav"]) - cents(s["initial_cash"])
    assert cents(s["pnl"]) == cents(s["ledger_pnl"])  # the SDK's account and the own ledger, exactly


@pytest.mark.parametrize("source", [[], ["--csv"]], ids=["seeded", "csv"])
def test_demo_runs_a_day_and_its_books_balance(tmp_path, source):
    summary = tmp_path / "summary.json"
    proc = subprocess.run([sys.executable, str(DEMO), *source, "--output", str(tmp_path), "--json", str(summary)],
                          capture_output=True, timeout=120, cwd=tmp_path)
    stdout, stderr = proc.stdout.decode(), proc.stderr.decode()  # bytes: keep any carriage return
    assert proc.returncode == 0, stderr
    # not a terminal: plain progress lines, one each half hour of trading, up to the close
    assert "\r" not in stderr
    times = re.findall(r"^\[[# ]{30}\] (\d\d:\d\d) ", stderr, re.MULTILINE)
    assert len(times) == len(stderr.splitlines()), stderr
    assert times == ["09:30", "10:00", "10:30", "11:00", "13:00", "13:30", "14:00", "14:30", "15:00"]
    assert "Summary" in stdout and "profit and loss" in stdout and "the own ledger agrees" in stdout
    s = json.loads(summary.read_text())

    assert not s["interrupted"] and s["stop_code"] == 0
    assert s["events"]["tick"] > 0 and s["events"]["bar"] > 0 and s["events"]["schedule"] == 1
    assert s["fills"] > 0 and s["canceled"] == 2 and s["open"] == 0  # the two resting bids
    assert f"orders          {s['orders']}: {s['filled']} filled, 2 canceled, " in stdout
    assert s["positions"] == {}  # flattened before the close
    check_books(s)
    assert s["return"] == pytest.approx((cents(s["nav"]) - cents(s["initial_cash"])) / cents(s["initial_cash"]))

    # what decided the result, and the benchmark beside it
    settings = s["settings"]
    assert settings["strategy"] == {"name": "moving-average crossover", "fast": 5, "slow": 20, "budget": 0.25}
    assert (settings["symbols"], settings["match_mode"], cents(settings["initial_cash"])) == (
        SYMBOLS, 0, cents(s["initial_cash"]))
    if source:
        assert (settings["source"], settings["csv"], settings["seed"]) == ("csv", str(SAMPLE), None)
        # the sample file's first prices, and its last ones before the close
        first, last = {}, {}
        for line in SAMPLE.read_text().splitlines():
            if line[:1].isdigit() and line < "2026-01-05 15:00:00":
                _, symbol, price, _ = line.split(",")
                first.setdefault(symbol, float(price))
                last[symbol] = float(price)
    else:
        assert (settings["source"], settings["seed"]) == ("seeded", 7)
        assert settings["address"].startswith("sim://market?seed=7&")
        first, last = s["benchmark"]["first_prices"], s["benchmark"]["last_prices"]
    b = s["benchmark"]
    assert (b["first_prices"], b["last_prices"]) == (first, last)
    held = sum(cents(s["initial_cash"]) / 2 * cents(last[x]) / cents(first[x]) for x in SYMBOLS)
    assert cents(b["final_nav"]) == round(held)
    assert b["return"] == pytest.approx(held / cents(s["initial_cash"]) - 1, abs=1e-12)
    assert f"buy and hold    return {b['return']:+.4%}" in stdout
    assert s["versions"]["python"] == ".".join(map(str, sys.version_info[:3]))
    assert s["run"]["command"].split()[1:] == [*source, "--output", str(tmp_path), "--json", str(summary)]
    if not source:  # the figures that the README gives for the default run
        readme = " ".join((ROOT / "README.md").read_text().split())
        assert (f"a return of {s['return']:+.2%} after {s['fills']} fills, where buying and holding the two "
                f"symbols gives {b['return']:+.2%}") in readme

    chart = tmp_path / "demo.png"
    if importlib.util.find_spec("matplotlib"):
        assert s["chart"] == str(chart) and chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert f"chart           {chart}" in stdout
    else:
        assert "matplotlib is not installed" in stdout


@pytest.mark.parametrize("args, message", [
    (["--seed", "abc"], "argument --seed: expected a whole number, not 'abc'"),
    (["--csv", "{other_day}"], "demo: the market delivered no tick up to 2026-01-05 15:00: the day holds no trading"),
    (["--csv", "{bad_row}"], "demo: subscribe SHSE.600000,SZSE.000001 tick:noquotes failed with status 1002: "
                             "csv file {bad_row} line 3: bad price"),
], ids=["seed-not-a-number", "csv-of-another-day", "csv-with-a-bad-row"])
def test_a_bad_option_or_a_day_without_ticks_is_reported(tmp_path, args, message):
    other_day = tmp_path / "other_day.csv"
    other_day.write_text("time,symbol,price\n2026-01-06 09:30:00,SHSE.600000,10.00\n"
                         "2026-01-06 09:30:00,SZSE.000001,12.00\n")
    bad_row = tmp_path / "bad_row.csv"
    bad_row.write_text("time,symbol,price\n2026-01-05 09:30:00,SHSE.600000,10.00\n"
                       "2026-01-05 09:30:00,SZSE.000001,oops\n")
    args = [a.format(other_day=other_day, bad_row=bad_row) for a in args]
    message = message.format(bad_row=bad_row)
    proc = subprocess.run([sys.executable, str(DEMO), "--quiet", "--no-chart", *args], capture_output=True,
                          text=True, timeout=120, cwd=tmp_path)
    assert proc.returncode != 0 and message in proc.stderr and proc.stdout == "", proc.stderr


def test_help_shows_the_defaults():
    proc = subprocess.run([sys.executable, str(DEMO), "--help"], capture_output=True, text=True, timeout=60)
    text = " ".join(proc.stdout.split())
    assert proc.returncode == 0 and "--seed SEED seed of the simulated prices (default: 7)" in text
    assert "(default: None)" not in text


def run_on_terminal(args, timeout=120):
    """Runs the demo with stderr on a pseudo-terminal; (returncode, stderr bytes)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, str(DEMO), *args], stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    out = bytearray()
    while True:  # read as it comes: a full terminal buffer would block the demo
        ready, _, _ = select.select([master], [], [], timeout)
        if not ready:
            proc.kill()
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the demo exited and closed its side
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    return proc.wait(timeout=timeout), bytes(out)


@pytest.mark.parametrize("quiet", [False, True], ids=["terminal", "quiet"])
def test_progress_line_on_a_terminal_only(quiet):
    returncode, err = run_on_terminal(["--no-chart", *(["--quiet"] if quiet else [])])
    assert returncode == 0, err
    if quiet:
        assert err == b""
    else:
        assert err.endswith(b"\r\n")  # the line ends when the run does (the terminal adds the \r)
        frames = err[:-2].split(b"\r")
        assert frames[0] == b"" and len(frames) > 200 and b"\n" not in err[:-2]  # redrawn in place
        assert b" 15:00 " in frames[-1] and frames[-1].rstrip().endswith(b"fills  24")


@pytest.mark.parametrize("interrupt", ["os.kill(os.getpid(), signal.SIGINT)", "raise KeyboardInterrupt"],
                         ids=["sigint", "keyboard-interrupt-in-a-handler"])
def test_ctrl_c_stops_the_run_and_the_summary_so_far_is_printed(tmp_path, interrupt):
    # Ctrl-C during the run, as a signal (which the host layer turns into a
    # stop) or as a KeyboardInterrupt raised in a handler (which the event
    # callable catches): the run stops and the demo reports the day so far.
    script = textwrap.dedent(f"""
        import os, signal, sys
        sys.path.insert(0, {str(DEMO.parent)!r})
        import demo
        from c_sdk_research.backtest import shipped_crossover
        Crossover = shipped_crossover().Crossover
        on_bar = Crossover.on_bar
        def interrupting(self, bar):
            on_bar(self, bar)
            if self.events["bar"] == 200:
                {interrupt}
        Crossover.on_bar = interrupting
        sys.exit(demo.main(sys.argv[1:]))
        """)
    summary = tmp_path / "summary.json"
    proc = subprocess.run([sys.executable, "-c", script, "--quiet", "--no-chart", "--json", str(summary)],
                          capture_output=True, timeout=120, cwd=tmp_path)
    assert proc.returncode == 130, proc.stderr.decode()
    assert b"KeyboardInterrupt" not in proc.stderr  # caught, not reported as an error
    assert "Summary (interrupted: the run so far)" in proc.stdout.decode()
    s = json.loads(summary.read_text())
    assert s["interrupted"] and s["events"]["bar"] == 200 and s["events"].get("schedule", 0) == 0
    assert s["open"] >= 2  # the resting bids at least: the close that cancels them never came
    check_books(s)


def test_ctrl_c_while_the_sdk_runs_its_own_code_is_never_lost(tmp_path):
    # A signal that comes while the SDK's code runs is first seen at the event
    # callable's entry, outside any try; the host layer must still stop. The
    # strategy does next to nothing, so most signals land in the SDK's code:
    # ten runs, each interrupted by a real SIGINT from this process, as a
    # terminal sends it.
    script = textwrap.dedent(f"""
        import json, signal, sys
        sys.path.insert(0, {str(DEMO.parent)!r})
        import source_tree  # noqa: F401  (the research package and a host package on the path)
        import c_sdk
        from c_sdk_research.strategy import Strategy

        SYMBOLS = ("SHSE.600000", "SZSE.000001")

        class Idle(Strategy):
            def on_tick(self, tick):
                if self.events["tick"] == 1:
                    print("running", flush=True)

        def backtest():
            status = c_sdk.py_kqi_set_backtest_config(
                "2026-01-05", "2026-01-30", 1e6, 0, 0.0003, 0, 0, 0, 0, 0, 0, 0)
            assert status == 0, status

        # What SIGINT does before the runs: the interpreter's default, or
        # SIG_IGN when this test was started from a shell's background job.
        before = signal.getsignal(signal.SIGINT)
        runs = []
        for _ in range(10):
            strategy = Idle()
            strategy.run("sim://market?seed=7", [(",".join(SYMBOLS), "tick")], configure=backtest)
            runs.append([strategy.interrupted, strategy.events["tick"], strategy.events["backtest_finished"]])
        print(json.dumps({{"runs": runs, "restored": signal.getsignal(signal.SIGINT) is before}}))
        """)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, cwd=tmp_path)
    try:
        for line in proc.stdout:
            if line == "running\n":
                proc.send_signal(signal.SIGINT)
            else:
                result = json.loads(line)
        stderr = proc.stderr.read()
        assert proc.wait(timeout=120) == 0, stderr
    finally:
        proc.kill()
    assert "KeyboardInterrupt" not in stderr
    assert result["restored"]  # the host's own SIGINT handler is back after each run
    for interrupted, ticks, finished in result["runs"]:
        assert interrupted and not finished and 0 < ticks < 190_000
