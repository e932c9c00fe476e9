"""What the command lines share: the help layout, the number arguments,
the output options and a backtest's settings as options."""

from __future__ import annotations

import argparse
import datetime as dt
import math
import pathlib
from collections.abc import Callable
from typing import Any

from c_sdk_research.backtest import shipped_crossover, strategy_of
from c_sdk_research.files import Outputs
from c_sdk_research.grid import parse_axis
from c_sdk_research.host import amount
from c_sdk_research.settings import SYMBOLS, Settings
from c_sdk_research.strategy import (Strategy, StrategyError, StrategySource, check_names, field_types, make_params,
                                     parse_value)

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


def write_chart(outputs: Outputs, path: pathlib.Path, draw: Callable[[pathlib.Path], pathlib.Path | None],
                result: dict[str, Any]) -> None:
    """Writes a run's chart to --output (draw returns None when matplotlib is
    missing): says where and records it in the result."""
    chart: list[pathlib.Path | None] = []
    if outputs.write("--output", path, lambda target: chart.append(draw(target))) and chart[0]:
        print(f"  chart           {chart[0]}")
        result["chart"] = str(chart[0])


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
    parser.add_argument("--symbols", metavar="A,B,...", type=symbol_list,
                        help="the symbols traded (default: every symbol of a CSV file, else "
                             f"{','.join(SYMBOLS)}); each must be in the CSV file")
    parser.add_argument("--tick-ms", type=whole_number, default=defaults.tick_ms,
                        help="the seeded market's tick interval, ms (100 to 3600000)")
    parser.add_argument("--volatility", type=number, default=defaults.volatility,
                        help="the seeded market's daily volatility (0 to 1)")
    parser.add_argument("--drift", type=number, default=defaults.drift,
                        help="the seeded market's expected return per year (-0.9 to 10)")


def symbol_list(text: str) -> tuple[str, ...]:
    symbols = tuple(s.strip() for s in text.split(",") if s.strip())
    if not symbols:
        raise argparse.ArgumentTypeError(f"expected symbols separated by commas, not {text!r}")
    return symbols


def settings_of(args: argparse.Namespace) -> Settings:
    return Settings(args.start, args.end, args.csv, args.seed, args.initial_cash, args.commission_ratio,
                    args.commission_unit, args.slippage_ratio, args.match_mode,
                    transaction_ratio=args.transaction_ratio, reference=args.reference, symbols=args.symbols or (),
                    tick_ms=args.tick_ms, volatility=args.volatility, drift=args.drift)


# --- the strategy and its parameters --------------------------------------------------

# The crossover's parameters, which have options of their own (shorthands of --param and --grid).
SHORTHANDS = {"fast": "fast average, in minute bars", "slow": "slow average, in minute bars",
              "budget": "share of the starting cash per buy"}


def add_strategy_arguments(parser: argparse.ArgumentParser, sweep: bool) -> None:
    """--strategy, and --param (a backtest) or --grid (a sweep) with the crossover's shorthands."""
    crossover = shipped_crossover().Crossover
    defaults = crossover.Params()
    parser.add_argument("--strategy", metavar="FILE.py:Class",
                        help="the strategy: a file's class, or module:Class of a module on the import path "
                             "(default: the shipped crossover, examples/strategies/crossover.py:Crossover)")
    if sweep:
        parser.add_argument("--grid", metavar="NAME=VALUES", action="append", default=[],
                            help="the values of one of the strategy's parameters: a list 3,5,8, or a range "
                                 "3:15 or 0.1:0.5:0.1 (the last included); repeatable; a parameter without one "
                                 "takes the strategy's own grid, else its default")
    else:
        parser.add_argument("--param", metavar="NAME=VALUE", action="append", default=[],
                            help="a value of one of the strategy's parameters; repeatable")
    for name, text in SHORTHANDS.items():
        shown = ",".join(map(str, crossover.grid.get(name, [getattr(defaults, name)]))) if sweep \
            else getattr(defaults, name)
        parser.add_argument(f"--{name}", metavar="VALUES" if sweep else name.upper(),
                            help=f"{text}: --{'grid' if sweep else 'param'} {name}=..., for a strategy with "
                                 f"a parameter {name} such as the crossover (default: {shown})")


def given_values(args: argparse.Namespace, sweep: bool) -> dict[str, tuple[str, str]]:
    """Each parameter given on the command line: (the option as given, its text)."""
    option = "--grid" if sweep else "--param"
    given: dict[str, tuple[str, str]] = {}
    for name in SHORTHANDS:
        if getattr(args, name) is not None:
            given[name] = (f"--{name} {getattr(args, name)}", getattr(args, name))
    for item in getattr(args, option[2:]):
        name, equals, text = item.partition("=")
        name = name.strip()
        if not equals or not name:
            raise ValueError(f"{option} {item}: expected NAME={'VALUES' if sweep else 'VALUE'}")
        if name in given:
            raise ValueError(f"{option} {item}: {name} is given twice (also by {given[name][0]})")
        given[name] = (f"{option} {item}", text)
    return given


def load_strategy_of(args: argparse.Namespace) -> tuple[type[Strategy], StrategySource]:
    try:
        return strategy_of(args.strategy)
    except StrategyError as e:
        raise StrategyError(f"--strategy {e}" if args.strategy else str(e)) from None


def params_from(strategy: type[Strategy], args: argparse.Namespace) -> Any:
    """The strategy's Params from --param and the shorthands; ValueError
    naming the option and the parameter."""
    values = {}
    for name, (option, text) in given_values(args, sweep=False).items():
        try:
            check_names(strategy, [name])
            values[name] = parse_value(name, field_types(strategy.Params)[name], text)
        except ValueError as e:
            raise ValueError(f"{option}: {e}") from None
    return make_params(strategy, values)


def axes_from(strategy: type[Strategy], args: argparse.Namespace) -> dict[str, list[Any]]:
    """The sweep's axes from --grid and the shorthands; ValueError naming the option and the parameter."""
    axes = {}
    for name, (option, text) in given_values(args, sweep=True).items():
        try:
            axes[name] = parse_axis(strategy, name, text)
        except ValueError as e:
            raise ValueError(f"{option}: {e}") from None
    return axes
