"""Runs examples/sweep.py on external Dask clusters: a `dask scheduler` and
`dask worker`s started as a user starts them, each a process of its own in
a folder of its own.

Where the machine allows it (root, `ip netns`, `unshare`), each of them also
runs in a network namespace of its own, joined to the others by a bridge as
separate hosts are, and every one of them runs with the client's folder and
the project's examples and tests hidden under an empty tmpfs: the workers
have c_sdk and dask installed and nothing else of the client's. Otherwise the
processes share this host and the namespaced case is skipped, saying so.
Every process is started under `timeout`, so none outlives a run that dies.
"""

import contextlib
import hashlib
import importlib.util
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

if importlib.util.find_spec("distributed") is None:
    pytest.skip("the sweep example needs dask[distributed] (examples/requirements-sweep.txt)",
                allow_module_level=True)

import distributed  # noqa: E402

from stopped_runs import FAULTY_SWEEP  # noqa: E402
from test_sweep import EXAMPLES, ROOT, SWEEP, TWO_DAYS, backtests_alone, deterministic  # noqa: E402

BIN = pathlib.Path(sys.executable).parent
LIFETIME = "240"  # seconds after which every process started here stops by itself
PREFIX = "swt"  # of the namespaces and links made here, followed by the pid of the test run


def namespaces_possible():
    if os.geteuid() != 0 or not all(shutil.which(t) for t in ("ip", "unshare", "mount", "timeout")):
        return False
    probe = f"{PREFIX}{os.getpid()}probe"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode == 0
    if made:
        subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return made


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)


def remove_stale_networks():
    """Namespaces and bridges left by an earlier run of this file that was killed."""
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    links = re.findall(r"^\d+: ([^:@]+)", subprocess.run(["ip", "-o", "link"], capture_output=True,
                                                         text=True).stdout, re.M)
    for name in names + links:
        owner = re.match(rf"{PREFIX}(\d+)", name)
        if owner and not os.path.exists(f"/proc/{owner.group(1)}"):
            subprocess.run(["ip", "netns", "del", name] if name in names else ["ip", "link", "del", name],
                           capture_output=True)


def free_subnet():
    """A 10.219.N.0/24 that no interface or route of this host uses."""
    used = subprocess.run(["ip", "-4", "route"], capture_output=True, text=True).stdout + \
        subprocess.run(["ip", "-4", "addr"], capture_output=True, text=True).stdout
    for n in [os.getpid() % 200 + 20, *range(20, 220)]:
        if f"10.219.{n}." not in used:
            return f"10.219.{n}"
    pytest.skip("no free 10.219.N.0/24 for the namespaces")


class Hosts:
    """Starts the cluster's processes, each as on a host of its own: in its
    own network namespace when `isolated`, else on this host's loopback."""

    def __init__(self, base, isolated, hide):
        self.base, self.isolated, self.hide = base, isolated, hide
        self.procs = []
        self.namespaces = []
        self.tag = f"{PREFIX}{os.getpid()}"
        if isolated:
            remove_stale_networks()
            self.subnet = free_subnet()
            self.bridge = f"{self.tag}br"
            ip("link", "add", self.bridge, "type", "bridge")
            ip("addr", "add", f"{self.subnet}.1/24", "dev", self.bridge)
            ip("link", "set", self.bridge, "up")

    def address(self, index):
        """The address of the index-th host (the client is on this host)."""
        if not self.isolated:
            return "127.0.0.1"
        namespace = f"{self.tag}n{index}"
        if namespace not in self.namespaces:
            veth = f"{self.tag}v{index}"
            ip("netns", "add", namespace)
            self.namespaces.append(namespace)
            ip("link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", namespace)
            ip("link", "set", veth, "master", self.bridge, "up")
            ip("-n", namespace, "addr", "add", f"{self.subnet}.{index + 2}/24", "dev", "eth0")
            ip("-n", namespace, "link", "set", "eth0", "up")
            ip("-n", namespace, "link", "set", "lo", "up")
        return f"{self.subnet}.{index + 2}"

    def start(self, index, name, args, env=None):
        """`args` run on host `index` in a folder of its own, with the hidden folders hidden."""
        folder = self.base / name
        (folder / "tmp").mkdir(parents=True, exist_ok=True)
        command = ["timeout", LIFETIME, *args]
        if self.hide:
            mounts = " && ".join(f"mount -t tmpfs tmpfs '{d}'" for d in self.hide)
            command = ["unshare", "-m", "--propagation", "private", "sh", "-c", f'{mounts} && exec "$@"', "sh",
                       *command]
        if self.isolated:
            command = ["ip", "netns", "exec", f"{self.tag}n{index}", *command]
        environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "KQSIM_LIB")}
        environment.update(TMPDIR=str(folder / "tmp"), **(env or {}))
        log = open(folder / "log", "w")
        proc = subprocess.Popen(command, cwd=folder, env=environment, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        log.close()
        self.procs.append(proc)
        return proc

    def scheduler(self, index=0, name="scheduler"):
        host = self.address(index)
        folder = self.base / name
        self.start(index, name, [str(BIN / "dask"), "scheduler", "--host", host, "--port", "0",
                                 "--scheduler-file", str(folder / "scheduler.json"), "--no-dashboard"])
        deadline = time.monotonic() + 60
        while not (folder / "scheduler.json").exists():
            assert time.monotonic() < deadline, (folder / "log").read_text()
            time.sleep(0.1)
        time.sleep(0.2)  # the file is written whole, but give it a moment
        return json.loads((folder / "scheduler.json").read_text())["address"]

    def worker(self, index, name, scheduler, nthreads, env=None):
        return self.start(index, name, [str(BIN / "dask"), "worker", scheduler, "--host", self.address(index),
                                        "--nthreads", str(nthreads), "--no-dashboard"], env)

    @staticmethod
    def stop(proc):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(15)

    def close(self):
        for proc in self.procs:
            self.stop(proc)
        # a namespace lasts while a process is in it: they are all gone now
        for namespace in self.namespaces:
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)
        if self.isolated:
            subprocess.run(["ip", "link", "del", self.bridge], capture_output=True)


@contextlib.contextmanager
def hosts(tmp_path, isolated):
    client_folder = tmp_path / "client"
    (client_folder / "data").mkdir(parents=True)
    shutil.copy(EXAMPLES / "data" / "week_ticks.csv", client_folder / "data" / "ticks.csv")
    hide = [str(client_folder), str(EXAMPLES), str(ROOT / "research"), str(ROOT / "tests")] if namespaces_possible() else []
    cluster = Hosts(tmp_path, isolated, hide)
    try:
        yield cluster, client_folder
    finally:
        cluster.close()


def watching(address, on_start):
    """A client of the test's own that calls on_start(message) for each task
    start the sweep's tasks announce."""
    client = distributed.Client(address, timeout=30)
    client.subscribe_topic("c_sdk-sweep", lambda event: on_start(event[1]) if event[1]["event"] == "start" else None)
    return client


def run_sweep(args, cwd, script=SWEEP):
    return subprocess.run([sys.executable, str(script), *args, "--no-chart", "--quiet"], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


ISOLATION = [pytest.param(False, id="one-host"), pytest.param(True, id="network-namespaces")]


@pytest.mark.parametrize("isolated", ISOLATION)
def test_an_external_cluster_with_a_worker_killed_gives_the_backtests_run_one_by_one(tmp_path, isolated):
    if isolated and not namespaces_possible():
        pytest.skip("ran on one host only: separate network namespaces need root, ip netns and unshare")
    with hosts(tmp_path, isolated) as (cluster, client_folder):
        address = cluster.scheduler(0)
        cluster.worker(1, "worker-two-threads", address, 2)  # what plain `dask worker` gives on 2 cores
        cluster.worker(2, "worker-one-thread", address, 1)
        starts, killed = [], {}

        def kill_the_third(message):  # the process of the third backtest to start, as it starts
            starts.append(message)
            if len(starts) == 3 and not killed:
                killed.update(message)
                os.kill(message["pid"], signal.SIGKILL)

        grid = ["--scheduler", address, "--fast", "3,5,8", "--slow", "20,30", *TWO_DAYS]
        with watching(address, kill_the_third) as watcher:
            watcher.wait_for_workers(2, timeout=60)
            seeded = run_sweep([*grid, "--json", "seeded.json"], client_folder)
        # then a CSV given relative to the client's folder, which the workers cannot see
        replayed = run_sweep([*grid, "--csv", "data/ticks.csv", "--json", "replayed.json"], client_folder)
        for proc in seeded, replayed:
            assert proc.returncode == 0, proc.stdout + proc.stderr
        assert killed, "no backtest was killed"
        documents = [json.loads((client_folder / name).read_text()) for name in ("seeded.json", "replayed.json")]
        assert documents[0]["cluster"]["processes"] == 2 and documents[0]["cluster"]["threads"] == 3
        results = documents[0]["results"]
        cases = [(r["params"]["fast"], r["params"]["slow"], r["params"]["budget"], r["seed"]) for r in results]
        assert cases == [(f, s, 0.25, 7) for f in (3, 5, 8) for s in (20, 30)]
        assert [(r["params"], r["seed"]) for r in documents[1]["results"]] == [(r["params"], r["seed"]) for r in results]

        # the killed process's backtest was tried again elsewhere (as was any result it still held
        # but had not handed over): recorded as an attempt lost, then one finished
        attempts = [a for r in results for a in r["attempts"]]
        assert any(a["pid"] == killed["pid"] and a["outcome"] == "lost" and a["reason"] ==
                   f"the worker {killed['worker']} was lost while running it" for a in attempts)
        assert all(r["attempts"][-1]["outcome"] == "finished" and r["attempts"][-1]["pid"] == r["pid"]
                   for r in results)
        assert len({s["worker"] for s in starts}) >= 2  # both workers ran backtests
        for document in documents:  # the killed worker's restart, if it ran any, among the cluster's workers
            ran = [a for r in document["results"] for a in r["attempts"]]
            assert {a["worker"] for a in ran} <= document["cluster"]["workers"].keys()
            assert {a["worker"] for a in ran if a["outcome"] == "finished"} <= document["versions"]["workers"].keys()

    csv = ["--csv", "data/ticks.csv"]
    alone = backtests_alone(cases, TWO_DAYS, client_folder) + backtests_alone(cases, TWO_DAYS, client_folder, csv)
    content = hashlib.sha256((client_folder / "data" / "ticks.csv").read_bytes()).hexdigest()
    for r, expected in zip(results + documents[1]["results"], alone):
        if expected["settings"]["csv"]:
            # the workers replayed their copy of the client's file, and the results name the file
            assert r["summary"]["settings"].pop("csv_sha256") == content
        assert deterministic(r["summary"]) == expected, r["params"]
    assert len({a["return"] for a in alone}) == len(alone)


# A worker whose c_sdk reports another version.
OTHER_VERSION = textwrap.dedent("""
    import importlib.metadata
    _version = importlib.metadata.version
    importlib.metadata.version = lambda name: "0.0.0+other" if name == "c_sdk" else _version(name)
    """)

def test_cluster_faults_end_the_sweep_in_one_line_with_what_finished_kept(tmp_path):
    """On one scheduler in turn: no workers; a worker with another c_sdk; a
    point that kills its worker every time (the scheduler's allowed-failures
    is its default, 3: the sweep's --retries 1 still decides); the scheduler
    killed in the middle of a sweep, once the client has taken two results."""
    with hosts(tmp_path, isolated=False) as (cluster, client_folder):
        address = cluster.scheduler()
        began = time.monotonic()
        proc = run_sweep(["--scheduler", address, "--connect-timeout", "1"], client_folder)
        assert proc.returncode == 3 and proc.stdout == ""
        assert proc.stderr == f"sweep: the scheduler at {address} has no workers (waited 1 s)\n"
        assert time.monotonic() - began < 60

        fake = tmp_path / "other-version"
        fake.mkdir()
        (fake / "sitecustomize.py").write_text(OTHER_VERSION)
        other = cluster.worker(0, "worker-other-version", address, 1, env={"PYTHONPATH": str(fake)})
        proc = run_sweep(["--scheduler", address, "--connect-timeout", "30"], client_folder)
        assert proc.returncode == 3, proc.stderr
        [line] = proc.stderr.splitlines()
        assert re.fullmatch(r"sweep: worker tcp://127\.0\.0\.1:\d+ has c_sdk 0\.0\.0\+other; "
                            r"the client has c_sdk \S+", line), line
        cluster.stop(other)

        worker = cluster.worker(0, "worker", address, 1)
        script = tmp_path / "faulty_sweep.py"  # its fast 5 kills its worker; fast 9 is held until `release`
        script.write_text(FAULTY_SWEEP)
        out = client_folder / "kills.json"
        proc = run_sweep(["--scheduler", address, "--connect-timeout", "30", "--fast", "3,5", "--slow", "20",
                          "--start", "2026-01-05", "--end", "2026-01-05", "--retries", "1", "--json", str(out)],
                         client_folder, script=script)
        assert proc.returncode == 1, proc.stdout + proc.stderr
        assert "failed: fast 5 slow 20 budget 0.25 seed 7: its worker was lost on each of 2 attempts" in proc.stdout
        [failure] = json.loads(out.read_text())["failures"]
        assert [a["outcome"] for a in failure["attempts"]] == ["lost", "lost", "canceled"]

        # the only worker goes (its nanny too) as the first backtest starts
        def kill_the_worker(message):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(worker.pid, signal.SIGKILL)

        out = client_folder / "no-workers.json"
        with watching(address, kill_the_worker):
            proc = run_sweep(["--scheduler", address, "--connect-timeout", "2", "--fast", "3,5", "--slow", "20",
                              *TWO_DAYS, "--json", str(out)], client_folder)
        assert proc.returncode == 3, proc.stdout + proc.stderr
        [line] = proc.stderr.splitlines()
        assert line.startswith("sweep: every worker was lost (none for 2 s): 2 backtests not run"), line
        ended = json.loads(out.read_text())
        assert (ended["status"], ended["message"]) == ("failed", "every worker was lost (none for 2 s)")

        cluster.worker(0, "worker-again", address, 1)
        starts, killed = [], threading.Event()

        def forgotten(keys, dask_scheduler=None):
            return not any(key in dask_scheduler.tasks for key in keys)

        def kill_once_taken():
            """The scheduler forgets a result once the client has it and lets it go:
            kill it then, while the third point (held) still runs."""
            keys = [s["key"] for s in starts[:2]]
            deadline = time.monotonic() + 60
            while not watcher.run_on_scheduler(forgotten, keys) and time.monotonic() < deadline:
                time.sleep(0.02)
            os.killpg(cluster.procs[0].pid, signal.SIGKILL)
            killed.set()

        def kill_the_scheduler(message):  # one worker of one thread: the third start is the held point's
            starts.append(message)
            if len(starts) == 3:
                threading.Thread(target=kill_once_taken, daemon=True).start()

        out = client_folder / "lost.json"
        watcher = watching(address, kill_the_scheduler)
        try:
            proc = run_sweep(["--scheduler", address, "--connect-timeout", "30", "--fast", "3,8,9,10", "--slow", "20",
                              *TWO_DAYS, "--json", str(out)], client_folder, script=script)
        finally:
            (tmp_path / "release").touch()
            with contextlib.suppress(Exception):
                watcher.close(timeout=2)
        assert killed.is_set()
        assert proc.returncode == 3, proc.stdout + proc.stderr
        document = json.loads(out.read_text())
        assert document["status"] == "failed" and document["failures"] == []
        assert document["message"].startswith("lost the scheduler at ")
        finished = [r["params"]["fast"] for r in document["results"]]
        not_run = [p["params"]["fast"] for p in document["not_run"]]
        assert finished == [3, 8] and not_run == [9, 10]
        assert [a["outcome"] for r in document["results"] for a in r["attempts"]] == ["finished", "finished"]
        [line] = proc.stderr.splitlines()
        assert line.startswith(f"sweep: lost the scheduler at {address}: {len(not_run)} backtests not run; the "
                               f"results so far are in {out}"), line
        assert (f"Sweep: 4 backtests, {len(finished)} finished, 0 failed, {len(not_run)} not run "
                f"(lost the scheduler at {address})") in proc.stdout
