"""The PNG charts of the demo, of a backtest and of a sweep (matplotlib, optional)."""

from __future__ import annotations

import pathlib
from typing import Any

from c_sdk_research import host
from c_sdk_research.grid import Point, key, ranking

TRADING_CLOCK = ["09:30", "10:00", "10:30", "11:00", "11:30 13:00", "13:30", "14:00", "14:30", "15:00"]


def pyplot() -> Any:
    """matplotlib's pyplot drawing to files only, or None (and a note) when
    matplotlib is not installed: the charts are optional."""
    try:
        import matplotlib
    except ImportError:
        print("chart skipped: matplotlib is not installed (pip install matplotlib)")
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def save_figure(plt: Any, fig: Any, path: pathlib.Path) -> pathlib.Path:
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


def demo_chart(strategy: Any, path: pathlib.Path) -> pathlib.Path | None:
    """Prices, both averages and the trades of each symbol over the day, and
    the net value beside the buy-and-hold benchmark's."""
    plt = pyplot()
    if plt is None:
        return None
    panels = len(strategy.symbols) + 1
    fig, axes = plt.subplots(panels, 1, figsize=(11, 3.6 * panels), sharex=True, squeeze=False)
    equity = axes[-1, 0]
    times = [host.minutes_traded(host.clock(t)) for t, _, _ in strategy.equity]
    equity.plot(times, [n / 100 for _, n, _ in strategy.equity], color="#1f77b4", lw=1.2, label="net value")
    equity.plot(times, [b / 100 for _, _, b in strategy.equity], color="#888", lw=1, ls="--",
                label="buy and hold (equal split, no costs)")
    equity.ticklabel_format(axis="y", style="plain", useOffset=False)
    equity.set_title("net value")
    equity.set_xticks(range(0, host.SESSION_MINUTES + 1, 30), TRADING_CLOCK)
    equity.grid(alpha=0.3)
    equity.legend(loc="upper left", fontsize=8)
    for ax, symbol in zip(axes[:-1, 0], strategy.symbols):
        rows = strategy.bars[symbol]
        times = [host.minutes_traded(host.clock(r[0])) for r in rows]
        ax.plot(times, [r[1] for r in rows], color="#555", lw=1, label="close (1 min)")
        for i, name, color in ((2, f"MA{strategy.params.fast}", "#1f77b4"),
                               (3, f"MA{strategy.params.slow}", "#ff7f0e")):
            pts = [(t, r[i]) for t, r in zip(times, rows) if r[i] is not None]
            if pts:
                ax.plot([p[0] for p in pts], [p[1] for p in pts], color=color, lw=1, label=name)
        for side, marker, color in (("buy", "^", "green"), ("sell", "v", "red")):
            fills = [f for f in strategy.fills if f[1] == symbol and f[2] == side]
            if fills:
                ax.scatter([host.minutes_traded(host.clock(f[0])) for f in fills], [f[4] for f in fills],
                           marker=marker, color=color, s=60, zorder=3, label=side)
        ax.set_xticks(range(0, host.SESSION_MINUTES + 1, 30), TRADING_CLOCK)
        ax.set_title(symbol)
        ax.grid(alpha=0.3)
        ax.legend(loc="upper left", fontsize=8)
    return save_figure(plt, fig, path)


def backtest_chart(s: dict[str, Any], strategy: Any, path: pathlib.Path) -> pathlib.Path | None:
    """The equity curve (each minute bar) with its drawdown from the running
    peak shaded, and the daily returns, on a trading-time axis (nights,
    weekends and lunch breaks left out)."""
    plt = pyplot()
    if plt is None or not strategy.equity:
        return None
    x = list(range(len(strategy.equity)))
    nav = [n / 100 for _, n, _ in strategy.equity]
    peak: list[float] = []
    for value in nav:
        peak.append(max(value, peak[-1] if peak else s["initial_cash"]))
    # the first equity sample of each day, for the day labels
    days: list[tuple[int, str]] = []
    for i, (t, _, _) in enumerate(strategy.equity):
        label = f"{host.clock(t):%m-%d}"
        if not days or days[-1][1] != label:
            days.append((i, label))

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(12, 7), height_ratios=[3, 1.4])
    top.plot(x, nav, color="#1f77b4", lw=1.2, label="net value")
    top.plot(x, peak, color="#888", lw=0.8, ls="--", label="running peak")
    top.plot(x, [b / 100 for _, _, b in strategy.equity], color="#ff7f0e", lw=1,
             label=f"buy and hold (equal split, no costs): return {s['benchmark']['return']:+.2%}")
    top.fill_between(x, nav, peak, where=[n < p for n, p in zip(nav, peak)], color="#d62728", alpha=0.3,
                     label=f"drawdown from the peak (at most {s['max_drawdown_minute']:.2%} on the minute equity, "
                           f"{s['max_drawdown_daily']:.2%} at the daily closes)")
    top.axhline(s["initial_cash"], color="#555", lw=0.6)
    top.ticklabel_format(axis="y", style="plain", useOffset=False)
    step = max(1, len(days) // 12)
    top.set_xticks([i for i, _ in days[::step]], [label for _, label in days[::step]])
    top.set_title(f"Crossover MA{strategy.params.fast}/MA{strategy.params.slow}, {s['start']} to {s['end']}: "
                  f"return {s['return']:+.2%}, {s['fills']} fills")
    top.grid(alpha=0.3)
    top.legend(loc="upper left", fontsize=8)

    daily = s["daily"]
    previous = [s["initial_cash"]] + [d["nav"] for d in daily[:-1]]
    returns = [(d["nav"] - p) / p * 100 for d, p in zip(daily, previous)]
    bottom.bar(range(len(returns)), returns, color=["#2ca02c" if r >= 0 else "#d62728" for r in returns],
               label="the strategy")
    held = [s["initial_cash"]] + [d["nav"] for d in s["benchmark"]["daily"]]
    bottom.plot(range(len(returns)), [(b - a) / a * 100 for a, b in zip(held, held[1:])], color="#ff7f0e",
                marker=".", lw=0.8, label="buy and hold")
    bottom.legend(loc="upper left", fontsize=8)
    bottom.set_xticks(range(0, len(daily), step), [d["date"][5:] for d in daily[::step]])
    bottom.axhline(0, color="#555", lw=0.6)
    bottom.set_ylabel("daily return, %")
    bottom.grid(alpha=0.3, axis="y")
    return save_figure(plt, fig, path)


def heatmap(outcome: Any, points: list[Point], skipped: list[Point], path: pathlib.Path) -> pathlib.Path | None:
    """Mean return and mean maximum drawdown (at the daily closes) over the
    two windows, one row per budget; failed points say so, skipped ones stay blank."""
    plt = pyplot()
    if plt is None:
        return None
    everything = points + skipped
    fasts = sorted({p["fast"] for p in everything})
    slows = sorted({p["slow"] for p in everything})
    budgets = sorted({p["budget"] for p in everything})
    by_point = {key(r["params"]): r for r in ranking(outcome.jobs)}
    impossible = {key(p) for p in skipped}
    failed = {key(j.params) for j in outcome.jobs if j.failure is not None}
    seeds = sorted({j.seed for j in outcome.jobs})
    over = f", mean over {len(seeds)} seeds" if len(seeds) > 1 else f", seed {seeds[0]}" if seeds else ""
    fig, axes = plt.subplots(len(budgets), 2, figsize=(11, 4.2 * len(budgets)), squeeze=False)
    for row, budget in zip(axes, budgets):
        for ax, (name, field, cmap) in zip(row, (("return", "mean_return", "RdYlGn"),
                                                 ("max drawdown at the daily closes", "mean_max_drawdown",
                                                  "Reds"))):
            cells = [[by_point[(f, s, budget)][field] * 100 if (f, s, budget) in by_point else float("nan")
                      for s in slows] for f in fasts]
            image = ax.imshow(cells, cmap=cmap, aspect="auto", origin="lower")
            for i, f in enumerate(fasts):
                for j, s in enumerate(slows):
                    value = cells[i][j]
                    cell = (f, s, budget)
                    label = ("" if cell in impossible else f"{value:.2f}" if value == value
                             else "failed" if cell in failed else "not run")
                    ax.text(j, i, label, ha="center", va="center", fontsize=8)
            ax.set_xticks(range(len(slows)), [str(s) for s in slows])
            ax.set_yticks(range(len(fasts)), [str(f) for f in fasts])
            ax.set_xlabel("slow window (minute bars)")
            ax.set_ylabel("fast window (minute bars)")
            ax.set_title(f"{name}, % (budget {budget:.0%}{over})", fontsize=10)
            fig.colorbar(image, ax=ax)
    return save_figure(plt, fig, path)
