"""Shared helpers of the reliability tests: leak measurement, subprocesses."""

import gc
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
HOST_PATHS = (ROOT / "tests" / "host", ROOT / "sim" / "python", ROOT / "tests")

# Calls per path in the leak tests; C_SDK_LEAK_CALLS overrides.
LEAK_CALLS = int(os.environ.get("C_SDK_LEAK_CALLS", "10000"))
# Blocks that a loop of any length may leave behind (caches, free lists).
BLOCK_SLACK = 40


class NullWriter:
    """A sys.stderr that forgets what it is given."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def _growth(call, n):
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(n):
        call()
    gc.collect()
    return sys.getallocatedblocks() - before


def block_growth(call, n=LEAK_CALLS):
    """Allocated blocks left over after n calls of `call`, after a warm-up.

    A growth above the slack is measured once more: caches filled on first
    use do not grow again, a leak grows with every round.
    """
    for _ in range(50):
        call()
    growth = _growth(call, n)
    return growth if growth <= BLOCK_SLACK else min(growth, _growth(call, n))


def assert_flat(call, n=LEAK_CALLS, what=""):
    growth = block_growth(call, n)
    assert growth <= BLOCK_SLACK, f"{what}: {growth} blocks left after {n} calls"


def run_python(code, *args, timeout=120, stderr=subprocess.PIPE, env=None, preload=None):
    """Runs `code` with `args` as sys.argv[1:] in a fresh interpreter with the
    test host package on its path; `preload` is a library put in LD_PRELOAD
    after any already there (the sanitizer runtimes)."""
    environment = dict(os.environ if env is None else env)
    paths = [str(p) for p in HOST_PATHS]
    if environment.get("PYTHONPATH"):
        paths.append(environment["PYTHONPATH"])
    environment["PYTHONPATH"] = os.pathsep.join(paths)
    if preload:
        environment["LD_PRELOAD"] = " ".join(filter(None, [environment.get("LD_PRELOAD"), str(preload)]))
    return subprocess.run([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=stderr,
                          timeout=timeout, env=environment)


# The groups of tools/valgrind-calls.py that the valgrind test runs;
# C_SDK_VALGRIND_GROUPS overrides (make test-valgrind runs them all).
MEMCHECK_GROUPS = os.environ.get("C_SDK_VALGRIND_GROUPS", "paths texts answers recursion records").split()


def memcheck_possible():
    return bool(shutil.which("valgrind")) and "asan" not in os.environ.get("LD_PRELOAD", "")


def memcheck_required():
    """make test-valgrind: a missing valgrind fails the test instead of skipping it."""
    return os.environ.get("C_SDK_VALGRIND") == "required"


def start_memcheck():
    """Starts tools/valgrind-calls.py under valgrind memcheck, with PYTHONMALLOC=malloc so that every
    object is a block of its own; the Popen has the log's path as `log`."""
    log = pathlib.Path(tempfile.mkdtemp(prefix="c_sdk-memcheck-")) / "memcheck.log"
    command = ["valgrind", "--tool=memcheck", "--num-callers=60", "--leak-check=full",
               "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite", f"--log-file={log}",
               sys.executable, str(ROOT / "tools" / "valgrind-calls.py"), *MEMCHECK_GROUPS]
    process = subprocess.Popen(command, env=dict(os.environ, PYTHONMALLOC="malloc"),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    process.log = log
    return process
