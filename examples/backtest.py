"""A backtest over a range of trading days (c_sdk_research.cli.backtest).

    python examples/backtest.py --help

The same command line as the installed c-sdk-backtest, run from the source tree.
"""

import sys

import source_tree  # noqa: F401  (first: the research package and a host package on sys.path)
from c_sdk_research.cli.backtest import main

if __name__ == "__main__":
    sys.exit(main())
