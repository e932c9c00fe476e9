"""The sweep's cluster: a local one or an existing scheduler, the versions
every worker must share with the client, what the client sends the workers
(the strategy's code, the host package stand-in, the CSV), and the task
that runs one backtest in a worker process.

A worker needs Python, c_sdk (with this package) and dask of the client's
versions; the rest comes with the sweep."""

from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import importlib.util
import io
import logging
import multiprocessing.process
import operator
import os
import pathlib
import pickle
import platform
import statistics
import sys
import time
import types
import zipfile
from collections.abc import Callable, Iterator
from typing import Any

from c_sdk_research.settings import Settings
from c_sdk_research.strategy import StrategySource


@contextlib.contextmanager
def numpy_hidden_in_a_local_worker() -> Iterator[None]:
    """A local cluster's worker is a spawned process that, before it becomes
    a worker, imports its parent's main script and so this module again (the
    flag is multiprocessing's own check for that import). distributed imports
    numpy where it can, only for the buffers it receives messages into, and a
    backtest never uses it: about 17 MB of each worker's 85. While such a
    process imports dask and distributed, numpy is hidden, so that
    distributed takes its own fallback (bytearray buffers); afterwards numpy
    imports as usual, for a strategy that uses it."""
    preparing = getattr(multiprocessing.process.current_process(), "_inheriting", False)
    if not preparing or "numpy" in sys.modules:
        yield
        return
    sys.modules["numpy"] = None  # type: ignore[assignment]  # an import of it raises ImportError
    try:
        yield
    finally:
        if "numpy" in sys.modules and sys.modules["numpy"] is None:
            del sys.modules["numpy"]


try:
    with numpy_hidden_in_a_local_worker():
        import cloudpickle  # type: ignore[import-untyped]
        import dask
        import dask.config
        import distributed
        from dask.task_spec import Task as GraphTask
except ImportError:  # an optional dependency of the research tools only
    sys.exit("sweep: needs Dask's distributed scheduler: pip install -r examples/requirements-sweep.txt")

# distributed is only partly annotated: its client side is used untyped
Client: Any = distributed.Client
LocalCluster: Any = distributed.LocalCluster
WorkerPlugin: Any = distributed.WorkerPlugin

INTERRUPTED = 130  # the exit code of a run stopped by Ctrl-C, as shells report SIGINT
# Exit statuses (the sweep's --help lists them)
OK, FAILED_POINTS, USAGE, CLUSTER = 0, 1, 2, 3
EVENTS = "c_sdk-sweep"  # the topic of the tasks' start events
KEY = "c_sdk-sweep"  # the prefix of the tasks' keys
BUNDLE_LIMIT = 16 * 2**20  # bytes of a strategy's folder's modules that a sweep sends
TIMING_RUNS = 5  # backtests run alone for --timing; their median is the unit
# The stand-in host package of the source tree, which the bundle carries
# for workers that have no host package of their own.
HOST_STAND_IN = pathlib.Path(__file__).resolve().parents[2] / "tests" / "host" / "kq"

JSON = dict[str, Any]


class SweepError(ValueError):
    """A sweep that cannot start or go on; the message is one line, the status the exit status."""

    def __init__(self, message: str, status: int, ending: str = "") -> None:
        super().__init__(message)
        self.status = status
        self.ending = ending  # for a sweep ended midway: the outcome's status


# --- on the workers ----------------------------------------------------------
# These functions travel to the workers by value (a worker has no copy of this
# file), so they use only the standard library, dask and what they unpack.

def versions() -> dict[str, str]:
    """The versions a backtest's result depends on, in this process."""
    import importlib.metadata

    def version(name: str) -> str:
        try:
            return importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            return "not installed"

    return {"python": platform.python_version(), "c_sdk": version("c_sdk"),
            "c_sdk_research": research_hash(), "dask": version("dask"), "distributed": version("distributed")}


def research_hash() -> str:
    """The SHA-256 of this package's modules as this process would import
    them (not importing them: the shipped strategies travel in the bundle
    and are left out), first 16 hex digits; "not installed" without it."""
    spec = importlib.util.find_spec("c_sdk_research")
    if spec is None or spec.origin is None:
        return "not installed"
    folder = pathlib.Path(spec.origin).parent
    digest = hashlib.sha256()
    for path in sorted(folder.rglob("*.py")):
        relative = path.relative_to(folder)
        if relative.parts[0] != "strategies":
            digest.update(relative.as_posix().encode() + b"\0" + path.read_bytes() + b"\0")
    return digest.hexdigest()[:16]


def mismatch(worker: str, theirs: dict[str, str], ours: dict[str, str]) -> str | None:
    """One line naming the worker and the versions where they differ from the client's, or None."""
    differ = [name for name in ours if theirs.get(name) != ours[name]]
    if not differ:
        return None
    return (f"worker {worker} has " + ", ".join(f"{n} {theirs.get(n, 'unknown')}" for n in differ)
            + "; the client has " + ", ".join(f"{n} {ours[n]}" for n in differ))


def process_state() -> dict[str, Any]:
    """What this process keeps across tasks, whatever copy of these functions
    asks (each task brings its own): its lock, and its versions once looked up.
    The SDK is state of the process, so two backtests must never run in it at
    once; both setdefault calls are atomic, so two threads get the same lock."""
    import threading
    import types
    holder = sys.modules.setdefault("c_sdk_sweep_process", types.ModuleType("c_sdk_sweep_process"))
    state: dict[str, Any] = holder.__dict__
    state.setdefault("lock", threading.Lock())
    return state


def private_folder() -> pathlib.Path:
    """This process's own folder for the client's files: made by mkdtemp
    (mode 0700, a name no other process can take first) once per process,
    and on every use checked to be still a folder, not a link, of this user
    and of no one else's access, else a RuntimeError."""
    import atexit
    import shutil
    import stat
    import tempfile
    state = process_state()
    if "folder" not in state:
        folder = pathlib.Path(tempfile.mkdtemp(prefix=f"c_sdk-sweep-{os.getuid()}-"))
        atexit.register(shutil.rmtree, folder, True)
        state["folder"] = folder
    folder = state["folder"]
    info = os.lstat(folder)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid() or info.st_mode & 0o077:
        raise RuntimeError(f"{folder}: not this process's private folder (owner {info.st_uid}, "
                           f"mode {stat.S_IMODE(info.st_mode):o}); the sweep's files are not used from it")
    return pathlib.Path(folder)


def unpack(package: JSON) -> tuple[str, str | None]:
    """Puts the client's files where this process can use them, in its
    private folder, once per content: the strategies' folder and the CSV's
    path. Every use checks each file against the hash of what the client
    sent (and that a folder holds nothing else), so a file changed or
    added on the way is never run or read. The bundle's host package
    stand-in goes on sys.path only when no host package is found."""
    root = private_folder()
    if hashlib.sha256(package["bundle"]).hexdigest() != package["bundle_sha256"]:
        raise ValueError("the code received does not match its hash")
    state = process_state()
    expected: dict[str, str] = state.setdefault("bundle_hashes", {}).setdefault(package["bundle_sha256"], {})
    if not expected:
        with zipfile.ZipFile(io.BytesIO(package["bundle"])) as z:
            expected.update({name: hashlib.sha256(z.read(name)).hexdigest() for name in z.namelist()})
    bundle = root / package["bundle_sha256"]
    if not bundle.exists():
        with zipfile.ZipFile(io.BytesIO(package["bundle"])) as z:
            z.extractall(bundle)
    on_disk = {path.relative_to(bundle).as_posix(): path for path in bundle.rglob("*")
               if not path.is_dir() and "__pycache__" not in path.parts}
    changed = sorted(set(on_disk) ^ set(expected)) or sorted(
        name for name, path in on_disk.items() if hashlib.sha256(path.read_bytes()).hexdigest() != expected[name])
    if changed:
        raise RuntimeError(f"{bundle}: {changed[0]} is not the file the client sent")
    strategies = bundle / "strategies"
    # a new bundle in this process: forget the strategy modules (and packages) of an earlier one
    names = {path.stem if path.suffix == ".py" else path.name for path in strategies.glob("*")}
    for name in [n for n in sys.modules if n.split(".")[0] in names]:
        if not str(getattr(sys.modules[name], "__file__", "") or "").startswith(str(strategies) + os.sep):
            del sys.modules[name]
    if importlib.util.find_spec("kq") is None and (bundle / "host").is_dir():
        sys.path.append(str(bundle / "host"))  # the client's stand-in, for a worker without a host package
    csv_path = None
    if package["csv"] is not None:
        if hashlib.sha256(package["csv"]).hexdigest() != package["csv_sha256"]:
            raise ValueError("the CSV received does not match its hash")
        target = root / (package["csv_sha256"] + ".csv")
        if not target.exists() or hashlib.sha256(target.read_bytes()).hexdigest() != package["csv_sha256"]:
            target.write_bytes(package["csv"])
        csv_path = str(target)
    return str(strategies), csv_path


def sent_strategy(package: JSON, strategies: str) -> Any:
    """The strategy class the client sent, loaded as the client loaded it:
    from its file in the bundle's strategies/, or by its module's name
    (the bundle's strategies/ first on the path, when the package came with
    it; else this machine's, such as the research package's own)."""
    from c_sdk_research.strategy import check_class, import_file
    sent = package["strategy"]
    if sent["by_name"]:
        if sent["travels"] and sys.path[:1] != [strategies]:
            sys.path[:] = [strategies] + [p for p in sys.path if p != strategies]
        module = importlib.import_module(sent["module"])
    else:
        module = import_file(pathlib.Path(strategies) / sent["file_name"])
    return check_class(getattr(module, sent["class"], None), sent["spec"], sent["class"])


def announce(event: str = "start", wait: bool = True) -> None:
    """Tells the client that this process starts its current task (or has
    made its result). A start waits until the scheduler has the message, so
    that a process that dies right after still counts an attempt."""
    from distributed.utils import sync
    worker = distributed.get_worker()
    message = {"event": event, "key": worker.get_current_task(), "worker": worker.address, "pid": os.getpid()}
    try:
        if wait:
            sync(worker.loop, worker.scheduler.log_event, topic=EVENTS, msg=message)
            return
    except Exception:
        pass
    worker.log_event(EVENTS, message)


def run_point(package_name: str, job: JSON) -> JSON:
    """One point's backtest on one seed, inside a worker process.

    Holds the process's lock for the whole backtest, so that a worker with
    several threads still runs one backtest at a time (a task waiting for
    the lock has not started: it announces its start once it holds it). run_backtest sets all
    of the SDK's state up afresh (source, backtest configuration, callback,
    subscriptions), so the result depends only on the parameters, the seed
    and the settings, never on what the process ran before. A bad parameter
    or a refused setting raises here and fails the point.
    """
    worker = distributed.get_worker()
    package: JSON = getattr(worker.plugins[package_name], "package")  # a SweepPlugin
    state = process_state()
    with state["lock"]:
        began, started_at = time.perf_counter(), time.time()
        announce()
        if "versions" not in state:
            state["versions"] = versions()
        theirs = state["versions"]
        problem = mismatch(worker.address, theirs, package["versions"])
        if problem:
            raise RuntimeError(problem)
        strategies, csv_path = unpack(package)
        from c_sdk_research.backtest import run_backtest
        from c_sdk_research.settings import Settings

        strategy = sent_strategy(package, strategies)
        settings: JSON = dict(job["settings"], csv=csv_path, seed=job["seed"])
        backtest_began = time.perf_counter()
        summary, _ = run_backtest(Settings(**settings), strategy, strategy.Params(**job["params"]),
                                  source=package["strategy"]["described"])
        backtest_seconds = time.perf_counter() - backtest_began
        announce("made", wait=False)  # if it is lost, a lost result only costs a retry
    described = summary.get("settings")
    if csv_path and isinstance(described, dict):  # the client's file, which this copy stands for
        described.update(csv=package["csv_path"], address="csv://" + package["csv_path"],
                         csv_sha256=package["csv_sha256"])
    seconds = summary.pop("seconds")  # the one figure that is not deterministic
    daily = [{"date": day["date"], "nav": day["nav"]} for day in summary.pop("daily")]  # for the statistics
    # started_at and ended_at on this process's clock, for the gaps between its tasks
    return {"summary": summary, "daily": daily, "seconds": seconds, "backtest_seconds": round(backtest_seconds, 4),
            "task_seconds": round(time.perf_counter() - began, 4),
            "started_at": started_at, "ended_at": time.time(), "worker": worker.address, "pid": os.getpid()}


class SweepPlugin(WorkerPlugin):  # type: ignore[misc]
    """What every worker, present or joining later, gets once for a sweep:
    the package (code, CSV, versions), which its tasks find by the plugin's
    name. The package is no task's dependency, so the scheduler places tasks
    by the workers' load alone, and no worker loss can lose it."""

    def __init__(self, package: JSON) -> None:
        self.package = package
        self.name = f"c_sdk-sweep-{package['bundle_sha256'][:12]}-{package['csv_sha256'] or 'seeded'}"

    def setup(self, worker: Any) -> None:
        """Unpacks the package and imports the strategy's modules (c_sdk with
        them) once, as the worker joins, rather than in its first task. A
        failure here is left to the first task, which reports it; so is the
        work when a backtest holds the process (this runs on the worker's
        event loop, which must not wait for it)."""
        state = process_state()
        with contextlib.suppress(Exception):  # else the first task says what went wrong
            state.setdefault("versions", versions())
        lock = state["lock"]
        if not lock.acquire(blocking=False):
            return
        try:
            with contextlib.suppress(Exception):
                strategies, _ = unpack(self.package)
                import c_sdk_research.backtest  # noqa: F401  (c_sdk with it)
                sent_strategy(self.package, strategies)
        finally:
            lock.release()


Task = Callable[[str, JSON], JSON]  # (the package's name, the job) -> the record


def by_value(function: Task) -> bytes:
    """The function pickled once, whole: pickle cannot find the copy by its
    name, so cloudpickle pickles its code, whatever module it comes from.
    No scheduler or worker needs this file."""
    copy = types.FunctionType(function.__code__, function.__globals__, function.__name__, function.__defaults__,
                              function.__closure__)
    copy.__qualname__ = f"{function.__qualname__}.<sent by value>"
    data: bytes = cloudpickle.dumps(copy)
    return data


def submit_tasks(client: Any, function: bytes, package_name: str, specs: dict[str, JSON]) -> list[Any]:
    """A future for each key, of function(package_name, spec), all sent to the
    scheduler in one message and started in this order. Each task carries
    the function as pickled bytes and unpickles it as it runs: given the
    function object, the scheduler would pickle it by value again for each
    task it hands a worker, milliseconds each in its one thread, just as
    the tasks start and announce themselves to it."""
    load = GraphTask(None, pickle.loads, function)  # run inside each task, before its call
    return list(client.map(operator.call, [load] * len(specs), [package_name] * len(specs), list(specs.values()),
                           key=list(specs), pure=False, retries=0))


def local_cluster(workers: int) -> Any:
    """One worker process per core, each with a single thread (the SDK is
    state of the process). Every connection stays on 127.0.0.1, no dashboard;
    the scheduler's HTTP endpoint takes any free port, so no warning about
    8787. The workers' own logs are kept to critical ones: the sweep reports
    each failed task itself. The worker processes share the terminal's
    process group, so they ignore Ctrl-C: the client handles it and stops them."""
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                        protocol="tcp", silence_logs=logging.CRITICAL, preload=[IGNORE_CTRL_C])


# run by each local worker process as it starts (a preload's text)
IGNORE_CTRL_C = """
import signal, threading
if threading.current_thread() is threading.main_thread():
    signal.signal(signal.SIGINT, signal.SIG_IGN)
"""


def configure_dask(retries: int) -> None:
    """Settings for a local cluster's scheduler (an existing cluster keeps its
    own; the sweep counts retries itself in any case). Dask's own
    worker-saturation stays: it keeps a task waiting in each worker, so that
    none waits for the scheduler between two backtests (the tasks a lost
    worker held but had not started count as no attempt)."""
    dask.config.set({"distributed.scheduler.allowed-failures": retries,
                     # the workers' profiler samples the running task's stack every 10 ms: a tenth
                     # of a backtest's time
                     "distributed.worker.profile.enabled": False})
    # the client's own logs (a lost connection, retries to connect) would repeat
    # what the sweep reports in one line; distributed sets some loggers' levels itself
    for name in ["distributed", *logging.root.manager.loggerDict]:
        if name.startswith("distributed"):
            logging.getLogger(name).setLevel(logging.CRITICAL)


def connect(scheduler: str | None, workers: int, timeout: float) -> tuple[Any, Any]:
    """(client, local cluster or None); a SweepError naming what failed, within `timeout`."""
    local = None
    try:
        if scheduler is None:
            local = local_cluster(workers)
            client = Client(local, timeout=timeout)
        else:
            client = Client(scheduler, timeout=timeout)
    except Exception as e:
        if local is not None:
            local.close()
        where = scheduler or "the local cluster"
        text = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise SweepError(f"no scheduler answers at {where} within {timeout:g} s ({text})", CLUSTER) from None
    try:
        client.wait_for_workers(1, timeout=timeout)
    except Exception:
        close(client, local)
        raise SweepError(f"the scheduler at {scheduler} has no workers (waited {timeout:g} s)", CLUSTER) from None
    return client, local


def close(client: Any, local: Any) -> None:
    try:
        client.close(timeout=5)
    except Exception:
        pass
    if local is not None:
        try:
            local.close(timeout=5)
        except Exception:
            pass


def check_versions(client: Any, ours: dict[str, str]) -> dict[str, dict[str, str]]:
    """Every worker's versions; a SweepError naming each worker whose versions differ."""
    theirs: dict[str, dict[str, str]] = client.run(versions)
    problems = [p for w, v in sorted(theirs.items()) if (p := mismatch(w, v, ours))]
    if problems:
        raise SweepError("; ".join(problems), CLUSTER)
    return theirs


def open_session(client: Any, package: JSON) -> tuple[str, JSON]:
    """Readies a cluster for this sweep's tasks: this module's functions go to
    the workers by value, every worker has the client's versions and the
    package (code, CSV, versions).
    (the name the tasks find the package by, what the cluster is)."""
    # by value, so that a worker's versions are checked before it runs any of
    # its own copy of this package
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    worker_versions = check_versions(client, package["versions"])
    plugin = SweepPlugin(package)
    client.register_plugin(plugin)
    return plugin.name, {**cluster_of(client), "versions": worker_versions}


def close_session(client: Any, name: str) -> None:
    """The plugin goes: a long-lived cluster keeps no sweep's package (with
    the scheduler gone, nothing is left to ask)."""
    if client.status == "running":
        with contextlib.suppress(Exception):
            client.unregister_worker_plugin(name)


def cluster_of(client: Any) -> JSON:
    workers = client.scheduler_info(n_workers=-1)["workers"]
    return {"address": client.scheduler.address,
            "workers": {w: {"nthreads": info.get("nthreads"), "host": info.get("host")}
                        for w, info in sorted(workers.items())},
            "processes": len(workers), "threads": sum(info.get("nthreads", 0) for info in workers.values())}


# --- what the client sends ----------------------------------------------------

def bundle(strategies: pathlib.Path | None) -> tuple[bytes, str]:
    """The files a worker needs, as a zip of fixed content (so its hash names
    the code): the modules of the strategy's folder (its .py files and its
    packages, the folders with an __init__.py) as strategies/, and the host
    package stand-in as host/kq when the client uses it; (the bytes, their
    SHA-256). A folder of more than BUNDLE_LIMIT bytes of modules raises
    ValueError: it is not a strategy's."""
    files: list[tuple[pathlib.Path, str]] = []
    if strategies is not None and (strategies / "__init__.py").is_file():  # a package: it alone
        files += [(module, f"strategies/{strategies.name}/" + module.relative_to(strategies).as_posix())
                  for module in sorted(strategies.rglob("*.py")) if "__pycache__" not in module.parts]
    elif strategies is not None:
        for path in sorted(strategies.iterdir()):
            if path.suffix == ".py" and path.is_file():
                files.append((path, "strategies/" + path.name))
            elif path.is_dir() and (path / "__init__.py").is_file() and not path.name.startswith("."):
                files += [(module, "strategies/" + module.relative_to(strategies).as_posix())
                          for module in sorted(path.rglob("*.py")) if "__pycache__" not in module.parts]
    if strategies is not None:
        size = sum(path.stat().st_size for path, _ in files)
        if size > BUNDLE_LIMIT:
            raise ValueError(f"the modules of {strategies} take {size:,} bytes, more than a sweep sends "
                             f"({BUNDLE_LIMIT:,}): keep the strategy in a folder of its own")
    kq = sys.modules.get("kq")
    if kq is not None and pathlib.Path(getattr(kq, "__file__", "") or "").resolve().parent == HOST_STAND_IN:
        files += [(path, "host/kq/" + path.relative_to(HOST_STAND_IN).as_posix())
                  for path in sorted(HOST_STAND_IN.rglob("*.py"))]
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for path, name in files:
            z.writestr(zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0)), path.read_bytes())
    data = buffer.getvalue()
    return data, hashlib.sha256(data).hexdigest()


def package_of(settings: Settings, source: StrategySource) -> JSON:
    """Everything a task needs besides its point: the code (the strategy's
    folder, the host package stand-in), how to load the strategy, the
    CSV's content (the client's file, read here: the workers need no
    access to it) and the client's versions."""
    code, code_sha = bundle(None if source.travels is None else pathlib.Path(source.travels))
    data = None if settings.csv is None else pathlib.Path(settings.csv).read_bytes()
    strategy = {"spec": source.spec, "class": source.class_name, "module": source.module,
                "by_name": source.by_name, "travels": source.travels is not None,
                "file_name": pathlib.Path(source.file).name, "described": source.describe()}
    return {"bundle": code, "bundle_sha256": code_sha, "strategy": strategy,
            "csv": data, "csv_path": settings.csv,
            "csv_sha256": None if data is None else hashlib.sha256(data).hexdigest(), "versions": versions()}


def task_settings(settings: Settings) -> JSON:
    """The settings as a task takes them: the CSV's path and the seed are the worker's and the job's."""
    return {k: list(v) if isinstance(v, tuple) else v  # as JSON gives them back, for --resume's comparison
            for k, v in dataclasses.asdict(settings).items() if k not in ("csv", "seed")}


def timing_runs(client: Any, name: str, job: Any, settings: JSON) -> float | None:
    """The median time of one backtest run alone (the cluster otherwise
    idle), sent as the sweep sends its tasks."""
    function = by_value(run_point)
    try:
        # keys are the cluster's: unique to this client (as the sweep's are), not only to this run
        keys = [f"{KEY}-alone-{os.getpid()}-{time.time_ns()}-{i}" for i in range(TIMING_RUNS)]
        runs = [submit_tasks(client, function, name, {key: job.spec(settings)})[0].result() for key in keys]
    except Exception as e:  # the point fails: the sweep reports it, the timing has no unit
        print(f"  timing skipped: the first point failed alone ({type(e).__name__}: {e})")
        return None
    return float(statistics.median(r["backtest_seconds"] for r in runs))
