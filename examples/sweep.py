"""A parameter sweep of the crossover's backtest on Dask's distributed scheduler.

Each point of a grid of the strategy's parameters (the two moving-average
windows and the order size), on each seed of the market, is one backtest, run
as one task in a worker process. By default the cluster is a LocalCluster on
this machine, one worker process per core; --scheduler tcp://host:port uses an
existing cluster instead. The client sends the workers everything a backtest
needs (the strategy's code and the CSV's content, each checked by its hash):
a worker needs Python, c_sdk and dask of the client's versions, nothing else.

    python examples/sweep.py [--fast 3,5,...] [--slow 20,30,...] [--budget 0.25,...] [--seeds 1,2,3]
        [--start DAY] [--end DAY] [--csv [FILE]] [--commission-ratio R] [--slippage-ratio R] ...
        [--workers N | --scheduler tcp://host:port] [--connect-timeout S] [--retries N]
        [--resume FILE] [--top N] [--timing] [--quiet] [--no-chart] [--output DIR]
        [--json FILE] [--csv-out FILE]

Prints progress by finished task (redrawn on a terminal, a plain line every
tenth of the sweep otherwise), the best points by their mean return over the
seeds and every failed point, writes every result to examples/output/sweep.json
(or --json FILE; also while the sweep runs, so that --resume can take it up)
and a heatmap of return and of maximum drawdown at the daily closes to
examples/output/sweep.png. Ctrl-C stops the sweep and keeps what finished.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import dataclasses
import hashlib
import io
import itertools
import json
import logging
import math
import operator
import os
import pathlib
import pickle
import platform
import queue
import signal
import statistics
import sys
import threading
import time
import traceback
import types
import zipfile
from collections.abc import Callable, Sequence
from typing import Any

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from backtest import Settings, add_settings_arguments, settings_of  # noqa: E402
from demo import INTERRUPTED, Params, add_output_arguments, pyplot, run_description, save_figure  # noqa: E402
from host_layer import Progress, amount  # noqa: E402
from host_layer import versions as sdk_versions  # noqa: E402

try:
    import cloudpickle  # type: ignore[import-untyped]
    import dask
    import dask.config
    import distributed
    from dask.task_spec import Task as GraphTask
    from distributed.scheduler import KilledWorker
except ImportError:  # an optional dependency of the examples only
    sys.exit("sweep: needs Dask's distributed scheduler: pip install -r examples/requirements-sweep.txt")

# distributed is only partly annotated: its client side is used untyped
Client: Any = distributed.Client
LocalCluster: Any = distributed.LocalCluster
as_completed: Any = distributed.as_completed
WorkerPlugin: Any = distributed.WorkerPlugin

DEFAULT_FAST = (3, 5, 8, 10, 13, 15)
DEFAULT_SLOW = (20, 25, 30, 40, 50, 60)
ONE_WEEK = ("2026-01-05", "2026-01-09")
# The bound of the sweep's time: at most this much over a perfect split of
# the backtests across the worker processes, each taking as long as alone.
OVERHEAD = 1.3
TIMING_RUNS = 5  # backtests run alone for --timing; their median is the unit
CHECKPOINT_SECONDS = 2.0  # how often (at least) the results so far are written while the sweep runs
SUBMISSIONS = 3  # at most this many submissions of a task per attempt allowed
# Exit statuses (--help lists them)
OK, FAILED_POINTS, USAGE, CLUSTER = 0, 1, 2, 3
EXIT_STATUSES = f"""exit status:
  {OK}    every point of the grid ran and matched the simulator's report
  {FAILED_POINTS}    some point failed: an error, a summary that differs from the simulator's
       report, a backtest that did not finish, or its worker lost on every attempt
  {USAGE}    a bad command line, setting or --resume file, or a range with no trading day
  {CLUSTER}    the cluster: no scheduler answers, no workers, a worker with other versions,
       or the scheduler or every worker lost during the sweep (the results so far are written)
  {INTERRUPTED}  interrupted by Ctrl-C (every finished point is written; --resume goes on)"""

# The files the workers need to run a backtest, relative to the project: the
# examples' modules and the host package that c_sdk imports.
PROJECT = HERE.parent
BUNDLE = ("examples/backtest.py", "examples/demo.py", "examples/host_layer.py", "tests/host/kq")
EVENTS = "c_sdk-sweep"  # the topic of the tasks' start events
KEY = "c_sdk-sweep"  # the prefix of the tasks' keys

Point = dict[str, Any]  # one set of the strategy's parameters: fast, slow, budget
JSON = dict[str, Any]


class SweepError(Exception):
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

    return {"python": platform.python_version(), "c_sdk": version("c_sdk"), "dask": version("dask"),
            "distributed": version("distributed")}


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


def unpack(package: JSON) -> tuple[str, str | None]:
    """Puts the client's files where this machine can use them, once per
    content: the examples' folder (first on sys.path) and the CSV's path."""
    import shutil
    import tempfile
    root = pathlib.Path(tempfile.gettempdir()) / f"c_sdk-sweep-{os.getuid()}"
    root.mkdir(mode=0o700, exist_ok=True)

    def place(name: str, data: bytes, digest: str, write: Callable[[pathlib.Path, bytes], object]) -> pathlib.Path:
        target = root / name
        if not target.exists():
            if hashlib.sha256(data).hexdigest() != digest:
                raise ValueError(f"{name}: the content received does not match its hash")
            scratch = root / f".{name}.{os.getpid()}.{id(data)}"
            write(scratch, data)
            try:
                os.rename(scratch, target)  # atomic: another process may have placed it first
            except OSError:
                if not target.exists():
                    raise
            shutil.rmtree(scratch, ignore_errors=True)
            if scratch.exists():
                scratch.unlink()
        return target

    def extract(path: pathlib.Path, data: bytes) -> None:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            z.extractall(path)

    bundle = place(package["bundle_sha256"], package["bundle"], package["bundle_sha256"], extract)
    examples = str(bundle / "examples")
    if sys.path[:1] != [examples]:
        # a new bundle in this process: forget the examples' modules of an earlier one
        for name in ("backtest", "demo", "host_layer"):
            module = sys.modules.get(name)
            if module is not None and not str(getattr(module, "__file__", "")).startswith(examples):
                del sys.modules[name]
        sys.path[:] = [examples] + [p for p in sys.path if p != examples]
    csv_path = None
    if package["csv"] is not None:
        csv_path = str(place(package["csv_sha256"] + ".csv", package["csv"], package["csv_sha256"],
                             lambda path, data: path.write_bytes(data)))
    return examples, csv_path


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
        _, csv_path = unpack(package)
        from backtest import Settings, run_backtest
        from demo import Params

        settings: JSON = dict(job["settings"], csv=csv_path, seed=job["seed"])
        backtest_began = time.perf_counter()
        summary, _ = run_backtest(Settings(**settings), Params(**job["params"]))
        backtest_seconds = time.perf_counter() - backtest_began
        announce("made", wait=False)  # if it is lost, a lost result only costs a retry
    described = summary.get("settings")
    if csv_path and isinstance(described, dict):  # the client's file, which this copy stands for
        described.update(csv=package["csv_path"], address="csv://" + package["csv_path"],
                         csv_sha256=package["csv_sha256"])
    seconds = summary.pop("seconds")  # the one figure that is not deterministic
    summary.pop("daily")
    # started_at and ended_at on this process's clock, for the gaps between its tasks
    return {"summary": summary, "seconds": seconds, "backtest_seconds": round(backtest_seconds, 4),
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
                unpack(self.package)
                import backtest  # noqa: F401
        finally:
            lock.release()


# --- the grid ----------------------------------------------------------------

def grid(fast: Sequence[int], slow: Sequence[int], budget: Sequence[float]) -> tuple[list[Point], list[Point]]:
    """Every combination in a fixed order (the results' order whatever the
    order in which tasks finish): (the points, the impossible ones, fast >= slow)."""
    points = [{"fast": f, "slow": s, "budget": b} for f, s, b in itertools.product(fast, slow, budget)]
    return [p for p in points if p["fast"] < p["slow"]], [p for p in points if p["fast"] >= p["slow"]]


def key(point: Point) -> tuple[Any, ...]:
    return point["fast"], point["slow"], point["budget"]


@dataclasses.dataclass
class Job:
    """One point on one seed, and what became of it."""

    index: int  # in grid order: points, then seeds
    params: Point
    seed: int
    attempts: list[JSON] = dataclasses.field(default_factory=list)  # each start: worker, pid, outcome
    submissions: int = 0
    fetch_errors: int = 0
    future: Any = None
    result: JSON | None = None  # the finished record
    failure: JSON | None = None  # the failed record

    def spec(self, settings: JSON) -> JSON:
        return {"index": self.index, "params": self.params, "seed": self.seed, "settings": settings}

    def runs_lost(self) -> int:
        """Attempts whose worker was lost while it ran: what the retries pay for."""
        return sum(a.get("reason", "").endswith("while running it") for a in self.attempts)

    def open_attempt(self) -> JSON | None:
        return self.attempts[-1] if self.attempts and "outcome" not in self.attempts[-1] else None

    def end_attempt(self, outcome: str, reason: str = "", worker: str = "") -> None:
        attempt = self.open_attempt()
        if attempt is None:  # a task that never told it started
            attempt = {"worker": worker, "pid": None}
            self.attempts.append(attempt)
        attempt["outcome"] = outcome
        if reason:
            attempt["reason"] = reason

    def record(self) -> JSON:
        return {"params": self.params, "seed": self.seed, "attempts": self.attempts}

    def done(self) -> bool:
        return self.result is not None or self.failure is not None


def jobs_of(points: list[Point], seeds: Sequence[int]) -> list[Job]:
    return [Job(i, p, s) for i, (p, s) in enumerate(itertools.product(points, seeds))]


def check(summary: JSON) -> str | None:
    """Why a finished backtest is not a result (None if it is): a summary
    that differs from the simulator's report, a run that did not finish, or
    a range without a trading day."""
    if not summary["finished"]:
        return "the backtest did not finish: the simulator's end-of-backtest report did not come"
    if summary["mismatches"]:
        return "differs from the simulator's report: " + ", ".join(
            f"{k} own {v['own']} sdk {v['sdk']}" for k, v in summary["mismatches"].items())
    if summary["trading_days"] == 0:
        return "the range holds no trading day"
    return None


@dataclasses.dataclass
class Outcome:
    jobs: list[Job]
    status: str = "complete"  # or interrupted, scheduler lost, workers lost
    message: str = ""
    completion_order: list[int] = dataclasses.field(default_factory=list)  # job indexes as they finished

    def results(self) -> list[JSON]:
        return [j.result for j in self.jobs if j.result is not None]

    def failures(self) -> list[JSON]:
        return [j.failure for j in self.jobs if j.failure is not None]

    def not_run(self) -> list[Job]:
        return [j for j in self.jobs if not j.done()]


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


def run_sweep(client: Any, jobs: list[Job], package_name: str, settings: JSON, *, retries: int = 1,
              task: Task = run_point, progress: Progress | None = None,
              on_done: Callable[[Job], None] | None = None, checkpoint: Callable[[Outcome], None] | None = None,
              no_workers_timeout: float = 10.0) -> Outcome:
    """Runs every job not yet done as one task and collects each one's result
    or failure on its job, so that the outcome lists them in grid order
    whatever the order in which they finish.

    A task whose worker process is lost is tried again on another worker,
    up to `retries` times, whatever the scheduler's own allowed-failures: an
    attempt is a start that the task itself announced, so a retry the
    scheduler makes by itself counts too. Every attempt is recorded on its
    job. Ctrl-C, a lost scheduler, or no worker for `no_workers_timeout`
    seconds end the sweep with the jobs done so far."""
    outcome = Outcome(jobs)
    lost = SweepError(f"lost the scheduler at {client.scheduler.address}", CLUSTER, "scheduler lost")
    run = f"{os.getpid()}-{time.time_ns()}"
    by_key: dict[str, Job] = {}
    announcements: queue.SimpleQueue[Any] = queue.SimpleQueue()
    pending = as_completed()
    total = len(jobs)
    finished = sum(j.done() for j in jobs)
    remote = by_value(task)

    def submit(batch: list[Job]) -> None:
        specs = {}
        for job in batch:
            job.submissions += 1
            specs[f"{KEY}-{run}-{job.index}-{job.submissions}"] = job.spec(settings)
        for job, name, future in zip(batch, specs, submit_tasks(client, remote, package_name, specs)):
            job.future = future
            by_key[name] = job
            pending.add(future)

    def fail(job: Job, error: str, trace: str = "") -> None:
        job.failure = {**job.record(), "error": error}
        if trace:
            job.failure["traceback"] = trace

    def lose(job: Job, worker: str = "") -> None:
        """Ends the open attempt as lost with its worker: while it ran, or
        (which no retry pays for) holding the result it had made."""
        attempt = job.open_attempt()
        worker = attempt["worker"] if attempt is not None else worker
        if attempt is not None and attempt.get("made"):
            job.end_attempt("lost", f"the worker {worker} was lost holding its result")
        else:
            job.end_attempt("lost", f"the worker {worker} was lost while running it", worker)

    def announced(event: Any) -> None:
        message = event[1]
        job = by_key.get(message.get("key", ""))
        if job is None or job.done():
            return
        previous = job.open_attempt()
        if message.get("event") == "made":
            if previous is not None and previous["pid"] == message["pid"]:
                previous["made"] = True
            return
        if previous is not None:  # the scheduler ran it again by itself: its worker was lost
            lose(job)
        job.attempts.append({"worker": message["worker"], "pid": message["pid"]})
        if job.runs_lost() > retries:
            job.end_attempt("canceled", "no retries left")
            fail(job, f"its worker was lost on each of {retries + 1} attempts")
            client.cancel(job.future)

    def settle(future: Any) -> None:
        job = by_key.get(future.key)
        if job is None or job.done() or future is not job.future:
            by_key.pop(future.key, None)
            return
        record, problem = None, ""
        if future.status == "finished":
            try:
                record = future.result()
            except Exception as e:  # lost on the way: made again, unless that keeps failing
                job.fetch_errors += 1
                problem = f"its result could not be fetched ({type(e).__name__}: {e})"
        if future.status in ("pending", "lost") or (record is None and problem and job.fetch_errors < 3):
            time.sleep(0.1 * job.fetch_errors)
            pending.add(future)  # its result was lost with a worker: it is made again
            return
        by_key.pop(future.key)
        if problem:
            job.end_attempt("error", problem)
            fail(job, problem)
        elif record is not None:
            opened = job.open_attempt()
            if opened is not None and opened["pid"] != record["pid"]:
                lose(job)  # its result was lost with that worker before it came, and made again elsewhere
            if job.open_attempt() is None:
                job.attempts.append({"worker": record["worker"], "pid": record["pid"]})
            job.end_attempt("finished")
            wrong = check(record["summary"])
            if wrong:
                job.failure = {**job.record(), **record, "error": wrong}
            else:
                job.result = {**job.record(), **record}
        elif future.status == "error":
            error = future.exception()
            if isinstance(error, KilledWorker):
                if job.open_attempt() is not None:
                    lose(job, getattr(error.last_worker, "address", ""))
                # else it was lost with a worker before it started, which is no attempt; but a task
                # is submitted a bounded number of times in any case
                if job.runs_lost() <= retries and job.submissions < SUBMISSIONS * (retries + 1):
                    submit([job])
                    return
                fail(job, f"its worker was lost on each of {job.runs_lost()} attempts" if job.runs_lost()
                     else f"its workers were lost {job.submissions} times before it ran")
            else:
                job.end_attempt("error", f"{type(error).__name__}: {error}")
                fail(job, f"{type(error).__name__}: {error}", "".join(traceback.format_tb(future.traceback())))
        elif client.status == "running":  # canceled, and not by the sweep
            raise SweepError("the scheduler canceled the sweep's tasks", CLUSTER, "canceled")
        else:  # the client lost the scheduler
            raise lost
        job.future = None  # so that the worker drops the result: no loss of it makes it again
        future.release()
        outcome.completion_order.append(job.index)
        if on_done is not None:
            on_done(job)

    client.subscribe_topic(EVENTS, announcements.put)
    ctrl_c = DeferredCtrlC()
    last_checkpoint = last_look = time.monotonic()
    checkpoint_every = CHECKPOINT_SECONDS
    workers_gone: float | None = None
    try:
        submit([job for job in jobs if not job.done()])  # started in grid order
        while finished < total:
            ctrl_c.check()
            while not announcements.empty():
                announced(announcements.get())
            if not pending.has_ready():
                time.sleep(0.02)
                now = time.monotonic()
                if now - last_look >= 1:
                    last_look = now
                    if client.status != "running":
                        raise lost
                    try:  # briefly: a call that waits for a scheduler gone would wait the connect timeout
                        workers = client.sync(client.scheduler.ncores, callback_timeout=2)
                    except TimeoutError:
                        continue
                    if workers:
                        workers_gone = None
                    elif workers_gone is None:
                        workers_gone = now
                    elif now - workers_gone > no_workers_timeout:
                        raise SweepError(f"every worker was lost (none for {no_workers_timeout:g} s)", CLUSTER,
                                         "workers lost")
                continue
            for future in pending.next_batch(block=False):
                while not announcements.empty():  # a start is announced before its task's result comes
                    announced(announcements.get())
                settle(future)
            finished = sum(j.done() for j in jobs)
            if progress is not None:
                show_progress(progress, jobs, finished, total)
            if checkpoint is not None and time.monotonic() - last_checkpoint >= checkpoint_every:
                began = time.monotonic()
                checkpoint(outcome)
                last_checkpoint = time.monotonic()
                # a large sweep's file takes a while to write: at most a twentieth of the time
                checkpoint_every = max(CHECKPOINT_SECONDS, 20 * (last_checkpoint - began))
    except KeyboardInterrupt:
        outcome.status, outcome.message = "interrupted", "interrupted by Ctrl-C"
    except SweepError as e:
        outcome.status, outcome.message = e.ending, str(e)
    except OSError:  # a call to the scheduler that failed: the connection is gone
        outcome.status, outcome.message = lost.ending, str(lost)
    finally:
        left = [j.future for j in jobs if not j.done() and j.future is not None]
        alive = client.status == "running" and outcome.status != lost.ending  # else a call would wait
        if left and alive:
            try:
                client.cancel(left)
            except Exception:
                pass  # the scheduler is gone; its tasks with it
        for job in jobs:
            if not job.done() and job.open_attempt() is not None:
                job.end_attempt("canceled", outcome.message or "the sweep ended")
        if alive:
            try:
                client.unsubscribe_topic(EVENTS)
            except Exception:
                pass
        ctrl_c.restore()
    return outcome


class DeferredCtrlC:
    """While the sweep collects results, Ctrl-C only sets a flag, which
    check() turns into KeyboardInterrupt between two calls into dask: raised
    inside one of them (a lock held, a reply awaited on the client's event
    loop), it could leave the client waiting for ever. Only the main thread
    can take the signal; elsewhere nothing changes."""

    def __init__(self) -> None:
        self.pressed = threading.Event()
        self.previous: Any = None
        if threading.current_thread() is threading.main_thread():
            self.previous = signal.signal(signal.SIGINT, lambda signum, frame: self.pressed.set())

    def check(self) -> None:
        if self.pressed.is_set():
            raise KeyboardInterrupt

    def restore(self) -> None:
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)
            self.previous = None


def show_progress(progress: Progress, jobs: list[Job], finished: int, total: int) -> None:
    failed = sum(j.failure is not None for j in jobs)
    best = max((j.result["summary"]["return"] for j in jobs if j.result is not None), default=None)
    # a plain line (stderr not a terminal) at each tenth of the sweep and at its end
    milestone = finished == total or finished * 10 // total != (finished - 1) * 10 // total
    progress.show(f"[{'#' * (finished * 30 // total):<30}] {finished}/{total} backtests  failed {failed}"
                  + (f"  best return {best:+.3%}" if best is not None else ""), milestone=milestone)


# --- the cluster -------------------------------------------------------------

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
    if __name__ != "__main__":  # imported: the workers have no copy of this module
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

def bundle() -> tuple[bytes, str]:
    """The files a worker needs, as a zip of fixed content (so its hash names
    the code): (the bytes, their SHA-256)."""
    files: list[pathlib.Path] = []
    for name in BUNDLE:
        path = PROJECT / name
        files += sorted(path.rglob("*.py")) if path.is_dir() else [path]
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for path in files:
            z.writestr(zipfile.ZipInfo(str(path.relative_to(PROJECT)), date_time=(1980, 1, 1, 0, 0, 0)),
                       path.read_bytes())
    data = buffer.getvalue()
    return data, hashlib.sha256(data).hexdigest()


def package_of(settings: Settings) -> JSON:
    """Everything a task needs besides its point: the code, the CSV's content
    (the client's file, read here: the workers need no access to it) and the
    client's versions."""
    code, code_sha = bundle()
    data = None if settings.csv is None else pathlib.Path(settings.csv).read_bytes()
    return {"bundle": code, "bundle_sha256": code_sha, "csv": data, "csv_path": settings.csv,
            "csv_sha256": None if data is None else hashlib.sha256(data).hexdigest(), "versions": versions()}


def task_settings(settings: Settings) -> JSON:
    """The settings as a task takes them: the CSV's path and the seed are the worker's and the job's."""
    return {k: v for k, v in dataclasses.asdict(settings).items() if k not in ("csv", "seed")}


# --- output ------------------------------------------------------------------

def ranking(jobs: list[Job]) -> list[JSON]:
    """One row per point whose every seed finished, by mean return, best first;
    the spread is the standard deviation over the seeds (0 for one seed)."""
    by_point: dict[tuple[Any, ...], list[Job]] = {}
    for job in jobs:
        by_point.setdefault(key(job.params), []).append(job)
    rows = []
    for group in by_point.values():
        if any(j.result is None for j in group):
            continue
        summaries = [j.result["summary"] for j in group if j.result is not None]
        returns = [s["return"] for s in summaries]
        rows.append({"params": group[0].params, "seeds": [j.seed for j in group],
                     "mean_return": statistics.fmean(returns),
                     "return_spread": statistics.pstdev(returns) if len(returns) > 1 else 0.0,
                     "worst_return": min(returns),
                     "mean_max_drawdown": statistics.fmean(s["max_drawdown"] for s in summaries),
                     "mean_fills": statistics.fmean(s["fills"] for s in summaries),
                     "mean_commission": statistics.fmean(s["commission"] for s in summaries),
                     "mean_final_nav": statistics.fmean(s["final_nav"] for s in summaries)})
    rows.sort(key=lambda r: (-r["mean_return"], key(r["params"])))
    return rows


def print_table(outcome: Outcome, skipped: list[Point], top: int) -> None:
    results, failures, not_run = outcome.results(), outcome.failures(), outcome.not_run()
    ranked = ranking(outcome.jobs)
    seeds = sorted({j.seed for j in outcome.jobs})
    print()
    print(f"Sweep: {len(outcome.jobs)} backtests, {len(results)} finished, {len(failures)} failed"
          + (f", {len(not_run)} not run" if not_run else "")
          + (f"; {len(skipped)} points skipped (fast >= slow)" if skipped else "")
          + (f" ({outcome.message})" if outcome.message else ""))
    if ranked:
        several = len(seeds) > 1
        print(f"  best {min(top, len(ranked))} by return"
              + (f", the mean over the seeds {','.join(map(str, seeds))}:" if several else ":"))
        print(f"  {'fast':>4} {'slow':>4} {'budget':>6} {'return':>9} "
              + (f"{'spread':>8} {'worst':>9} " if several else "")
              + f"{'max dd*':>8} {'fills':>6} {'commission':>11} {'net value':>15}")
        for r in ranked[:top]:
            p = r["params"]
            print(f"  {p['fast']:>4} {p['slow']:>4} {p['budget']:>6.2f} {r['mean_return']:>+9.3%} "
                  + (f"{r['return_spread']:>8.3%} {r['worst_return']:>+9.3%} " if several else "")
                  + f"{r['mean_max_drawdown']:>8.3%} {r['mean_fills']:>6.1f} {amount(r['mean_commission']):>11} "
                  f"{amount(r['mean_final_nav']):>15}")
        print("  * maximum drawdown at the daily closes"
              + ("; spread: the standard deviation of the return over the seeds" if several else ""))
    retried = [j for j in outcome.jobs if len(j.attempts) > 1]
    if retried:
        print(f"  {len(retried)} backtests were retried after a lost worker (attempts in the JSON)")
    for f in failures:
        p = f["params"]
        print(f"  failed: fast {p['fast']} slow {p['slow']} budget {p['budget']} seed {f['seed']}: {f['error']}")


CSV_FIELDS: tuple[str, ...] = ("fast", "slow", "budget", "seed", "status", "return", "max_drawdown", "trading_days", "orders",
              "fills", "commission", "final_nav", "attempts", "worker", "seconds", "error")


def write_csv(jobs: list[Job], path: pathlib.Path) -> None:
    """One row per point and seed, in grid order; max_drawdown at the daily closes."""
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, CSV_FIELDS)
        writer.writeheader()
        for job in jobs:
            record = job.result or job.failure or {}
            summary = record.get("summary", {})
            writer.writerow({**job.params, "seed": job.seed,
                             "status": "finished" if job.result else "failed" if job.failure else "not run",
                             **{k: summary.get(k, "") for k in ("return", "max_drawdown", "trading_days", "orders",
                                                                "fills", "commission", "final_nav")},
                             "attempts": len(job.attempts), "worker": record.get("worker", ""),
                             "seconds": record.get("seconds", ""), "error": record.get("error", "")})


def heatmap(outcome: Outcome, points: list[Point], skipped: list[Point], path: pathlib.Path) -> pathlib.Path | None:
    """Mean return and mean maximum drawdown (at the daily closes) over the
    two windows, one row per budget; failed points say so, skipped ones stay blank."""
    plt = pyplot()
    if plt is None:
        return None
    everything = points + skipped
    fasts = sorted({p["fast"] for p in everything})
    slows = sorted({p["slow"] for p in everything})
    budgets = sorted({p["budget"] for p in everything})
    by_point = {key(r["params"]): r for r in ranking(outcome.jobs)}
    impossible = {key(p) for p in skipped}
    failed = {key(j.params) for j in outcome.jobs if j.failure is not None}
    seeds = sorted({j.seed for j in outcome.jobs})
    over = f", mean over {len(seeds)} seeds" if len(seeds) > 1 else f", seed {seeds[0]}" if seeds else ""
    fig, axes = plt.subplots(len(budgets), 2, figsize=(11, 4.2 * len(budgets)), squeeze=False)
    for row, budget in zip(axes, budgets):
        for ax, (name, field, cmap) in zip(row, (("return", "mean_return", "RdYlGn"),
                                                 ("max drawdown at the daily closes", "mean_max_drawdown",
                                                  "Reds"))):
            cells = [[by_point[(f, s, budget)][field] * 100 if (f, s, budget) in by_point else float("nan")
                      for s in slows] for f in fasts]
            image = ax.imshow(cells, cmap=cmap, aspect="auto", origin="lower")
            for i, f in enumerate(fasts):
                for j, s in enumerate(slows):
                    value = cells[i][j]
                    cell = (f, s, budget)
                    label = ("" if cell in impossible else f"{value:.2f}" if value == value
                             else "failed" if cell in failed else "not run")
                    ax.text(j, i, label, ha="center", va="center", fontsize=8)
            ax.set_xticks(range(len(slows)), [str(s) for s in slows])
            ax.set_yticks(range(len(fasts)), [str(f) for f in fasts])
            ax.set_xlabel("slow window (minute bars)")
            ax.set_ylabel("fast window (minute bars)")
            ax.set_title(f"{name}, % (budget {budget:.0%}{over})", fontsize=10)
            fig.colorbar(image, ax=ax)
    return save_figure(plt, fig, path)


def write_json(document: JSON, path: pathlib.Path) -> None:
    """Whole or not at all: a sweep stopped while writing keeps the previous file."""
    path.parent.mkdir(parents=True, exist_ok=True)
    scratch = path.with_name(path.name + ".partial")
    scratch.write_text(json.dumps(document, indent=2))
    os.replace(scratch, path)


# --- resuming ----------------------------------------------------------------

def brief(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 60 else text[:57] + "..."


def resume_from(path: pathlib.Path, identity: JSON, jobs: list[Job]) -> int:
    """Takes the finished results of an earlier run of the same sweep (the
    same settings, grid, seeds, code and versions, else a SweepError naming
    what differs) onto the jobs; how many. Failed and unrun points run again."""
    try:
        earlier = json.loads(path.read_text())
        theirs = earlier["identity"]
        results = earlier["results"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise SweepError(f"--resume {path}: not a sweep's results ({type(e).__name__}: {e})", USAGE) from None
    differ = [name for name in identity if theirs.get(name) != identity[name]]
    if differ:
        raise SweepError(f"--resume {path}: made with another " + ", ".join(
            f"{name} ({brief(theirs.get(name))} there, {brief(identity[name])} now)" for name in differ), USAGE)
    by_point = {(key(job.params), job.seed): job for job in jobs}
    taken = 0
    for record in results:
        job = by_point.get((key(record["params"]), record["seed"]))
        if job is not None and job.result is None:
            job.result, job.attempts = record, record.get("attempts", [])
            taken += 1
    return taken


# --- the command line ----------------------------------------------------------

def numbers(kind: Callable[[str], Any], what: str) -> Callable[[str], list[Any]]:
    """A comma-separated list (integers may also be given as FIRST:LAST[:STEP],
    inclusive); a clear message for anything else."""
    def parse(text: str) -> list[Any]:
        values: list[Any] = []
        try:
            for part in (p.strip() for p in text.split(",")):
                if not part:
                    continue
                if kind is int and ":" in part:
                    first, last, *step = (int(v) for v in part.split(":"))
                    values += range(first, last + 1, step[0] if step else 1)
                else:
                    values.append(kind(part))
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a list of {what}, e.g. "
                                             + ("3,5,8 or 3:15" if kind is int else "0.25,0.5")) from None
        if not values:
            raise argparse.ArgumentTypeError(f"{text!r} gives no value")
        return values
    return parse


def at_least(low: float, kind: Callable[[str], Any] = int) -> Callable[[str], Any]:
    def parse(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, not {text}")
        return value
    return parse


def parser_of() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        description=(__doc__ or "").splitlines()[0], epilog=EXIT_STATUSES,
        formatter_class=lambda prog: HelpFormatter(prog, width=100))
    parser.add_argument("--fast", type=numbers(int, "integers"), default=list(DEFAULT_FAST),
                        help="fast windows in minute bars, e.g. 3,5,8 or 3:15")
    parser.add_argument("--slow", type=numbers(int, "integers"), default=list(DEFAULT_SLOW),
                        help="slow windows in minute bars (points with fast >= slow are skipped)")
    parser.add_argument("--budget", type=numbers(float, "numbers"), default=[Params.budget],
                        help="shares of the cash per buy, each in (0, 1]")
    add_settings_arguments(parser, Settings(*ONE_WEEK))
    parser.add_argument("--seeds", type=numbers(int, "integers"),
                        help="run every point on each of these seeds of the market and rank by the mean "
                             "(default: --seed alone)")
    cluster = parser.add_mutually_exclusive_group()
    cluster.add_argument("--workers", type=at_least(1), default=len(os.sched_getaffinity(0)),
                         help="worker processes of the local cluster (default: one per core)")
    cluster.add_argument("--scheduler", help="an existing cluster's scheduler, tcp://host:port")
    parser.add_argument("--connect-timeout", type=at_least(0.1, float), default=10.0,
                        help="seconds to wait for the scheduler, and for a worker when there is none")
    parser.add_argument("--retries", type=at_least(0), default=1,
                        help="times a backtest is tried again when its worker process is lost")
    parser.add_argument("--resume", metavar="FILE",
                        help="take the finished points of this earlier sweep's JSON (the same settings) "
                             "and run only the others")
    parser.add_argument("--top", type=at_least(1), default=10, help="how many of the best points to list")
    parser.add_argument("--timing", action="store_true",
                        help="run one backtest alone first (median of a few) and compare the sweep's time with it")
    add_output_arguments(parser, "where to write all results (default: OUTPUT/sweep.json)")
    parser.add_argument("--csv-out", metavar="FILE", help="also write the results as CSV, one row a point and seed")
    for action in parser._actions:  # options shared with the backtest that have no help text of their own
        if action.help is None:
            action.help = SETTING_HELP.get(action.dest, action.dest.replace("_", " "))
    return parser


SETTING_HELP = {"commission_ratio": "commission, a fraction of each fill's amount",
                "slippage_ratio": "slippage, a fraction of the price"}


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """Every option's default (unless its help names it), lists as they are
    typed; the exit statuses laid out as written."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        text = action.help or ""
        default = action.default
        if "default" in text or default is None or default is False or default is argparse.SUPPRESS:
            return text
        shown = ",".join(map(str, default)) if isinstance(default, list) else default
        return f"{text} (default: {shown})"


def validate(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    bad = [v for v in args.fast + args.slow if v < 1]
    if bad:
        parser.error(f"windows are at least 1 minute bar, not {bad[0]}")
    bad_budget = [b for b in args.budget if not 0 < b <= 1]
    if bad_budget:
        parser.error(f"--budget: each share must be in (0, 1], not {bad_budget[0]}")
    if args.csv and args.seeds and len(args.seeds) > 1:
        parser.error("--seeds: a CSV replay does not depend on the seed")


def identity_of(settings: Settings, package: JSON, points: list[Point], seeds: list[int]) -> JSON:
    """What a sweep's results depend on; --resume refuses a file with other values."""
    return {**task_settings(settings), "csv_sha256": package["csv_sha256"],
            "code_sha256": package["bundle_sha256"], "points": points, "seeds": seeds,
            "versions": package["versions"]}


def main(argv: list[str] | None = None) -> int:
    parser = parser_of()
    args = parser.parse_args(argv)
    validate(args, parser)
    try:
        return run(args, argv)
    except SweepError as e:
        print(f"sweep: {e}", file=sys.stderr)
        return e.status
    except KeyboardInterrupt:
        print("sweep: interrupted before the sweep started", file=sys.stderr)
        return INTERRUPTED


def run(args: argparse.Namespace, argv: list[str] | None) -> int:
    settings = settings_of(args)
    if settings.csv is not None:
        settings = dataclasses.replace(settings, csv=str(pathlib.Path(settings.csv).resolve()))
    if settings.weekdays() == 0:
        raise SweepError(no_trading_day(settings), USAGE)
    seeds: list[int] = args.seeds or [settings.seed]
    points, skipped = grid(args.fast, args.slow, args.budget)
    if not points:
        raise SweepError(f"no point of the grid has fast < slow ({len(skipped)} skipped)", USAGE)
    try:
        package = package_of(settings)
    except OSError as e:
        raise SweepError(f"--csv {settings.csv}: {e.strerror}", USAGE) from None
    jobs = jobs_of(points, seeds)
    identity = identity_of(settings, package, points, seeds)
    json_path = pathlib.Path(args.json) if args.json else pathlib.Path(args.output) / "sweep.json"
    resumed = resume_from(pathlib.Path(args.resume), identity, jobs) if args.resume else 0
    output = pathlib.Path(args.output)
    document: JSON = {
        **run_description("examples/sweep.py", argv),
        "settings": {**dataclasses.asdict(settings), "seeds": seeds, "retries": args.retries},
        "grid": {"fast": args.fast, "slow": args.slow, "budget": args.budget, "seeds": seeds,
                 "points": points, "skipped": skipped},
        "identity": identity, "resumed": resumed,
    }

    def write(outcome: Outcome) -> None:
        document.update(status=outcome.status, message=outcome.message, results=outcome.results(),
                        failures=outcome.failures(), ranking=ranking(outcome.jobs),
                        not_run=[{"params": j.params, "seed": j.seed} for j in outcome.not_run()])
        write_json(document, json_path)

    configure_dask(args.retries)
    began = time.perf_counter()
    client, local = connect(args.scheduler, args.workers, args.connect_timeout)
    try:
        name, cluster = open_session(client, package)
        document.update(versions={"client": {**sdk_versions(), **package["versions"], "platform": platform.platform()},
                                  "workers": cluster.pop("versions")}, cluster=cluster)
        started = time.perf_counter()
        alone = timing_runs(client, name, jobs[0], task_settings(settings)) if args.timing else None
        progress = Progress(quiet=args.quiet, plain=True)
        sweep_began, cpu_began = time.perf_counter(), cpu_times()
        try:
            outcome = run_sweep(client, jobs, name, task_settings(settings), retries=args.retries, task=run_point,
                                progress=progress, checkpoint=write, no_workers_timeout=args.connect_timeout)
        finally:
            progress.end()
        sweep_seconds = time.perf_counter() - sweep_began
        steal = stolen_share(cpu_began, cpu_times()) if local is not None else None
        if outcome.status != "scheduler lost":
            close_session(client, name)
    finally:
        close(client, local)

    write(outcome)
    print_table(outcome, skipped, args.top)
    # the backtests that ran to their end in this run (not those taken from --resume)
    ran = [r for j in jobs if j.submissions and (r := j.result or j.failure) and "backtest_seconds" in r]
    timing: JSON = {"processes": cluster["processes"], "threads": cluster["threads"],
                    "cluster_start_seconds": round(started - began, 3), "sweep_seconds": round(sweep_seconds, 3)}
    if alone is not None:
        timing.update(timing_report(alone, sweep_seconds, ran, cluster["processes"], started - began, steal))
    document["timing"] = timing
    write_json(document, json_path)
    print(f"  results         {json_path}")
    if args.csv_out:
        write_csv(jobs, pathlib.Path(args.csv_out))
        print(f"  table           {args.csv_out}")
    if not args.no_chart:
        path = heatmap(outcome, points, skipped, output / "sweep.png")
        if path:
            print(f"  heatmap         {path}")
    if outcome.status == "interrupted":
        return INTERRUPTED
    if outcome.status != "complete":
        print(f"sweep: {outcome.message}: {len(outcome.not_run())} backtests not run; the results so far are in "
              f"{json_path} (--resume {json_path} runs the rest)", file=sys.stderr)
        return CLUSTER
    ran_any = outcome.results() + outcome.failures()
    if ran_any and all(r.get("summary", {}).get("trading_days") == 0 for r in ran_any):
        print(f"sweep: {no_trading_day(settings)}", file=sys.stderr)
        return USAGE
    return FAILED_POINTS if outcome.failures() else OK


def no_trading_day(settings: Settings) -> str:
    return (f"the range {settings.start} to {settings.end} holds no trading day"
            + (f" of {settings.csv}" if settings.csv else ""))


def timing_runs(client: Any, name: str, job: Job, settings: JSON) -> float | None:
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


def cpu_times() -> list[int] | None:
    """This machine's CPU time so far by kind (Linux's /proc/stat, in ticks), or None."""
    try:
        with open("/proc/stat") as f:
            return [int(t) for t in f.readline().split()[1:]]
    except (OSError, ValueError):
        return None


def stolen_share(before: list[int] | None, after: list[int] | None) -> float | None:
    """Between the two readings, the share of the time this machine's CPUs
    were wanted (not idle) that its hypervisor gave to others instead
    (steal, the eighth figure)."""
    if before is None or after is None or len(before) < 8 or len(after) < 8:
        return None
    spent = [b - a for a, b in zip(before, after)]
    wanted = sum(spent[:8]) - spent[3] - spent[4]  # not idle nor waiting for I/O; guest time is in user time
    return spent[7] / wanted if wanted > 0 else None


def timing_report(alone: float, sweep_seconds: float, records: list[JSON], processes: int,
                  start_up: float, steal: float | None = None) -> JSON:
    """The sweep's time against one backtest alone, split into what the
    scheduling costs and what running side by side costs: the sweep's time
    over the backtests of its busiest process (1 when no time is lost
    between them), and a backtest's mean time in the sweep over its time
    alone (the machine's: shared caches, memory, a hypervisor's steal).
    The scheduler's own overhead per point is the gap between one task's
    end and the next one's start in each worker process (on that process's
    clock), over the points that followed one; beside it what each task
    spends around its backtest (announcing, checking, unpacking)."""
    n = len(records) or 1
    bound = OVERHEAD * math.ceil(n / processes)
    ratio = sweep_seconds / alone
    by_process: dict[tuple[str, int], list[JSON]] = {}
    for r in records:
        by_process.setdefault((r["worker"], r["pid"]), []).append(r)
    gaps = [later["started_at"] - earlier["ended_at"] for runs in by_process.values()
            for earlier, later in itertools.pairwise(sorted(runs, key=lambda r: r["started_at"]))]
    gap = statistics.fmean(gaps) if gaps else 0.0
    around = statistics.fmean(r["task_seconds"] - r["backtest_seconds"] for r in records) if records else 0.0
    backtest = statistics.fmean(r["backtest_seconds"] for r in records) if records else alone
    busiest = max((sum(r["backtest_seconds"] for r in runs) for runs in by_process.values()), default=sweep_seconds)
    print(f"  timing: {n} backtests on {processes} worker processes took {sweep_seconds:.2f} s, "
          f"{ratio:.2f} times one backtest alone ({alone:.2f} s, median of {TIMING_RUNS}); "
          f"bound {OVERHEAD} x ceil({n}/{processes}) = {bound:.2f} ({'within' if ratio <= bound else 'over'}); "
          f"cluster start-up {start_up:.2f} s")
    held_back = "" if steal is None else (f" (meanwhile this machine's hypervisor held back {steal:.0%} of the "
                                          f"CPU time wanted)")
    print(f"  timing: the sweep took {sweep_seconds / busiest:.3f} times the backtests of its busiest process; "
          f"a backtest took {backtest:.2f} s on average in the sweep, {backtest / alone:.2f} times alone{held_back}")
    print(f"  timing: the scheduler's overhead, between one task and the next in a process, {gap * 1000:.1f} ms "
          f"per point ({gap / alone:.2%} of one backtest alone), the task's own around its backtest "
          f"{around * 1000:.1f} ms ({around / alone:.2%})")
    return {"alone_seconds": alone, "ratio": round(ratio, 3), "bound": round(bound, 3),
            "mean_backtest_seconds": round(backtest, 4), "busiest_process_seconds": round(busiest, 3),
            "slowdown_beside_others": round(backtest / alone, 3),
            "scheduler_seconds_per_point": round(gap, 5), "scheduler_share_of_one_backtest": round(gap / alone, 5),
            "task_setup_seconds": round(around, 5), "cpu_steal_share": None if steal is None else round(steal, 4)}


if __name__ == "__main__":
    sys.exit(main())
