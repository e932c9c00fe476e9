"""The interactive HTML reports (--html) as files: one self-contained page
that names no outside resource, whose tables give the JSON's figures; a
machine without plotly is told so before the run. tests/test_report_browser.py
opens them in a real browser."""

import base64
import html
import json
import os
import pathlib
import re
import subprocess
import sys
import zlib

import pytest

pytest.importorskip("plotly")
ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(ROOT / "research"))

from c_sdk_research import host, plotly_js  # noqa: E402
TWO_DAYS = ["--start", "2026-01-05", "--end", "2026-01-06"]
# an attribute that would load something: a script, a style sheet, an image, a frame, a font
LOADS = re.compile(r"<(?:script|link|img|iframe|source|embed|object)\b[^>]*\b(?:src|href|data)\s*=", re.I)
CSS_URL = re.compile(r"@import|url\(\s*['\"]?(?:https?:)?//", re.I)


def run(tmp_path, script, *args):
    """The command line, with a cache home of its own (plotly.js compressed there once)."""
    proc = subprocess.run([sys.executable, str(EXAMPLES / script), "--quiet", "--no-chart", *args],
                          capture_output=True, text=True, timeout=240, cwd=tmp_path,
                          env={**os.environ, "XDG_CACHE_HOME": str(tmp_path / "cache")})
    return proc


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    out = tmp_path_factory.mktemp("reports")
    for script, name, args in (("backtest.py", "backtest", TWO_DAYS),
                               ("sweep.py", "sweep", ["--fast", "3,5,30", "--slow", "20,30", "--budget", "0.25,0.5",
                                                      "--seeds", "7,8", "--start", "2026-01-05", "--end", "2026-01-05",
                                                      "--workers", "2"])):
        proc = run(out, script, *args, "--json", str(out / f"{name}.json"), "--html", str(out / f"{name}.html"))
        assert proc.returncode == 0, proc.stderr
        assert f"report          {out / f'{name}.html'}" in proc.stdout
    return out


def shown(page):
    """The figures of the page's tables, by the JSON key each one shows."""
    return {k: html.unescape(v) for k, v in re.findall(r'<td data-key="([^"]+)"[^>]*>([^<]*)</td>', page)}


def number(text):
    return float(text.replace(",", "").rstrip("%")) / (100 if text.endswith("%") else 1)


@pytest.mark.parametrize("name", ["backtest", "sweep"])
def test_a_report_is_one_file_that_loads_nothing_from_outside(reports, name):
    page = (reports / f"{name}.html").read_text()
    assert page.startswith("<!DOCTYPE html>") and page.rstrip().endswith("</html>")
    assert not LOADS.findall(page) and not CSS_URL.findall(page)
    assert "Plotly.newPlot" in page and len(page) > 1_000_000  # plotly.js inline
    inline = re.search(r'<script type="application/octet-stream" id="plotly-js">([^<]*)</script>', page).group(1)
    assert zlib.decompress(base64.b64decode(inline)) == plotly_js.plain()  # compressed, all of it
    document = json.loads((reports / f"{name}.json").read_text())
    assert document["html"] == str(reports / f"{name}.html")


def test_the_backtest_report_shows_the_jsons_figures(reports):
    s = json.loads((reports / "backtest.json").read_text())
    page = (reports / "backtest.html").read_text()
    figures = shown(page)
    assert number(figures["return"]) == pytest.approx(s["return"], abs=5e-7)
    assert number(figures["final_nav"]) == s["final_nav"] and number(figures["fills"]) == s["fills"]
    assert number(figures["benchmark.return"]) == pytest.approx(s["benchmark"]["return"], abs=5e-7)
    assert page.count("<tr><td class=\"text\">2026-01-0") == s["fills"]  # a row per trade
    embedded = json.loads(html.unescape(re.search(r'id="results">(.*?)</script>', page, re.S).group(1)))
    assert embedded["final_nav"] == s["final_nav"]


def test_the_sweep_report_shows_the_ranking_and_its_best_point(reports):
    document = json.loads((reports / "sweep.json").read_text())
    figures = shown((reports / "sweep.html").read_text())
    best = document["ranking"][0]
    assert figures["ranking.0.params"] == ", ".join(f"{k} {v}" for k, v in best["params"].items())
    assert number(figures["ranking.0.mean_return"]) == pytest.approx(best["mean_return"], abs=5e-7)
    for i, row in enumerate(document["ranking"]):
        assert number(figures[f"ranking.{i}.mean_return"]) == pytest.approx(row["mean_return"], abs=5e-7)
        assert number(figures[f"ranking.{i}.params.budget"]) == row["params"]["budget"]
    assert number(figures["ranking.length"]) == len(document["ranking"]) == 8


def test_html_without_plotly_is_refused_before_the_run(tmp_path):
    hide = "import sys, runpy; sys.modules['plotly'] = None; sys.argv[0] = sys.argv[1]; del sys.argv[1]; " \
           "sys.path.insert(0, str(__import__('pathlib').Path(sys.argv[0]).parent)); " \
           "runpy.run_path(sys.argv[0], run_name='__main__')"
    for script in ("backtest.py", "sweep.py"):
        proc = subprocess.run([sys.executable, "-c", hide, str(EXAMPLES / script), *TWO_DAYS, "--quiet",
                               "--no-chart", "--html", str(tmp_path / "r.html"), "--json", str(tmp_path / "r.json")],
                              capture_output=True, text=True, timeout=120, cwd=tmp_path)
        assert proc.returncode == 2, proc.stderr
        assert proc.stderr.strip().endswith("--html needs plotly (pip install -r examples/requirements-report.txt)")
        assert proc.stderr.count("\n") == 1 and not (tmp_path / "r.json").exists()


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """A cache home of the test's own; the process's memory of the compressed text forgotten."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    plotly_js.compressed.cache_clear()
    yield tmp_path / "cache" / "c_sdk"
    plotly_js.compressed.cache_clear()


def inflated(text):
    return zlib.decompress(base64.b64decode(text))


def test_the_compressed_plotly_js_is_cached_privately_and_used_only_as_written(cache):
    text = plotly_js.compressed()
    assert inflated(text) == plotly_js.plain()
    [cached] = cache.iterdir()
    assert cache.stat().st_mode & 0o777 == 0o700 and cached.stat().st_mode & 0o777 == 0o600
    header, _, body = cached.read_bytes().partition(b"\n")
    assert body == text
    # read back as written; a byte changed (hash no longer matches), a file others may write, or a
    # link in its place, and it is made again from plotly.js rather than used
    plotly_js.compressed.cache_clear()
    assert plotly_js.compressed() == text
    elsewhere = cache.parent / "planted"
    for spoil in (lambda: cached.write_bytes(header + b"\n" + b"A" + body[1:]),
                  lambda: os.chmod(cached, 0o666),
                  lambda: (elsewhere.write_bytes(cached.read_bytes()), cached.unlink(), cached.symlink_to(elsewhere))):
        spoil()
        assert plotly_js.read_cache(cached) is None
        plotly_js.compressed.cache_clear()
        assert plotly_js.compressed() == text
        assert not cached.is_symlink() and cached.stat().st_mode & 0o777 == 0o600


@pytest.mark.skipif(os.getuid() != 0, reason="giving a file to another user needs root")
def test_a_cache_of_another_user_is_not_used(cache):
    text = plotly_js.compressed()
    [cached] = cache.iterdir()
    os.chown(cached, 65534, 65534)
    assert plotly_js.read_cache(cached) is None
    os.chown(cache, 65534, 65534)
    assert plotly_js.cache_folder() is None


def test_without_a_private_cache_folder_plotly_js_is_inline_as_shipped(cache, tmp_path):
    cache.mkdir(parents=True)
    os.chmod(cache, 0o755)  # open to others: not used
    assert plotly_js.cache_folder() is None and plotly_js.compressed() is None
    page = subprocess.run([sys.executable, str(EXAMPLES / "backtest.py"), "--quiet", "--no-chart", *TWO_DAYS,
                           "--html", str(tmp_path / "r.html")], capture_output=True, text=True, timeout=240,
                          cwd=tmp_path, env={**os.environ, "XDG_CACHE_HOME": str(cache.parent)})
    assert page.returncode == 0, page.stderr
    assert plotly_js.plain() in (tmp_path / "r.html").read_bytes() and not list(cache.iterdir())


@pytest.mark.parametrize("ms", [0, -1, 999, 1000, 16 * 3_600_000 - 1, 16 * 3_600_000, 1_767_596_400_000,
                                1_767_596_400_250, 4_102_444_799_999])
def test_wall_time_is_the_exchanges_clock(ms):
    """The times of the trades' table and file, to the millisecond, at a day's edges (UTC+8)."""
    expected = f"{host.clock(ms):%Y-%m-%d %H:%M:%S}" + (f".{ms % 1000:03d}" if ms % 1000 else "")
    assert host.wall_time(ms) == expected
