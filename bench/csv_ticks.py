"""A generated CSV file of ticks for the replay rows of bench/run.py.

    python bench/csv_ticks.py [--ticks N] [--symbols S] [--in-turn]    prints the file's path

Every 3 s of the trading sessions (09:30-11:30, 13:00-15:00 UTC+8) of the
weekdays from 5 January 2026, one tick of each of S symbols, until N ticks:
10 million ticks over 100 symbols are 21 trading days. With --in-turn, one
tick an instant, of each symbol in turn: N instants, so that an instant's
work is one tick's however many symbols there are. Times are milliseconds,
prices a deterministic walk in cents. The file goes to bench/build/ (not
checked in) and is made again only when it is missing.
"""

import argparse
import datetime as dt
import os
import pathlib

BUILD = pathlib.Path(__file__).resolve().parent / "build"
TZ = dt.timezone(dt.timedelta(hours=8))
SESSIONS = ((9 * 3600 + 1800, 11 * 3600 + 1800), (13 * 3600, 15 * 3600))
STEP_S = 3


def instants(first_day=dt.date(2026, 1, 5)):
    """Milliseconds of every 3-second session instant from first_day on."""
    day = first_day
    while True:
        if day.weekday() < 5:
            midnight = int(dt.datetime(day.year, day.month, day.day, tzinfo=TZ).timestamp()) * 1000
            for open_s, close_s in SESSIONS:
                for s in range(open_s, close_s, STEP_S):
                    yield midnight + s * 1000
        day += dt.timedelta(days=1)


def path_for(ticks, symbols, in_turn=False):
    return BUILD / f"ticks-{ticks}-{symbols}{'-in-turn' if in_turn else ''}.csv"


def generate(ticks=10_000_000, symbols=100, in_turn=False):
    """The file's path, written first when missing."""
    path = path_for(ticks, symbols, in_turn)
    if path.exists():
        return path
    BUILD.mkdir(parents=True, exist_ok=True)
    names = [f"BENCH.{i:04d}" for i in range(symbols)]
    prices = [1000 + 37 * i for i in range(symbols)]
    state = 12345
    written = 0
    partial = path.with_suffix(".part")
    with open(partial, "w", buffering=1 << 20) as f:
        f.write("time,symbol,price,volume\n")
        for t in instants():
            if written >= ticks:
                break
            rows = []
            stamp = str(t)
            for i in [written % symbols] if in_turn else range(min(symbols, ticks - written)):
                state = (state * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
                move = (state >> 61) - 3  # -3..4 cents
                p = prices[i] = max(1, prices[i] + (move if move < 4 else 0))
                rows.append(f"{stamp},{names[i]},{p // 100}.{p % 100:02d},{100 * (1 + (state >> 40) % 50)}\n")
            f.writelines(rows)
            written += len(rows)
    os.replace(partial, path)
    return path


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ticks", type=int, default=10_000_000)
    ap.add_argument("--symbols", type=int, default=100)
    ap.add_argument("--in-turn", action="store_true", help="one tick an instant, of each symbol in turn")
    a = ap.parse_args()
    print(generate(a.ticks, a.symbols, a.in_turn))
