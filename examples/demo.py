"""The demo: the shipped crossover through one simulated trading day (c_sdk_research.cli.demo).

    python examples/demo.py --help

The same command line as the installed c-sdk-demo, run from the source tree.
"""

import sys

import source_tree  # noqa: F401  (first: the research package and a host package on sys.path)
from c_sdk_research.cli.demo import main

if __name__ == "__main__":
    sys.exit(main())
