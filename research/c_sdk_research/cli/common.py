"""What the command lines share: the help layout, the number arguments,
the output options and a backtest's settings as options."""

from __future__ import annotations

import argparse
import datetime as dt
import math
import pathlib
from typing import Any

from c_sdk_research.host import amount
from c_sdk_research.settings import Settings

# In a source tree, the examples' folder: its output folder and sample data
# are the defaults; installed, the current folder's "output".
EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples"
OUTPUT = EXAMPLES / "output" if EXAMPLES.is_dir() else pathlib.Path("output")
SAMPLE_CSV = EXAMPLES / "data" / "sample_ticks.csv"
WEEK_CSV = EXAMPLES / "data" / "week_ticks.csv"
INTERRUPTED = 130  # the exit code of a run stopped by Ctrl-C, as shells report SIGINT


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """--help with each option's default, where it has one."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        text = action.help
        default = action.default
        if text and action.option_strings and default is not None and default is not False \
                and default is not argparse.SUPPRESS and "%(default)" not in text:
            text += " (default: %(default)s)"
        return text


def whole_number(text: str) -> int:
    """An argument that must be a whole number (argparse reports the message)."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None


def number(text: str) -> float:
    """An argument that must be a finite number."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a number, not {text!r}")
    return value


def share(text: str) -> float:
    """An argument that must be a number from 0 to 1 (checked here, so that
    a sweep refuses it before any task runs)."""
    value = number(text)
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"expected a number from 0 to 1, not {text!r}")
    return value


def weekday(text: str) -> str:
    """An argument that must be a weekday, YYYY-MM-DD of the years the simulator takes."""
    try:
        day = dt.date.fromisoformat(text) if len(text) == 10 else None
    except ValueError:
        day = None
    if day is None or day.weekday() >= 5 or not 1970 <= day.year <= 2200:
        raise argparse.ArgumentTypeError(f"expected a weekday YYYY-MM-DD of the years 1970 to 2200, not {text!r}")
    return text


def parser_of(doc: str | None, epilog: str | None = None) -> argparse.ArgumentParser:
    """A command line's parser, described by the first line of its docstring
    (the epilog, such as the exit statuses, laid out as written)."""
    return argparse.ArgumentParser(description=(doc or "").splitlines()[0], epilog=epilog,
                                   formatter_class=HelpFormatter)


def add_output_arguments(parser: argparse.ArgumentParser, json_help: str = "also write the summary to this file as JSON"
                         ) -> None:
    """The output options of the examples."""
    parser.add_argument("--quiet", action="store_true", help="no progress line")
    parser.add_argument("--no-chart", action="store_true", help="do not write the chart")
    parser.add_argument("--output", metavar="DIR", default=str(OUTPUT), help="folder for the chart")
    parser.add_argument("--json", metavar="FILE", help=json_help)


def add_html_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--html", metavar="FILE",
                        help="also write an interactive report to this file: one HTML file that works offline "
                             "(needs plotly)")


def print_benchmark(b: dict[str, Any], strategy_return: float) -> None:
    print(f"  buy and hold    return {b['return']:+.4%}, net value {amount(b['final_nav'])}; "
          f"the strategy's return minus it {strategy_return - b['return']:+.4%}")
    print(f"                  ({b['rule']})")


def add_settings_arguments(parser: argparse.ArgumentParser, defaults: Settings) -> None:
    """The command-line options of a backtest's settings (shared with the sweep)."""
    parser.add_argument("--start", metavar="DAY", default=defaults.start, help="first day or instant (UTC+8)")
    parser.add_argument("--end", metavar="DAY", default=defaults.end, help="last day (inclusive) or instant")
    parser.add_argument("--csv", nargs="?", metavar="FILE", const=str(WEEK_CSV),
                        help=f"replay ticks from a CSV file (without FILE: {WEEK_CSV.name}, five days)")
    parser.add_argument("--seed", type=whole_number, default=defaults.seed, help="seed of the simulated prices")
    parser.add_argument("--reference", type=weekday, metavar="DAY", default=defaults.reference,
                        help="the seeded market's reference day, a weekday: its prices start there from the "
                             "starting prices and are a fair market from it on (the days before it lead "
                             "towards them)")
    parser.add_argument("--initial-cash", type=number, default=defaults.initial_cash,
                        help="the account's starting cash")
    parser.add_argument("--commission-ratio", type=number, default=defaults.commission_ratio,
                        help="commission as a fraction of the traded amount")
    parser.add_argument("--commission-unit", type=number, default=defaults.commission_unit,
                        help="minimum commission per fill")
    parser.add_argument("--slippage-ratio", type=number, default=defaults.slippage_ratio,
                        help="fill prices moved against the order by this fraction")
    parser.add_argument("--match-mode", type=whole_number, choices=(0, 1), default=defaults.match_mode,
                        help="0: fill at the next tick's bid/ask; 1: at the current price")
    parser.add_argument("--transaction-ratio", type=share, metavar="R", default=defaults.transaction_ratio,
                        help="the share of each tick's volume that orders may take, 0 to 1 "
                             "(the rest of an order waits for the next ticks); 0: orders fill whole")


def settings_of(args: argparse.Namespace) -> Settings:
    return Settings(args.start, args.end, args.csv, args.seed, args.initial_cash, args.commission_ratio,
                    args.commission_unit, args.slippage_ratio, args.match_mode,
                    transaction_ratio=args.transaction_ratio, reference=args.reference)
