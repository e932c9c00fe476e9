"""Scripts of command lines that end short, run as child processes by the
tests of their files and reports: the backtest sent SIGINT (as Ctrl-C
would) at its first day's close, and the sweep whose points fail each its
own way."""

import pathlib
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
# every attempt, a summary that differs from the simulator's report, a backtest that did not finish.
FAULTY_SWEEP = textwrap.dedent(f"""
    import os, signal, sys
    sys.path.insert(0, {str(EXAMPLES)!r})
    import source_tree  # noqa: F401
    from c_sdk_research import sweep as running
    from c_sdk_research.cli import sweep as command_line
    from c_sdk_research.cluster import announce, run_point

    def faulty(package, job):
        fast = job["params"]["fast"]
        if fast == 4:
            raise ValueError("a bad parameter")
        if fast == 5:
            announce()
            os.kill(os.getpid(), signal.SIGKILL)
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
