"""The PNG charts of the demo, of a backtest and of a sweep (matplotlib, optional).

Each chart is built as a matplotlib Figure by a *_figure function (what the
tests look at) and written by the function of the chart's own name."""

from __future__ import annotations

import io
import itertools
import math
import pathlib
from collections.abc import Mapping, Sequence
from typing import Any

from c_sdk_research import files, host
from c_sdk_research.grid import Point, benchmark, key, ranking

INDICATOR_COLORS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b")
TRADING_CLOCK = ["09:30", "10:00", "10:30", "11:00", "11:30 13:00", "13:30", "14:00", "14:30", "15:00"]
MONEY_UNIT = "the account's currency"
TIME_AXIS = "trading time, UTC+8 (nights, weekends and lunch breaks left out)"
MAX_TICKS = 10  # labels on a heatmap's axis; more are thinned to every n-th
MAX_DATE_TICKS = 8
COLOUR_STEPS = 5  # steps of a colour scale on each side of zero
# A cell's value is written in it when the cell is at least this big (inches).
LABEL_WIDTH, LABEL_HEIGHT = 0.42, 0.2
LEGEND = {"loc": "upper center", "ncol": 2, "fontsize": 8, "frameon": False}


def new_figure(width: float, height: float) -> Any:
    """A matplotlib Figure (no pyplot state, nothing shown), or None (and a
    note) when matplotlib is not installed: the charts are optional."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        print("chart skipped: matplotlib is not installed (pip install matplotlib)")
        return None
    fig = Figure(figsize=(width, height), layout="constrained")
    FigureCanvasAgg(fig)  # draws to memory: the figure can be measured, then saved
    return fig


def save_figure(fig: Any, path: pathlib.Path) -> pathlib.Path:
    image = io.BytesIO()
    fig.savefig(image, dpi=100, format="png")
    files.write_bytes(path, image.getvalue())
    return path


def thousands(ax: Any) -> None:
    """Whole amounts with thousands separators on the y axis: 1,015,000."""
    from matplotlib.ticker import FuncFormatter
    ax.yaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:,.0f}"))


def nice_step(span: float, steps: int = COLOUR_STEPS) -> float:
    """The smallest of 1, 2, 2.5 or 5 times a power of ten that covers span in steps."""
    if not span > 0:
        return 1.0
    raw = span / steps
    power: float = 10.0 ** math.floor(math.log10(raw))
    return next(m * power for m in (1.0, 2.0, 2.5, 5.0, 10.0) if m * power * steps >= span * (1 - 1e-12))


def diverging_bounds(values: Sequence[float]) -> list[float]:
    """The bounds of a colour scale centred at zero: equal steps either side,
    the same number, covering the largest value either way."""
    finite = [abs(v) for v in values if math.isfinite(v)]
    step = nice_step(max(finite, default=0.0))
    return [i * step for i in range(-COLOUR_STEPS, COLOUR_STEPS + 1)]


def sequential_bounds(values: Sequence[float]) -> list[float]:
    """Equal steps from zero up to the largest value."""
    finite = [v for v in values if math.isfinite(v)]
    step = nice_step(max(finite, default=0.0))
    return [i * step for i in range(COLOUR_STEPS + 1)]


def thinned(count: int, most: int) -> list[int]:
    """The indices of at most `most` labels out of count, evenly spaced, the first included."""
    step = max(1, math.ceil(count / most))
    return list(range(0, count, step))


def equity_days(equity: Sequence[tuple[int, int, float]]) -> list[tuple[int, str]]:
    """The index of the first equity sample of each day, with the day (with its year)."""
    days: list[tuple[int, str]] = []
    for i, (t, _, _) in enumerate(equity):
        label = f"{host.clock(t):%Y-%m-%d}"
        if not days or days[-1][1] != label:
            days.append((i, label))
    return days


def ran_range(s: dict[str, Any]) -> str:
    """The range a backtest actually ran: its first to last trading day (the
    range asked for when it ran none), and the range asked for when the run
    stopped short of it."""
    daily = s["daily"]
    ran = f"{daily[0]['date']} to {daily[-1]['date']}" if daily else f"{s['start']} to {s['end']}"
    if s["interrupted"]:
        return f"{ran} (interrupted; asked {s['start']} to {s['end']})"
    return ran


def demo_figure(strategy: Any, s: dict[str, Any]) -> Any:
    """Prices, both averages and the trades of each symbol over the day, and
    the net value beside the buy-and-hold benchmark's, titled with the day,
    the return and the benchmark's."""
    panels = len(strategy.symbols) + 1
    fig = new_figure(11, 3.4 * panels + 0.8)
    if fig is None:
        return None
    axes = fig.subplots(panels, 1, sharex=True, squeeze=False)[:, 0]
    day = f"{host.clock(strategy.equity[0][0]):%Y-%m-%d}" if strategy.equity else "no trading"
    fig.suptitle(f"{strategy.title()}, {day}"
                 + (" (interrupted)" if s["interrupted"] else "")
                 + f": return {s['return']:+.2%}, buy and hold {s['benchmark']['return']:+.2%}")
    equity = axes[-1]
    times = [host.minutes_traded(host.clock(t)) for t, _, _ in strategy.equity]
    equity.plot(times, [n / 100 for _, n, _ in strategy.equity], color="#1f77b4", lw=1.2, label="net value")
    equity.plot(times, [b / 100 for _, _, b in strategy.equity], color="#888", lw=1, ls="--",
                label="buy and hold (equal split, no costs)")
    thousands(equity)
    equity.set_title("net value")
    equity.set_ylabel(f"net value, {MONEY_UNIT}")
    equity.set_xlabel(f"time of day {day}, UTC+8 (lunch break left out)")
    for ax, symbol in zip(axes[:-1], strategy.symbols):
        rows = strategy.bars[symbol]  # (time, close, the strategy's indicators)
        times = [host.minutes_traded(host.clock(r[0])) for r in rows]
        ax.plot(times, [r[1] for r in rows], color="#555", lw=1, label="close (1 min)")
        names = list(dict.fromkeys(name for r in rows for name in r[2]))
        for name, color in zip(names, INDICATOR_COLORS):
            pts = [(t, r[2][name]) for t, r in zip(times, rows) if r[2].get(name) is not None]
            if pts:
                ax.plot([p[0] for p in pts], [p[1] for p in pts], color=color, lw=1, label=name)
        for side, marker, color in (("buy", "^", "green"), ("sell", "v", "red")):
            fills = [f for f in strategy.ledger.trades if f.symbol == symbol and f.side == side]
            if fills:
                ax.scatter([host.minutes_traded(host.clock(f.time)) for f in fills], [f.price / 100 for f in fills],
                           marker=marker, color=color, s=60, zorder=3, label=side)
        ax.set_title(symbol)
        ax.set_ylabel(f"price, {MONEY_UNIT}")
    for ax in axes:
        ax.set_xticks(range(0, host.SESSION_MINUTES + 1, 30), TRADING_CLOCK)
        ax.tick_params(labelbottom=True)
        ax.grid(alpha=0.3)
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), fontsize=8, frameon=False)
    return fig


def demo_chart(strategy: Any, s: dict[str, Any], path: pathlib.Path) -> pathlib.Path | None:
    fig = demo_figure(strategy, s)
    return None if fig is None else save_figure(fig, path)


def backtest_figure(s: dict[str, Any], strategy: Any) -> Any:
    """The equity curve (each minute bar) with its drawdown from the running
    peak shaded and the benchmark's curve, and the daily returns, on a
    trading-time axis (nights, weekends and lunch breaks left out); the
    legends below the plots, the title with the range actually run."""
    if not strategy.equity:
        return None
    fig = new_figure(12, 8)
    if fig is None:
        return None
    top, bottom = fig.subplots(2, 1, height_ratios=[3, 1.5])
    x = list(range(len(strategy.equity)))
    nav = [n / 100 for _, n, _ in strategy.equity]
    peak: list[float] = []
    for value in nav:
        peak.append(max(value, peak[-1] if peak else s["initial_cash"]))
    top.plot(x, nav, color="#1f77b4", lw=1.2, label="net value")
    top.plot(x, peak, color="#888", lw=0.8, ls="--", label="running peak")
    top.plot(x, [b / 100 for _, _, b in strategy.equity], color="#ff7f0e", lw=1,
             label=f"buy and hold (equal split, no costs): return {s['benchmark']['return']:+.2%}")
    top.fill_between(x, nav, peak, where=[n < p for n, p in zip(nav, peak)], color="#d62728", alpha=0.3,
                     label=f"drawdown from the peak (at most {s['max_drawdown_minute']:.2%} on the minute equity, "
                           f"{s['max_drawdown_daily']:.2%} at the daily closes)")
    top.axhline(s["initial_cash"], color="#555", lw=0.6)
    thousands(top)
    days = equity_days(strategy.equity)
    shown = [days[i] for i in thinned(len(days), MAX_DATE_TICKS)]
    top.set_xticks([i for i, _ in shown], [label for _, label in shown])
    top.set_xlabel(TIME_AXIS)
    top.set_ylabel(f"net value, {MONEY_UNIT}")
    top.set_title(f"{strategy.title()}, {ran_range(s)}: "
                  f"return {s['return']:+.2%}, {s['fills']:,} fills")
    top.grid(alpha=0.3)
    top.legend(bbox_to_anchor=(0.5, -0.13), **LEGEND)  # below the axis label

    daily = s["daily"]
    previous = [s["initial_cash"]] + [d["nav"] for d in daily[:-1]]
    returns = [(d["nav"] - p) / p * 100 for d, p in zip(daily, previous)]
    bottom.bar(range(len(returns)), returns, color=["#2ca02c" if r >= 0 else "#d62728" for r in returns],
               label="the strategy")
    held = [s["initial_cash"]] + [d["nav"] for d in s["benchmark"]["daily"]]
    bottom.plot(range(len(returns)), [(b - a) / a * 100 for a, b in zip(held, held[1:])], color="#ff7f0e",
                marker=".", lw=0.8, label="buy and hold")
    ticks = thinned(len(daily), MAX_DATE_TICKS)
    bottom.set_xticks(ticks, [daily[i]["date"] for i in ticks])
    bottom.axhline(0, color="#555", lw=0.6)
    bottom.set_xlabel("trading day (UTC+8)")
    bottom.set_ylabel("daily return, %")
    bottom.grid(alpha=0.3, axis="y")
    bottom.legend(bbox_to_anchor=(0.5, -0.32), **LEGEND)
    return fig


def backtest_chart(s: dict[str, Any], strategy: Any, path: pathlib.Path) -> pathlib.Path | None:
    fig = backtest_figure(s, strategy)
    return None if fig is None else save_figure(fig, path)


def heatmap_axes(points: list[Point]) -> tuple[str | None, str | None, list[str]]:
    """The parameters a heatmap lays out: the first that varies over the
    points on the vertical axis, the second on the horizontal one, each
    combination of the others a row of panels."""
    varying = [name for name in (points[0] if points else {}) if len({repr(p[name]) for p in points}) > 1]
    return (varying[0] if varying else None, varying[1] if len(varying) > 1 else None, varying[2:])


def heatmap_figure(outcome: Any, points: list[Point], skipped: list[Point],
                   labels: Mapping[str, str] | None = None) -> Any:
    """Mean return and mean maximum drawdown (at the daily closes) over the
    seeds over the first two parameters that vary (heatmap_axes; labelled
    by `labels`, else by their names), one row of panels per combination of
    the others, on colour scales of equal steps (the return's centred at
    zero), the benchmark's figure marked on each scale; a cell's value
    written in it when the cell is big enough to read, failed points
    crossed (and named when written), skipped ones blank."""
    everything = points + skipped
    labels = labels or {}
    y_name, x_name, row_names = heatmap_axes(everything)
    constant = dict(everything[0]) if everything else {}

    def values_of(name: str | None) -> list[Any]:
        if name is None:
            return [None]
        values = list(dict.fromkeys(p[name] for p in everything))
        try:
            return sorted(values)
        except TypeError:  # values that do not compare (None beside numbers): as first seen
            return values

    fasts, slows = values_of(y_name), values_of(x_name)
    budgets = [dict(zip(row_names, combination)) for combination in
               itertools.product(*(values_of(n) for n in row_names))]

    def cell_key(f: Any, s: Any, row: dict[str, Any]) -> tuple[Any, ...]:
        point = {**constant, **row}
        if y_name is not None:
            point[y_name] = f
        if x_name is not None:
            point[x_name] = s
        return key(point)
    panel_width, panel_height = 4.6, min(8.0, max(3.2, 0.2 * len(fasts)))
    fig = new_figure(2 * panel_width + 2.6, panel_height * len(budgets) + 0.9)
    if fig is None:
        return None
    rows = fig.subplots(len(budgets), 2, squeeze=False)
    by_point = {key(r["params"]): r for r in ranking(outcome.jobs)}
    impossible = {key(p) for p in skipped}
    failed = {key(j.params) for j in outcome.jobs if j.failure is not None}
    seeds = sorted({j.seed for j in outcome.jobs})
    over = f"mean over {len(seeds)} seeds" if len(seeds) > 1 else f"seed {seeds[0]}" if seeds else ""
    held = benchmark(outcome.jobs)
    fig.suptitle(f"Sweep of {len(points):,} points ({over})" + (
        "" if held is None else f"; buy and hold: return {held['return']:+.2%}, "
        f"max drawdown {held['max_drawdown']:.2%}"))
    values = {field: [r[field] * 100 for r in by_point.values()] for field in ("mean_return", "mean_max_drawdown")}
    label_size = 8 if min(panel_width / len(slows), panel_height / len(fasts)) >= 2 * LABEL_HEIGHT else 6.5
    readable = panel_width / len(slows) >= LABEL_WIDTH and panel_height / len(fasts) >= LABEL_HEIGHT
    from matplotlib.colors import BoundaryNorm
    from matplotlib import colormaps
    for row, budget in zip(rows, budgets):
        for ax, (name, field, cmap, bounds, mark) in zip(row, (
                ("return", "mean_return", "RdYlGn", diverging_bounds(values["mean_return"]), "return"),
                ("max drawdown at the daily closes", "mean_max_drawdown", "Reds",
                 sequential_bounds(values["mean_max_drawdown"]), "max_drawdown"))):
            cells = [[by_point[cell_key(f, s, budget)][field] * 100 if cell_key(f, s, budget) in by_point
                      else math.nan for s in slows] for f in fasts]
            colours = colormaps[cmap]
            image = ax.imshow(cells, cmap=colours, norm=BoundaryNorm(bounds, colours.N), aspect="auto",
                              origin="lower", interpolation="nearest")
            crossed = [(j, i) for i, f in enumerate(fasts) for j, s in enumerate(slows)
                       if cell_key(f, s, budget) in failed and cell_key(f, s, budget) not in by_point]
            if crossed and not readable:
                ax.scatter([c[0] for c in crossed], [c[1] for c in crossed], marker="x", color="black", s=12)
            if readable:
                for i, f in enumerate(fasts):
                    for j, s in enumerate(slows):
                        value, cell = cells[i][j], cell_key(f, s, budget)
                        label = ("" if cell in impossible else f"{value:.2f}" if math.isfinite(value)
                                 else "failed" if cell in failed else "not run")
                        if label:
                            ax.text(j, i, label, ha="center", va="center", fontsize=label_size)
            xs, ys = thinned(len(slows), MAX_TICKS), thinned(len(fasts), MAX_TICKS)
            ax.set_xticks(xs, [str(slows[j]) for j in xs])
            ax.set_yticks(ys, [str(fasts[i]) for i in ys])
            ax.set_xlabel(labels.get(x_name or "", x_name or ""))
            ax.set_ylabel(labels.get(y_name or "", y_name or ""))
            row_text = ", ".join(f"{n} {v}" for n, v in budget.items())
            ax.set_title(f"{name}, %" + (f" ({row_text})" if row_text else ""), fontsize=10)
            bar = fig.colorbar(image, ax=ax, ticks=bounds, format="%.3g")
            # the panel's title names the figure: the bar's label stays short enough for its height
            bar.set_label("%")
            if held is not None and math.isfinite(held[mark]):
                bar.ax.axhline(min(max(held[mark] * 100, bounds[0]), bounds[-1]), color="black", lw=2)
                bar.set_label(f"% (black line: buy and hold, {held[mark] * 100:+.2f})")
    return fig


def heatmap(outcome: Any, points: list[Point], skipped: list[Point], path: pathlib.Path,
            labels: Mapping[str, str] | None = None) -> pathlib.Path | None:
    fig = heatmap_figure(outcome, points, skipped, labels)
    return None if fig is None else save_figure(fig, path)


def selection_figure(selection: dict[str, Any]) -> Any:
    """The chosen point of each window in sample and out of sample side by
    side (mean return over the seeds), and for a walk-forward each seed's
    out-of-sample equity, the folds one after another."""
    windows = [w for w in selection["windows"] if w["test"] is not None and w["in_sample"] is not None]
    walk = selection.get("walk_forward")
    fig = new_figure(11 if walk else 6, 4.2)
    if fig is None or not windows:
        return None
    axes = fig.subplots(1, 2 if walk else 1, squeeze=False)[0]
    ax = axes[0]
    names = [f"fold {w['fold']}" if w["fold"] else f"{w['test'][0]}..{w['test'][1]}" for w in windows]
    inside = [w["in_sample"]["mean_return"] * 100 for w in windows]
    outside = [w["out_of_sample"]["mean_return"] * 100 if w["out_of_sample"] else math.nan for w in windows]
    places = range(len(windows))
    ax.bar([i - 0.2 for i in places], inside, 0.4, label="in sample (the range it was chosen on)", color="tab:blue")
    ax.bar([i + 0.2 for i in places], outside, 0.4, label="out of sample (the range after)", color="tab:orange")
    ax.axhline(0, color="black", lw=0.8)
    ax.set_xticks(list(places), names, fontsize=8)
    ax.set_ylabel("mean return of the chosen point, %")
    ax.set_title("the best point, in and out of sample", fontsize=10)
    ax.legend(fontsize=8, frameon=False, loc="best")
    if walk:
        ax = axes[1]
        for seed in walk["seeds"]:
            ax.plot(range(len(seed["equity"])), [e["nav"] for e in seed["equity"]], label=f"seed {seed['seed']}")
        dates = [e["date"] for e in walk["seeds"][0]["equity"]]
        ticks = thinned(len(dates), MAX_DATE_TICKS)
        ax.set_xticks(ticks, [dates[i] for i in ticks], fontsize=8, rotation=30)
        ax.set_ylabel(f"net value, {MONEY_UNIT}")
        thousands(ax)
        ax.set_title(f"walk-forward out of sample: {walk['mean_return']:+.2%}", fontsize=10)
        ax.legend(**LEGEND)
    return fig


def selection_chart(selection: dict[str, Any], path: pathlib.Path) -> pathlib.Path | None:
    fig = selection_figure(selection)
    return None if fig is None else save_figure(fig, path)
