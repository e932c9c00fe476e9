"""The seeded market is fair: its prices, as delivered in whole cents, are a
martingale at the horizons a strategy trades on, their volatility clusters,
and `volatility` is the realised daily volatility.

Each seed's month of 3-second ticks (January 2026, 20 trading days) comes
through the simulator's own history queries: 1-minute and daily bars.

Needs KQSIM_LIB=/path/to/libkqsdk.so (a build of sim/); skipped otherwise.
"""

import math
import statistics

import pytest

from test_market import LIB, backtest, call, lib, sim  # noqa: F401 (lib and sim are fixtures)

# Statistical: kept out of the sanitizer run (mk/reliability.mk).
pytestmark = [pytest.mark.skipif(not LIB, reason="KQSIM_LIB not set"), pytest.mark.statistical]

SEEDS = range(1, 7)
# Two prices derived from their names (starting at 48.18 and 10.89), and a low
# one whose cent is a large step: half a percent.
SYMBOLS = ("SHSE.600000", "SZSE.000001", "LOW:2")
VOLATILITY = 0.02


def month_bars(sim, lib, seed, symbols=SYMBOLS, until=b"2026-02-02", **settings):
    """{symbol: (1-minute bars by day, daily bars)} of the 30 days before until (January 2026)."""
    # A backtest from until with 30 days of history: the clock is then at the
    # end of the month before, and history holds the whole month.
    assert backtest(lib, start_time=until, end_time=until) == 0
    sim.market(seed=seed, symbols=symbols, history_days=30, **settings)
    out = {}
    for name in (s.split(":")[0] for s in symbols):
        bars = call(lib, "kqi_history_bars_pb", {"symbol": name, "frequency": "60s"})[1]["bars"]
        by_day = {}
        for b in bars:
            by_day.setdefault(b["bob"] // 86_400_000, []).append(b)
        out[name] = (list(by_day.values()), call(lib, "kqi_history_bars_pb", {"symbol": name, "frequency": "1d"})[1]["bars"])
    return out


def month(sim, lib, seed, symbols=SYMBOLS, **settings):
    """{symbol: (1-minute closes by day, daily closes)} of January 2026 (or of the month before `until`)."""
    return {name: ([[b["close"] for b in d] for d in minutes], [b["close"] for b in daily])
            for name, (minutes, daily) in month_bars(sim, lib, seed, symbols, **settings).items()}


def log_returns(prices):
    return [math.log(b / a) for a, b in zip(prices, prices[1:])]


def autocorrelation(days, mean):
    """Lag-1 autocorrelation of the values, pairs taken within each day."""
    var = statistics.fmean((x - mean) ** 2 for d in days for x in d)
    cov = statistics.fmean((a - mean) * (b - mean) for d in days for a, b in zip(d, d[1:]))
    return cov / var


def variance_ratio(days, q):
    """Var of q-minute returns over q times var of 1-minute returns, overlapping sums within each day."""
    flat = [x for d in days for x in d]
    mean = statistics.fmean(flat)
    var = statistics.fmean((x - mean) ** 2 for x in flat)
    sums = [sum(d[i:i + q]) - q * mean for d in days for i in range(len(d) - q + 1)]
    return statistics.fmean(s * s for s in sums) / (q * var)


def figures(minutes, closes):
    days = [log_returns(d) for d in minutes]
    mean = statistics.fmean(x for d in days for x in d)
    sizes = [[abs(x) for x in d] for d in days]
    return {"ac1": autocorrelation(days, mean), "vr30": variance_ratio(days, 30),
            "daily_vol": statistics.stdev(log_returns(closes)),
            "ac1_size": autocorrelation(sizes, statistics.fmean(x for d in sizes for x in d))}


def measure(lib, days, seeds=SEEDS, **settings):
    """Each symbol's figures over the seeds, of the month that month() gives with these settings."""
    import kqsim
    sim = kqsim.Simulator(LIB)
    per_symbol = {}
    try:
        for seed in seeds:
            sim.reset()
            for name, (minutes, closes) in month(sim, lib, seed, **settings).items():
                assert len(closes) == days and all(len(d) == 240 for d in minutes), name
                per_symbol.setdefault(name, []).append(figures(minutes, closes))
    finally:
        sim.reset()
    return {name: {k: statistics.fmean(f[k] for f in fs) for k in fs[0]} for name, fs in per_symbol.items()}


# A moved reference day, a Monday: the 30 days from it hold 22 weekdays, all on or after it.
MOVED = {"reference": "2025-06-02"}
MOVED_MONTH = {**MOVED, "until": b"2025-07-02"}


@pytest.fixture(scope="module", params=["January 2026", "after a moved reference day"])
def measured(lib, request):
    if request.param == "January 2026":
        return measure(lib, 20)
    return measure(lib, 22, range(1, 25), **MOVED_MONTH)  # more seeds: seeds 1-6 alone give 0.0156 for SHSE


@pytest.mark.parametrize("symbol", [s.split(":")[0] for s in SYMBOLS])
def test_prices_are_a_martingale_at_one_minute_and_half_an_hour(measured, symbol):
    m = measured[symbol]
    assert abs(m["ac1"]) <= 0.03, m  # a trend gives > 0.1, cents rounded off a walk < -0.1 at low prices
    assert 0.8 <= m["vr30"] <= 1.25, m  # a persistent trend gives several times 1


def test_volatility_is_the_realised_daily_volatility(measured):
    # each symbol's, over the seeds; the old walk's trends gave 2.5 to 3.8 times the setting
    assert all(abs(m["daily_vol"] / VOLATILITY - 1) <= 0.2 for m in measured.values()), measured


def pull_towards_the_start(sim, lib, until, start, seeds=range(1, 41)):
    """The correlation of a day's log move with the log distance of the close before it from the starting
    price, over the seeds, the days of the 30 before until and two symbols: 0 for a martingale, below 0
    where the days lead towards the starting price."""
    moves, distances = [], []
    for seed in seeds:
        sim.reset()
        assert backtest(lib, start_time=until, end_time=until) == 0
        sim.market(seed=seed, symbols=[f"AAA:{start}", f"BBB:{start}"], tick_ms=60_000, history_days=30, **MOVED)
        for s in ("AAA", "BBB"):
            bars = call(lib, "kqi_history_bars_pb", {"symbol": s, "frequency": "1d"})[1]["bars"]
            for b in bars:
                moves.append(math.log(b["close"] / b["pre_close"]))
                distances.append(math.log(b["pre_close"] / start))
    return correlation(moves, distances)


def test_only_the_days_before_the_reference_day_lead_towards_the_starting_prices(sim, lib):
    # Made forwards from the moved reference day, the days after it do not; made backwards, the 20 days
    # before it do: about -1 / sqrt(j) for the j-th day before it, about -0.3 over them all.
    after = pull_towards_the_start(sim, lib, MOVED_MONTH["until"], 20)
    before = pull_towards_the_start(sim, lib, MOVED["reference"].encode(), 20)
    assert abs(after) <= 0.08 and before <= -0.2, (after, before)


def test_volatility_clusters(measured):
    # large moves follow large moves: |1-minute returns| are autocorrelated
    assert all(measured[s]["ac1_size"] >= 0.03 for s in ("SHSE.600000", "SZSE.000001")), measured


def test_without_volatility_prices_move_only_by_the_drift_asked_for(sim, lib):
    flat = month(sim, lib, 1, ("AAA:100",), volatility=0)["AAA"]
    assert {p for d in flat[0] for p in d} == {100}  # no drift unless asked for
    sim.reset()
    minutes, closes = month(sim, lib, 1, ("AAA:100",), volatility=0, drift=1.0)["AAA"]
    # doubling a year (of 252 trading days): 2 ** (20 / 252) over the month, from the first tick of 5 January
    assert closes[-1] / 100 == pytest.approx(2 ** (20 / 252), rel=0.01)
    assert all(b >= a for d in minutes for a, b in zip(d, d[1:]))


def test_one_seed_gives_the_same_prices(sim, lib):
    first = month(sim, lib, 7)
    sim.reset()
    assert month(sim, lib, 7) == first
    # pinned: a change of the walk changes them
    assert [first[s][1][-1] for s in ("SHSE.600000", "SZSE.000001", "LOW")] == PINNED_LAST_CLOSES


PINNED_LAST_CLOSES = [48.02, 10.07, 1.77]


# --- the market's shape: a market factor, overnight gaps, an intraday profile ---

TWO = ("SHSE.600000", "SZSE.000001")
TICK_MOVE = VOLATILITY / math.sqrt(4800)  # the volatility of one 3-second tick's move


def correlation(xs, ys):
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    cov = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    return cov / math.sqrt(sum((x - mx) ** 2 for x in xs) * sum((y - my) ** 2 for y in ys))


def shape(months):
    """The figures of the settings over months ({symbol: (1-minute bars by day, daily bars)} each)."""
    returns = {s: [] for s in TWO}
    gaps, by_half_hour = [], {}
    for m in months:
        for s in TWO:
            days = m[s][0]
            returns[s] += [x for d in days for x in log_returns([b["close"] for b in d])]
            gaps += [math.log(b[0]["open"] / a[-1]["close"]) for a, b in zip(days, days[1:])]
            for d in days:  # 1-minute returns within the day, by the half hour they end in
                for i, x in enumerate(log_returns([b["close"] for b in d]), start=1):
                    by_half_hour.setdefault(i // 30, []).append(x * x)
    variance = {k: statistics.fmean(v) for k, v in by_half_hour.items()}
    middle = statistics.fmean(v for k, v in variance.items() if k not in (0, 7))
    return {"correlation": correlation(*returns.values()), "gap": math.sqrt(statistics.fmean(g * g for g in gaps)),
            "profile": (variance[0] + variance[7]) / (2 * middle)}


SHAPES = [  # settings, the figure each asks for, within
    ({}, {"correlation": (0, 0.03), "gap": (TICK_MOVE, 0.25 * TICK_MOVE), "profile": (1, 0.1)}),
    ({"correlation": 0.5}, {"correlation": (0.5, 0.04)}),
    ({"gap": 0.01}, {"gap": (0.01, 0.0015), "profile": (1, 0.1)}),
    ({"profile": 3}, {"profile": (3, 0.35)}),
    ({"correlation": 0.8, "gap": 0.012, "profile": 2}, {"correlation": (0.8, 0.04), "gap": (0.012, 0.002),
                                                        "profile": (2, 0.25)}),
]


def block_variance_ratio(days, q=30):
    """Sum over q-minute blocks of their squared return over the sum of their 1-minute squared returns:
    1 for uncorrelated returns, whatever their variance does over the day."""
    blocks = [d[i:i + q] for d in days for i in range(0, len(d) - q + 1, q)]
    return sum(sum(b) ** 2 for b in blocks) / sum(x * x for b in blocks for x in b)


def daily_variance(sim, lib, seed, **settings):
    """{symbol: the variance of its daily log returns} of January 2026."""
    assert backtest(lib, start_time=b"2026-02-02", end_time=b"2026-02-02") == 0
    sim.market(seed=seed, symbols=TWO, history_days=30, **settings)
    return {s: statistics.variance(log_returns([b["close"] for b in call(
        lib, "kqi_history_bars_pb", {"symbol": s, "frequency": "1d"})[1]["bars"]])) for s in TWO}


@pytest.mark.parametrize("settings, asked", SHAPES, ids=[str(s) for s, _ in SHAPES])
def test_the_market_shape_settings_give_their_figures_and_keep_the_market_fair(lib, settings, asked):
    import kqsim
    sim = kqsim.Simulator(LIB)
    months, variances = [], []
    try:
        for seed in range(1, 11):
            sim.reset()
            months.append(month_bars(sim, lib, seed, TWO, **settings))
        for seed in range(1, 51):  # daily returns are few a month: more months
            sim.reset()
            variances.append(daily_variance(sim, lib, seed, **settings))
    finally:
        sim.reset()
    got = shape(months)
    for figure, (expected, within) in asked.items():
        assert abs(got[figure] - expected) <= within, (figure, got)
    for s in TWO:
        days = [log_returns([b["close"] for b in d]) for m in months for d in m[s][0]]
        mean = statistics.fmean(x for d in days for x in d)
        fair = {"ac1": autocorrelation(days, mean), "vr30": block_variance_ratio(days),
                "daily_vol": math.sqrt(statistics.fmean(v[s] for v in variances))}
        assert abs(fair["ac1"]) <= 0.03 and 0.85 <= fair["vr30"] <= 1.15, (s, fair)
        assert abs(fair["daily_vol"] / VOLATILITY - 1) <= 0.15, (s, fair)
