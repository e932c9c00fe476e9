"""The Makefile's interpreter checks: PYTHON must be a CPython 3.13, a venv made
by another interpreter is made again, and a missing 3.13 is reported once."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MESSAGE = "not CPython 3.13"


@pytest.fixture
def project(tmp_path):
    """The Makefile and its tools in a folder of their own (no mk/ targets)."""
    for name in ("Makefile", "requirements-dev.txt"):
        shutil.copy2(ROOT / name, tmp_path / name)
    shutil.copytree(ROOT / "tools", tmp_path / "tools")
    return tmp_path


def fake_python(folder, answer):
    """An interpreter that says it is `answer` (e.g. "cpython 3.11") and fails the check."""
    path = folder / "python-fake"
    path.write_text(f"#!/bin/sh\necho '{answer}'\nexit 1\n")
    path.chmod(0o755)
    return path


def make(project, *args, env=None):
    return subprocess.run(["make", "--no-print-directory", *args], cwd=project, capture_output=True, text=True,
                          env={**os.environ, **(env or {})}, stdin=subprocess.DEVNULL)


def venv_made_by(project, interpreter):
    (project / ".venv" / "bin").mkdir(parents=True)
    (project / ".venv" / "bin" / "python").write_text("")
    (project / ".venv" / "pyvenv.cfg").write_text(f"home = /x\nversion = 3.13.0\nexecutable = {interpreter}\n")


def this_python():
    return os.path.realpath(sys.executable)


def test_find_python_checks_what_it_is_given(tmp_path):
    check = [str(ROOT / "tools" / "find-python"), "--check"]
    ok = subprocess.run([*check, sys.executable], capture_output=True, text=True)
    assert (ok.returncode, ok.stdout.strip()) == (0, this_python())
    for given, said in [(fake_python(tmp_path, "cpython 3.11"), "is cpython 3.11"),
                        (tmp_path / "missing", "does not run or has no venv module")]:
        bad = subprocess.run([*check, str(given)], capture_output=True, text=True)
        assert bad.returncode == 1 and bad.stdout == ""
        assert f"PYTHON={given} {said}, {MESSAGE}" in bad.stderr and "set PYTHON=" in bad.stderr


def test_a_python_that_is_not_313_stops_make_once_even_with_a_good_venv(project):
    venv_made_by(project, this_python())
    proc = make(project, ".venv/bin/python", f"PYTHON={fake_python(project, 'cpython 3.11')}")
    assert proc.returncode != 0
    assert (proc.stdout + proc.stderr).count(MESSAGE) == 1
    assert (project / ".venv" / "pyvenv.cfg").exists()  # nothing removed


def test_a_venv_made_by_another_interpreter_is_made_again(project):
    venv_made_by(project, "/usr/bin/python3.11")
    planned = make(project, "-n", ".venv/bin/python", f"PYTHON={sys.executable}").stdout
    assert f".venv was made with /usr/bin/python3.11, not {this_python()}: making it again" in planned
    assert "rm -rf .venv" in planned and f'"{this_python()}" -m venv .venv' in planned
    (project / ".venv").rename(project / "old")
    venv_made_by(project, this_python())
    assert "is up to date" in make(project, ".venv/bin/python", f"PYTHON={sys.executable}").stdout


def test_no_313_found_is_said_once_with_what_to_do(project):
    env = {"PATH": "/usr/bin:/bin", "HOME": str(project)}
    found = subprocess.run([str(ROOT / "tools" / "find-python")], capture_output=True, text=True, env=env)
    if found.returncode == 0:
        pytest.skip(f"this machine has a CPython 3.13 in a usual place: {found.stdout.strip()}")
    proc = make(project, "test", env=env)
    out = proc.stdout + proc.stderr
    assert proc.returncode != 0 and out.count("no CPython 3.13 found") == 1 and "set PYTHON=" in out


def ready_venv(project):
    """A .venv that make takes as made and filled, with the module installed after every source."""
    venv_made_by(project, this_python())
    for name in ("src/module/x.cpp", "include/kqsdk/kqsdk.h", "CMakeLists.txt", "pyproject.toml"):
        (project / name).parent.mkdir(parents=True, exist_ok=True)
        (project / name).write_text("")
    for stamp in (".deps-installed", ".c_sdk-installed"):
        (project / ".venv" / stamp).write_text("")
    later = (project / ".venv" / "pyvenv.cfg").stat().st_mtime + 10
    for stamp in (".deps-installed", ".c_sdk-installed"):
        os.utime(project / ".venv" / stamp, (later, later))


def test_targets_reinstall_the_module_only_after_a_source_changed(project):
    (project / "mk").mkdir()
    shutil.copy2(ROOT / "mk" / "examples.mk", project / "mk")
    ready_venv(project)
    for target in ("demo", "backtest", "sweep"):
        planned = make(project, "-n", target, f"PYTHON={sys.executable}").stdout
        assert "pip install" not in planned and f"examples/{target}.py" in planned, planned
    source = project / "src" / "module" / "x.cpp"
    later = (project / ".venv" / ".c_sdk-installed").stat().st_mtime + 10
    os.utime(source, (later, later))
    planned = make(project, "-n", "demo", f"PYTHON={sys.executable}").stdout
    assert planned.count("pip install") == 1 and "--force-reinstall ." in planned


def test_the_first_venv_says_what_it_does(project):
    planned = make(project, "-n", ".venv/bin/python", f"PYTHON={sys.executable}").stdout
    assert "once, about 90 s" in planned and "requirements-dev.txt" in planned


def test_help_lists_every_target_once():
    phony = set()
    for path in [ROOT / "Makefile", *sorted((ROOT / "mk").glob("*.mk"))]:
        for line in path.read_text().splitlines():
            if line.startswith(".PHONY:"):
                phony.update(line.split(":", 1)[1].split())
    wanted = {t for t in phony if t != "FORCE" and not t.startswith("clean-")}
    for args in ((), ("help",)):
        listed = [line.split()[0] for line in make(ROOT, *args).stdout.splitlines()[1:]]
        assert sorted(listed) == sorted(wanted)


def test_clean_removes_local_results_and_keeps_the_cited_run(project):
    leftovers = ["examples/output/demo.png", ".hypothesis/examples/x", "bench/results/latest.md",
                 "bench/results/latest.png", "build/x"]
    kept = ["bench/results/README-run.md", "bench/results/README-run.png", "bench/README.md"]
    for name in leftovers + kept:
        (project / name).parent.mkdir(parents=True, exist_ok=True)
        (project / name).write_text("x")
    proc = make(project, "clean", f"PYTHON={sys.executable}")
    assert proc.returncode == 0, proc.stderr
    assert [n for n in leftovers if (project / n).exists()] == []
    assert [n for n in kept if not (project / n).exists()] == []
    assert not (project / "examples" / "output").exists() and not (project / ".hypothesis").exists()
