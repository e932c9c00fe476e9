"""Interactive HTML reports of a backtest and of a sweep (plotly, optional).

One self-contained file each: plotly.js (compressed, see plotly_js.py),
the figures' data and the styles are inline, so a report opens offline and
fetches nothing. The figures a
user decides with are also written as text in tables, each cell marked with
the key of the results' JSON it shows (data-key), so that what the page
shows can be checked against the JSON."""

from __future__ import annotations

import base64
import html
import importlib.util
import itertools
import json
import pathlib
import struct
from collections.abc import Iterable, Sequence
from typing import Any

from c_sdk_research import host, plotly_js
from c_sdk_research.charts import MONEY_UNIT, diverging_bounds, ran_range
from c_sdk_research.files import write_bytes
from c_sdk_research.grid import Point, key, ranking

JSON = dict[str, Any]
NEEDS = "plotly"
CONFIG = {"displaylogo": False, "responsive": True, "scrollZoom": True}
# The seeded market's hours, as plotly's range breaks: nights, the lunch break and weekends left out.
TRADING_TIME = [{"bounds": ["sat", "mon"]}, {"bounds": [15, 9.5], "pattern": "hour"},
                {"bounds": [11.5, 13], "pattern": "hour"}]
STYLE = """
body { font-family: system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; } h2 { font-size: 1.1em; margin-top: 1.5em; }
table { border-collapse: collapse; font-size: 0.9em; }
td, th { border: 1px solid #ccc; padding: 2px 8px; text-align: right; }
th { background: #f3f3f3; } td.text, th.text { text-align: left; }
.scroll { max-height: 30em; overflow-y: auto; display: inline-block; }
.note { color: #555; font-size: 0.9em; }
.missing { color: #b00; font-weight: bold; }
"""


def missing() -> str | None:
    """Why no report can be written here (plotly not installed), or None."""
    if importlib.util.find_spec(NEEDS) is None:
        return f"--html needs {NEEDS} (pip install -r examples/requirements-report.txt)"
    return None


def plotted_times(times: Iterable[int]) -> list[float]:
    """SDK times as plotly dates: ms since the epoch of the exchange's wall
    time (plotly shows a date number as it is, without a zone); as floats,
    exact below 2**53 ms, for numbers() to pack fast."""
    shift = float(host.UTC8_MS)
    return [t + shift for t in times]


def numbers(values: Sequence[float]) -> JSON:
    """Numbers as one of plotly.js's typed arrays (64-bit floats, little-endian,
    base64): a tenth of the time of JSON's digits to write, and exact."""
    return {"dtype": "f8", "bdata": base64.b64encode(struct.pack(f"<{len(values)}d", *values)).decode()}


def percent(value: float | None, digits: int = 4, sign: bool = True) -> str:
    return "n/a" if value is None else f"{value:{'+' if sign else ''}.{digits}%}"


def cell(text: str, data_key: str | None = None, cls: str = "") -> str:
    attributes = (f' data-key="{html.escape(data_key)}"' if data_key else "") + (f' class="{cls}"' if cls else "")
    return f"<td{attributes}>{html.escape(text)}</td>"


def table(header: Sequence[str], rows: Sequence[str], scroll: bool = False) -> str:
    head = "".join(f"<th{' class=text' if i == 0 else ''}>{html.escape(h)}</th>" for i, h in enumerate(header))
    body = "\n".join(f"<tr>{r}</tr>" for r in rows)
    inner = f"<table><thead><tr>{head}</tr></thead><tbody>\n{body}\n</tbody></table>"
    return f'<div class="scroll">{inner}</div>' if scroll else inner


def figure_html(fig: JSON, div_id: str) -> str:
    """A figure as a div and the script that draws it once plotly.js is ready
    (plotly.js comes once, in the page's head)."""
    height = fig["layout"].get("height", 450)
    arguments = ", ".join(json.dumps(part, separators=(",", ":"), allow_nan=False).replace("</", "<\\/")
                          for part in (div_id, fig["data"], fig["layout"], CONFIG))
    return (f'<div id="{div_id}" class="plotly-graph-div" style="height:{height}px; width:100%;"></div>\n'
            f"<script>plotlyReady.then(() => Plotly.newPlot({arguments}));</script>")


# plotly.js deflated and base64-encoded in a data block, inflated by the
# browser (DecompressionStream) and run; the figures wait for it. A browser
# without DecompressionStream, or a failure, is said in the page.
INFLATE = """
window.plotlyReady = (async () => {
  const note = text => {
    const show = () => { const p = document.createElement('p'); p.className = 'missing'; p.textContent = text;
                         document.body.prepend(p); };
    document.body ? show() : document.addEventListener('DOMContentLoaded', show);
  };
  if (typeof DecompressionStream !== 'function') {
    note('The charts need a browser with DecompressionStream (Chrome 80, Firefox 113, Safari 16.4 or later): '
         + 'the tables below hold every figure.');
    return new Promise(() => {});
  }
  try {
    const text = atob(document.getElementById('plotly-js').textContent);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    const code = await new Response(new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate')))
      .text();
    const script = document.createElement('script');
    script.textContent = code;
    document.head.append(script);
  } catch (error) {
    note('The charts could not be drawn (' + error + '): the tables below hold every figure.');
    throw error;
  }
})();
"""


def library() -> list[bytes]:
    """The page's head part that brings plotly.js: compressed when it can be
    cached, else as plotly ships it."""
    text = plotly_js.compressed()
    if text is None:
        return [b"<script>", plotly_js.plain(), b"</script>\n<script>window.plotlyReady = Promise.resolve();</script>"]
    return [b'<script type="application/octet-stream" id="plotly-js">', text, b"</script>\n<script>",
            INFLATE.encode(), b"</script>"]


def page(title: str, body: Sequence[str], data: JSON) -> bytes:
    """The whole page: plotly.js inline, the styles, the body, and the
    figures' source data as JSON (for whoever reads the file)."""
    source = json.dumps(data).replace("</", "<\\/")
    head = (f"<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>{html.escape(title)}</title>\n"
            f"<style>{STYLE}</style>\n")
    rest = (f"\n</head><body>\n<h1>{html.escape(title)}</h1>\n" + "\n".join(body)
            + f'\n<script type="application/json" id="results">{source}</script>\n</body></html>\n')
    return b"".join([head.encode(), *library(), rest.encode()])


def described(settings: JSON) -> str:
    """The settings of a run, as a line of text."""
    text = ", ".join(f"{k} {','.join(map(str, v)) if isinstance(v, list) else v}" for k, v in settings.items()
                     if k not in ("strategy", "address") and v is not None)
    return f'<p class="note">settings: {html.escape(text)}</p>'


# --- a backtest ------------------------------------------------------------------

def figure_rows(s: JSON) -> list[tuple[str, str, str]]:
    """(label, JSON key, text) of the backtest's figures."""
    b = s["benchmark"]
    return [
        ("return", "return", percent(s["return"])),
        ("final net value", "final_nav", host.amount(s["final_nav"])),
        ("profit and loss", "pnl", host.amount(s["pnl"], True)),
        ("starting cash", "initial_cash", host.amount(s["initial_cash"])),
        ("fills", "fills", f"{s['fills']:,}"),
        ("commission", "commission", host.amount(s["commission"])),
        ("orders", "orders", f"{s['orders']:,}"),
        ("max drawdown at the daily closes", "max_drawdown_daily", percent(s["max_drawdown_daily"], sign=False)),
        ("max drawdown on the minute equity", "max_drawdown_minute", percent(s["max_drawdown_minute"], sign=False)),
        ("Sharpe ratio (daily, annualised)", "sharpe_ratio",
         "n/a" if s["sharpe_ratio"] is None else f"{s['sharpe_ratio']:.2f}"),
        ("round trips won", "winning_round_trips", f"{s['winning_round_trips']:,} of {s['round_trips']:,}"),
        ("buy and hold: return", "benchmark.return", percent(b["return"])),
        ("buy and hold: final net value", "benchmark.final_nav", host.amount(b["final_nav"])),
        ("return minus buy and hold's", "excess_return", percent(s["excess_return"])),
        ("trading days", "trading_days", f"{s['trading_days']:,}"),
    ]


def backtest_figure(s: JSON, strategy: Any) -> JSON:
    """One figure, one time axis (trading time: nights, lunch breaks and
    weekends left out): each symbol's minute closes with its fills marked
    (hover: time, side, volume, price, commission), the net value beside the
    benchmark's, and the drawdown from the running peak."""
    symbols = list(strategy.symbols)
    panels = len(symbols) + 2
    gap = 0.04
    height = (1 - gap * (panels - 1)) / panels
    layout: JSON = {"height": 260 * panels, "hovermode": "closest", "dragmode": "zoom",
                    "legend": {"orientation": "h", "y": 1.02, "yanchor": "bottom"},
                    "margin": {"t": 40, "l": 80, "r": 20, "b": 50},
                    "xaxis": {"type": "date", "rangebreaks": TRADING_TIME, "anchor": f"y{panels}",
                              "hoverformat": "%Y-%m-%d %H:%M:%S",
                              "title": {"text": "time (UTC+8; nights, lunch breaks and weekends left out)"}}}
    traces: list[JSON] = []
    closes = getattr(strategy, "minute_closes", None) or {}
    for i, symbol in enumerate(symbols):
        axis = "" if i == 0 else str(i + 1)
        top = 1 - i * (height + gap)
        layout[f"yaxis{axis}"] = {"domain": [top - height, top], "title": {"text": f"{symbol} price"},
                                  "tickformat": ",.2f"}
        times, prices = closes.get(symbol, ([], []))
        traces.append({"type": "scatter", "mode": "lines", "name": f"{symbol} close (1 min)", "yaxis": f"y{axis}",
                       "x": plotted_times(times), "y": list(prices), "line": {"color": "#555", "width": 1},
                       "hovertemplate": "%{x}<br>close %{y:,.2f}<extra>" + symbol + "</extra>"})
        for side, marker, colour in (("buy", "triangle-up", "green"), ("sell", "triangle-down", "red")):
            fills = [t for t in strategy.ledger.trades if t.symbol == symbol and t.side == side]
            traces.append({
                "type": "scatter", "mode": "markers", "name": f"{symbol} {side}s", "yaxis": f"y{axis}",
                "meta": {"fills": side}, "x": plotted_times(t.time for t in fills),
                "y": [t.price / 100 for t in fills],
                "marker": {"symbol": marker, "color": colour, "size": 9},
                "customdata": [[side, t.volume, t.commission / 100, t.amount / 100] for t in fills],
                "hovertemplate": "%{x}<br>%{customdata[0]} %{customdata[1]:,} @ %{y:,.2f}<br>"
                                 "amount %{customdata[3]:,.2f}, commission %{customdata[2]:,.2f}"
                                 "<extra>" + symbol + "</extra>"})
    # the net value at the end of each minute, and at the end of the run (after the close's trades)
    x = plotted_times(t for t, _, _ in strategy.equity)
    nav = [n / 100 for _, n, _ in strategy.equity]
    if x:
        x.append(x[-1])
        nav.append(s["final_nav"])
    equity_axis, drawdown_axis = str(panels - 1), str(panels)
    top = 1 - (panels - 2) * (height + gap)
    layout[f"yaxis{equity_axis}"] = {"domain": [top - height, top], "tickformat": ",.0f",
                                     "title": {"text": f"net value, {MONEY_UNIT}"}}
    layout[f"yaxis{drawdown_axis}"] = {"domain": [0, height], "tickformat": ".1%", "title": {"text": "drawdown"}}
    traces.append({"type": "scatter", "mode": "lines", "name": "net value", "yaxis": f"y{equity_axis}",
                   "meta": {"figure": "final_nav"}, "x": x, "y": nav, "line": {"color": "#1f77b4"},
                   "hovertemplate": "%{x}<br>net value %{y:,.2f}<extra></extra>"})
    traces.append({"type": "scatter", "mode": "lines", "name": "buy and hold (equal split, no costs)",
                   "yaxis": f"y{equity_axis}", "x": x[:len(strategy.equity)],
                   "y": [b / 100 for _, _, b in strategy.equity],
                   "line": {"color": "#ff7f0e", "width": 1},
                   "hovertemplate": "%{x}<br>buy and hold %{y:,.2f}<extra></extra>"})
    peaks = itertools.accumulate(nav, max, initial=s["initial_cash"])
    next(peaks)  # the starting cash: a peak only once the first value is seen beside it
    drawdown = [(value - peak) / peak if peak else 0.0 for value, peak in zip(nav, peaks)]
    traces.append({"type": "scatter", "mode": "lines", "name": "drawdown from the running peak",
                   "yaxis": f"y{drawdown_axis}", "x": x, "y": drawdown, "fill": "tozeroy",
                   "line": {"color": "#d62728", "width": 1},
                   "hovertemplate": "%{x}<br>drawdown %{y:.2%}<extra></extra>"})
    for trace in traces:
        trace["x"], trace["y"] = numbers(trace["x"]), numbers(trace["y"])
    return {"data": traces, "layout": layout}


def daily_figure(s: JSON) -> JSON:
    """The daily returns of the strategy and of the benchmark."""
    days = [d["date"] for d in s["daily"]]

    def returns(daily: Sequence[JSON]) -> list[float]:
        previous = [s["initial_cash"]] + [d["nav"] for d in daily[:-1]]
        return [(d["nav"] - p) / p if p else 0.0 for d, p in zip(daily, previous)]

    ours = returns(s["daily"])
    return {"data": [
        {"type": "bar", "name": "the strategy", "x": days, "y": ours,
         "marker": {"color": ["#2ca02c" if r >= 0 else "#d62728" for r in ours]},
         "hovertemplate": "%{x}<br>%{y:+.2%}<extra>the strategy</extra>"},
        {"type": "scatter", "mode": "lines+markers", "name": "buy and hold", "x": days,
         "y": returns(s["benchmark"]["daily"]), "line": {"color": "#ff7f0e", "width": 1},
         "hovertemplate": "%{x}<br>%{y:+.2%}<extra>buy and hold</extra>"}],
        "layout": {"height": 320, "margin": {"t": 30, "l": 80, "r": 20, "b": 50}, "hovermode": "x",
                   "xaxis": {"type": "category", "title": {"text": "trading day (UTC+8)"}},
                   "yaxis": {"tickformat": ".1%", "title": {"text": "daily return"}},
                   "legend": {"orientation": "h", "y": 1.02, "yanchor": "bottom"}}}


def trade_rows(trades: Sequence[Any]) -> list[str]:
    """Each trade's cells: its time, symbol and side, then its figures. All
    but the symbol (escaped once each) are digits, separators and words of
    our own, with nothing to escape."""
    symbols: dict[str, str] = {}
    rows = []
    for t in trades:
        symbol = symbols.get(t.symbol) or symbols.setdefault(t.symbol, cell(t.symbol, cls="text"))
        rows.append(f'<td class="text">{host.wall_time(t.time)}</td>{symbol}<td class="text">{t.side}</td>'
                    f"<td>{t.volume:,}</td><td>{host.money(t.price)}</td><td>{host.money(t.amount)}</td>"
                    f"<td>{host.money(t.commission)}</td><td>{host.money(t.cash_after)}</td>")
    return rows


def backtest_html(s: JSON, strategy: Any) -> bytes:
    title = (f"{strategy.title()}, {ran_range(s)}: return {percent(s['return'], 2)}, "
             f"buy and hold {percent(s['benchmark']['return'], 2)}")
    figures = table(["figure", "value"], [cell(label, cls="text") + cell(text, data_key)
                                          for label, data_key, text in figure_rows(s)])
    trades = table(["time (UTC+8)", "symbol", "side", "volume", "price", "amount", "commission", "cash after"],
                   trade_rows(strategy.ledger.trades), scroll=True)
    body = [described(s["settings"]),
            "<h2>Figures</h2>", figures,
            "<h2>Prices and fills, net value, drawdown</h2>",
            '<p class="note">Drag to zoom on the time axis (double-click to zoom out); hover a fill for its time, '
            "side, volume, price and commission.</p>",
            figure_html(backtest_figure(s, strategy), "backtest"),
            "<h2>Daily returns</h2>", figure_html(daily_figure(s), "daily"),
            f"<h2>Trades ({len(strategy.ledger.trades):,})</h2>", trades]
    data = {k: v for k, v in s.items() if k not in ("daily", "sdk_report")}
    return page(title, body, data)


def write_backtest_report(s: JSON, strategy: Any, path: pathlib.Path) -> None:
    write_bytes(path, backtest_html(s, strategy))


# --- a sweep ---------------------------------------------------------------------

RANKING_COLUMNS = (("mean return", "mean_return", "{:+.4%}"), ("spread", "return_spread", "{:.4%}"),
                   ("worst return", "worst_return", "{:+.4%}"), ("mean max drawdown*", "mean_max_drawdown", "{:.4%}"),
                   ("mean fills", "mean_fills", "{:,.1f}"), ("mean commission", "mean_commission", "{:,.2f}"),
                   ("mean final net value", "mean_final_nav", "{:,.2f}"))


def heatmap_views(points: list[Point], rows: dict[tuple[Any, ...], JSON], failed: dict[tuple[Any, ...], str],
                  names: list[str]) -> list[tuple[str, str, dict[str, Any], JSON]]:
    """Every view of the grid: each two parameters (x, y), each choice of
    the others' values; (x, y, the others' values, the heatmap trace)."""
    values = {n: sorted({p[n] for p in points}) for n in names}
    by_params = {tuple(p[n] for n in names): p for p in points}
    views = []
    for xi, x_name in enumerate(names):
        for y_name in names[xi + 1:]:
            others = [n for n in names if n not in (x_name, y_name)]
            combos: list[dict[str, Any]] = [{}]
            for n in others:
                combos = [{**c, n: v} for c in combos for v in values[n]]
            for fixed in combos:
                z, text = [], []
                for yv in values[y_name]:
                    z_row, text_row = [], []
                    for xv in values[x_name]:
                        params = {**fixed, x_name: xv, y_name: yv}
                        point = by_params.get(tuple(params[n] for n in names))
                        row = rows.get(key(point)) if point is not None else None
                        z_row.append(row["mean_return"] if row else None)
                        where = ", ".join(f"{n} {params[n]}" for n in names)
                        if row:
                            text_row.append(where + "<br>" + "<br>".join(
                                f"{label} {form.format(row[k])}" for label, k, form in RANKING_COLUMNS)
                                + f"<br>seeds {','.join(map(str, row['seeds']))}")
                        elif point is not None:
                            text_row.append(where + "<br>" + html.escape(failed.get(key(point), "not run")))
                        else:
                            text_row.append(where + "<br>not a point of the grid")
                    z.append(z_row)
                    text.append(text_row)
                views.append((x_name, y_name, fixed, {
                    "type": "heatmap", "x": [str(v) for v in values[x_name]], "y": [str(v) for v in values[y_name]],
                    "z": z, "text": text, "hovertemplate": "%{text}<extra></extra>", "hoverongaps": True,
                    "xgap": 1, "ygap": 1}))
    return views


def stepped_scale(bounds: Sequence[float]) -> list[list[Any]]:
    """A diverging colour scale of equal steps between bounds (red below zero, green above)."""
    from plotly.colors import sample_colorscale  # type: ignore[import-untyped]
    steps = len(bounds) - 1
    colours = sample_colorscale("RdYlGn", [(i + 0.5) / steps for i in range(steps)])
    scale: list[list[Any]] = []
    for i, colour in enumerate(colours):
        scale += [[i / steps, colour], [(i + 1) / steps, colour]]
    return scale


def sweep_figure(outcome: Any, points: list[Point], benchmark: dict[str, float] | None) -> JSON:
    """The heatmap of the mean return over any two parameters, the others
    chosen in a menu; each cell's figures on hover."""
    rows = {key(r["params"]): r for r in ranking(outcome.jobs)}
    failed = {key(j.params): f"failed: {j.failure.get('error', '')}" for j in outcome.jobs if j.failure is not None}
    names = list(points[0]) if points else []
    views = heatmap_views(points, rows, failed, names)
    bounds = diverging_bounds([r["mean_return"] * 100 for r in rows.values()])
    scale = stepped_scale(bounds)
    traces = []
    for i, (_, _, _, trace) in enumerate(views):
        traces.append({**trace, "visible": i == 0, "colorscale": scale, "zmin": bounds[0] / 100,
                       "zmax": bounds[-1] / 100, "zmid": 0,
                       "colorbar": {"title": {"text": "mean return"}, "tickformat": "+.2%",
                                    "tickvals": [b / 100 for b in bounds]}})

    def labels(x_name: str, y_name: str, fixed: dict[str, Any]) -> JSON:
        chosen = ", ".join(f"{n} {v}" for n, v in fixed.items())
        return {"xaxis.title.text": x_name, "yaxis.title.text": y_name,
                "title.text": "mean return" + (f" at {chosen}" if chosen else "")}

    buttons = [{"label": f"{y} by {x}" + "".join(f", {n} {v}" for n, v in fixed.items()), "method": "update",
                "args": [{"visible": [j == i for j in range(len(views))]}, labels(x, y, fixed)]}
               for i, (x, y, fixed, _) in enumerate(views)]
    first = labels(*views[0][:3]) if views else {}
    layout: JSON = {
        "height": 640, "margin": {"t": 90, "l": 80, "r": 20, "b": 60},
        "title": {"text": first.get("title.text", "")},
        "xaxis": {"title": {"text": first.get("xaxis.title.text", "")}, "type": "category"},
        "yaxis": {"title": {"text": first.get("yaxis.title.text", "")}, "type": "category"},
        "updatemenus": [{"buttons": buttons, "x": 0, "y": 1.12, "xanchor": "left", "yanchor": "bottom",
                         "showactive": True}] if len(buttons) > 1 else []}
    if benchmark is not None:
        layout["annotations"] = [{"text": f"buy and hold: {benchmark['return']:+.2%}", "xref": "paper", "yref": "paper",
                                  "x": 1, "y": 1.12, "xanchor": "right", "yanchor": "bottom", "showarrow": False}]
    return {"data": traces, "layout": layout}


def sweep_html(document: JSON, status: str, outcome: Any, points: list[Point],
               benchmark: dict[str, float] | None) -> bytes:
    """The sweep's report: its figures, the heatmap and the ranking (as the JSON's ranking)."""
    ranked = ranking(outcome.jobs)
    settings = document["settings"]
    title = (f"Sweep of {len(points):,} points, {settings['start']} to {settings['end']}, "
             f"seeds {','.join(map(str, settings['seeds']))}: {status}")
    names = list(points[0]) if points else []
    rows = [cell(f"{i:,}") + "".join(cell(str(r["params"][n]), f"ranking.{i - 1}.params.{n}") for n in names)
            + "".join(cell(form.format(r[k]), f"ranking.{i - 1}.{k}") for _, k, form in RANKING_COLUMNS)
            for i, r in enumerate(ranked, 1)]
    best = ranked[0] if ranked else None
    summary = [("points run to their end", "ranking.length", f"{len(ranked):,}"),
               ("failed backtests", "failures.length", f"{len(outcome.failures()):,}"),
               ("backtests not run", "not_run.length", f"{len(outcome.not_run()):,}")]
    if best is not None:
        summary.insert(0, ("best point", "ranking.0.params", ", ".join(f"{n} {best['params'][n]}" for n in names)))
        summary.insert(1, ("its mean return", "ranking.0.mean_return", f"{best['mean_return']:+.4%}"))
    if benchmark is not None:
        summary.append(("buy and hold: mean return over the seeds", "benchmark.return", f"{benchmark['return']:+.4%}"))
    body = [described(settings),
            "<h2>Figures</h2>",
            table(["figure", "value"], [cell(label, cls="text") + cell(text, k) for label, k, text in summary]),
            "<h2>Mean return over the grid</h2>",
            '<p class="note">Choose the two parameters (and the others\' values) in the menu; hover a cell for '
            "its figures.</p>",
            figure_html(sweep_figure(outcome, points, benchmark), "heatmap"),
            "<h2>Ranking</h2>",
            table(["rank", *names, *(label for label, _, _ in RANKING_COLUMNS)], rows, scroll=True),
            '<p class="note">* at the daily closes; spread: the standard deviation of the return over the seeds.</p>']
    data = {**{k: v for k, v in document.items() if k in ("run", "settings", "grid", "identity")},
            "status": status, "ranking": ranked}
    return page(title, body, data)


def write_sweep_report(document: JSON, status: str, outcome: Any, points: list[Point],
                       benchmark: dict[str, float] | None,
                       path: pathlib.Path) -> None:
    write_bytes(path, sweep_html(document, status, outcome, points, benchmark))

