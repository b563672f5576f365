"""Many lines of delay blocks over many inlet scenarios, on three engines.
=======================================================================

Every scenario is one plant inlet (see inlet.py): dry weather with a storm of
its own start, size, duration and sediment flush, and its own mean flow and
temperature, drawn from the sweep's seed and the scenario's number.  Each
scenario runs through its own plant section of blocks in series, with time
constants from 10 min to 8 h.  The scenarios are cut into chunks; one task
steps one chunk, as one velmorad.bank.DelayBank of chunk lines, through one
segment of the series.  The sweep runs the tasks::

  serial    one after the other in this process,
  process   on concurrent.futures.ProcessPoolExecutor,
  dask      on a Dask distributed cluster: a LocalCluster of worker processes,
            or the running cluster whose scheduler address --scheduler gives
            (its scheduler and workers need NumPy and velmorad installed;
            this script, inlet.py and cli.py are uploaded to them).

A task carries only the chunk's states and the scenario numbers: the worker
makes the inlets itself, from the seed, with arithmetic whose bits do not
depend on the CPU or the NumPy version (see inlet.py), and the blocks'
arithmetic is fixed, so the results have the same bits on every engine and
every machine.  After every segment (--checkpoint-every steps) the whole
sweep state is written to the engine's checkpoint, atomically; --resume
starts from it, on any engine and any number of workers.  Ctrl-C stops the
sweep within a moment, keeps the last checkpoint and prints the command that
resumes it.  At the end the results of all engines must be the same bits: the
section outlets every 30 min, their highest values and every block's final
state.

Run:  python examples/scenario_sweep.py [--scenarios N] [--blocks M] [--days D]
          [--engines serial,process,dask] [--workers W] [--scheduler ADDRESS]
          [--checkpoint-every STEPS] [--halt-at-checkpoint | --resume]
          [--scaling 1,2,4,8] [--out PATH] [--no-progress]
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import hashlib
import multiprocessing
import os
import pickle
import shlex
import shutil
import signal
import struct
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any, Literal, Protocol

import numpy as np

from velmorad.bank import DelayBank

import cli  # examples/cli.py, next to this file
import inlet  # examples/inlet.py, next to this file
from inlet import FLOW, INDEX, STATE_LENGTH, FloatArray

ENGINES = ("serial", "process", "dask")
Method = Literal["euler", "exponential"]
METHODS: tuple[Method, ...] = ("euler", "exponential")
# The outlet entries sampled: those the inlets set (every other one stays 0).
SAMPLED = inlet.LIVE
# A task steps its bank in calls of as many steps as keep the inlets of one
# call within this many bytes, so that they stay in the cache.
CALL_BYTES = 1 << 20


# --------------------------------------------------------------------------
# The sweep's description and state


@dataclass(frozen=True)
class Config:
    scenarios: int = 2000
    blocks: int = 6              # blocks in series per scenario
    days: float = 4.0
    dt_minutes: float = 1.0
    sample_minutes: float = 30.0
    seed: int = 2026
    method: Method = "euler"

    @property
    def steps(self) -> int:
        return int(round(self.days * 1440.0 / self.dt_minutes))

    @property
    def dt(self) -> float:
        return self.dt_minutes / 1440.0

    @property
    def sample_every(self) -> int:
        return max(1, int(round(self.sample_minutes / self.dt_minutes)))

    @property
    def block_steps(self) -> int:
        return self.scenarios * self.blocks * self.steps


def time_constants(blocks: int) -> FloatArray:
    """Time constants in days, spaced evenly in log from 10 min to 8 h."""
    if blocks == 1:
        return np.array([1.0 / 24.0])
    low, high = 10.0 / 1440.0, 8.0 / 24.0
    # Powers by repeated multiplication: no library pow, the same bits everywhere.
    ratio = (high / low) ** (1.0 / (blocks - 1))
    constants = [low]
    for _ in range(blocks - 1):
        constants.append(constants[-1] * ratio)
    return np.array(constants)


def scenario_inlets(config: Config, first: int, stop: int) -> inlet.Inlet:
    """The inlets of scenarios first to stop - 1, as one Inlet of arrays.

    Each scenario draws six uniform numbers from a generator seeded with the
    sweep's seed and its own number, so a scenario's inlet does not depend on
    the chunk it is stepped in."""
    draws = np.array([np.random.default_rng([config.seed, s]).random(6)
                      for s in range(first, stop)]).reshape(stop - first, 6).T

    def between(low: float, high: float, r: FloatArray) -> FloatArray:
        scaled: FloatArray = low + (high - low) * r
        return scaled

    storm = inlet.Storm(start=between(0.35, 0.75, draws[0]) * config.days,
                        peak=between(1.0, 4.0, draws[1]),
                        time_to_peak=between(0.5, 4.0, draws[2]),
                        flush=between(0.5, 4.0, draws[3]))
    return inlet.Inlet(mean_flow=between(12_000.0, 32_000.0, draws[4]),
                       temperature=between(12.0, 20.0, draws[5]), storms=(storm,))


def step_times(first_step: int, stop_step: int, dt: float) -> FloatArray:
    """Start times of steps first_step to stop_step - 1, as a column."""
    t: FloatArray = (np.arange(first_step, stop_step, dtype=np.float64) * dt)[:, None]
    return t


def inlets_at(scenarios: inlet.Inlet, first_step: int, stop_step: int, dt: float,
              u: FloatArray | None = None, pattern: inlet.Daily | None = None) -> FloatArray:
    """The (steps, scenarios, 56) inlets of steps first_step to stop_step - 1
    (written into u, zero where no inlet value goes, when given; pattern is
    inlet.daily of those steps' times, when the caller has it)."""
    return inlet.inlet_matrix(
        inlet.profiles(scenarios, step_times(first_step, stop_step, dt), pattern), u)


@dataclass
class Costs:
    """Where an engine's time went."""

    inlet_seconds: float = 0.0      # making inlets, summed over the tasks
    step_seconds: float = 0.0       # stepping banks, summed over the tasks
    sent_bytes: int = 0             # task states out
    received_bytes: int = 0         # states, samples and peaks back
    tasks: int = 0
    checkpoint_seconds: float = 0.0


@dataclass
class Sweep:
    """Everything a sweep has between two segments: what a checkpoint holds."""

    config: Config
    done: int                    # steps done so far
    x: FloatArray                # (scenarios, blocks, 56): every block's state
    samples: FloatArray          # (samples, scenarios, SAMPLED): section outlets, up to done
    peaks: FloatArray            # (scenarios, 56): highest section outlets so far
    seconds: float = 0.0         # wall time of the runs so far, checkpoint writes included
    costs: Costs = field(default_factory=Costs)

    @property
    def samples_done(self) -> int:
        return self.done // self.config.sample_every


def new_sweep(config: Config) -> Sweep:
    """Blocks in equilibrium with each scenario's first inlet."""
    u0 = inlets_at(scenario_inlets(config, 0, config.scenarios), 0, 1, config.dt)[0]
    x = np.repeat(inlet.flow_weighted(u0)[:, None, :], config.blocks, axis=1)
    samples = np.zeros((config.steps // config.sample_every, config.scenarios, len(SAMPLED)))
    return Sweep(config, 0, x, samples, np.zeros((config.scenarios, STATE_LENGTH)))


# --------------------------------------------------------------------------
# One task: one chunk of scenarios over one segment of steps


@dataclass
class Task:
    config: Config
    first: int                   # the chunk's first scenario
    x: FloatArray                # (chunk, blocks, 56)
    start: int                   # the segment's first step
    stop: int
    kill_marker: str | None = None   # a crash drill: see --kill-worker-at


@dataclass
class Segment:
    first: int
    start: int
    stop: int
    x: FloatArray                # (chunk, blocks, 56) after the segment
    samples: FloatArray          # (samples in the segment, chunk, SAMPLED)
    peaks: FloatArray            # (chunk, 56)
    inlet_seconds: float
    step_seconds: float


def run_segment(task: Task) -> Segment:
    """Make the chunk's inlets and step its bank through the segment."""
    config = task.config
    if task.kill_marker is not None:
        _crash_once(task.kill_marker)
    lines = len(task.x)
    bank = DelayBank(task.x, time_constants(config.blocks)[None, :], method=config.method)
    scenarios = scenario_inlets(config, task.first, task.first + lines)
    per_call = max(1, CALL_BYTES // (lines * STATE_LENGTH * 8))
    out = np.empty((min(per_call, task.stop - task.start), lines, STATE_LENGTH))
    u_buffer = np.zeros_like(out)
    peaks = np.zeros((lines, STATE_LENGTH))
    samples = []
    began = time.perf_counter()
    pattern = inlet.daily(step_times(task.start, task.stop, config.dt))   # once for all lines
    inlet_seconds, step_seconds = time.perf_counter() - began, 0.0
    for start in range(task.start, task.stop, per_call):
        stop = min(task.stop, start + per_call)
        began = time.perf_counter()
        u = inlets_at(scenarios, start, stop, config.dt, u_buffer[:stop - start],
                      pattern.window(start - task.start, stop - task.start))
        made = time.perf_counter()
        y = bank.run(u, config.dt, out=out[:stop - start], threads=1)
        np.maximum(peaks, y.max(axis=0), out=peaks)
        # Samples at the end of every sample_every-th step of the whole run.
        ends = np.arange(start + 1, stop + 1)
        samples.append(y[ends % config.sample_every == 0][..., SAMPLED])
        step_seconds += time.perf_counter() - made
        inlet_seconds += made - began
    return Segment(task.first, task.start, task.stop, bank.x.copy(), np.concatenate(samples),
                   peaks, inlet_seconds, step_seconds)


def _crash_once(marker: str) -> None:
    """The first task to claim the marker file kills its own process."""
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return
    os.kill(os.getpid(), signal.SIGKILL)


# --------------------------------------------------------------------------
# Engines: each takes tasks one by one and hands back the results as they
# come, so that a chunk's next segment can start as soon as its last one is
# back, whatever the other chunks do.


class Engine(Protocol):
    name: str
    workers: int

    def warm_up(self) -> None: ...

    def submit(self, task: Task) -> None: ...

    def next_done(self) -> Segment:
        """The result of a submitted task that has finished (waiting for one)."""
        ...

    def abort(self) -> None: ...

    def close(self) -> None: ...


class EngineUnavailable(RuntimeError):
    """An engine that could not be started."""


class WorkerDied(RuntimeError):
    """A worker process died and the engine cannot go on."""


def _ignore_interrupts() -> None:
    """In a worker: Ctrl-C at the terminal reaches the whole process group,
    and the driver alone answers it."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


class _InterruptsIgnored:
    """Processes started inside this context inherit a SIGINT that is
    ignored from their very start (and Python keeps it ignored)."""

    def __enter__(self) -> None:
        self.previous = signal.signal(signal.SIGINT, signal.SIG_IGN)

    def __exit__(self, *_: object) -> None:
        signal.signal(signal.SIGINT, self.previous)


def _kill_children(before: set[int]) -> None:
    """End the worker processes this process started since `before` (the
    PIDs of its children then), by their PIDs."""
    ours = [c for c in multiprocessing.active_children() if c.pid not in before]
    for child in ours:
        child.kill()
    for child in ours:
        child.join(0.5)


def _children() -> set[int]:
    return {c.pid for c in multiprocessing.active_children() if c.pid is not None}


class SerialEngine:
    name = "serial"
    workers = 1

    def __init__(self) -> None:
        self.queue: collections.deque[Task] = collections.deque()

    def warm_up(self) -> None:
        pass

    def submit(self, task: Task) -> None:
        self.queue.append(task)

    def next_done(self) -> Segment:
        return run_segment(self.queue.popleft())

    def abort(self) -> None:
        pass

    def close(self) -> None:
        pass


class ProcessEngine:
    name = "process"

    def __init__(self, workers: int) -> None:
        # Fresh interpreters rather than forks of this one (which may have
        # threads): the states reach them by pickle either way.
        self.workers = workers
        self.before = _children()
        self.pool = concurrent.futures.ProcessPoolExecutor(
            workers, mp_context=multiprocessing.get_context("spawn"),
            initializer=_ignore_interrupts)
        self.futures: set[concurrent.futures.Future[Segment]] = set()
        self.seen: set[int] = set()     # the pool's worker PIDs seen alive

    died = ("a worker process of the pool died (killed, or out of memory) and the pool "
            "cannot run the rest")

    def warm_up(self) -> None:
        """Start the workers and let them import what the tasks need, so that
        the timing of the first segment is not their start-up."""
        with _InterruptsIgnored():
            started = [self.pool.submit(_imported, 0.05) for _ in range(self.workers)]
        for f in started:
            f.result()
        self.seen = _children() - self.before

    def submit(self, task: Task) -> None:
        try:
            self.futures.add(self.pool.submit(run_segment, task))
            self.seen |= _children() - self.before
        except concurrent.futures.process.BrokenProcessPool:
            raise WorkerDied(self.died) from None

    def next_done(self) -> Segment:
        # The pool marks itself broken when a worker dies, except when the
        # worker dies halfway through sending a result: its manager thread
        # then waits for the rest of the message for ever.  So the wait looks
        # once a second for a worker that is gone.
        while True:
            done, _ = concurrent.futures.wait(self.futures, timeout=1.0,
                                              return_when=concurrent.futures.FIRST_COMPLETED)
            if done:
                break
            alive = _children() - self.before
            self.seen |= alive
            if self.seen - alive:
                raise WorkerDied(self.died)
        future = done.pop()
        self.futures.discard(future)
        try:
            return future.result()
        except concurrent.futures.process.BrokenProcessPool:
            raise WorkerDied(self.died) from None

    def abort(self) -> None:
        # A worker killed while it sends a result leaves half a message in the
        # result pipe, and the pool's manager thread then waits in its read
        # for bytes that never come: interpreter exit, which joins that
        # thread, would hang.  This process holds the pipe's last write end
        # once the workers are dead; closing it ends the read with EOF, the
        # manager marks the pool broken and exits.
        results = getattr(self.pool, "_result_queue", None)
        self.pool.shutdown(wait=False, cancel_futures=True)
        _kill_children(self.before)
        writer = getattr(results, "_writer", None)
        if writer is not None:
            writer.close()

    def close(self) -> None:
        self.pool.shutdown()


class DaskEngine:
    name = "dask"

    def __init__(self, workers: int, scheduler: str | None, connect_timeout: float) -> None:
        import logging

        distributed = cli.need("distributed", "sweep", "the dask engine")
        # Lost workers are handled here: their tasks run again elsewhere.
        logging.getLogger("distributed").setLevel(logging.CRITICAL)
        self.cluster: Any = None
        self.before = _children()
        if scheduler:
            self.client = _connect(distributed, scheduler, connect_timeout)
            # The cluster may not have these files: Dask sends them to its
            # scheduler and workers and puts them on their import path, to be
            # imported when a task needs them (not at once: a scheduler in
            # this very process would re-import them under our feet).
            for module in (inlet, cli, sys.modules[__name__]):
                self.client.upload_file(str(module.__file__), load=False)
        else:
            # A Dask worker runs its tasks in a thread, whose malloc arena
            # (not the main one) hands freed memory back to the system at
            # once, the more so as Dask sets MALLOC_TRIM_THRESHOLD_ to
            # 64 KiB: the short-lived arrays of every call of a task then
            # fault their pages in anew, and a task took 1.6 times as long
            # as in a process pool.  Our workers keep one arena and their
            # freed memory.  Nor do they sample the task thread's stack 100
            # times a second for Dask's profiler, which takes the
            # interpreter lock from it each time; and their event loops wake
            # less often than Dask's default (a tick every 20 ms, the system
            # and memory monitors every 500 and 100 ms), for the same reason.
            import dask

            environment = "distributed.nanny.pre-spawn-environ"
            dask.config.set({f"{environment}.MALLOC_TRIM_THRESHOLD_": str(1 << 28),
                             f"{environment}.MALLOC_ARENA_MAX": "1",
                             "distributed.worker.profile.enabled": False,
                             "distributed.admin.tick.interval": "1s",
                             "distributed.admin.system-monitor.interval": "5s",
                             "distributed.worker.memory.monitor-interval": "1s"})
            with _InterruptsIgnored():
                self.cluster = distributed.LocalCluster(
                    n_workers=workers, threads_per_worker=1, processes=True,
                    dashboard_address=":0", silence_logs=logging.CRITICAL)
            self.client = distributed.Client(self.cluster)
            # Workers the nannies start again after a crash ignore Ctrl-C too.
            self.client.register_plugin(_interrupts_ignored_plugin(), name="ignore-interrupts")
        self.workers = workers
        self.futures: list[Any] = []
        self.completed = distributed.as_completed()

    def warm_up(self) -> None:
        if self.cluster is not None:
            self.client.wait_for_workers(self.workers)
        self.client.run(_imported, 0.0)

    def submit(self, task: Task) -> None:
        future = self.client.submit(run_segment, task, pure=False)
        self.futures.append(future)
        self.completed.add(future)

    def next_done(self) -> Segment:
        future = next(self.completed)
        self.futures.remove(future)
        segment: Segment = future.result()
        return segment

    def abort(self) -> None:
        try:
            self.client.cancel(self.futures)
        finally:
            if self.cluster is not None:
                _kill_children(self.before)

    def close(self) -> None:
        self.client.close(timeout=5)
        if self.cluster is not None:
            self.cluster.close(timeout=5)


def _connect(distributed: Any, scheduler: str, timeout: float) -> Any:
    """A client of the scheduler at that address, or EngineUnavailable after
    `timeout` seconds.  Dask's own timeout covers opening the connection but
    not a peer that accepts it and never answers, so the client is made in a
    thread that is waited for no longer than that."""
    made: list[Any] = []
    failed: list[BaseException] = []

    def connect() -> None:
        try:
            made.append(distributed.Client(scheduler, timeout=timeout))
        except BaseException as e:   # handed to the waiting thread
            failed.append(e)

    thread = threading.Thread(target=connect, name="connect to the scheduler", daemon=True)
    thread.start()
    thread.join(timeout + 1.0)
    if made:
        return made[0]
    why = type(failed[0]).__name__ if failed else "no answer"
    raise EngineUnavailable(f"no Dask scheduler answered at {scheduler} within {timeout:g} s "
                            f"(--connect-timeout): {why}")


def _interrupts_ignored_plugin() -> Any:
    """A Dask worker plugin by which a worker ignores SIGINT from its set-up on."""
    from distributed import WorkerPlugin

    class IgnoreInterrupts(WorkerPlugin):
        def setup(self, worker: object) -> None:
            signal.signal(signal.SIGINT, signal.SIG_IGN)

    return IgnoreInterrupts()


def _imported(seconds: float) -> str:
    """Run on a worker: the modules are imported by the time this is called."""
    time.sleep(seconds)
    return str(DelayBank.__module__)


def open_engine(name: str, workers: int, scheduler: str | None,
                connect_timeout: float = 10.0) -> Engine:
    if name == "serial":
        return SerialEngine()
    if name == "process":
        return ProcessEngine(workers)
    if name == "dask":
        return DaskEngine(workers, scheduler, connect_timeout)
    raise ValueError(f"unknown engine {name!r}; choose from {', '.join(ENGINES)}")


# --------------------------------------------------------------------------
# Running, checkpointing, resuming


def chunks(config: Config, chunk: int) -> list[tuple[int, int]]:
    return [(a, min(config.scenarios, a + chunk)) for a in range(0, config.scenarios, chunk)]


class Progress:
    """A tqdm bar of tasks done, when asked for (on a terminal only)."""

    def __init__(self, total: int, label: str, show: bool) -> None:
        self.bar: Any = None
        if show:
            tqdm = cli.need("tqdm", "sweep", "the progress bar (or give --no-progress)").tqdm
            self.bar = tqdm(total=total, desc=label, unit="task", leave=False,
                            dynamic_ncols=True)

    def step(self) -> None:
        if self.bar is not None:
            self.bar.update()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def stream(sweep: Sweep, engine: Engine, chunk: int, checkpoint_every: int,
           at_boundary: Callable[[Sweep], bool], show_progress: bool = False,
           kill_at: int | None = None, kill_marker: str | None = None) -> None:
    """Run every scenario from sweep.done to the end, in segments of
    checkpoint_every steps.  A chunk's next segment goes to the engine as
    soon as its last one is back, up to one segment ahead of the slowest
    chunk, so no worker waits for the others at a boundary.  When every chunk
    has passed a boundary, the sweep is brought to it and at_boundary(sweep)
    is called; False stops the run there."""
    config, costs = sweep.config, sweep.costs
    bounds = [*range(sweep.done + checkpoint_every, config.steps, checkpoint_every), config.steps]
    following = dict(zip(bounds, bounds[1:]))
    pieces = chunks(config, chunk)
    # Per boundary not yet reached by every chunk: the states and peaks of
    # the chunks that have reached it, and how many have not.
    x_at = {bounds[0]: np.empty_like(sweep.x)}
    peaks_at = {bounds[0]: sweep.peaks.copy()}
    missing = {bounds[0]: len(pieces)}
    held: list[Task] = []

    def task(first: int, x: FloatArray, start: int, stop: int) -> Task:
        t = Task(config, first, x, start, stop)
        if kill_at is not None and first == 0 and start <= kill_at < stop:
            t.kill_marker = kill_marker
        costs.sent_bytes += x.nbytes
        return t

    progress = Progress(len(pieces) * len(bounds), f"{engine.name:<7}", show_progress)
    started = time.perf_counter()
    try:
        for a, b in pieces:
            engine.submit(task(a, sweep.x[a:b].copy(), sweep.done, bounds[0]))
        while missing:
            segment = engine.next_done()
            progress.step()
            stop, rows = segment.stop, slice(segment.first, segment.first + len(segment.x))
            every = config.sample_every
            sweep.samples[segment.start // every:stop // every, rows] = segment.samples
            x_at[stop][rows] = segment.x
            np.maximum(peaks_at[stop][rows], segment.peaks, out=peaks_at[stop][rows])
            costs.inlet_seconds += segment.inlet_seconds
            costs.step_seconds += segment.step_seconds
            costs.received_bytes += (segment.x.nbytes + segment.samples.nbytes
                                     + segment.peaks.nbytes)
            costs.tasks += 1
            missing[stop] -= 1
            if stop in following:
                after = following[stop]
                if after not in missing:
                    x_at[after] = np.empty_like(sweep.x)
                    peaks_at[after] = np.empty_like(sweep.peaks)
                    missing[after] = len(pieces)
                peaks_at[after][rows] = peaks_at[stop][rows]
                next_task = task(segment.first, segment.x, stop, after)
                if stop == min(missing):
                    engine.submit(next_task)
                else:
                    held.append(next_task)
            while missing and missing[min(missing)] == 0:
                reached = min(missing)
                del missing[reached]
                sweep.x, sweep.peaks, sweep.done = x_at.pop(reached), peaks_at.pop(reached), reached
                now = time.perf_counter()
                sweep.seconds += now - started
                started = now
                if not at_boundary(sweep):
                    return
                for t in held:
                    engine.submit(t)
                held.clear()
    finally:
        sweep.seconds += time.perf_counter() - started
        progress.close()


class ConfigurationMismatch(ValueError):
    """A checkpoint written by a sweep of other options."""


class CheckpointError(ValueError):
    """A checkpoint file that cannot be read back."""


MAGIC = b"velmorad scenario sweep checkpoint 2\n"


def write_checkpoint(sweep: Sweep, path: Path) -> None:
    """Header, SHA-256 of the pickle, the pickle: written beside the old
    checkpoint and renamed over it, so a crash or Ctrl-C of the sweep leaves
    one or the other, never a mixture."""
    path.parent.mkdir(parents=True, exist_ok=True)
    payload = pickle.dumps(sweep, protocol=pickle.HIGHEST_PROTOCOL)
    partial = path.with_name(path.name + ".partial")
    try:
        with open(partial, "wb") as f:
            f.write(MAGIC + hashlib.sha256(payload).digest())
            f.write(payload)
        partial.replace(path)
    finally:
        partial.unlink(missing_ok=True)


def read_checkpoint(path: Path, config: Config | None = None) -> Sweep:
    """The sweep in a checkpoint; a damaged file is named with what to do."""
    advice = (f"delete it to start that engine again from step 0, or resume from a "
              f"copy you kept")
    try:
        data = path.read_bytes()
    except OSError as e:
        raise CheckpointError(f"cannot read checkpoint {path}: {e.strerror}") from None
    header = len(MAGIC) + 32
    if not data.startswith(MAGIC):
        raise CheckpointError(f"{path} is not a checkpoint of this sweep (it does not start "
                              f"with the sweep's header); {advice}")
    if len(data) < header or hashlib.sha256(data[header:]).digest() != data[len(MAGIC):header]:
        raise CheckpointError(f"checkpoint {path} is truncated or damaged (its checksum does "
                              f"not match); {advice}")
    try:
        sweep = pickle.loads(data[header:])
    except Exception as e:   # a pickle that passed the checksum but not this code
        raise CheckpointError(f"checkpoint {path} does not load ({type(e).__name__}: {e}); "
                              f"{advice}") from None
    if not isinstance(sweep, Sweep):
        raise CheckpointError(f"{path} holds no sweep; {advice}")
    if config is not None and sweep.config != config:
        raise ConfigurationMismatch(f"{path} was written for {sweep.config}")
    return sweep


def checkpoint_path(directory: Path, engine: str) -> Path:
    return directory / f"sweep-{engine}.ckpt"


class Interrupted(Exception):
    """Ctrl-C: the engine stopped; `done` steps are in the last checkpoint."""

    def __init__(self, done: int | None) -> None:
        super().__init__(done)
        self.done = done


class Stopped(Exception):
    """An engine failed mid-run; `done` steps are in the last checkpoint."""

    def __init__(self, message: str, done: int | None) -> None:
        super().__init__(message)
        self.done = done


def run(engine_name: str, config: Config, *, workers: int = 2, scheduler: str | None = None,
        checkpoint: Path | None = None, checkpoint_every: int = 1440, chunk: int = 50,
        halt_at_checkpoint: bool = False, resume: bool = False, show_progress: bool = False,
        connect_timeout: float = 10.0, kill_worker_at: int | None = None) -> Sweep:
    """One engine's sweep, in segments of checkpoint_every steps.  With a
    checkpoint path, the sweep state is written there after every segment;
    halt_at_checkpoint stops after the first; resume starts from it (or from
    step 0 when there is none)."""
    if resume and checkpoint is not None and checkpoint.exists():
        sweep = read_checkpoint(checkpoint, config)
    elif resume and checkpoint is None:
        raise ValueError("resume needs a checkpoint")
    else:
        sweep = new_sweep(config)
    saved = sweep.done if resume else None
    kill_marker = None
    if kill_worker_at is not None:
        if engine_name == "serial":
            raise ValueError("the crash drill kills a worker: it needs the process or dask engine")
        base = checkpoint if checkpoint is not None else Path(os.getcwd()) / "sweep"
        kill_marker = str(base.with_name(base.name + ".killed-once"))
        Path(kill_marker).unlink(missing_ok=True)
    if sweep.done >= config.steps:
        return sweep            # a finished sweep's checkpoint: nothing to run
    engine = open_engine(engine_name, workers, scheduler, connect_timeout)
    halted = False

    def at_boundary(sweep: Sweep) -> bool:
        nonlocal saved, halted
        if checkpoint is None:
            return True
        began = time.perf_counter()
        write_checkpoint(sweep, checkpoint)
        sweep.costs.checkpoint_seconds += time.perf_counter() - began
        saved = sweep.done
        halted = halt_at_checkpoint and sweep.done < config.steps
        return not halted

    try:
        engine.warm_up()
        stream(sweep, engine, chunk, checkpoint_every, at_boundary, show_progress,
               kill_worker_at, kill_marker)
    except KeyboardInterrupt:
        engine.abort()
        raise Interrupted(saved) from None
    except WorkerDied as e:
        engine.abort()
        raise Stopped(str(e), saved) from None
    else:
        # Tasks of the next segment may still run after a halt.
        engine.abort() if halted else engine.close()
    finally:
        if kill_marker is not None:
            Path(kill_marker).unlink(missing_ok=True)
    return sweep


def results(sweep: Sweep) -> dict[str, FloatArray]:
    """The sweep's results as arrays: the bits the engines must agree on."""
    return {
        "samples": sweep.samples.transpose(1, 0, 2).copy(),
        "peaks": sweep.peaks.copy(),
        "time constants": np.broadcast_to(time_constants(sweep.config.blocks),
                                          sweep.x.shape[:2]).copy(),
        "states": sweep.x.copy(),
    }


def fingerprint(arrays: dict[str, FloatArray]) -> str:
    digest = hashlib.sha256()
    for name, a in arrays.items():
        digest.update(name.encode() + struct.pack("<q", a.size))
        digest.update(np.ascontiguousarray(a, dtype="<f8").tobytes())
    return digest.hexdigest()[:16]


def same_bits(a: dict[str, FloatArray], b: dict[str, FloatArray]) -> bool:
    return a.keys() == b.keys() and all(
        a[k].shape == b[k].shape and np.array_equal(a[k].view(np.uint64), b[k].view(np.uint64))
        for k in a)


def describe_costs(costs: Costs, wall: float, workers: int) -> str:
    """One line: the tasks' compute against the stepping wall time."""
    compute = costs.inlet_seconds + costs.step_seconds
    busy = compute / (workers * wall) if wall > 0 else 0.0
    return (f"compute {compute:.2f} s in {costs.tasks} tasks (stepping {costs.step_seconds:.2f} s, "
            f"inlets {costs.inlet_seconds:.2f} s), {compute / workers:.2f} s per worker of "
            f"{wall:.2f} s wall: {busy:.0%} busy; the rest transfer "
            f"({(costs.sent_bytes + costs.received_bytes) / 1e6:.0f} MB), scheduling and the "
            f"last tasks' tail; checkpoints {costs.checkpoint_seconds:.2f} s")


# --------------------------------------------------------------------------
# Report and plot


def plot(out: Path, config: Config, arrays: dict[str, FloatArray],
         rates: dict[str, float], title: str) -> None:
    matplotlib = cli.need("matplotlib", "plot", "the sweep's plot (or give --no-plot)")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    samples = arrays["samples"]
    scenarios = scenario_inlets(config, 0, config.scenarios)
    storm = scenarios.storms[0]
    t = np.arange(1, samples.shape[1] + 1) * config.sample_every * config.dt
    mean_flow = np.asarray(scenarios.mean_flow)
    out_peak = arrays["peaks"][:, FLOW] / mean_flow
    shown = slice(0, min(config.scenarios, 200))

    fig, axes = plt.subplots(2, 2, figsize=(12, 8.5))
    (ax_q, ax_c), (ax_s, ax_e) = axes
    for ax, index, label in ((ax_q, FLOW, "section outlet flow / mean dry-weather flow"),
                             (ax_c, INDEX["X_TSS"], "section outlet X_TSS [g/m3]")):
        values = samples[:, :, SAMPLED.index(index)] / (mean_flow[:, None] if index == FLOW
                                                           else 1.0)
        ax.plot(t, values[shown].T, color="tab:blue", lw=0.5, alpha=0.25)
        ax.plot(t, np.median(values, axis=0), color="black", lw=1.5, label="median")
        ax.set_ylabel(label)
        ax.set_xlabel("time [d]")
        ax.set_xlim(0.0, config.days)
        ax.grid(alpha=0.3)
        ax.legend(loc="upper left")
    ax_q.set_title(f"{config.scenarios} scenarios, {config.blocks} blocks in series each "
                   f"({shown.stop} drawn)")
    ax_c.set_title("every scenario's storm at its own time")

    points = ax_s.scatter(storm.peak, out_peak, c=storm.time_to_peak, cmap="viridis", s=6)
    fig.colorbar(points, ax=ax_s, label="storm: runoff time to peak [h]")
    ax_s.set_xlabel("storm: runoff peak / mean dry-weather flow")
    ax_s.set_ylabel("section outlet: peak flow / mean dry-weather flow")
    ax_s.set_title("long storms pass the section, short ones are damped")
    ax_s.grid(alpha=0.3)

    names = list(rates)
    speeds = [rates[n] / 1e6 for n in names]
    bars = ax_e.bar(names, speeds, color="tab:green")
    for bar, v in zip(bars, speeds):
        ax_e.annotate(f"{v:.1f}", (bar.get_x() + bar.get_width() / 2, v), ha="center",
                      va="bottom", fontsize=9)
    ax_e.set_ylabel("M block steps per second of the run's wall time")
    ax_e.set_ylim(0.0, max(speeds) * 1.25)
    ax_e.set_title(title)
    ax_e.tick_params(axis="x", labelrotation=30)
    ax_e.grid(alpha=0.3, axis="y")
    fig.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=100)
    plt.close(fig)


def shown(path: str | Path) -> str:
    """A path as the user would type it here: relative below this directory."""
    relative = os.path.relpath(path)
    return str(path) if relative.startswith("..") else relative


def resume_command(engines: list[str]) -> str:
    """This run's command line, for the given engines, with --resume."""
    argv, kept = sys.argv[1:], []
    skip = False
    for arg in argv:
        if skip:
            skip = False
            continue
        name = arg.split("=", 1)[0]
        if name in ("--resume", "--halt-at-checkpoint"):
            continue
        if name in ("--engines", "--kill-worker-at", "--scaling"):
            skip = "=" not in arg
            continue
        kept.append(arg)
    python = Path(sys.executable).name
    if shutil.which(python) != sys.executable:
        python = sys.executable
    return shlex.join([python, shown(sys.argv[0]), *kept,
                       "--engines", ",".join(engines), "--resume"])


def parse_arguments(argv: list[str] | None = None) -> tuple[argparse.Namespace, Config]:
    here = Path(__file__).resolve().parent
    parser = cli.Parser(prog=Path(__file__).name, description=(__doc__ or "").splitlines()[0])
    defaults = Config()
    parser.add_argument("--scenarios", type=cli.at_least(1), default=defaults.scenarios,
                        help="(default: %(default)s)")
    parser.add_argument("--blocks", type=cli.at_least(1), default=defaults.blocks,
                        help="blocks in series per scenario (default: %(default)s)")
    parser.add_argument("--days", type=cli.positive, default=defaults.days,
                        help="(default: %(default)s)")
    parser.add_argument("--dt-minutes", type=cli.positive, default=defaults.dt_minutes,
                        help="(default: %(default)s)")
    parser.add_argument("--seed", type=int, default=defaults.seed)
    parser.add_argument("--method", choices=METHODS, default=defaults.method,
                        help="the banks' update: the explicit step of DelayBlock, or the "
                             "exponential one, stable for any step (default: %(default)s)")
    parser.add_argument("--engines", default=",".join(ENGINES),
                        help="comma-separated, from %s (default: all)" % ", ".join(ENGINES))
    parser.add_argument("--workers", type=cli.at_least(1), default=min(4, os.cpu_count() or 1),
                        help="worker processes of the process pool and the LocalCluster "
                             "(default: %(default)s)")
    parser.add_argument("--chunk", type=cli.at_least(1), default=50,
                        help="scenarios per task (default: %(default)s)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run the dask engine on this running cluster, e.g. "
                             "tcp://10.0.0.5:8786, instead of a LocalCluster")
    parser.add_argument("--connect-timeout", type=cli.positive, default=10.0, metavar="SECONDS",
                        help="give up on a --scheduler that does not answer within this "
                             "time (default: %(default)s)")
    parser.add_argument("--checkpoint-dir", type=Path, default=here / "output" / "checkpoints",
                        help="where each engine's checkpoint goes (default: %(default)s)")
    parser.add_argument("--checkpoint-every", type=cli.at_least(1), default=1440,
                        metavar="STEPS", help="steps between checkpoints (default: %(default)s)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--halt-at-checkpoint", action="store_true",
                      help="stop after writing the first checkpoints")
    mode.add_argument("--resume", action="store_true",
                      help="start every engine from its checkpoint, where it has one")
    parser.add_argument("--scaling", metavar="WORKERS",
                        help="afterwards, time the process pool and the LocalCluster at these "
                             "worker counts, e.g. 1,2,4,8 (no checkpoints)")
    parser.add_argument("--kill-worker-at", type=cli.at_least(0), metavar="STEP",
                        help="crash drill: the worker that takes the first chunk of the "
                             "segment holding this step kills itself (SIGKILL), once")
    parser.add_argument("--out", type=Path, default=here / "output" / "scenario_sweep.png")
    parser.add_argument("--no-plot", action="store_true", help="write no plot")
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress bars (there are none unless stderr is a terminal)")
    args = parser.parse_args(argv)

    engines = [e.strip() for e in args.engines.split(",") if e.strip()]
    unknown = [e for e in engines if e not in ENGINES]
    if unknown or not engines:
        parser.error(f"unknown engine(s) {unknown}; choose from {', '.join(ENGINES)}")
    args.engines = engines
    if args.scaling is not None:
        try:
            args.scaling = [int(n) for n in args.scaling.split(",")]
        except ValueError:
            parser.error(f"--scaling takes worker counts such as 1,2,4,8, got {args.scaling!r}")
        if not args.scaling or min(args.scaling) < 1:
            parser.error("--scaling: every worker count must be at least 1")
    config = Config(scenarios=args.scenarios, blocks=args.blocks, days=args.days,
                    dt_minutes=args.dt_minutes, seed=args.seed, method=args.method)
    cli.steps_in(parser, config.days, config.dt_minutes)
    if args.kill_worker_at is not None and args.kill_worker_at >= config.steps:
        parser.error(f"--kill-worker-at {args.kill_worker_at} is beyond the last step "
                     f"({config.steps - 1})")
    if config.method == "euler":
        cli.check_stability(config.dt_minutes, "the fastest block", float(time_constants(
            config.blocks)[0]), "--method exponential")
    # What the chosen engines need, before anything long starts.
    if "dask" in engines or args.scaling:
        cli.need("distributed", "sweep", "the dask engine")
    if not args.no_plot:
        cli.need("matplotlib", "plot", "the sweep's plot (or give --no-plot)")
    args.progress = not args.no_progress and sys.stderr.isatty()
    if args.progress:
        cli.need("tqdm", "sweep", "the progress bar (or give --no-progress)")
    return args, config


def main(argv: list[str] | None = None) -> int:
    args, config = parse_arguments(argv)
    T = time_constants(config.blocks)
    print(f"{config.scenarios} scenarios x {config.blocks} blocks in series x "
          f"{config.steps} steps of {config.dt_minutes:g} min = {config.block_steps:,} block "
          f"steps per engine; T from {T[0] * 1440:.0f} min to {T[-1] * 24:.0f} h; "
          f"{args.chunk} scenarios per task, checkpoints every {args.checkpoint_every} steps; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)

    done: dict[str, dict[str, FloatArray]] = {}
    rates: dict[str, float] = {}
    failed = False
    for name in args.engines:
        where = (f", {args.workers} workers" if name == "process" else
                 f", scheduler {args.scheduler}" if name == "dask" and args.scheduler else
                 f", LocalCluster of {args.workers} workers" if name == "dask" else "")
        checkpoint = checkpoint_path(args.checkpoint_dir, name)
        started = time.perf_counter()
        try:
            sweep = run(name, config, workers=args.workers, scheduler=args.scheduler,
                        checkpoint=checkpoint, checkpoint_every=args.checkpoint_every,
                        chunk=args.chunk, halt_at_checkpoint=args.halt_at_checkpoint,
                        resume=args.resume, show_progress=args.progress,
                        connect_timeout=args.connect_timeout,
                        kill_worker_at=args.kill_worker_at)
        except Interrupted as e:
            kept = (f"the checkpoint of step {e.done} is kept in {shown(checkpoint)}"
                    if e.done else "no checkpoint was written yet")
            left = args.engines[args.engines.index(name):]
            print(f"\ninterrupted: {name} stopped; {kept}; resume with: "
                  f"{resume_command(left)}", file=sys.stderr, flush=True)
            return 130
        except Stopped as e:
            kept = (f"the checkpoint of step {e.done} is kept" if e.done else
                    "no checkpoint was written yet")
            print(f"  {name:<8} stopped: {e}; {kept}; resume with: {resume_command([name])}",
                  flush=True)
            failed = True
            continue
        except EngineUnavailable as e:
            print(f"  {name:<8} not run: {e}", flush=True)
            failed = True
            continue
        except ConfigurationMismatch as e:
            sys.exit(f"{e}; give the same options as the run that wrote it")
        except CheckpointError as e:
            sys.exit(str(e))
        wall = time.perf_counter() - started
        if sweep.done < config.steps:
            print(f"  {name:<8} halted at step {sweep.done}: {checkpoint}", flush=True)
            continue
        stepping = sweep.seconds
        done[name] = results(sweep)
        rates[name if name == "serial" else f"{name} {args.workers}"] = (
            config.block_steps / stepping)
        print(f"  {name:<8} {wall:6.1f} s wall, {stepping:6.1f} s stepping "
              f"({config.block_steps / stepping / 1e6:.2f} M block steps/s{where}); "
              f"results {fingerprint(done[name])}", flush=True)
        print(f"           {describe_costs(sweep.costs, stepping, engine_workers(name, args))}",
              flush=True)

    if not done:
        if args.halt_at_checkpoint:
            print("run again with --resume to finish")
        return 1 if failed else 0

    first = next(iter(done))
    if len(done) == 1:
        print(f"results of {first}: {fingerprint(done[first])} (one engine: nothing to "
              "compare them with)")
        agree = True
    else:
        agree = all(same_bits(done[first], r) for r in done.values())
        print(f"results of {', '.join(done)}: {'bit-identical' if agree else 'DIFFERENT'}")
    if "serial" in rates:
        for name, rate in rates.items():
            if name != "serial":
                print(f"  {name}: {rate / rates['serial']:.2f} x the serial block steps/s")
    title = "engines, checkpointed"
    if args.scaling:
        rates, title = scale(args, config, done[first]), "engines and workers, no checkpoints"
    if rates and not args.no_plot:
        plot(args.out, config, done[first], rates, title)
        print(f"wrote {shown(args.out)}")
    return 1 if failed or not agree else 0


def engine_workers(name: str, args: argparse.Namespace) -> int:
    return 1 if name == "serial" else args.workers


def scale(args: argparse.Namespace, config: Config,
          reference: dict[str, FloatArray]) -> dict[str, float]:
    """Serial, and the process pool and the LocalCluster at each worker count
    of --scaling, without checkpoints; the block steps per second of each."""
    print(f"scaling, no checkpoints (load average {os.getloadavg()[0]:.1f}):", flush=True)
    rates: dict[str, float] = {}
    for name in ("serial", "process", "dask"):
        for workers in [1] if name == "serial" else args.scaling:
            sweep = run(name, config, workers=workers, checkpoint_every=args.checkpoint_every,
                        chunk=args.chunk)
            rate = config.block_steps / sweep.seconds
            label = name if name == "serial" else f"{name} {workers}"
            rates[label] = rate
            same = same_bits(results(sweep), reference)
            print(f"  {label:<10} {rate / 1e6:6.2f} M block steps/s, "
                  f"{rate / rates['serial']:5.2f} x serial, "
                  f"{'same bits' if same else 'DIFFERENT BITS'}; load average "
                  f"{os.getloadavg()[0]:.1f}", flush=True)
            print(f"             {describe_costs(sweep.costs, sweep.seconds, workers)}",
                  flush=True)
    at_four = {n: rates[f"{n} 4"] / rates["serial"] for n in ("process", "dask")
               if f"{n} 4" in rates}
    if at_four:
        print("goal, 4 workers >= 3 x serial: " + ", ".join(
            f"{n} {r:.2f} x ({'met' if r >= 3.0 else 'NOT met'})" for n, r in at_four.items()))
    return rates


if __name__ == "__main__":
    # Run as the module scenario_sweep, not as __main__, so that tasks and
    # their results name their functions and classes by module (as the
    # workers import it) rather than carrying their code in every pickle.
    import scenario_sweep

    try:
        sys.exit(scenario_sweep.main())
    except KeyboardInterrupt:
        # Before or between the engines' runs: nothing of a run is lost.
        print("\ninterrupted", file=sys.stderr)
        sys.exit(130)
