"""What the reports cost beside a one-week backtest of the shipped crossover
(seeded market, 5 to 9 January 2026): the backtest alone; the same keeping
its minute closes for the HTML report (keep_prices); writing the HTML
report over the previous round's (the kernel then frees the old file's
pages too) and as a new file (the first one in the process pays reading
the compressed plotly.js from its cache and checking its hash), the PNG
chart and the JSON. Medians over rounds, interleaved.

    python bench/report_cost.py [--rounds N]     prints one JSON line
"""

import argparse
import json
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
for path in (ROOT / "tests" / "host", ROOT / "sim" / "python", ROOT / "research"):
    sys.path.insert(0, str(path))

from c_sdk_research import charts, report  # noqa: E402
from c_sdk_research.backtest import run_backtest  # noqa: E402
from c_sdk_research.files import to_json, write_text  # noqa: E402
from c_sdk_research.settings import Settings  # noqa: E402

WEEK = Settings(start="2026-01-05", end="2026-01-09")


def timed(function):
    began = time.perf_counter()
    value = function()
    return time.perf_counter() - began, value


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args(argv)
    out = pathlib.Path(tempfile.mkdtemp(prefix="c_sdk-report-cost-"))
    times = {k: [] for k in ("backtest", "backtest_keeping_prices", "html", "html_new_file", "png", "json")}
    first_html = None
    for round_ in range(args.rounds):
        seconds, _ = timed(lambda: run_backtest(WEEK))
        times["backtest"].append(seconds)
        seconds, (summary, strategy) = timed(lambda: run_backtest(WEEK, keep_prices=True))
        times["backtest_keeping_prices"].append(seconds)
        seconds, _ = timed(lambda: report.write_backtest_report(summary, strategy, out / "backtest.html"))
        if first_html is None:
            first_html = seconds
        else:
            times["html"].append(seconds)
        seconds, _ = timed(lambda: report.write_backtest_report(summary, strategy, out / f"new-{round_}.html"))
        times["html_new_file"].append(seconds)
        seconds, _ = timed(lambda: charts.backtest_chart(summary, strategy, out / "backtest.png"))
        times["png"].append(seconds)
        seconds, _ = timed(lambda: write_text(out / "backtest.json", to_json(summary)))
        times["json"].append(seconds)
    median = {k: statistics.median(v) for k, v in times.items()}
    backtest = median["backtest"]
    print(json.dumps({
        "events": summary["events_handled"], "fills": summary["fills"],
        "seconds": {**{k: round(v, 5) for k, v in median.items()}, "first_html": round(first_html, 5)},
        "share_of_backtest": {
            "keeping_prices": round(median["backtest_keeping_prices"] / backtest - 1, 4),
            "html": round(median["html"] / backtest, 4), "html_new_file": round(median["html_new_file"] / backtest, 4),
            "first_html": round(first_html / backtest, 4),
            "png": round(median["png"] / backtest, 4), "json": round(median["json"] / backtest, 4)},
        "html_bytes": (out / "backtest.html").stat().st_size}))


if __name__ == "__main__":
    main()
