"""The run loop: a sweep's chunks through an engine, segment by segment,
with a checkpoint at every boundary."""

from __future__ import annotations

import math
import multiprocessing
import os
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from velmorad.sweep.buffers import FloatArray
from velmorad.sweep.checkpoint import checkpoint_step, read_checkpoint, write_checkpoint
from velmorad.sweep.cluster import DaskEngine, check_scheduler_address
from velmorad.sweep.engine import Engine
from velmorad.sweep.errors import (CheckpointError, CheckpointExists, Interrupted, Stopped,
                                   SweepError, WorkerDied, need)
from velmorad.sweep.plan import Plan
from velmorad.sweep.pool import ProcessEngine
from velmorad.sweep.serial import SerialEngine
from velmorad.sweep.state import Costs, Sweep, new_sweep
from velmorad.sweep.task import BankState, Task, bank_from, join_states, split_state, state_bytes

#: The engine names :func:`run` takes.
ENGINES: tuple[str, ...] = ("serial", "process", "dask")
#: Called as ``on_resume(step, path)`` when a run resumes from a checkpoint.
ResumeReport = Callable[[int, Path], None]


def open_engine(name: str, workers: int = 2, scheduler: str | None = None,
                connect_timeout: float = 10.0, upload: Sequence[str | Path] = ()) -> Engine:
    """The engine of that name (see :data:`ENGINES`)."""
    if name == "serial":
        return SerialEngine()
    if name == "process":
        return ProcessEngine(workers)
    if name == "dask":
        return DaskEngine(workers, scheduler, connect_timeout, upload)
    raise ValueError(f"unknown engine {name!r}; choose from {', '.join(ENGINES)}")


def _chunks(plan: Plan, chunk: int) -> list[tuple[int, int]]:
    return [(a, min(plan.scenarios, a + chunk)) for a in range(0, plan.scenarios, chunk)]


class _Progress:
    """A tqdm bar of tasks done, when asked for."""

    def __init__(self, total: int, label: str, show: bool) -> None:
        self.bar: Any = None
        if show:
            tqdm = need("tqdm", "the progress bar").tqdm
            self.bar = tqdm(total=total, desc=label, unit="task", leave=False,
                            dynamic_ncols=True)

    def step(self) -> None:
        if self.bar is not None:
            self.bar.update()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _stream(sweep: Sweep, engine: Engine, chunk: int, checkpoint_every: int,
            at_boundary: Callable[[Sweep], bool], show_progress: bool = False,
            kill_at: int | None = None, kill_marker: str | None = None) -> None:
    """Run every scenario from sweep.done to the end, in segments of
    checkpoint_every steps.  A chunk's next segment goes to the engine as
    soon as its last one is back, up to one segment ahead of the slowest
    chunk, so no worker waits for the others at a boundary.  When every chunk
    has passed a boundary, the sweep is brought to it and at_boundary(sweep)
    is called; False stops the run there."""
    plan, costs = sweep.plan, sweep.costs
    bounds = [*range(sweep.done + checkpoint_every, plan.steps, checkpoint_every), plan.steps]
    following = dict(zip(bounds, bounds[1:]))
    pieces = _chunks(plan, chunk)
    # Per boundary not yet reached by every chunk: the banks and peaks of
    # the chunks that have reached it (by their first scenario), and how
    # many have not.
    banks_at: dict[int, dict[int, BankState]] = {bounds[0]: {}}
    peaks_at = {bounds[0]: sweep.peaks.copy()}
    missing = {bounds[0]: len(pieces)}
    held: list[Task] = []

    def task(first: int, x: FloatArray | None, bank: BankState | None, start: int,
             stop: int) -> Task:
        t = Task(plan, first, x, bank, start, stop)
        if kill_at is not None and first == 0 and start <= kill_at < stop:
            t.kill_marker = kill_marker
        costs.sent_bytes += x.nbytes if x is not None else state_bytes(bank or ())
        return t

    progress = _Progress(len(pieces) * len(bounds), f"{engine.name:<7}", show_progress)
    started = time.perf_counter()
    try:
        for a, b in pieces:
            if sweep.bank is None:
                engine.submit(task(a, sweep.x[a:b].copy(), None, sweep.done, bounds[0]))
            else:
                engine.submit(task(a, None, split_state(sweep.bank, a, b), sweep.done,
                                   bounds[0]))
        while missing:
            segment = engine.next_done()
            progress.step()
            stop, rows = segment.stop, slice(segment.first, segment.first + segment.lines)
            every = plan.sample_every
            sweep.samples[segment.start // every:stop // every, rows] = segment.samples
            banks_at[stop][segment.first] = segment.bank
            np.maximum(peaks_at[stop][rows], segment.peaks, out=peaks_at[stop][rows])
            costs.inlet_seconds += segment.inlet_seconds
            costs.step_seconds += segment.step_seconds
            costs.cpu_seconds += segment.cpu_seconds
            costs.received_bytes += (state_bytes(segment.bank) + segment.samples.nbytes
                                     + segment.peaks.nbytes)
            costs.tasks += 1
            missing[stop] -= 1
            if stop in following:
                after = following[stop]
                if after not in missing:
                    banks_at[after] = {}
                    peaks_at[after] = np.empty_like(sweep.peaks)
                    missing[after] = len(pieces)
                peaks_at[after][rows] = peaks_at[stop][rows]
                next_task = task(segment.first, None, segment.bank, stop, after)
                if stop == min(missing):
                    engine.submit(next_task)
                else:
                    held.append(next_task)
            while missing and missing[min(missing)] == 0:
                reached = min(missing)
                del missing[reached]
                reached_banks = banks_at.pop(reached)
                sweep.bank = join_states([reached_banks[a] for a, _ in pieces])
                sweep.x = bank_from(sweep.bank).x.copy()
                sweep.peaks, sweep.done = peaks_at.pop(reached), reached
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


def run(engine: str, plan: Plan, *, workers: int = 2, scheduler: str | None = None,
        checkpoint: str | Path | None = None, checkpoint_every: int | None = None,
        chunk: int = 50, halt_at_checkpoint: bool = False, resume: bool = False,
        fresh: bool = False, show_progress: bool = False, connect_timeout: float = 10.0,
        upload: Sequence[str | Path] = (), kill_worker_at: int | None = None,
        on_resume: ResumeReport | None = None) -> Sweep:
    """Run a sweep on one engine, in segments of ``checkpoint_every`` steps.

    Parameters
    ----------
    engine : {"serial", "process", "dask"}
        Where the tasks run.
    plan : Plan
        What runs.
    workers : int
        Worker processes of the process pool or the LocalCluster.
    scheduler : str, optional
        The dask engine runs on the cluster of this scheduler address (such
        as ``tcp://10.0.0.5:8786``) instead of a LocalCluster.
    checkpoint : path, optional
        After every segment the sweep state is written there, atomically.
    checkpoint_every : int, optional
        Steps per segment (default: the whole run in one segment).
    chunk : int
        Scenarios per task.
    halt_at_checkpoint : bool
        Stop after writing the first checkpoint.
    resume : bool
        Start from the checkpoint, where there is one (else from step 0);
        the checkpoint must be of the same plan, from any engine and chunking.
    fresh : bool
        Start from step 0 even though the checkpoint path holds a
        checkpoint, and write over it (at the first segment's end).  Without
        ``resume`` or ``fresh``, a run whose checkpoint path holds a file is
        refused (:class:`CheckpointExists`): a checkpoint is never written
        over unasked.
    show_progress : bool
        Show a progress bar of tasks on stderr (needs tqdm).
    connect_timeout : float
        Give up on a scheduler that does not answer within this many seconds.
    upload : sequence of paths
        Files the dask engine sends to a running cluster's workers (the
        module of the plan's inlet source, and what it imports).
    kill_worker_at : int, optional
        A crash drill: the worker that takes the first chunk of the segment
        holding this step kills itself, once.
    on_resume : callable, optional
        Called as ``on_resume(step, path)`` before a resumed run goes on
        from the checkpoint's step.

    Returns
    -------
    Sweep
        The sweep after its last segment (``done == plan.steps``), or after
        the first checkpoint with ``halt_at_checkpoint``.  Its ``seconds``
        and ``costs`` are of this run alone, from step ``resumed_from``.

    Raises
    ------
    ValueError
        A bad argument, in one line.
    CheckpointExists
        The checkpoint path holds a file, and neither ``resume`` nor
        ``fresh`` says what to do with it.
    Interrupted
        Ctrl-C (``KeyboardInterrupt``) stopped the run; the engine's workers
        are stopped and the last checkpoint is kept.  The message names the
        step it holds, of how many, and the file.
    Stopped
        A process pool's worker died; resume from the checkpoint.
    EngineUnavailable, CheckpointError, ConfigurationMismatch
        The engine cannot start, the checkpoint cannot be read or is of
        another plan.
    """
    if engine not in ENGINES:
        raise ValueError(f"unknown engine {engine!r}; choose from {', '.join(ENGINES)}")
    _refuse_in_a_starting_worker()
    for name, value in (("workers", workers), ("chunk", chunk),
                        ("checkpoint_every", checkpoint_every or 1)):
        if not isinstance(value, int) or isinstance(value, bool) or value < 1:
            raise ValueError(f"{name} must be a whole number of at least 1, got {value!r}")
    if not (isinstance(connect_timeout, (int, float)) and connect_timeout > 0
            and math.isfinite(connect_timeout)):
        raise ValueError(f"connect_timeout must be a number of seconds above 0, "
                         f"got {connect_timeout!r}")
    if scheduler is not None:
        check_scheduler_address(scheduler)
    path = Path(checkpoint) if checkpoint is not None else None
    if (resume or halt_at_checkpoint) and path is None:
        raise ValueError("resume and halt_at_checkpoint need a checkpoint path")
    if resume and fresh:
        raise ValueError("resume=True goes on from the checkpoint and fresh=True starts "
                         "again over it: give one of the two")
    if kill_worker_at is not None and engine == "serial":
        raise ValueError("the crash drill kills a worker: it needs the process or dask engine")
    if path is not None and not resume and not fresh and path.exists():
        _refuse_overwrite(path)
    every = checkpoint_every or plan.steps
    if resume and path is not None and path.exists():
        sweep = read_checkpoint(path, plan)
        sweep.seconds, sweep.costs, sweep.resumed_from = 0.0, Costs(), sweep.done
        if on_resume is not None:
            on_resume(sweep.done, path)
    else:
        sweep = new_sweep(plan)
    saved = sweep.done if resume else None
    kill_marker = None
    if kill_worker_at is not None:
        base = path if path is not None else Path(os.getcwd()) / "sweep"
        kill_marker = str(base.with_name(base.name + ".killed-once"))
        Path(kill_marker).unlink(missing_ok=True)
    if sweep.done >= plan.steps:
        return sweep            # a finished sweep's checkpoint: nothing to run
    opened = open_engine(engine, workers, scheduler, connect_timeout, upload)
    halted = False

    def at_boundary(sweep: Sweep) -> bool:
        nonlocal saved, halted
        if path is None:
            return True
        began = time.perf_counter()
        write_checkpoint(sweep, path)
        sweep.costs.checkpoint_seconds += time.perf_counter() - began
        saved = sweep.done
        halted = halt_at_checkpoint and sweep.done < plan.steps
        return not halted

    try:
        try:
            opened.warm_up()
        except SweepError:
            opened.close()
            raise
        _stream(sweep, opened, chunk, every, at_boundary, show_progress, kill_worker_at,
                kill_marker)
    except KeyboardInterrupt:
        opened.abort()
        raise Interrupted(saved, plan.steps, path) from None
    except WorkerDied as e:
        opened.abort()
        raise Stopped(str(e), saved, plan.steps, path) from None
    else:
        # Tasks of the next segment may still run after a halt.  A Ctrl-C
        # while the engine closes (a pool joining its workers) ends it as
        # one during the run does: closed halfway, the pool would leave the
        # interpreter's exit waiting on its manager thread.
        try:
            opened.abort() if halted else opened.close()
        except KeyboardInterrupt:
            opened.abort()
            raise Interrupted(saved, plan.steps, path) from None
    finally:
        if kill_marker is not None:
            Path(kill_marker).unlink(missing_ok=True)
    sweep.workers = opened.workers
    return sweep


def _refuse_in_a_starting_worker() -> None:
    """A fresh worker of a process pool runs the script that started the
    pool, as the module __mp_main__: a sweep started there, outside the
    script's ``if __name__ == "__main__":``, would start pools of its own.
    The worker ends at once, with one line (and its parent then says that the
    pool's workers stopped)."""
    if multiprocessing.current_process().name == "MainProcess":
        return
    frame = sys._getframe(2)
    while frame is not None:
        if frame.f_globals.get("__name__") == "__mp_main__":
            raise SystemExit(f"velmorad.sweep: a worker process, as it ran "
                             f"{frame.f_code.co_filename} on starting, was asked to start a "
                             f"sweep: start sweeps under if __name__ == \"__main__\":")
        frame = frame.f_back  # type: ignore[assignment]


def _refuse_overwrite(path: Path) -> None:
    """CheckpointExists, in one line naming what the file holds."""
    try:
        done, steps = checkpoint_step(path)
    except CheckpointError:
        raise CheckpointExists(f"{path} exists and is not a checkpoint this sweep reads: "
                               f"move it away, or pass fresh=True to write over it") from None
    raise CheckpointExists(f"{path} holds a checkpoint at step {done} of {steps}: pass "
                           f"resume=True to go on from it, or fresh=True to start again from "
                           f"step 0 and write over it")
