"""Running a sweep: every point of the grid on every seed as one task on
the cluster, retried when its worker is lost, collected in grid order, with
the timing of the sweep against one backtest alone."""

from __future__ import annotations

import dataclasses
import itertools
import math
import os
import pathlib
import platform
import queue
import signal
import statistics
import threading
import time
import traceback
from collections.abc import Callable, Sequence
from typing import Any

from c_sdk_research import files
from c_sdk_research import grid as grids
from c_sdk_research.backtest import strategy_of
from c_sdk_research.backtest import check_backtest
from c_sdk_research.cluster import (CLUSTER, EVENTS, KEY, TIMING_RUNS, USAGE, SweepError, Task, by_value, close,
                                    close_session, cluster_of, configure_dask, connect, open_session, package_of,
                                    run_point, submit_tasks, task_settings, timing_runs)
from c_sdk_research.cluster import versions as versions_of
from c_sdk_research.provenance import code_identity
from c_sdk_research.grid import Point
from c_sdk_research.host import Progress
from c_sdk_research.host import versions as sdk_versions
from c_sdk_research.resume import identity_of, resume_from
from c_sdk_research.results import SweepResult, no_trading_day, problem
from c_sdk_research.settings import Settings
from c_sdk_research.strategy import Strategy, StrategySource

import distributed  # after cluster, which says what to install when it is missing
from distributed.scheduler import KilledWorker

as_completed: Any = distributed.as_completed

# The bound of the sweep's time: at most this much over a perfect split of
# the backtests across the worker processes, each taking as long as alone.
OVERHEAD = 1.3
CHECKPOINT_SECONDS = 2.0  # how often (at least) the results so far are written while the sweep runs
SUBMISSIONS = 3  # at most this many submissions of a task per attempt allowed

JSON = dict[str, Any]


@dataclasses.dataclass
class Job:
    """One point on one seed, and what became of it."""

    index: int  # in grid order: points, then seeds
    params: Point
    seed: int
    overrides: JSON = dataclasses.field(default_factory=dict)  # settings of this job alone (a range, a fair market)
    tags: JSON = dataclasses.field(default_factory=dict)  # what the job is for (selection.py), not sent to the task
    attempts: list[JSON] = dataclasses.field(default_factory=list)  # each start: worker, pid, outcome
    submissions: int = 0
    fetch_errors: int = 0
    future: Any = None
    result: JSON | None = None  # the finished record
    failure: JSON | None = None  # the failed record

    def spec(self, settings: JSON) -> JSON:
        return {"index": self.index, "params": self.params, "seed": self.seed, "settings": {**settings, **self.overrides}}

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
        extra = {"overrides": self.overrides} if self.overrides else {}
        return {"params": self.params, "seed": self.seed, **extra, **self.tags, "attempts": self.attempts}

    def done(self) -> bool:
        return self.result is not None or self.failure is not None


def jobs_of(points: list[Point], seeds: Sequence[int]) -> list[Job]:
    return [Job(i, p, s) for i, (p, s) in enumerate(itertools.product(points, seeds))]


@dataclasses.dataclass
class Outcome:
    jobs: list[Job]
    status: str = "complete"  # or interrupted, scheduler lost, workers lost
    message: str = ""
    completion_order: list[int] = dataclasses.field(default_factory=list)  # job indexes as they finished
    late_ctrl_c: bool = False  # Ctrl-C pressed after the last backtest came, which the sweep no longer checks

    def results(self) -> list[JSON]:
        return [j.result for j in self.jobs if j.result is not None]

    def failures(self) -> list[JSON]:
        return [j.failure for j in self.jobs if j.failure is not None]

    def not_run(self) -> list[Job]:
        return [j for j in self.jobs if not j.done()]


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
        record, fetch_problem = None, ""
        if future.status == "finished":
            try:
                record = future.result()
            except Exception as e:  # lost on the way: made again, unless that keeps failing
                job.fetch_errors += 1
                fetch_problem = f"its result could not be fetched ({type(e).__name__}: {e})"
        if future.status in ("pending", "lost") or (record is None and fetch_problem and job.fetch_errors < 3):
            time.sleep(0.1 * job.fetch_errors)
            pending.add(future)  # its result was lost with a worker: it is made again
            return
        by_key.pop(future.key)
        if fetch_problem:
            job.end_attempt("error", fetch_problem)
            fail(job, fetch_problem)
        elif record is not None:
            opened = job.open_attempt()
            if opened is not None and opened["pid"] != record["pid"]:
                lose(job)  # its result was lost with that worker before it came, and made again elsewhere
            if job.open_attempt() is None:
                job.attempts.append({"worker": record["worker"], "pid": record["pid"]})
            job.end_attempt("finished")
            wrong = problem(record["summary"])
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
            before, finished = finished, sum(j.done() for j in jobs)
            if progress is not None:
                show_progress(progress, jobs, before, finished, total)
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
        if ctrl_c.pressed.is_set() and outcome.status != "interrupted":
            outcome.late_ctrl_c = True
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


def show_progress(progress: Progress, jobs: list[Job], before: int, finished: int, total: int) -> None:
    """The progress line once `finished` backtests are done (`before` of them
    at the last call): a plain line (stderr not a terminal) when a tenth of
    the sweep was passed since, however many finished at once, and at its end."""
    failed = sum(j.failure is not None for j in jobs)
    best = max((j.result["summary"]["return"] for j in jobs if j.result is not None), default=None)
    milestone = finished == total or finished * 10 // total != before * 10 // total
    progress.show(f"[{'#' * (finished * 30 // total):<30}] {finished}/{total} backtests  failed {failed}"
                  + (f"  best return {best:+.3%}" if best is not None else ""), milestone=milestone)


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


def busy_share(before: list[int] | None, after: list[int] | None) -> float | None:
    """Between the two readings, the share of this machine's CPU time that
    was busy (neither idle nor waiting for I/O), by any process."""
    if before is None or after is None or len(before) < 8 or len(after) < 8:
        return None
    spent = [b - a for a, b in zip(before, after)]
    total = sum(spent[:8])
    return (total - spent[3] - spent[4]) / total if total > 0 else None


def machine_load(before: list[int] | None, after: list[int] | None) -> JSON:
    """What loaded this machine between the two readings: its CPUs' busy
    share, the hypervisor's steal, the load average of the last minute and
    the cores, so that a slow sweep on a machine other processes load
    shows the cause."""
    cores = os.cpu_count() or 1
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else None
    return {"busy": busy_share(before, after), "steal": stolen_share(before, after),
            "load_average": None if load is None else round(load, 2), "cores": cores}


def timing_report(alone: float, sweep_seconds: float, records: list[JSON], processes: int,
                  start_up: float, steal: float | None = None, load: JSON | None = None) -> JSON:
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
    meanwhile = []
    if load is not None and load.get("busy") is not None:
        meanwhile.append(f"this machine's CPUs were busy {load['busy']:.0%} of the time")
    if load is not None and load.get("load_average") is not None:
        meanwhile.append(f"load average {load['load_average']:.1f} on {load['cores']} cores")
    if steal is not None:
        meanwhile.append(f"its hypervisor held back {steal:.0%} of the CPU time wanted")
    held_back = f" (meanwhile {', '.join(meanwhile)})" if meanwhile else ""
    print(f"  timing: the sweep took {sweep_seconds / busiest:.3f} times the backtests of its busiest process; "
          f"a backtest took {backtest:.2f} s on average in the sweep, {backtest / alone:.2f} times alone{held_back}")
    print(f"  timing: the scheduler's overhead, between one task and the next in a process, {gap * 1000:.1f} ms "
          f"per point ({gap / alone:.2%} of one backtest alone), the task's own around its backtest "
          f"{around * 1000:.1f} ms ({around / alone:.2%})")
    return {"alone_seconds": alone, "ratio": round(ratio, 3), "bound": round(bound, 3),
            "mean_backtest_seconds": round(backtest, 4), "busiest_process_seconds": round(busiest, 3),
            "slowdown_beside_others": round(backtest / alone, 3),
            "scheduler_seconds_per_point": round(gap, 5), "scheduler_share_of_one_backtest": round(gap / alone, 5),
            "task_setup_seconds": round(around, 5), "cpu_steal_share": None if steal is None else round(steal, 4),
            "cpu_busy_share": None if load is None or load.get("busy") is None else round(load["busy"], 4),
            "load_average": None if load is None else load.get("load_average"),
            "cores": None if load is None else load.get("cores")}


CSV_FIELDS: tuple[str, ...] = ("seed", "status", "return", "max_drawdown", "trading_days", "orders",
                                "fills", "commission", "final_nav", "attempts", "worker", "seconds", "error")


def write_csv(jobs: list[Job], path: pathlib.Path) -> None:
    """One row per point and seed, in grid order: the point's parameters,
    then CSV_FIELDS; max_drawdown at the daily closes."""
    names = [*(jobs[0].params if jobs else {}), *CSV_FIELDS]
    rows: list[list[Any]] = [names]
    for job in jobs:
        record = job.result or job.failure or {}
        summary = record.get("summary", {})
        row = {**job.params, "seed": job.seed,
               "status": "finished" if job.result else "failed" if job.failure else "not run",
               **{k: summary.get(k, "") for k in ("return", "max_drawdown", "trading_days", "orders",
                                                  "fills", "commission", "final_nav")},
               "attempts": len(job.attempts), "worker": record.get("worker", ""),
               "seconds": record.get("seconds", ""), "error": record.get("error", "")}
        rows.append([row[k] for k in names])
    files.write_text(path, files.csv_text(rows))


def write_json(document: JSON, path: pathlib.Path) -> None:
    """Whole or not at all: a sweep stopped while writing keeps the previous file."""
    files.write_text(path, files.to_json(document))


# --- a sweep, from its plan to its result -------------------------------------------

@dataclasses.dataclass
class SweepPlan:
    """What a sweep runs: the strategy, the settings (resolved: the CSV's
    path absolute, the symbols decided), the values of each parameter given
    an axis, the seeds, the points and those skipped (with why)."""

    strategy: type[Strategy]
    source: StrategySource
    settings: Settings
    axes: dict[str, list[Any]]
    seeds: list[int]
    points: list[Point]
    skipped: list[Point]
    reasons: list[str]
    selection: Any  # selection.Plan: the windows selected (and tested) on, the fair markets compared with

    def skipped_text(self) -> str:
        """Why points were skipped, in a few words: the first reason."""
        if not self.reasons:
            return ""
        return ("invalid parameters, e.g. " if len(set(self.reasons)) > 1 else "") + self.reasons[0]


def plan(strategy: type[Strategy] | str | None = None, axes: dict[str, Any] | None = None,
         settings: Settings | None = None, seeds: list[int] | None = None, windows: list[Any] | None = None,
         null_sweeps: int = 0, slices: int | None = None) -> SweepPlan:
    """A sweep's plan, every input checked before any cluster starts: a
    SweepError (status USAGE) naming the strategy, the parameter, the
    setting or the symbol at fault. An axis is a list of values or a text
    (3,5,8; 3:15; 0.1:0.5:0.1); a parameter without one takes the
    strategy's `grid` values, else its default. `windows`, `null_sweeps`
    and `slices` are selection.Plan's: the ranges to select (and test) on,
    by default the sweep's range alone, and the fair markets to compare with."""
    settings = settings or Settings()
    try:
        strategy_class, source = strategy_of(strategy)
        given = {name: grids.parse_axis(strategy_class, name, values) if isinstance(values, str) else list(values)
                 for name, values in (axes or {}).items()}
        chosen = {**{name: list(values) for name, values in strategy_class.grid.items() if name not in given},
                  **given}
        points, skipped, reasons = grids.grid(strategy_class, chosen)
    except ValueError as e:  # StrategyError among them
        raise SweepError(str(e), USAGE) from None
    if not points:
        raise SweepError(f"no point of the grid is valid ({len(skipped)} skipped: {reasons[0]})", USAGE)
    if settings.csv and seeds and len(seeds) > 1:
        raise SweepError("--seeds: a CSV replay does not depend on the seed", USAGE)
    # the ranges of the windows (--train/--test, the folds) as well as the sweep's
    spans = [(settings.start, settings.end), *(r for w in windows or [] for r in (w.train, w.test) if r)]
    for start, end in dict.fromkeys(spans):
        if dataclasses.replace(settings, start=start, end=end).weekdays() == 0:
            raise SweepError(no_trading_day(dataclasses.replace(settings, start=start, end=end)), USAGE)
    try:
        resolved = settings.resolve()
        # the checks of a backtest (range, cash, the source), here rather than once per point on the workers
        for start, end in dict.fromkeys(spans):
            check_backtest(dataclasses.replace(resolved, seed=(seeds or [settings.seed])[0], start=start, end=end),
                           strategy_class, strategy_class.Params(**points[0]))
    except (ValueError, RuntimeError) as e:
        raise SweepError(str(e), USAGE) from None
    from c_sdk_research import selection  # it builds on this module's Job
    chosen_seeds = list(seeds or [settings.seed])
    selected = selection.Plan(resolved, chosen_seeds, windows or [selection.Window((settings.start, settings.end))],
                              null_sweeps, *([] if slices is None else [slices]))
    return SweepPlan(strategy_class, source, resolved, chosen, chosen_seeds, points, skipped, reasons, selected)


@dataclasses.dataclass
class SweepRun:
    """What running a planned sweep gave: the JSON document being built,
    the outcome, and what its timing is made from; `closing` notes a
    Ctrl-C that comes while the results are written (its caller restores it)."""

    plan: SweepPlan
    document: JSON
    outcome: Outcome
    jobs: list[Job]
    rank_by: str
    closing: DeferredCtrlC | None = None  # set once the run is over
    phase: str = "starting the cluster"
    alone: float | None = None
    sweep_seconds: float = 0.0
    steal: float | None = None
    load: JSON | None = None
    cluster: JSON = dataclasses.field(default_factory=lambda: {"processes": 0, "threads": 0})
    start_up: float = 0.0
    statistics_seconds: float = 0.0

    def shown(self) -> list[Job]:
        """The jobs whose grid the table, the ranking and the heatmap show: the last window's."""
        shown: list[Job] = self.plan.selection.of(self.outcome.jobs, len(self.plan.selection.windows) - 1)
        return shown

    def update(self, status: str) -> JSON:
        """The document with the results so far under `status` (running, complete, interrupted, failed)."""
        outcome, shown = self.outcome, self.shown()
        self.document.update(status=status, message=outcome.message, results=outcome.results(),
                             failures=outcome.failures(), ranking=grids.ranking(shown, self.rank_by),
                             benchmark=grids.benchmark(shown),
                             not_run=[{"params": j.params, "seed": j.seed} for j in outcome.not_run()])
        return self.document

    def figures(self) -> JSON:
        """The selection's figures (selection.Plan.figures) into the document."""
        figured = time.perf_counter()
        self.document["selection"] = self.plan.selection.figures(self.jobs, self.rank_by)
        self.statistics_seconds = time.perf_counter() - figured
        return dict(self.document["selection"])

    def timing(self) -> JSON:
        """The sweep's timing into the document (with --timing, the report is printed)."""
        # the backtests that ran to their end in this run (not those taken from --resume)
        ran = [r for j in self.jobs if j.submissions and (r := j.result or j.failure) and "backtest_seconds" in r]
        timed: JSON = {"processes": self.cluster["processes"], "threads": self.cluster["threads"],
                       "cluster_start_seconds": round(self.start_up, 3), "sweep_seconds": round(self.sweep_seconds, 3),
                       "statistics_seconds": round(self.statistics_seconds, 4)}
        if self.alone is not None:
            timed.update(timing_report(self.alone, self.sweep_seconds, ran, self.cluster["processes"], self.start_up,
                                       self.steal, self.load))
        self.document["timing"] = timed
        return timed


# the final status in the JSON of each way a sweep ends
DOCUMENT_STATUS = {"complete": "complete", "interrupted": "interrupted"}  # any other: failed


def execute(plan: SweepPlan, *, scheduler: str | None = None, workers: int | None = None,
            connect_timeout: float = 10.0, retries: int = 1, rank_by: str = "return", timing: bool = False,
            progress: Progress | None = None, resume: pathlib.Path | None = None,
            checkpoint: Callable[[JSON], None] | None = None, description: JSON | None = None) -> SweepRun:
    """Runs a planned sweep on a local cluster of `workers` processes (one
    per core by default) or on the cluster of `scheduler`. `resume` takes
    the finished points of an earlier run's JSON; `checkpoint` is given the
    document with the results so far while the sweep runs. SweepError for
    inputs the sweep refuses (USAGE); a sweep that a cluster fault or
    Ctrl-C ends midway gives a run with that outcome."""
    settings = plan.settings
    try:
        package = package_of(settings, plan.source)
    except OSError as e:
        raise SweepError(f"--csv {settings.csv}: {e.strerror}", USAGE) from None
    except ValueError as e:
        raise SweepError(str(e), USAGE) from None
    jobs = plan.selection.jobs(plan.points)
    identity = {**identity_of(settings, package, plan.points, plan.seeds), **plan.selection.identity()}
    resumed = resume_from(resume, identity, jobs) if resume else 0
    document: JSON = {
        **(description or {}),
        "strategy": plan.source.describe(),
        "settings": {**dataclasses.asdict(settings), **settings.market(), "seeds": plan.seeds, "retries": retries},
        "grid": {**plan.axes, "seeds": plan.seeds, "points": plan.points, "skipped": plan.skipped,
                 "skipped_because": plan.reasons},
        "rank_by": rank_by,
        "identity": {**identity, **code_identity(plan.strategy)}, "resumed": resumed,
    }
    run = SweepRun(plan, document, Outcome(jobs), jobs, rank_by)

    def noted(outcome: Outcome) -> None:
        if checkpoint is not None:
            run.outcome = outcome
            checkpoint(run.update("running"))

    configure_dask(retries)
    began = time.perf_counter()
    client = local = None
    closing: DeferredCtrlC | None = None

    def ctrl_c_taken() -> None:
        """Raises KeyboardInterrupt for a Ctrl-C noted so far."""
        if closing is not None and closing.pressed.is_set():
            raise KeyboardInterrupt

    try:
        if scheduler is None:
            # a local cluster cut off while it starts leaves a traceback and its processes behind:
            # Ctrl-C is only noted, and taken between the steps (an external scheduler is waited
            # for up to connect_timeout, so there it stops the wait at once)
            closing = DeferredCtrlC()
        try:
            client, local = connect(scheduler, workers or len(os.sched_getaffinity(0)), connect_timeout)
        except SweepError:
            ctrl_c_taken()  # the cluster's processes, in the terminal's process group, took it as they started
            raise
        ctrl_c_taken()
        name, cluster = open_session(client, package)
        run.cluster = cluster
        document.update(versions={"client": {**sdk_versions(), **package["versions"], "platform": platform.platform()},
                                  "workers": cluster.pop("versions")}, cluster=cluster)
        run.start_up = time.perf_counter() - began
        run.phase = "timing one backtest alone"
        ctrl_c_taken()
        run.alone = timing_runs(client, name, jobs[0], task_settings(settings)) if timing else None
        run.phase = "running the sweep"
        sweep_began, cpu_began = time.perf_counter(), cpu_times()
        # from here on Ctrl-C is only noted (the sweep checks it itself), so that the results
        # are written however late it comes, the cluster's closing included
        closing = closing or DeferredCtrlC()
        ctrl_c_taken()
        try:
            run.outcome = outcome = run_sweep(client, jobs, name, task_settings(settings), retries=retries,
                                              task=run_point, progress=progress, checkpoint=noted,
                                              no_workers_timeout=connect_timeout)
            tests = plan.selection.test_jobs(jobs, rank_by) if outcome.status == "complete" else []
            if tests:  # then the chosen points on their test ranges, as the grid ran
                document["resumed"] += resume_from(resume, identity, tests) if resume else 0
                jobs += tests  # the outcome's jobs too
                later = run_sweep(client, tests, name, task_settings(settings), retries=retries, task=run_point,
                                  progress=progress, no_workers_timeout=connect_timeout,
                                  checkpoint=lambda _: noted(outcome))
                outcome.status, outcome.message = later.status, later.message
                outcome.completion_order += later.completion_order
                outcome.late_ctrl_c = outcome.late_ctrl_c or later.late_ctrl_c
        finally:
            if progress is not None:
                progress.end()
        run.sweep_seconds = time.perf_counter() - sweep_began
        cpu_ended = cpu_times()
        run.load = machine_load(cpu_began, cpu_ended)
        run.steal = stolen_share(cpu_began, cpu_ended) if local is not None else None
        run.phase = "closing the cluster"
        if run.outcome.status not in ("scheduler lost",):
            joined_later(client, document, jobs, package["versions"])
            close_session(client, name)
    except KeyboardInterrupt:
        run.outcome.status, run.outcome.message = "interrupted", f"interrupted by Ctrl-C while {run.phase}"
    finally:
        if closing is None:
            closing = DeferredCtrlC()
        run.closing = closing
        if client is not None:
            close(client, local)
    return run


def joined_later(client: Any, document: JSON, jobs: list[Any], ours: dict[str, str]) -> None:
    """Adds the workers that joined during the sweep (a restarted one, say)
    to the JSON's cluster and versions: those the scheduler has now, and
    those that finished a backtest, which checked their versions against
    the client's at their first task."""
    cluster, versions = document["cluster"], document["versions"]["workers"]
    try:
        now = cluster_of(client)
        for worker, info in now["workers"].items():
            cluster["workers"].setdefault(worker, {**info, "joined": "during the sweep"})
        versions.update({w: v for w, v in client.run(versions_of).items() if w not in versions})
    except Exception:
        pass  # a scheduler gone meanwhile: the attempts below still name the workers
    for job in jobs:
        for attempt in job.attempts:
            worker = attempt.get("worker")
            if worker and worker not in cluster["workers"]:
                cluster["workers"][worker] = {"nthreads": None, "host": None, "joined": "during the sweep"}
            if worker and worker not in versions and attempt.get("outcome") == "finished":
                versions[worker] = dict(ours)  # as checked at its first task


def sweep(strategy: type[Strategy] | str | None = None, grid: dict[str, Any] | None = None, *,
          settings: Settings | None = None, seeds: list[int] | None = None, scheduler: str | None = None,
          workers: int | None = None, rank_by: str = "return", retries: int = 1, connect_timeout: float = 10.0,
          progress: bool = False, **changes: Any) -> SweepResult:
    """Runs a sweep of a strategy's parameters and gives its SweepResult
    (`table`: one row per point, best first by `rank_by`: return, sharpe,
    max-drawdown or return-over-drawdown).

    strategy: a Strategy subclass (defined in a file), "FILE.py:Class" or
    "module:Class"; by default the shipped crossover. grid: the values of
    each parameter swept, as lists or texts ({"fast": "3:15", "slow": [20,
    30]}). settings: a Settings with `changes` over it (start=..., csv=...,
    symbols=...). seeds: the seeded market's seeds (each point on each).
    scheduler: an existing cluster's address (tcp://host:port), else a
    local cluster of `workers` processes. A bad input raises SweepError
    (a ValueError) naming it, before any cluster starts."""
    if rank_by not in grids.OBJECTIVES:
        raise SweepError(f"rank_by must be one of {', '.join(grids.OBJECTIVES)}, not {rank_by!r}", USAGE)
    try:
        chosen = dataclasses.replace(settings or Settings(), **changes)
    except TypeError as e:
        raise SweepError(f"not a setting of a backtest: {e}", USAGE) from None
    run = execute(plan(strategy, grid, chosen, seeds), scheduler=scheduler, workers=workers,
                  connect_timeout=connect_timeout, retries=retries, rank_by=rank_by,
                  progress=Progress(quiet=not progress))
    try:
        run.figures()
        run.update(DOCUMENT_STATUS.get(run.outcome.status, "failed"))
        run.timing()
    finally:
        if run.closing is not None:
            run.closing.restore()
    if run.outcome.status == "interrupted":
        raise KeyboardInterrupt
    return SweepResult(run.document, run.outcome)
