"""The HTML reports opened in a real browser (headless Chromium, driven
through its DevTools protocol): each renders without a console error or an
uncaught exception, makes no request outside its own file, and shows the
figures of the JSON written beside it (return, final net value, fills, the
best point), in its tables, its plots and its hover texts.

Without a Chromium (Debian's chromium: make browser) or the
websocket-client package the tests are skipped, saying why; under CI a
missing browser fails them, since .ci/run installs one."""

import csv
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

pytestmark = pytest.mark.browser
pytest.importorskip("plotly")
ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(ROOT / "tests"))

import browser  # noqa: E402
from stopped_runs import INTERRUPTED_BACKTEST  # noqa: E402

TWO_DAYS = ["--start", "2026-01-05", "--end", "2026-01-06"]
SHOWN = "Object.fromEntries([...document.querySelectorAll('[data-key]')].map(e => [e.dataset.key, e.innerText]))"


def chromium():
    path = browser.find()
    missing = ("no Chromium found (make browser installs Debian's chromium, as root)" if path is None
               else None)
    try:
        import websocket  # noqa: F401
    except ImportError:
        missing = "the websocket-client package is not installed (requirements-dev.txt)"
    if missing:
        if os.environ.get("CI"):
            pytest.fail(f"{missing}: .ci/run installs it, so CI must have it")
        pytest.skip(missing)
    return path


@pytest.fixture(scope="module")
def out(tmp_path_factory):
    chromium()
    out = tmp_path_factory.mktemp("browser")
    for script, name, args in (
            ("backtest.py", "backtest", [*TWO_DAYS, "--trades", str(out / "trades.csv")]),
            ("sweep.py", "sweep", ["--fast", "3,5,30", "--slow", "20,30", "--budget", "0.25,0.5", "--seeds", "7,8",
                                   "--start", "2026-01-05", "--end", "2026-01-05", "--workers", "2"])):
        proc = subprocess.run([sys.executable, str(EXAMPLES / script), "--quiet", "--no-chart", *args,
                               "--json", str(out / f"{name}.json"), "--html", str(out / f"{name}.html")],
                              capture_output=True, text=True, timeout=240, cwd=out,
                              env={**os.environ, "XDG_CACHE_HOME": str(out / "cache")})
        assert proc.returncode == 0, proc.stderr
    # the same backtest where no cache can be kept (plotly.js inline as shipped) ...
    (out / "open-cache" / "c_sdk").mkdir(parents=True)
    os.chmod(out / "open-cache" / "c_sdk", 0o755)  # open to others: not used
    proc = subprocess.run([sys.executable, str(EXAMPLES / "backtest.py"), "--quiet", "--no-chart", *TWO_DAYS,
                           "--html", str(out / "plain.html")], capture_output=True, text=True, timeout=240, cwd=out,
                          env={**os.environ, "XDG_CACHE_HOME": str(out / "open-cache")})
    assert proc.returncode == 0, proc.stderr
    # ... and one of a week stopped by Ctrl-C at its first day's close
    proc = subprocess.run([sys.executable, "-c", INTERRUPTED_BACKTEST, "--quiet", "--no-chart", "--start", "2026-01-05",
                           "--end", "2026-01-09", "--json", str(out / "interrupted.json"),
                           "--html", str(out / "interrupted.html")], capture_output=True, text=True, timeout=240,
                          cwd=out, env={**os.environ, "XDG_CACHE_HOME": str(out / "cache")})
    assert proc.returncode == 130, proc.stderr
    return out


@pytest.fixture
def page():
    with browser.Browser(chromium()) as b:
        yield b


def number(text):
    text = text.strip().replace(",", "")
    return float(text.rstrip("%")) / (100 if text.endswith("%") else 1)


def opened(page, path, plots):
    page.open(path)
    drawn = " && ".join(f"document.querySelectorAll('#{p} .main-svg').length > 0" for p in plots)
    assert page.poll(drawn), f"the plots {plots} were not drawn"
    return page.evaluate(SHOWN)


def test_the_backtest_report_shows_the_jsons_figures_offline(out, page):
    s = json.loads((out / "backtest.json").read_text())
    shown = opened(page, out / "backtest.html", ["backtest", "daily"])
    assert number(shown["return"]) == pytest.approx(s["return"], abs=5e-7)
    assert number(shown["final_nav"]) == s["final_nav"]
    assert number(shown["fills"]) == s["fills"] > 0
    assert number(shown["benchmark.return"]) == pytest.approx(s["benchmark"]["return"], abs=5e-7)
    plotted = page.evaluate("""(() => {
        const gd = document.getElementById('backtest');
        // the traces as plotly.js read them (the page gives their numbers as typed arrays)
        const nav = gd._fullData.find(t => t.meta && t.meta.figure === 'final_nav');
        const fills = gd._fullData.filter(t => t.meta && t.meta.fills);
        return {nav: nav.y[nav.y.length - 1], fills: fills.reduce((n, t) => n + t.x.length, 0),
                drawn: gd.querySelectorAll('.scatterlayer .trace .points path.point').length,
                first: fills[0].index, rows: document.querySelectorAll('table')[1].rows.length - 1};
    })()""")
    assert plotted["nav"] == s["final_nav"]
    assert plotted["fills"] == plotted["drawn"] == plotted["rows"] == s["fills"]
    # hovering the first symbol's first buy shows that fill as the trades' file has it
    trade = next(t for t in csv.DictReader((out / "trades.csv").open())
                 if t["symbol"] == s["settings"]["symbols"][0] and t["side"] == "buy")
    hover = page.hover(f"""(() => {{
        const marker = document.querySelectorAll('#backtest .scatterlayer .trace')[{plotted['first']}]
            .querySelector('path.point');
        marker.scrollIntoView({{block: 'center'}});
        const r = marker.getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2]; }})()""", "#backtest .hoverlayer")
    for part in (trade["time"], f"buy {int(trade['volume']):,} @ {trade['price']}",
                 f"commission {trade['commission']}"):
        assert part in hover, (part, hover)
    # zoom on the time axis: a range of one hour
    zoomed = page.evaluate("""Plotly.relayout('backtest', {'xaxis.range': ['2026-01-05 10:00', '2026-01-05 11:00']})
        .then(gd => gd.layout.xaxis.range)""")
    assert zoomed[0].startswith("2026-01-05 10:00")
    assert page.errors() == [] and page.outside_requests() == []
    assert page.requests()[0] == (out / "backtest.html").resolve().as_uri()


def test_the_sweep_report_shows_its_ranking_and_every_cell_offline(out, page):
    document = json.loads((out / "sweep.json").read_text())
    shown = opened(page, out / "sweep.html", ["heatmap"])
    best = document["ranking"][0]
    assert shown["ranking.0.params"] == ", ".join(f"{k} {v}" for k, v in best["params"].items())
    assert number(shown["ranking.0.mean_return"]) == pytest.approx(best["mean_return"], abs=5e-7)
    assert number(shown["ranking.length"]) == len(document["ranking"])
    # every view's cells (any two parameters, the others chosen) are the ranking's mean returns
    views = page.evaluate("document.getElementById('heatmap').data.map(t => ({z: t.z, text: t.text}))")
    by_point = {tuple(sorted(r["params"].items())): r["mean_return"] for r in document["ranking"]}
    checked = 0
    for view in views:
        for z_row, text_row in zip(view["z"], view["text"]):
            for z, text in zip(z_row, text_row):
                where = dict(re.findall(r"(\w+) ([\d.]+)", text.split("<br>")[0]))
                point = tuple(sorted((k, float(v) if k == "budget" else int(v)) for k, v in where.items()))
                assert z == by_point.get(point), text
                checked += z is not None
    assert checked == 3 * len(document["ranking"])  # each point in each of the three pairs' views
    # the mouse on the best cell of the first view shows that point's figures
    hover = page.hover("""(() => {
        const gd = document.getElementById('heatmap');
        const t = gd.data.find(t => t.visible === true);
        let best = null;
        t.z.forEach((row, y) => row.forEach((z, x) => {
            if (z !== null && (best === null || z > t.z[best[0]][best[1]])) best = [y, x]; }));
        gd.scrollIntoView();
        const r = gd.querySelector('.nsewdrag').getBoundingClientRect();
        return [r.left + gd._fullLayout.xaxis.c2p(best[1]), r.top + gd._fullLayout.yaxis.c2p(best[0])]; })()""",
        "#heatmap .hoverlayer")
    where = dict(re.findall(r"(fast|slow|budget) ([\d.]+)", hover))
    row = next(r for r in document["ranking"] if {k: str(v) for k, v in r["params"].items()} == where)
    for part in (f"mean return {row['mean_return']:+.4%}", f"spread {row['return_spread']:.4%}",
                 f"mean final net value {row['mean_final_nav']:,.2f}", "seeds 7,8"):
        assert part in hover, (part, hover)
    # each entry of the menu shows its view: the one it makes visible, titled with its parameters
    menu = page.evaluate("""(async () => {
        const gd = document.getElementById('heatmap');
        const shown = [];
        for (const button of gd.layout.updatemenus[0].buttons) {
            await Plotly.update(gd, ...button.args);
            shown.push([button.label, gd.data.findIndex(t => t.visible === true), gd.layout.xaxis.title.text,
                        gd.layout.yaxis.title.text]);
        }
        return shown; })()""")
    assert [i for _, i, _, _ in menu] == list(range(len(views)))
    assert all(label.startswith(f"{y} by {x}") for label, _, x, y in menu)
    assert page.errors() == [] and page.outside_requests() == []


def test_plotly_js_inline_as_shipped_draws_the_same_and_a_browser_without_decompression_is_told(out, page):
    s = json.loads((out / "backtest.json").read_text())
    shown = opened(page, out / "plain.html", ["backtest", "daily"])
    assert number(shown["final_nav"]) == s["final_nav"]
    assert page.evaluate("document.getElementById('plotly-js')") is None  # not the compressed form
    assert page.errors() == [] and page.outside_requests() == []
    page.call("Page.addScriptToEvaluateOnNewDocument", source="delete window.DecompressionStream;")
    page.open(out / "backtest.html")
    note = page.poll("document.querySelector('p.missing') && document.querySelector('p.missing').innerText")
    assert note.startswith("The charts need a browser with DecompressionStream")
    assert page.evaluate("document.querySelectorAll('.main-svg').length") == 0
    assert number(page.evaluate(SHOWN)["final_nav"]) == s["final_nav"]  # the tables are all there
    assert page.errors() == [] and page.outside_requests() == []


def test_an_interrupted_backtests_report_says_so_with_the_range_it_ran(out, page):
    s = json.loads((out / "interrupted.json").read_text())
    assert s["interrupted"] and s["trading_days"] == 1
    shown = opened(page, out / "interrupted.html", ["backtest", "daily"])
    ran = f"{s['daily'][0]['date']} to {s['daily'][-1]['date']}"
    assert ran == "2026-01-05 to 2026-01-05"
    for title in (page.evaluate("document.title"), page.evaluate("document.querySelector('h1').innerText")):
        assert f", {ran} (interrupted; asked 2026-01-05 to 2026-01-09): return " in title, title
    assert number(shown["final_nav"]) == s["final_nav"] and number(shown["trading_days"]) == 1
    # the time axis spans the day run, not the week asked for
    last = page.evaluate("""(() => { const nav = document.getElementById('backtest')._fullData
        .find(t => t.meta && t.meta.figure === 'final_nav');
        return [nav.y[nav.y.length - 1], document.getElementById('backtest')._fullLayout.xaxis.range]; })()""")
    assert last[0] == s["final_nav"]
    assert last[1][0].startswith("2026-01-05") and last[1][1].startswith("2026-01-05"), last[1]
    assert page.errors() == [] and page.outside_requests() == []
