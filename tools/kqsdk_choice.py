"""Chooses the kqsdk library that a build of c_sdk links, in one place for both
the wheel's version and CMake.

- release build: the vendor's libkqsdk.so, from KQSDK_ROOT (a folder holding
  include/kqsdk/kqsdk.h and lib/libkqsdk.so) or, when that is not given, from
  the system's library paths (the dynamic linker's cache and the usual
  prefixes) with its header under the same prefix. Version as released.
- development build: no vendor library found (or the simulator asked for): the
  simulator is built and bundled in c_sdk.libs/, and the version carries the
  local label +sim so that `pip list` shows it.

Inputs: `root` (KQSDK_ROOT, or -C kqsdk.root=DIR) and `use` (KQSDK_USE, or
-C kqsdk.use=): auto (the default), vendor (fail unless the vendor library is
found) or simulator.

scikit-build-core loads VersionProvider from here for the version;
CMakeLists.txt runs this file to learn what to link:

    python tools/kqsdk_choice.py --root DIR --use auto --version V --cmake-out FILE

writes set() commands for CMake to FILE, and fails if the choice disagrees
with the version V that the wheel was given.
"""

import argparse
import dataclasses
import pathlib
import subprocess
import sys

LIBRARY = "libkqsdk.so"
HEADER = pathlib.Path("include", "kqsdk", "kqsdk.h")
SIMULATOR_LABEL = "+sim"
USES = ("auto", "vendor", "simulator")
# Prefixes searched when no root is given, besides those of the libraries in
# the dynamic linker's cache.
SYSTEM_PREFIXES = ("/usr/local", "/usr")


class ChoiceError(Exception):
    pass


@dataclasses.dataclass(frozen=True)
class Choice:
    kind: str  # "vendor" or "simulator"
    reason: str
    library: pathlib.Path | None = None
    include_dir: pathlib.Path | None = None


def _library_dirs(prefix):
    """The library folders of a prefix, multiarch first, as CMake and the linker search them."""
    prefix = pathlib.Path(prefix)
    multiarch = getattr(sys.implementation, "_multiarch", None)
    dirs = [prefix / "lib" / multiarch] if multiarch else []
    return dirs + [prefix / "lib64", prefix / "lib"]


def _prefix_of(library_dir):
    """The prefix whose include/ belongs to a library folder: /usr for /usr/lib/x86_64-linux-gnu."""
    d = pathlib.Path(library_dir)
    if d.parent.name == "lib":
        d = d.parent
    return d.parent if d.name in ("lib", "lib64") else d


def _linker_cache():
    """Folders of the libkqsdk.so entries in the dynamic linker's cache (ldconfig -p)."""
    for ldconfig in ("ldconfig", "/sbin/ldconfig", "/usr/sbin/ldconfig"):
        try:
            out = subprocess.run([ldconfig, "-p"], capture_output=True, text=True, timeout=30).stdout
        except (OSError, subprocess.SubprocessError):
            continue
        return [pathlib.Path(line.rsplit("=>", 1)[1].strip()).parent
                for line in out.splitlines() if line.strip().startswith(LIBRARY + " ") and "=>" in line]
    return []


def _vendor_in(root):
    """(library, include dir) of a vendor folder, or None."""
    root = pathlib.Path(root)
    header = root / HEADER
    for d in (root / "lib", root):
        if (d / LIBRARY).is_file() and header.is_file():
            return d / LIBRARY, root / "include"
    return None


def choose(root="", use="auto"):
    """What to link, given KQSDK_ROOT (empty: not given) and the use setting."""
    root, use = (root or "").strip(), (use or "auto").strip().lower()
    if use not in USES:
        raise ChoiceError(f"kqsdk.use (KQSDK_USE) is {use!r}; expected one of {', '.join(USES)}")
    if use == "simulator":
        return Choice("simulator", "the simulator was asked for (kqsdk.use=simulator)")
    if root:
        found = _vendor_in(root)
        if not found:
            raise ChoiceError(f"KQSDK_ROOT={root} holds no lib/{LIBRARY} with {HEADER} beside it")
        return Choice("vendor", f"found through KQSDK_ROOT={root}", *found)
    searched = []
    for library_dir in [*_linker_cache(), *(d for p in SYSTEM_PREFIXES for d in _library_dirs(p))]:
        prefix = _prefix_of(library_dir)
        if (library_dir / LIBRARY).is_file():
            if (prefix / HEADER).is_file():
                return Choice("vendor", "found in the system's library paths",
                              library_dir / LIBRARY, prefix / "include")
            searched.append(f"{library_dir / LIBRARY} (but no {prefix / HEADER})")
    if use == "vendor":
        raise ChoiceError("kqsdk.use=vendor, but no vendor kqsdk was found: set KQSDK_ROOT"
                          + (f"; seen: {', '.join(searched)}" if searched else ""))
    reason = "no vendor kqsdk: KQSDK_ROOT is not set and the system's library paths hold none"
    if searched:
        reason += f" with its header (seen: {', '.join(searched)})"
    return Choice("simulator", reason)


def version_of(release, choice):
    return release + (SIMULATOR_LABEL if choice.kind == "simulator" else "")


class VersionProvider:
    """scikit-build-core dynamic-metadata provider of the version.

    Settings: `release` (the version as released), `root` and `use` (bound to
    the kqsdk.root and kqsdk.use config-settings). An sdist is neither kind
    and carries the released version.
    """

    def __init__(self):
        self.state = "wheel"

    def build_state(self, state):
        self.state = state

    def dynamic_metadata(self, settings, project):
        release = settings["release"]
        if self.state == "sdist":
            return {"version": release}
        try:
            choice = choose(settings.get("root", ""), settings.get("use", "auto"))
        except ChoiceError as e:
            raise SystemExit(f"c_sdk: {e}") from None
        return {"version": version_of(release, choice)}


def _cmake_string(value):
    text = str(value).replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$")
    return f'"{text}"'


def main(argv=None):
    parser = argparse.ArgumentParser(description="Choose the kqsdk library that c_sdk links.")
    parser.add_argument("--root", default="", help="KQSDK_ROOT (empty: not given)")
    parser.add_argument("--use", default="auto", choices=USES)
    parser.add_argument("--version", default="", help="the wheel's version, checked against the choice")
    parser.add_argument("--cmake-out", type=pathlib.Path, help="write the choice as CMake set() commands")
    args = parser.parse_args(argv)
    try:
        choice = choose(args.root, args.use)
    except ChoiceError as e:
        print(f"c_sdk: {e}", file=sys.stderr)
        return 1
    labelled = args.version.endswith(SIMULATOR_LABEL)
    if args.version and labelled != (choice.kind == "simulator"):
        print(f"c_sdk: the wheel's version {args.version} was chosen for a "
              f"{'simulator' if labelled else 'vendor'} build, but CMake would link the {choice.kind} "
              f"kqsdk ({choice.reason}). KQSDK_ROOT given only to CMake (-C cmake.define.KQSDK_ROOT) "
              "cannot change the version: give it as the environment variable KQSDK_ROOT or as "
              "-C kqsdk.root=DIR.", file=sys.stderr)
        return 1
    lines = {"KQSDK_KIND": choice.kind, "KQSDK_REASON": choice.reason,
             "KQSDK_LIBRARY": choice.library or "", "KQSDK_INCLUDE_DIR": choice.include_dir or ""}
    text = "".join(f"set({name} {_cmake_string(value)})\n" for name, value in lines.items())
    if args.cmake_out:
        args.cmake_out.write_text(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
