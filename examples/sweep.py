"""A parameter sweep of backtests on Dask's distributed scheduler (c_sdk_research.cli.sweep).

    python examples/sweep.py --help

The same command line as the installed c-sdk-sweep, run from the source tree.
"""

import sys

import source_tree  # noqa: F401  (first: the research package and a host package on sys.path)
from c_sdk_research.cli.sweep import main

if __name__ == "__main__":
    sys.exit(main())
