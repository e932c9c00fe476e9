"""The PNG charts read at any size: checked on the figure objects (their
texts, tick labels, colour scales and where things are drawn), not on pixels."""

import datetime as dt
import itertools
import pathlib
import re
import sys
import types

import pytest

pytest.importorskip("matplotlib")
ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "research"))

from c_sdk_research import charts  # noqa: E402
from c_sdk_research.grid import grid  # noqa: E402
from c_sdk_research.strategy import import_file, shipped_strategies  # noqa: E402

Crossover = import_file(shipped_strategies() / "crossover.py").Crossover
LABELS = Crossover.labels

UTC = dt.timezone.utc
OPEN_MS = int(dt.datetime(2026, 1, 5, 1, 30, tzinfo=UTC).timestamp() * 1000)  # 09:30 UTC+8
DAY_MS = 86_400_000


def boxes(fig, artists):
    renderer = fig.canvas.get_renderer()
    return [a.get_window_extent(renderer) for a in artists if a.get_visible() and a.get_text()]


def overlapping(extents):
    return [(a, b) for a, b in itertools.combinations(extents, 2) if a.overlaps(b)]


def job(fast, slow, seed, ret, failed=False):
    summary = {"return": ret, "max_drawdown": abs(ret), "fills": 10, "commission": 30.0,
               "final_nav": 1e6 * (1 + ret), "benchmark": {"return": -0.0161, "max_drawdown_daily": 0.02}}
    return types.SimpleNamespace(params={"fast": fast, "slow": slow, "budget": 0.25}, seed=seed,
                                 result=None if failed else {"summary": summary},
                                 failure={"error": "x"} if failed else None)


def sweep_of(side, returns=lambda f, s: -0.0136 - 0.001 * (s - f)):
    """A side x side grid (fast 1..side, slow side+1..2*side: every point runs), all losing."""
    points, skipped, _ = grid(Crossover, {"fast": range(1, side + 1), "slow": range(side + 1, 2 * side + 1),
                                          "budget": [0.25]})
    jobs = [job(p["fast"], p["slow"], 7, returns(p["fast"], p["slow"]), failed=(p["fast"], p["slow"]) == (1, side + 1))
            for p in points]
    return types.SimpleNamespace(jobs=jobs), points, skipped


@pytest.mark.parametrize("side", [2, 5, 10, 20, 30, 40])
def test_the_heatmap_reads_at_every_size_from_2_to_40(side):
    outcome, points, skipped = sweep_of(side)
    fig = charts.heatmap_figure(outcome, points, skipped, LABELS)
    fig.canvas.draw()
    heat = [ax for ax in fig.axes if ax.images and ax.get_xlabel().startswith("slow window")]
    assert len(heat) == 2
    for ax in heat:
        assert ax.get_xlabel() == "slow window, minute bars" and ax.get_ylabel() == "fast window, minute bars"
        for labels in (ax.get_xticklabels(), ax.get_yticklabels()):
            shown = [t.get_text() for t in labels]
            assert 2 <= len(shown) <= charts.MAX_TICKS and shown[0] in (str(1), str(side + 1))
            assert not overlapping(boxes(fig, labels))
        cells = [t for t in ax.texts if t.get_text()]
        if side <= 10:  # big cells: every value written, the failed point named, none overlapping
            assert len(cells) == side * side and "failed" in [t.get_text() for t in cells]
            assert not overlapping(boxes(fig, cells))
            width = ax.get_window_extent().width / side
            assert all(b.width < width for b in boxes(fig, cells))
        else:  # small cells: no text, the failed point still marked
            assert cells == [] and len(ax.collections) == 1


def test_the_return_scale_is_centred_at_zero_with_equal_steps_and_the_benchmark_on_it():
    outcome, points, skipped = sweep_of(4)  # every point loses; the least -1.4%
    fig = charts.heatmap_figure(outcome, points, skipped, LABELS)
    ret, drawdown = [ax for ax in fig.axes if ax.images]
    norm = ret.images[0].norm
    bounds = list(norm.boundaries)
    steps = {round(b - a, 9) for a, b in zip(bounds, bounds[1:])}
    assert bounds[0] == -bounds[-1] and 0 in bounds and len(steps) == 1
    assert bounds[-1] >= max(abs(j.result["summary"]["return"]) * 100 for j in outcome.jobs if j.result)
    least_losing = max(j.result["summary"]["return"] for j in outcome.jobs if j.result) * 100
    red, green, _, _ = ret.images[0].cmap(norm(least_losing))
    assert red > green  # a loss is never drawn in a winning colour
    assert drawdown.images[0].norm.boundaries[0] == 0
    assert "buy and hold: return -1.61%, max drawdown 2.00%" in fig.get_suptitle()
    bars = [ax for ax in fig.axes if not ax.images and ax.get_ylabel()]
    assert [b.get_ylabel() for b in bars] == ["% (black line: buy and hold, -1.61)",
                                              "% (black line: buy and hold, +2.00)"]
    assert [round(b.lines[0].get_ydata()[0], 6) for b in bars] == [-1.61, 2.0]


@pytest.mark.parametrize("values, bounds", [
    ([-1.36, -4.1], [-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5]),  # covers the largest loss
    ([0.25, -0.05], [-0.25, -0.2, -0.15, -0.1, -0.05, 0, 0.05, 0.1, 0.15, 0.2, 0.25]),  # 0.25 exactly: no extra step
    ([0.26], [-0.5, -0.4, -0.3, -0.2, -0.1, 0, 0.1, 0.2, 0.3, 0.4, 0.5]),
    ([], [-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5]),
])
def test_diverging_bounds(values, bounds):
    assert charts.diverging_bounds(values) == pytest.approx(bounds)


def equity_of(days, per_day=3):
    times = [OPEN_MS + d * DAY_MS + m * 60_000 for d in days for m in range(per_day)]
    return [(t, 101_500_000 - i * 10_000, 100_000_000 + i) for i, t in enumerate(times)]


def backtest_summary(interrupted):
    daily = [{"date": f"2026-01-0{5 + d}", "nav": 1_014_000.0 - d, "cash": 0.0} for d in range(3)]
    return {"start": "2026-01-05", "end": "2026-12-31" if interrupted else "2026-01-07", "interrupted": interrupted,
            "initial_cash": 1_000_000.0, "return": -0.6701, "fills": 1234, "daily": daily,
            "max_drawdown_minute": 0.01, "max_drawdown_daily": 0.009,
            "benchmark": {"return": -0.02, "daily": daily}}


@pytest.mark.parametrize("interrupted", [False, True])
def test_the_backtest_chart_names_its_axes_dates_and_the_range_run(interrupted):
    strategy = types.SimpleNamespace(equity=equity_of(range(3)), title=lambda: "Crossover MA5/MA20")
    s = backtest_summary(interrupted)
    fig = charts.backtest_figure(s, strategy)
    fig.canvas.draw()
    top, bottom = fig.axes
    expected = ("2026-01-05 to 2026-01-07 (interrupted; asked 2026-01-05 to 2026-12-31)" if interrupted
                else "2026-01-05 to 2026-01-07")
    assert top.get_title() == f"Crossover MA5/MA20, {expected}: return -67.01%, 1,234 fills"
    assert top.get_ylabel() == "net value, the account's currency" and "trading time" in top.get_xlabel()
    assert bottom.get_ylabel() == "daily return, %" and bottom.get_xlabel() == "trading day (UTC+8)"
    assert top.yaxis.get_major_formatter()(1_015_000, 0) == "1,015,000"
    for ax in (top, bottom):
        dates = [t.get_text() for t in ax.get_xticklabels()]
        assert dates == ["2026-01-05", "2026-01-06", "2026-01-07"]
        legend = ax.get_legend()
        plot_area = ax.get_window_extent()
        assert not legend.get_window_extent().overlaps(plot_area)  # the legend is off the data
        assert not overlapping(boxes(fig, ax.get_xticklabels()))


def test_the_demo_chart_is_titled_with_its_day_return_and_benchmark():
    rows = [(t, 48.0, {"MA5": None, "MA20": None}) for t, _, _ in equity_of([0])]
    fill = types.SimpleNamespace(time=OPEN_MS, symbol="A", side="buy", volume=100, price=4800)
    strategy = types.SimpleNamespace(equity=equity_of([0]), title=lambda: "Crossover MA5/MA20",
                                     symbols=("A", "B"), bars={"A": rows, "B": rows},
                                     ledger=types.SimpleNamespace(trades=[fill]))
    for interrupted, word in ((False, ""), (True, " (interrupted)")):
        fig = charts.demo_figure(strategy, {"return": -0.0047, "interrupted": interrupted,
                                            "benchmark": {"return": -0.0161}})
        assert fig.get_suptitle() == f"Crossover MA5/MA20, 2026-01-05{word}: return -0.47%, buy and hold -1.61%"
    fig.canvas.draw()
    for ax in fig.axes:
        assert ax.get_ylabel().endswith("the account's currency")
        assert not ax.get_legend().get_window_extent().overlaps(ax.get_window_extent())
    assert fig.axes[-1].yaxis.get_major_formatter()(995_000, 0) == "995,000"
    assert re.search(r"2026-01-05", fig.axes[-1].get_xlabel())
