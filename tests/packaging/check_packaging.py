"""Builds, installs and imports c_sdk as its users do, and checks what they get.

    python tests/packaging/check_packaging.py PYTHON313

Run with a Python that has build, auditwheel, patchelf and the build tools
(mk/packaging.mk makes one); PYTHON313 makes the fresh virtual environments.
Work folder: build/packaging. Steps:

1. `python -m build`: the sdist (exactly the files git tracks, so every file
   the README links), and the development wheel built from it (bundled
   simulator, version labelled +sim, RUNPATH $ORIGIN/c_sdk.libs, the stub
   package, the research package with its strategies and command lines,
   the license).
2. The sdist alone in a fresh environment: `pip list` shows the +sim version,
   the module imports and calls the bundled simulator; LD_LIBRARY_PATH puts
   another libkqsdk.so first.
3. The version, from the build backend's metadata hook: released with
   KQSDK_ROOT, labelled without.
4. A release wheel against a stand-in vendor folder (the simulator's library
   under another folder, with the header), given as -C kqsdk.root: no
   simulator, libkqsdk.so needed by name, no RUNPATH or RPATH; KQSDK_ROOT
   given to CMake alone fails the build with what to do instead;
   `auditwheel show`: the symbols the module needs qualify it for
   manylinux_2_28 or older (MANYLINUX_AT_MOST).
5. `auditwheel repair --exclude libkqsdk.so`: a manylinux wheel, tagged
   manylinux_2_28 or older, without the vendor library and without
   build-machine paths; installed, it does not import until the dynamic
   linker finds a libkqsdk.so (LD_LIBRARY_PATH).
6. The editable install with rebuilds: an import prints nothing of the
   rebuild check when nothing changed; a change to a source file shows on
   the next import, which says that it rebuilt the module.
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tomllib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
WORK = ROOT / "build" / "packaging"
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
RELEASE = PYPROJECT["tool"]["dynamic-metadata"][0]["release"]
HOST = ROOT / "tests" / "host"
# Every step decides the build kind itself: settings of the caller's shell do not count.
BASE_ENV = {k: v for k, v in os.environ.items() if k not in ("KQSDK_ROOT", "KQSDK_USE", "LD_LIBRARY_PATH")}
SIMULATOR_ENV = {**BASE_ENV, "KQSDK_USE": "simulator"}
# The newest glibc a release wheel may need: the manylinux tag it must qualify for.
MANYLINUX_AT_MOST = (2, 28)
# Prints the SDK's version text and the libkqsdk.so that the process loaded.
PROBE = ("import c_sdk, json\n"
         "maps = [l.split()[-1] for l in open('/proc/self/maps') if l.rstrip().endswith('libkqsdk.so')]\n"
         "print(json.dumps({'version': c_sdk.kqi_get_c_version().decode(), 'library': maps[0]}))\n")


def step(text):
    print(f"== {text}", flush=True)


def check(condition, text):
    if not condition:
        raise SystemExit(f"check_packaging: {text}")


def run(cmd, env=BASE_ENV, cwd=ROOT, log=None, expect=0):
    proc = subprocess.run([str(c) for c in cmd], env=env, cwd=cwd, capture_output=True, text=True)
    if log is not None:
        log.write_text(proc.stdout + proc.stderr)
    if expect is not None and proc.returncode != expect:
        sys.stderr.write(proc.stdout + proc.stderr)
        raise SystemExit(f"check_packaging: {' '.join(map(str, cmd))} exited {proc.returncode}, expected {expect}")
    return proc


def fresh_venv(name, python):
    path = WORK / name
    run([python, "-m", "venv", path])
    run([path / "bin" / "python", "-m", "pip", "install", "--quiet", "--upgrade", "pip"])
    return path / "bin" / "python"


def probe(python, **env):
    proc = run([python, "-c", PROBE], env={**BASE_ENV, "PYTHONPATH": str(HOST), **env}, cwd=WORK, expect=None)
    return proc, json.loads(proc.stdout) if proc.returncode == 0 else None


def dynamic_section(so_path):
    out = run(["readelf", "-d", so_path]).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", out)
    paths = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", out)
    return needed, paths


def wheel_module(wheel, into):
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        z.extractall(into)
    modules = [n for n in names if re.fullmatch(r"c_sdk\.cpython-313-[^/]*\.so", n)]
    check(len(modules) == 1, f"{wheel.name}: no single module in {names}")
    return names, into / modules[0]


def one(pattern, folder):
    found = sorted(folder.glob(pattern))
    check(len(found) == 1, f"expected one {pattern} in {folder}, found {[p.name for p in found]}")
    return found[0]


def readme_links():
    """The files the README links or shows (relative links, anchors left off)."""
    targets = re.findall(r"\]\(([^)\s]+)\)", (ROOT / "README.md").read_text())
    return sorted({t.split("#")[0] for t in targets if not re.match(r"[a-z]+:|#", t)})


def glibc_of(tag):
    """(2, 28) for a tag manylinux_2_28_<arch>, None for any other."""
    m = re.fullmatch(r"manylinux_(\d+)_(\d+)_\w+", tag)
    return (int(m[1]), int(m[2])) if m else None


def build_sdist_and_wheel(tools):
    step("python -m build: the sdist, and the development wheel built from it")
    dist = WORK / "dist"
    run([tools, "-m", "build", "--outdir", dist, ROOT], env=SIMULATOR_ENV, log=WORK / "build.log")
    sdist = one("*.tar.gz", dist)
    check(sdist.name == f"c_sdk-{RELEASE}.tar.gz", f"sdist {sdist.name}: not the released version")
    listing = run(["tar", "tzf", sdist]).stdout.splitlines()
    for wanted in ("LICENSE", "CHANGELOG.md", "c_sdk-stubs/__init__.pyi", "tools/kqsdk_choice.py",
                   "sim/CMakeLists.txt", "include/kqsdk/kqsdk.h", "src/module/c_sdk.cpp"):
        check(f"c_sdk-{RELEASE}/{wanted}" in listing, f"sdist lacks {wanted}")
    check(not [n for n in listing if re.search(r"/(\.venv[^/]*|build|\.git)/", n)], "sdist holds build leftovers")
    # pyproject.toml lists what goes in; on a clean clone that is what git tracks.
    files = {n.removeprefix(f"c_sdk-{RELEASE}/") for n in listing if not n.endswith("/")} - {"PKG-INFO"}
    tracked = set(run(["git", "ls-files", "-z"]).stdout.split("\0")) - {"", ".gitignore"}
    check(files == tracked, f"the sdist holds {sorted(files - tracked)} that git does not track "
                            f"and lacks {sorted(tracked - files)}")
    for link in readme_links():
        check(link in files, f"sdist lacks {link}, which the README links")

    wheel = one("*.whl", dist)
    check(wheel.name.startswith(f"c_sdk-{RELEASE}+sim-cp313-cp313-"), f"development wheel {wheel.name}: no +sim")
    names, module = wheel_module(wheel, WORK / "dev-wheel")
    for wanted in ("c_sdk.libs/libkqsdk.so", "c_sdk-stubs/__init__.pyi",
                   f"c_sdk-{RELEASE}+sim.dist-info/licenses/LICENSE", "c_sdk_research/__init__.py",
                   "c_sdk_research/cli/sweep.py", "c_sdk_research/strategies/crossover.py"):
        check(wanted in names, f"{wheel.name} lacks {wanted}")
    check(not [n for n in names if "__pycache__" in n], f"{wheel.name} holds __pycache__ files")
    scripts = (WORK / "dev-wheel" / f"c_sdk-{RELEASE}+sim.dist-info" / "entry_points.txt").read_text()
    for program in ("c-sdk-demo", "c-sdk-backtest", "c-sdk-sweep"):
        check(f"{program} = c_sdk_research.cli:" in scripts, f"{wheel.name} has no command line {program}")
    metadata = (WORK / "dev-wheel" / f"c_sdk-{RELEASE}+sim.dist-info" / "METADATA").read_text()
    for line in (f"Version: {RELEASE}+sim", "License-Expression: LicenseRef-Proprietary", "License-File: LICENSE",
                 "Classifier: Private :: Do Not Upload"):
        check(line in metadata.splitlines(), f"METADATA lacks {line!r}")
    check("Project-URL: Changelog, " in metadata, "METADATA lacks the project's URLs")
    needed, paths = dynamic_section(module)
    check("libkqsdk.so" in needed and paths == ["$ORIGIN/c_sdk.libs"], f"development module: {needed} {paths}")
    return sdist


def install_sdist(sdist, python313):
    step("the sdist alone in a fresh environment, on the bundled simulator")
    python = fresh_venv("venv-sdist", python313)
    run([python, "-m", "pip", "install", "--quiet", sdist], env=SIMULATOR_ENV, log=WORK / "sdist-install.log")
    listed = run([python, "-m", "pip", "list", "--format", "json"]).stdout
    check({"name": "c_sdk", "version": f"{RELEASE}+sim"} in json.loads(listed), "pip list does not show c_sdk +sim")
    proc, seen = probe(python)
    check(seen is not None, f"import from the sdist install failed: {proc.stderr}")
    bundled = pathlib.Path(seen["library"])
    check(bundled.parent.name == "c_sdk.libs" and bundled.is_relative_to(WORK / "venv-sdist"),
          f"loaded {bundled}, not the bundled simulator")
    vendor = WORK / "vendor"
    (vendor / "lib").mkdir(parents=True)
    shutil.copy2(bundled, vendor / "lib" / "libkqsdk.so")
    shutil.copytree(ROOT / "include" / "kqsdk", vendor / "include" / "kqsdk")
    # The bundled library is found through RUNPATH, which LD_LIBRARY_PATH comes before.
    proc, seen = probe(python, LD_LIBRARY_PATH=str(vendor / "lib"))
    check(seen and seen["library"] == str(vendor / "lib" / "libkqsdk.so"), f"LD_LIBRARY_PATH swap: {seen}")
    return vendor


def check_versions(tools, vendor):
    step("the version the build backend reports: released with KQSDK_ROOT, labelled +sim for the simulator")
    code = ("import sys, tempfile, scikit_build_core.build as b\n"
            "d = tempfile.mkdtemp(); print(b.prepare_metadata_for_build_wheel(d))\n")
    for env, version in [({"KQSDK_ROOT": str(vendor)}, RELEASE), ({"KQSDK_USE": "simulator"}, f"{RELEASE}+sim")]:
        dist_info = run([tools, "-c", code], env={**BASE_ENV, **env}).stdout.split()[-1]
        check(dist_info == f"c_sdk-{version}.dist-info", f"{env}: metadata of {dist_info}")


def build_release(tools, vendor):
    step("a release wheel against the stand-in vendor folder (-C kqsdk.root)")
    out = WORK / "release"
    log = WORK / "release-build.log"
    run([tools, "-m", "pip", "wheel", "-v", "--no-deps", "--no-build-isolation", "-C", f"kqsdk.root={vendor}",
         "-C", f"build-dir={WORK / 'release-build'}", "-w", out, ROOT], log=log)
    check(f"c_sdk links the vendor's kqsdk {vendor}/lib/libkqsdk.so" in log.read_text(),
          "the build log does not say which library the module links")
    wheel = one("*.whl", out)
    check(wheel.name.startswith(f"c_sdk-{RELEASE}-cp313-cp313-"), f"release wheel {wheel.name}")
    names, module = wheel_module(wheel, WORK / "release-wheel")
    check(not [n for n in names if "kqsdk" in n], f"the release wheel holds a kqsdk: {names}")
    check("c_sdk-stubs/__init__.pyi" in names, "the release wheel lacks the stub package")
    needed, paths = dynamic_section(module)
    check("libkqsdk.so" in needed and paths == [], f"release module: NEEDED {needed}, RUNPATH/RPATH {paths}")
    # No manylinux toolchain image here: the check is on the symbol versions the module needs.
    shown = json.loads(run([pathlib.Path(tools).parent / "auditwheel", "show", "--json", wheel]).stdout)
    glibc = glibc_of(shown["sym_tag"])
    check(glibc is not None and glibc <= MANYLINUX_AT_MOST,
          f"the release wheel needs {shown['versioned_symbols']}: {shown['sym_tag']}, "
          f"not manylinux_{MANYLINUX_AT_MOST[0]}_{MANYLINUX_AT_MOST[1]} or older")
    check(set(shown["versioned_symbols"]) <= {"libc.so.6"}, f"versioned symbols of {shown['versioned_symbols']}")

    step("KQSDK_ROOT given to CMake alone fails with what to do instead")
    proc = run([tools, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "-C",
                f"cmake.define.KQSDK_ROOT={vendor}", "-C", f"build-dir={WORK / 'define-build'}",
                "-w", WORK / "define", ROOT], expect=None)
    check(proc.returncode != 0 and "-C kqsdk.root=DIR" in proc.stdout + proc.stderr,
          "a KQSDK_ROOT that the version did not see was not refused")
    return wheel


def repair_and_install(tools, wheel, vendor, python313):
    step("auditwheel repair --exclude libkqsdk.so, then installed on its own")
    out = WORK / "repaired"
    bin_dir = pathlib.Path(tools).parent  # auditwheel and the patchelf it needs, before any other patchelf
    run([bin_dir / "auditwheel", "repair", "--exclude", "libkqsdk.so", "-w", out, wheel],
        env={**BASE_ENV, "PATH": f"{bin_dir}{os.pathsep}{BASE_ENV.get('PATH', '')}"}, log=WORK / "auditwheel.log")
    repaired = one("*.whl", out)
    tags = [glibc_of(tag) for tag in repaired.name.removesuffix(".whl").split("-")[-1].split(".")]
    check(any(t and t <= MANYLINUX_AT_MOST for t in tags), f"auditwheel gave {repaired.name}")
    names, module = wheel_module(repaired, WORK / "repaired-wheel")
    check(not [n for n in names if "kqsdk" in n], f"the repaired wheel holds a kqsdk: {names}")
    needed, paths = dynamic_section(module)
    entries = [e for p in paths for e in p.split(":")]
    check("libkqsdk.so" in needed and all(e.startswith("$ORIGIN") for e in entries),
          f"repaired module: NEEDED {needed}, RUNPATH/RPATH {paths}")

    python = fresh_venv("venv-release", python313)
    run([python, "-m", "pip", "install", "--quiet", repaired])
    proc, seen = probe(python)
    check(seen is None and "libkqsdk.so: cannot open shared object file" in proc.stderr,
          f"the release install imported without a kqsdk installed: {seen or proc.stderr}")
    proc, seen = probe(python, LD_LIBRARY_PATH=str(vendor / "lib"))
    check(seen and seen["library"] == str(vendor / "lib" / "libkqsdk.so"), f"release import: {proc.stderr}")


def editable(python313):
    step("editable install with rebuilds: a source change shows on the next import")
    src = WORK / "editable-src"
    for name in run(["git", "ls-files", "-z"]).stdout.split("\0"):
        if name and (ROOT / name).is_file():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, src / name)
    python = fresh_venv("venv-editable", python313)
    tools = [line for line in (ROOT / "requirements-dev.txt").read_text().splitlines()
             if re.match(r"(scikit-build-core|cmake|ninja)\b", line)]
    run([python, "-m", "pip", "install", "--quiet", *tools])
    run([python, "-m", "pip", "install", "--quiet", "-e", ".", "--no-build-isolation", "-Ceditable.rebuild=true"],
        env=SIMULATOR_ENV, cwd=src, log=WORK / "editable-install.log")
    def imported_doc():
        """What the import prints to stdout and stderr: the docstring alone, unless it rebuilds."""
        proc = run([python, "-c", "import c_sdk; print(c_sdk.kqi_init.__doc__)"], cwd=WORK,
                   env={**SIMULATOR_ENV, "PYTHONPATH": str(src / "tests" / "host")})
        return proc.stdout, proc.stderr

    built = "c_sdk: built the module in "
    for _ in range(2):  # nothing changed: not a word from the rebuild check
        seen = imported_doc()
        check(seen == ("wrap() -> 'int'\n", ""), f"editable import: {seen!r}")
    source = src / "src" / "events" / "entry_points.cpp"
    text = source.read_text()
    check("\"wrap() -> 'int'\"" in text, f"{source}: the docstring to edit is not there")
    source.write_text(text.replace("\"wrap() -> 'int'\"", "\"wrap() -> 'int' (edited)\""))
    out, err = imported_doc()
    check(out == "wrap() -> 'int' (edited)\n", f"the edited source was not rebuilt on import: {out!r}")
    check(err.startswith(built) and err.count("\n") == 1, f"the rebuild on import did not say so: {err!r}")


def main():
    python313 = sys.argv[1]
    tools = sys.executable
    shutil.rmtree(WORK, ignore_errors=True)
    WORK.mkdir(parents=True)
    sdist = build_sdist_and_wheel(tools)
    vendor = install_sdist(sdist, python313)
    check_versions(tools, vendor)
    wheel = build_release(tools, vendor)
    repair_and_install(tools, wheel, vendor, python313)
    editable(python313)
    print("check_packaging: all packaging checks passed")


if __name__ == "__main__":
    main()
