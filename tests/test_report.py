"""The interactive HTML reports (--html) as files: one self-contained page
that names no outside resource, whose tables give the JSON's figures; a
machine without plotly is told so before the run. tests/test_report_browser.py
opens them in a real browser."""

import html
import json
import pathlib
import re
import subprocess
import sys

import pytest

pytest.importorskip("plotly")
ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
TWO_DAYS = ["--start", "2026-01-05", "--end", "2026-01-06"]
# an attribute that would load something: a script, a style sheet, an image, a frame, a font
LOADS = re.compile(r"<(?:script|link|img|iframe|source|embed|object)\b[^>]*\b(?:src|href|data)\s*=", re.I)
CSS_URL = re.compile(r"@import|url\(\s*['\"]?(?:https?:)?//", re.I)


def run(tmp_path, script, *args):
    proc = subprocess.run([sys.executable, str(EXAMPLES / script), "--quiet", "--no-chart", *args],
                          capture_output=True, text=True, timeout=240, cwd=tmp_path)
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
