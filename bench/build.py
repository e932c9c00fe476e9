"""Builds the peers into bench/build/, against the libkqsdk.so that the
installed c_sdk loads (c_sdk.libs/ beside the module). Rebuilds a peer only
when its sources, flags or that library's path change."""

import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

BENCH = pathlib.Path(__file__).resolve().parent
ROOT = BENCH.parent
PEERS = BENCH / "peers"
BUILD = BENCH / "build"
EXT = sysconfig.get_config_var("EXT_SUFFIX")
PY_INCLUDE = sysconfig.get_paths()["include"]
# c_sdk's own optimisation flags, so that the peers and the limit are built alike.
OPT = ["-O3", "-DNDEBUG", "-fPIC", "-shared", "-fvisibility=hidden", "-fno-plt"]


def sdk_library():
    """The folder holding the libkqsdk.so that c_sdk uses."""
    import c_sdk

    libs = pathlib.Path(c_sdk.__file__).resolve().parent / "c_sdk.libs"
    if not (libs / "libkqsdk.so").exists():
        raise SystemExit(f"no libkqsdk.so in {libs}")
    return libs


def _digest(files, flags):
    h = hashlib.sha256()
    for f in files:
        h.update(pathlib.Path(f).read_bytes())
    h.update(json.dumps(flags).encode())
    return h.hexdigest()


def _fresh(target, digest):
    stamp = target.with_name(target.name + ".stamp")
    return target.exists() and stamp.exists() and stamp.read_text() == digest


def _stamp(target, digest):
    target.with_name(target.name + ".stamp").write_text(digest)


def _link(libs):
    # --no-as-needed: a module that calls nothing from the library (the
    # start-up floor) still loads it at import, as c_sdk does.
    return [f"-L{libs}", "-Wl,--no-as-needed", "-lkqsdk", f"-Wl,-rpath,{libs}"]


def _includes():
    return [f"-I{PY_INCLUDE}", f"-I{ROOT / 'include'}", f"-I{ROOT / 'sim' / 'include'}"]


def build(verbose=False):
    BUILD.mkdir(parents=True, exist_ok=True)
    libs = sdk_library()
    jobs = []  # (target, digest, [commands])

    # the limit and the start-up floor: plain C
    for name in ("limit", "minimal"):
        t = BUILD / f"{name}{EXT}"
        cmd = ["gcc", *OPT, "-Wall", "-Wextra", "-Wno-unused-parameter", *_includes(), str(PEERS / f"{name}.c"),
               "-o", str(t), *_link(libs)]
        jobs.append((t, _digest([PEERS / f"{name}.c"], cmd), [cmd]))

    # Cython: .pyx -> .c -> .so
    t = BUILD / f"cy_peer{EXT}"
    c_file = BUILD / "cy_peer.c"
    cy = [sys.executable, "-m", "cython", "-3", str(PEERS / "cy_peer.pyx"), "-o", str(c_file)]
    cc = ["gcc", *OPT, *_includes(), str(c_file), "-o", str(t), *_link(libs)]
    jobs.append((t, _digest([PEERS / "cy_peer.pyx"], cy + cc), [cy, cc]))

    # pybind11 (header-only)
    import pybind11

    t = BUILD / f"pb_peer{EXT}"
    cmd = ["g++", "-std=c++17", *OPT, *_includes(), f"-I{pybind11.get_include()}", str(PEERS / "pb_peer.cpp"),
           "-o", str(t), *_link(libs)]
    jobs.append((t, _digest([PEERS / "pb_peer.cpp"], cmd), [cmd]))

    # nanobind: its runtime (nb_combined.cpp) compiled with the module
    import nanobind

    nb_dir = pathlib.Path(nanobind.source_dir()).parent
    t = BUILD / f"nb_peer{EXT}"
    nb_inc = [f"-I{nanobind.include_dir()}", f"-I{nb_dir / 'ext' / 'robin_map' / 'include'}"]
    nb_obj = BUILD / "nb_combined.o"
    c1 = ["g++", "-std=c++17", "-O3", "-DNDEBUG", "-fPIC", "-fvisibility=hidden", "-fno-strict-aliasing",
          *_includes(), *nb_inc, "-c", str(pathlib.Path(nanobind.source_dir()) / "nb_combined.cpp"), "-o", str(nb_obj)]
    c2 = ["g++", "-std=c++17", *OPT, *_includes(), *nb_inc, str(PEERS / "nb_peer.cpp"), str(nb_obj), "-o", str(t),
          *_link(libs)]
    jobs.append((t, _digest([PEERS / "nb_peer.cpp"], c1 + c2), [c1, c2]))

    # cffi, API mode: a generated C module compiled by this interpreter
    t = BUILD / f"cf_peer_ffi{EXT}"
    cf = [sys.executable, str(BENCH / "build_cffi.py"), str(BUILD), str(ROOT / "include"), str(libs)]
    jobs.append((t, _digest([BENCH / "build_cffi.py"], cf), [cf]))

    running = []
    for target, digest, commands in jobs:
        if _fresh(target, digest):
            continue
        if verbose:
            print(f"building {target.name}", flush=True)
        # each job's commands run in sequence; jobs run side by side
        script = " && ".join(" ".join(_quote(a) for a in c) for c in commands)
        p = subprocess.Popen(["sh", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        running.append((target, digest, p))
    failed = []
    for target, digest, p in running:
        out, _ = p.communicate()
        if p.returncode != 0:
            sys.stderr.write(out)
            failed.append(target.name)
        else:
            _stamp(target, digest)
    if failed:
        raise SystemExit(f"building {', '.join(failed)} failed")
    # py_records, ct_peer and cf_peer are plain Python, imported from peers/
    return libs


def _quote(a):
    import shlex

    return shlex.quote(a)


def strip_size(path):
    """Bytes of a stripped copy of a shared object."""
    copy = BUILD / ("stripped-" + pathlib.Path(path).name)
    shutil.copyfile(path, copy)
    subprocess.run(["strip", "--strip-unneeded", str(copy)], check=True)
    size = copy.stat().st_size
    copy.unlink()
    return size


if __name__ == "__main__":
    sys.path[:0] = [str(ROOT / "tests" / "host")]
    build(verbose=True)
    print("ok")
