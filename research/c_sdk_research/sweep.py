"""Running a sweep: every point of the grid on every seed as one task on
the cluster, retried when its worker is lost, collected in grid order, with
the timing of the sweep against one backtest alone."""

from __future__ import annotations

import dataclasses
import itertools
import math
import os
import pathlib
import queue
import signal
import statistics
import threading
import time
import traceback
from collections.abc import Callable, Sequence
from typing import Any

from c_sdk_research import files
from c_sdk_research.cluster import CLUSTER, EVENTS, KEY, TIMING_RUNS, SweepError, Task, by_value, run_point, submit_tasks
from c_sdk_research.grid import Point
from c_sdk_research.host import Progress
from c_sdk_research.results import problem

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


CSV_FIELDS: tuple[str, ...] = ("fast", "slow", "budget", "seed", "status", "return", "max_drawdown", "trading_days", "orders",
              "fills", "commission", "final_nav", "attempts", "worker", "seconds", "error")


def write_csv(jobs: list[Job], path: pathlib.Path) -> None:
    """One row per point and seed, in grid order; max_drawdown at the daily closes."""
    rows: list[list[Any]] = [list(CSV_FIELDS)]
    for job in jobs:
        record = job.result or job.failure or {}
        summary = record.get("summary", {})
        row = {**job.params, "seed": job.seed,
               "status": "finished" if job.result else "failed" if job.failure else "not run",
               **{k: summary.get(k, "") for k in ("return", "max_drawdown", "trading_days", "orders",
                                                  "fills", "commission", "final_nav")},
               "attempts": len(job.attempts), "worker": record.get("worker", ""),
               "seconds": record.get("seconds", ""), "error": record.get("error", "")}
        rows.append([row[k] for k in CSV_FIELDS])
    files.write_text(path, files.csv_text(rows))


def write_json(document: JSON, path: pathlib.Path) -> None:
    """Whole or not at all: a sweep stopped while writing keeps the previous file."""
    files.write_text(path, files.to_json(document))
