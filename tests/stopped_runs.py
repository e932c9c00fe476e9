"""Scripts of command lines that end short, run as child processes by the
tests of their files and reports: the backtest sent SIGINT (as Ctrl-C
would) at its first day's close, the sweep whose points fail each its
own way (or is held until the test lets it go), and the sweep interrupted
once a point has finished."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

# The backtest sent SIGINT (as Ctrl-C would) at its first day's close.
INTERRUPTED_BACKTEST = textwrap.dedent(f"""
    import os, signal, sys
    sys.path.insert(0, {str(EXAMPLES)!r})
    import backtest
    from c_sdk_research.backtest import Backtesting
    on_close = Backtesting.on_close
    def interrupting(self, now):
        on_close(self, now)
        os.kill(os.getpid(), signal.SIGINT)
    Backtesting.on_close = interrupting
    sys.exit(backtest.main(sys.argv[1:]))
    """)
# The sweep's task wrapped so that points fail each its own way: an exception, a worker killed on
# every attempt, a summary that differs from the simulator's report, a backtest that did not finish;
# and a point that holds its worker, started, until a file `release` beside the script exists (at
# most a minute), so that a test can act while it is known to run.
FAULTY_SWEEP = textwrap.dedent(f"""
    import os, signal, sys, time
    sys.path.insert(0, {str(EXAMPLES)!r})
    import source_tree  # noqa: F401  (the research package and a host package on the path)
    from c_sdk_research import sweep as running
    from c_sdk_research.cli import sweep as command_line
    from c_sdk_research.cluster import announce, run_point

    RELEASE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "release")

    def faulty(package, job):
        fast = job["params"]["fast"]
        if fast == 4:
            raise ValueError("a bad parameter")
        if fast == 5:
            announce()
            os.kill(os.getpid(), signal.SIGKILL)
        if fast == 9:
            announce()
            held = time.monotonic()
            while not os.path.exists(RELEASE) and time.monotonic() - held < 60:
                time.sleep(0.05)
            raise TimeoutError("held until released")
        record = run_point(package, job)
        if fast == 6:
            record["summary"]["mismatches"] = {{"final_cash": {{"own": 1.0, "sdk": 2.0}}}}
        if fast == 7:
            record["summary"]["finished"] = False
        return record

    if __name__ == "__main__":
        running.run_point = faulty  # the task the sweep sends
        sys.exit(command_line.main(sys.argv[1:]))
    """)


def interrupted_sweep(cwd, *args):
    """examples/sweep.py run with `args` in `cwd`, interrupted as a terminal would (SIGINT to its
    process group) at its first progress line, when some point has finished: (exit status, stdout)."""
    proc = subprocess.Popen([sys.executable, str(EXAMPLES / "sweep.py"), *args], cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        for line in proc.stderr:
            if "backtests" in line:
                break
        os.killpg(proc.pid, signal.SIGINT)
        stdout, _ = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
    return proc.returncode, stdout
