"""A parameter sweep of backtests on Dask's distributed scheduler (c_sdk_research.cli.sweep).

    python examples/sweep.py --help

The same command line as the installed c-sdk-sweep, run from the source tree.
"""

import sys

import source_tree  # noqa: F401  (first: the research package and a host package on sys.path)

try:  # importing dask takes a while: Ctrl-C then ends it in one line, as later
    from c_sdk_research.cli.sweep import main
except KeyboardInterrupt:
    if __name__ != "__main__":  # a local worker process as it starts (it imports this script): the sweep says it
        sys.exit(130)
    from c_sdk_research.cli import stopped_before_start
    sys.exit(stopped_before_start("sweep"))

if __name__ == "__main__":
    sys.exit(main())
