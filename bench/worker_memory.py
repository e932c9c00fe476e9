"""The memory of a sweep's local worker process.

Starts the sweep's local cluster with one worker (c_sdk_research.cluster:
spawned, so that the worker imports this script again, as it imports the
sweep's), runs the default four-week backtest in it a few times, as its tasks
would, and prints one JSON object from inside the worker: its resident
memory once started (rss_started_mb), its peak (peak_rss_mb, VmHWM), its
proportional and unique share at the end (pss_mb, uss_mb: shared library
pages counted once across the machine), and whether numpy is loaded.

    python bench/worker_memory.py [--backtests N]
"""

import argparse
import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "examples")]
import source_tree  # noqa: E402,F401  (the research package and a host package on sys.path)
from c_sdk_research import cluster  # noqa: E402


def status_mb(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def rollup_mb(field):
    """A field of /proc/self/smaps_rollup in MB (Pss, Private_Clean, ...)."""
    for line in open("/proc/self/smaps_rollup"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} in /proc/self/smaps_rollup")


def in_the_worker(backtests):
    from c_sdk_research.backtest import run_backtest
    from c_sdk_research.settings import Settings

    started = status_mb("VmRSS")
    events = 0
    for _ in range(backtests):
        summary, _ = run_backtest(Settings())
        events += summary["events_handled"]
    return {"backtests": backtests, "events": events, "rss_started_mb": started, "peak_rss_mb": status_mb("VmHWM"),
            "pss_mb": rollup_mb("Pss"), "uss_mb": rollup_mb("Private_Clean") + rollup_mb("Private_Dirty"),
            "numpy_loaded": "numpy" in sys.modules}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--backtests", type=int, default=3)
    a = ap.parse_args(argv)
    if a.backtests < 1:
        ap.error("--backtests must be at least 1")
    with cluster.local_cluster(1) as local, cluster.Client(local) as client:
        (result,) = client.run(in_the_worker, a.backtests).values()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
