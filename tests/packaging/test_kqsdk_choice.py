"""tools/kqsdk_choice.py: which kqsdk a build links, and the version that says so."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import kqsdk_choice  # noqa: E402


def vendor_folder(base, lib_dir="lib", header=True):
    (base / lib_dir).mkdir(parents=True)
    (base / lib_dir / "libkqsdk.so").write_bytes(b"")
    if header:
        (base / "include" / "kqsdk").mkdir(parents=True)
        (base / "include" / "kqsdk" / "kqsdk.h").write_text("")
    return base


@pytest.fixture
def no_system_kqsdk(monkeypatch, tmp_path):
    """A system whose linker cache and prefixes are folders of the test's own."""
    cache = []
    monkeypatch.setattr(kqsdk_choice, "_linker_cache", lambda: list(cache))
    monkeypatch.setattr(kqsdk_choice, "SYSTEM_PREFIXES", (str(tmp_path / "usr-local"), str(tmp_path / "usr")))
    return cache


def test_root_is_a_release_build_and_the_simulator_a_labelled_one(tmp_path, no_system_kqsdk):
    root = vendor_folder(tmp_path / "vendor")
    choice = kqsdk_choice.choose(str(root))
    assert (choice.kind, choice.library, choice.include_dir) == ("vendor", root / "lib" / "libkqsdk.so",
                                                                 root / "include")
    assert kqsdk_choice.version_of("0.1.0", choice) == "0.1.0"
    for root_given, use in [("", "auto"), (str(root), "simulator")]:
        choice = kqsdk_choice.choose(root_given, use)
        assert choice.kind == "simulator" and kqsdk_choice.version_of("0.1.0", choice) == "0.1.0+sim"


@pytest.mark.parametrize("lib_dir, found", [("lib/x86_64-linux-gnu", True), ("lib64", True), ("lib", True),
                                            ("share", False)])
def test_system_prefixes_are_searched_with_the_header_of_the_same_prefix(tmp_path, no_system_kqsdk, monkeypatch,
                                                                         lib_dir, found):
    monkeypatch.setattr(sys.implementation, "_multiarch", "x86_64-linux-gnu", raising=False)
    vendor_folder(tmp_path / "usr", lib_dir)
    choice = kqsdk_choice.choose()
    assert choice.kind == ("vendor" if found else "simulator")
    if found:
        assert choice.library == tmp_path / "usr" / lib_dir / "libkqsdk.so"


def test_linker_cache_entries_count_and_a_library_without_its_header_does_not(tmp_path, no_system_kqsdk):
    opt = vendor_folder(tmp_path / "opt" / "kqsdk")
    bare = vendor_folder(tmp_path / "bare", header=False)
    no_system_kqsdk.append(bare / "lib")
    choice = kqsdk_choice.choose()
    assert choice.kind == "simulator" and str(bare / "include" / "kqsdk" / "kqsdk.h") in choice.reason
    with pytest.raises(kqsdk_choice.ChoiceError, match="kqsdk.use=vendor"):
        kqsdk_choice.choose(use="vendor")
    no_system_kqsdk.append(opt / "lib")
    assert kqsdk_choice.choose().library == opt / "lib" / "libkqsdk.so"


@pytest.mark.parametrize("root, use, message", [
    ("{tmp}/missing", "auto", "holds no lib/libkqsdk.so"),
    ("{tmp}/no-header", "vendor", "holds no lib/libkqsdk.so"),
    ("", "release", "expected one of auto, vendor, simulator"),
])
def test_a_vendor_folder_that_is_not_one_fails_the_build(tmp_path, no_system_kqsdk, root, use, message):
    vendor_folder(tmp_path / "no-header", header=False)
    with pytest.raises(kqsdk_choice.ChoiceError, match=message):
        kqsdk_choice.choose(root.format(tmp=tmp_path), use)


def run_for_cmake(tmp_path, *args):
    out = tmp_path / "choice.cmake"
    out.unlink(missing_ok=True)
    proc = subprocess.run([sys.executable, str(ROOT / "tools" / "kqsdk_choice.py"), *args, "--cmake-out", str(out)],
                          capture_output=True, text=True)
    return proc, out.read_text() if out.exists() else ""


def test_cmake_gets_the_choice_and_a_version_that_disagrees_fails(tmp_path):
    root = vendor_folder(tmp_path / "ve$ndor \"x\"")
    proc, text = run_for_cmake(tmp_path, "--root", str(root), "--version", "0.1.0")
    assert proc.returncode == 0, proc.stderr
    assert 'set(KQSDK_KIND "vendor")' in text
    assert f'set(KQSDK_LIBRARY "{tmp_path}/ve\\$ndor \\"x\\"/lib/libkqsdk.so")' in text
    # KQSDK_ROOT given to CMake alone: the version was chosen without it.
    proc, text = run_for_cmake(tmp_path, "--root", str(root), "--version", "0.1.0+sim")
    assert proc.returncode == 1 and text == ""
    assert "-C kqsdk.root=DIR" in proc.stderr and "KQSDK_ROOT" in proc.stderr
    proc, text = run_for_cmake(tmp_path, "--use", "simulator", "--version", "0.1.0")
    assert proc.returncode == 1 and "vendor build" in proc.stderr


def test_the_version_provider_labels_wheels_not_the_sdist(tmp_path):
    root = vendor_folder(tmp_path / "vendor")
    provider = kqsdk_choice.VersionProvider()
    settings = {"release": "0.1.0", "root": "", "use": "simulator"}
    for state, version in [("wheel", "0.1.0+sim"), ("editable", "0.1.0+sim"), ("sdist", "0.1.0")]:
        provider.build_state(state)
        assert provider.dynamic_metadata(settings, {}) == {"version": version}
    provider.build_state("wheel")
    assert provider.dynamic_metadata({**settings, "root": str(root), "use": "auto"}, {}) == {"version": "0.1.0"}
    with pytest.raises(SystemExit, match="c_sdk: KQSDK_ROOT="):
        provider.dynamic_metadata({**settings, "root": str(tmp_path / "missing"), "use": "auto"}, {})
