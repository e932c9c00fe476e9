"""The command lines of the research tools: c-sdk-demo, c-sdk-backtest and
c-sdk-sweep (and examples/demo.py, backtest.py, sweep.py in a source tree).

c_sdk imports the host package kq as it starts: the installed command lines
take the one on the normal import path, and without one stop with a line
saying how to provide it (the entry points in examples/ put the project's
stand-in, tests/host, on the path themselves when no kq is found)."""

from __future__ import annotations

import importlib.util
import sys

NO_HOST = 2  # the exit status without a host package, as of a bad setting


def require_host(program: str) -> None:
    """Stops with one line when no host package kq can be imported."""
    if importlib.util.find_spec("kq") is None:
        print(f"{program}: no host package kq is importable, which c_sdk needs: install the real one, "
              "or use the project's stand-in with PYTHONPATH=tests/host (in a source tree)", file=sys.stderr)
        sys.exit(NO_HOST)


def demo_main() -> int:
    require_host("c-sdk-demo")
    from c_sdk_research.cli import demo
    return demo.main(program="c-sdk-demo")


def backtest_main() -> int:
    require_host("c-sdk-backtest")
    from c_sdk_research.cli import backtest
    return backtest.main(program="c-sdk-backtest")


def stopped_before_start(program: str) -> int:
    """Says that Ctrl-C stopped the sweep before any backtest ran; the exit status (as shells report SIGINT)."""
    print(f"{program}: interrupted by Ctrl-C before the cluster started; no backtest ran", file=sys.stderr)
    return 130


def sweep_main() -> int:
    require_host("c-sdk-sweep")
    try:  # importing dask takes a while: Ctrl-C then ends it in one line, as later
        from c_sdk_research.cli import sweep
    except KeyboardInterrupt:
        return stopped_before_start("c-sdk-sweep")
    return sweep.main(program="c-sdk-sweep")
