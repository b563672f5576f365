"""Sweeps of many scenarios through lines of delay blocks, on one of three engines.

A sweep steps every scenario through its own line of delay blocks in series
(the same time constants for every line) over a grid of equal steps.  The
scenarios are cut into chunks; one task steps one chunk, as one
:class:`velmorad.bank.DelayBank` of chunk lines, through one segment of
steps.  The inlets are made where the task runs, by a function the user
gives (see :class:`InletSource`), so a task carries only the chunk's states.
The engines run the tasks

``serial``
    one after the other in this process;
``process``
    on a ``concurrent.futures.ProcessPoolExecutor`` of fresh
    interpreters;
``dask``
    on a Dask distributed cluster: a ``LocalCluster`` of worker processes, or
    the running cluster whose scheduler address is given (Dask is an optional
    dependency: ``pip install 'velmorad[sweep]'``).

After every segment the whole sweep state can be written to a checkpoint,
atomically; a run resumes from it on any engine, in any chunking.  States
and outlets cross between processes as plain buffers with their shape and
dtype, never as pickled arrays, so workers with other NumPy versions give
the same bits.  Ctrl-C stops a run within a moment and keeps the last
checkpoint; a Dask worker that dies costs no bits (its task runs again).

A sweep in a few lines
----------------------
>>> import numpy as np
>>> from velmorad import sweep
>>> plan = sweep.Plan(scenarios=3, steps=20, dt=1 / 1440, time_constants=(0.01, 0.1),
...                   inlets=sweep.ConstantInlets(flow=(1000.0, 2000.0, 3000.0)),
...                   sample_every=5, sampled=(sweep.FLOW,))
>>> done = sweep.run("serial", plan)
>>> done.done, done.samples.shape
(20, (4, 3, 1))
>>> bool(np.all(done.samples[..., 0] == [1000.0, 2000.0, 3000.0]))
True
"""

from __future__ import annotations

import collections
import concurrent.futures
import hashlib
import importlib
import logging
import math
import multiprocessing
import os
import pickle
import re
import signal
import struct
import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType
from typing import Any, Literal, Protocol

import numpy as np
import numpy.typing as npt

from velmorad import bank as _bank
from velmorad.bank import DelayBank

__all__ = [
    "ENGINES", "METHODS", "STATE_LENGTH", "FLOW", "CARRY", "Method", "ResumeReport",
    "InletSource", "InletWindow", "ConstantInlets", "Plan", "Sweep", "Costs", "Task", "Segment",
    "Needs", "run", "new_sweep", "run_segment", "results", "fingerprint", "same_bits", "needs",
    "check_fits", "check_scheduler_address", "describe_costs", "write_checkpoint",
    "read_checkpoint", "open_engine", "Engine", "SerialEngine", "ProcessEngine", "DaskEngine",
    "SweepError", "EngineUnavailable", "WorkerDied", "ConfigurationMismatch", "CheckpointError",
    "Interrupted", "Stopped", "TooLarge",
]

FloatArray = npt.NDArray[np.float64]
Method = Literal["euler", "exponential"]
#: Called as ``on_resume(step, path)`` when a run resumes from a checkpoint.
ResumeReport = Callable[[int, Path], None]

#: The engine names :func:`run` takes.
ENGINES: tuple[str, ...] = ("serial", "process", "dask")
#: The banks' update methods.
METHODS: tuple[Method, ...] = ("euler", "exponential")
#: Entries of a state or inlet vector (:data:`velmorad.bank.STATE_LENGTH`).
STATE_LENGTH: int = _bank.STATE_LENGTH
#: The index of the flow (m3/d) in a vector (:data:`velmorad.bank.FLOW_INDEX`).
FLOW: int = _bank.FLOW_INDEX
#: The index of the entry carried as is, not weighted by flow
#: (:data:`velmorad.bank.CARRY_INDEX`).
CARRY: int = _bank.CARRY_INDEX

# A task steps its bank in calls of as many steps as keep the inlets of one
# call within this many bytes, so that they stay in the cache.
CALL_BYTES = 1 << 20


# --------------------------------------------------------------------------
# Errors: each says in one line what is wrong and what to do.


class SweepError(Exception):
    """Base of the errors of a sweep that are the user's to act on."""


class EngineUnavailable(SweepError):
    """An engine that could not be started (or a cluster that does not fit)."""


class WorkerDied(SweepError):
    """A worker process died and the engine cannot go on."""


class ConfigurationMismatch(SweepError, ValueError):
    """A checkpoint written by a sweep of another plan."""


class CheckpointError(SweepError, ValueError):
    """A checkpoint file that cannot be read back."""


class TooLarge(SweepError, ValueError):
    """A sweep whose arrays cannot fit in this machine's memory."""


class Interrupted(SweepError):
    """Ctrl-C: the engine stopped; ``done`` steps are in the last checkpoint
    (``None``: none was written by this run)."""

    def __init__(self, done: int | None) -> None:
        super().__init__(done)
        self.done = done


class Stopped(SweepError):
    """An engine failed mid-run; ``done`` steps are in the last checkpoint."""

    def __init__(self, message: str, done: int | None) -> None:
        super().__init__(message)
        self.done = done


def _need(module: str, what: str) -> ModuleType:
    """Import an optional dependency, or say in one line which extra brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise EngineUnavailable(f"{what} needs {module.split('.')[0]}, which is not installed "
                                f"here: pip install 'velmorad[sweep]'") from None


# --------------------------------------------------------------------------
# What the user gives: the inlets, made on the worker


class InletWindow(Protocol):
    """Fills the inlets of some steps of one chunk.

    Called as ``window(start, stop, out)`` for the steps ``start`` to
    ``stop - 1`` of the task's segment (counted from its first step);
    ``out`` is a ``(stop - start, lines, 56)`` float64 array to write the
    inlet vectors of those steps into.  It is zeroed before the first call
    and then holds what the last call wrote: set the same entries each time
    (those never set stay 0).  Returns the filled array (``out`` itself,
    usually).
    """

    def __call__(self, start: int, stop: int, out: FloatArray, /) -> FloatArray: ...


class InletSource(Protocol):
    """The inlets of a sweep's scenarios, made where a task runs.

    Called as ``source(first, stop, start, end)`` once per task, for the
    scenarios ``first`` to ``stop - 1`` over the steps ``start`` to
    ``end - 1``; returns the :class:`InletWindow` that fills those inlets a
    few steps at a time (so that what a task needs once, such as a daily
    pattern, is made once).  A scenario's inlet must not depend on the chunk
    or segment it is made in.  The source travels to the workers by pickle
    and is compared with the one of a checkpoint: make it an instance of a
    frozen dataclass (or a module-level function) defined in an importable
    module, holding no NumPy arrays.
    """

    def __call__(self, first: int, stop: int, start: int, end: int, /) -> InletWindow: ...


@dataclass(frozen=True)
class ConstantInlets:
    """Inlets that do not change: scenario ``s`` has the flow ``flow[s]``
    and the value ``concentration`` in every entry but the flow.

    The smallest :class:`InletSource`, for examples and tests.
    """

    flow: tuple[float, ...]
    concentration: float = 1.0

    def __call__(self, first: int, stop: int, start: int, end: int) -> InletWindow:
        flow = np.array(self.flow[first:stop], dtype=np.float64)
        concentration = self.concentration

        def window(a: int, b: int, out: FloatArray) -> FloatArray:
            out[...] = concentration
            out[..., FLOW] = flow
            return out

        return window


def _finite_positive(value: float) -> bool:
    return isinstance(value, (int, float)) and math.isfinite(value) and value > 0.0


@dataclass(frozen=True)
class Plan:
    """What a sweep runs: the scenarios, the blocks and the step grid.

    Parameters
    ----------
    scenarios : int
        Number of scenarios (lines of blocks), at least 1.
    steps : int
        Number of steps, at least 1.
    dt : float
        The step length in days.
    time_constants : tuple of float
        The time constants in days of the blocks in series, first block
        first: the same for every scenario.
    inlets : InletSource
        Makes the inlets of a chunk of scenarios over a segment of steps.
    method : {"euler", "exponential"}
        The banks' update (see :class:`velmorad.bank.DelayBank`).
    sample_every : int
        The section outlets (the last block's outlets) of every
        ``sample_every``-th step of the run are kept, counting from the end of
        the first step: those ending at steps ``sample_every``,
        ``2 * sample_every``, ...
    sampled : tuple of int
        Which entries of the sampled outlets are kept.

    Every field is checked when the plan is made; a bad one raises
    ``ValueError`` that names it.

    Examples
    --------
    >>> Plan(scenarios=0, steps=10, dt=0.001, time_constants=(0.1,),
    ...      inlets=ConstantInlets(flow=()))
    Traceback (most recent call last):
    ...
    ValueError: a sweep needs at least 1 scenario, got 0
    """

    scenarios: int
    steps: int
    dt: float
    time_constants: tuple[float, ...]
    inlets: InletSource
    method: Method = "euler"
    sample_every: int = 1
    sampled: tuple[int, ...] = tuple(range(STATE_LENGTH))

    def __post_init__(self) -> None:
        def whole(name: str, value: object, low: int, what: str) -> None:
            if not isinstance(value, int) or isinstance(value, bool) or value < low:
                raise ValueError(f"a sweep needs at least {low} {what}, got {value!r}")

        whole("scenarios", self.scenarios, 1, "scenario")
        whole("steps", self.steps, 1, "step")
        whole("sample_every", self.sample_every, 1, "step between samples")
        if not _finite_positive(self.dt):
            raise ValueError(f"the step length dt must be a finite number of days above 0, "
                             f"got {self.dt!r}")
        constants = tuple(self.time_constants)
        if not constants or not all(_finite_positive(t) for t in constants):
            raise ValueError(f"time_constants must be one or more finite numbers of days "
                             f"above 0, got {self.time_constants!r}")
        object.__setattr__(self, "time_constants", tuple(float(t) for t in constants))
        if self.method not in METHODS:
            raise ValueError(f"method must be one of {', '.join(METHODS)}, got {self.method!r}")
        sampled = tuple(self.sampled)
        if (not sampled or len(set(sampled)) != len(sampled)
                or not all(isinstance(i, int) and 0 <= i < STATE_LENGTH for i in sampled)):
            raise ValueError(f"sampled must name distinct entries 0 to {STATE_LENGTH - 1}, "
                             f"got {self.sampled!r}")
        object.__setattr__(self, "sampled", sampled)
        if not callable(self.inlets):
            raise ValueError(f"inlets must be an InletSource (a callable), got "
                             f"{type(self.inlets).__name__}")

    @property
    def blocks(self) -> int:
        """Blocks in series per scenario."""
        return len(self.time_constants)

    @property
    def samples(self) -> int:
        """Number of sampled steps."""
        return self.steps // self.sample_every

    @property
    def block_steps(self) -> int:
        """Block steps of the whole sweep."""
        return self.scenarios * self.blocks * self.steps


# --------------------------------------------------------------------------
# Plain buffers: what crosses between processes and into checkpoints


@dataclass(frozen=True)
class _Buffer:
    """An array as its bytes, shape and dtype: unpickled by any NumPy."""

    data: bytes
    shape: tuple[int, ...]
    dtype: str

    @classmethod
    def of(cls, a: FloatArray) -> _Buffer:
        return cls(np.ascontiguousarray(a).tobytes(), tuple(a.shape), a.dtype.str)

    def array(self) -> FloatArray:
        a: FloatArray = np.frombuffer(bytearray(self.data), dtype=np.dtype(self.dtype))
        return a.reshape(self.shape)


class _PlainArrays:
    """Pickles its array fields as plain buffers, not as NumPy's pickles
    (whose reconstruction names modules of one NumPy major version)."""

    def __getstate__(self) -> dict[str, object]:
        return {k: _Buffer.of(v) if isinstance(v, np.ndarray) else v
                for k, v in self.__dict__.items()}

    def __setstate__(self, state: dict[str, object]) -> None:
        self.__dict__.update({k: v.array() if isinstance(v, _Buffer) else v
                              for k, v in state.items()})


# --------------------------------------------------------------------------
# The sweep's state


@dataclass
class Costs:
    """Where an engine's time went, summed over the tasks of one run."""

    inlet_seconds: float = 0.0      #: making inlets
    step_seconds: float = 0.0       #: stepping banks
    cpu_seconds: float = 0.0        #: processor time of the task threads in both
    sent_bytes: int = 0             #: task states out
    received_bytes: int = 0         #: states, samples and peaks back
    tasks: int = 0                  #: tasks run
    checkpoint_seconds: float = 0.0  #: writing checkpoints


@dataclass
class Sweep(_PlainArrays):
    """Everything a sweep has between two segments: what a checkpoint holds.

    ``x`` is the ``(scenarios, blocks, 56)`` state of every block after
    ``done`` steps, ``samples`` the ``(plan.samples, scenarios,
    len(plan.sampled))`` sampled section outlets (filled up to ``done``),
    ``peaks`` the ``(scenarios, 56)`` highest section outlets so far.
    ``seconds`` is the wall time of the last run (checkpoint writes
    included) and ``costs`` what its tasks took; ``resumed_from`` is the step
    that run started from, ``workers`` the tasks its engine ran at once.
    """

    plan: Plan
    done: int
    x: FloatArray
    samples: FloatArray
    peaks: FloatArray
    seconds: float = 0.0
    costs: Costs = field(default_factory=Costs)
    resumed_from: int = 0
    workers: int = 1

    @property
    def block_steps_run(self) -> int:
        """Block steps of the last run alone."""
        return self.plan.scenarios * self.plan.blocks * (self.done - self.resumed_from)


def new_sweep(plan: Plan) -> Sweep:
    """A sweep at step 0: every block in equilibrium with its scenario's
    first inlet."""
    u0 = np.zeros((1, plan.scenarios, STATE_LENGTH))
    u0 = plan.inlets(0, plan.scenarios, 0, 1)(0, 1, u0)[0]
    x = np.repeat(_bank.flow_weighted(u0)[:, None, :], plan.blocks, axis=1)
    samples = np.zeros((plan.samples, plan.scenarios, len(plan.sampled)))
    return Sweep(plan, 0, x, samples, np.zeros((plan.scenarios, STATE_LENGTH)))


# --------------------------------------------------------------------------
# One task: one chunk of scenarios over one segment of steps


@dataclass
class Task(_PlainArrays):
    """One chunk's states ``x`` (lines, blocks, 56) and the segment of steps
    ``start`` to ``stop - 1`` they go through; ``first`` is the chunk's first
    scenario."""

    plan: Plan
    first: int
    x: FloatArray
    start: int
    stop: int
    kill_marker: str | None = None   # the crash drill: see run(kill_worker_at=)


@dataclass
class Segment(_PlainArrays):
    """A task's result: the states after it, its samples and peaks."""

    first: int
    start: int
    stop: int
    x: FloatArray                    # (chunk, blocks, 56) after the segment
    samples: FloatArray              # (samples in the segment, chunk, len(sampled))
    peaks: FloatArray                # (chunk, 56)
    inlet_seconds: float
    step_seconds: float
    cpu_seconds: float               # the task thread's processor time, for both


def run_segment(task: Task) -> Segment:
    """Make the chunk's inlets and step its bank through the segment.

    The bank steps on this thread alone (``threads=1``): the engines run one
    task per worker process, and more threads than cores only slow them.
    """
    plan = task.plan
    if task.kill_marker is not None:
        _crash_once(task.kill_marker)
    lines = len(task.x)
    bank = DelayBank(task.x, np.array(plan.time_constants)[None, :], method=plan.method)
    per_call = max(1, CALL_BYTES // (lines * STATE_LENGTH * 8))
    out = np.empty((min(per_call, task.stop - task.start), lines, STATE_LENGTH))
    u_buffer = np.zeros_like(out)
    peaks = np.zeros((lines, STATE_LENGTH))
    sampled = list(plan.sampled)
    samples = []
    cpu = time.thread_time()
    began = time.perf_counter()
    window = plan.inlets(task.first, task.first + lines, task.start, task.stop)
    inlet_seconds, step_seconds = time.perf_counter() - began, 0.0
    for start in range(task.start, task.stop, per_call):
        stop = min(task.stop, start + per_call)
        began = time.perf_counter()
        u = window(start - task.start, stop - task.start, u_buffer[:stop - start])
        made = time.perf_counter()
        y = bank.run(u, plan.dt, out=out[:stop - start], threads=1)
        np.maximum(peaks, y.max(axis=0), out=peaks)
        # Samples at the end of every sample_every-th step of the whole run.
        ends = np.arange(start + 1, stop + 1)
        samples.append(y[ends % plan.sample_every == 0][..., sampled])
        step_seconds += time.perf_counter() - made
        inlet_seconds += made - began
    return Segment(task.first, task.start, task.stop, bank.x.copy(), np.concatenate(samples),
                   peaks, inlet_seconds, step_seconds, time.thread_time() - cpu)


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
    """What :func:`run` needs of an engine."""

    name: str
    #: Tasks the engine runs at once (a cluster's real count, once warmed up).
    workers: int

    def warm_up(self) -> None: ...

    def submit(self, task: Task) -> None: ...

    def next_done(self) -> Segment:
        """The result of a submitted task that has finished (waiting for one)."""
        ...

    def abort(self) -> None: ...

    def close(self) -> None: ...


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


class _InterruptsDeferred:
    """Within this context, a SIGINT is noted and raised as
    KeyboardInterrupt when the context ends, so that library code is never
    interrupted halfway; a second SIGINT is raised at once.  Only the main
    thread can set a handler; elsewhere the context does nothing."""

    def __enter__(self) -> None:
        self.noted = False
        self.installed = threading.current_thread() is threading.main_thread()
        if self.installed:
            self.previous = signal.signal(signal.SIGINT, self._note)

    def _note(self, signum: int, frame: object) -> None:
        if self.noted:              # a second Ctrl-C does not wait
            signal.signal(signal.SIGINT, self.previous)
            self.installed = False
            raise KeyboardInterrupt
        self.noted = True

    def __exit__(self, *_: object) -> None:
        if self.installed:
            signal.signal(signal.SIGINT, self.previous)
        if self.noted:
            raise KeyboardInterrupt


def _kill_children(before: set[int]) -> None:
    """End the worker processes this process started since ``before`` (the
    PIDs of its children then), by their PIDs."""
    ours = [c for c in multiprocessing.active_children() if c.pid not in before]
    for child in ours:
        child.kill()
    for child in ours:
        child.join(0.5)


def _children() -> set[int]:
    return {c.pid for c in multiprocessing.active_children() if c.pid is not None}


def _imported(seconds: float) -> str:
    """Run on a worker: the modules are imported by the time this is called."""
    time.sleep(seconds)
    return str(DelayBank.__module__)


class SerialEngine:
    """Runs the tasks one after the other in this process."""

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
    """Runs the tasks on a process pool of ``workers`` fresh interpreters."""

    name = "process"
    died = ("a worker process of the pool died (killed, or out of memory) and the pool "
            "cannot run the rest")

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


_ADDRESS = re.compile(r"(?:(?P<scheme>[a-z][a-z0-9+.-]*)://)?"
                      r"(?P<host>\[[0-9a-fA-F:.]+\]|[A-Za-z0-9_.-]+):(?P<port>[0-9]{1,5})")
_SCHEMES = ("tcp", "tls", "ws", "wss", "ucx")


def check_scheduler_address(address: str) -> str:
    """The scheduler address, checked for its form (``[scheme://]host:port``).

    Raises
    ------
    ValueError
        One line, when the address is malformed: before any connection is
        tried.

    Examples
    --------
    >>> check_scheduler_address("tcp://10.0.0.5:8786")
    'tcp://10.0.0.5:8786'
    >>> check_scheduler_address("foo")
    Traceback (most recent call last):
    ...
    ValueError: malformed scheduler address 'foo': give it as tcp://HOST:PORT, e.g. tcp://10.0.0.5:8786
    """
    match = _ADDRESS.fullmatch(address)
    scheme = match and match.group("scheme")
    if (match is None or (scheme is not None and scheme not in _SCHEMES)
            or not 0 < int(match.group("port")) < 65536):
        raise ValueError(f"malformed scheduler address {address!r}: give it as "
                         f"tcp://HOST:PORT, e.g. tcp://10.0.0.5:8786")
    return address


class DaskEngine:
    """Runs the tasks on a Dask distributed cluster.

    Without a ``scheduler`` address, on a ``LocalCluster`` of ``workers``
    worker processes of one thread each; with one, on that running cluster,
    whose workers must have velmorad of this version (checked when the
    engine connects) and any NumPy; ``upload`` names the files the tasks'
    inlet source needs that the workers may not have.
    """

    name = "dask"

    def __init__(self, workers: int, scheduler: str | None = None,
                 connect_timeout: float = 10.0, upload: Sequence[str | Path] = ()) -> None:
        distributed = _need("distributed", "the dask engine")
        # Lost workers are handled here: their tasks run again elsewhere.
        logging.getLogger("distributed").setLevel(logging.CRITICAL)
        self.cluster: Any = None
        self.before = _children()
        if scheduler:
            check_scheduler_address(scheduler)
            self.client = _connect(distributed, scheduler, connect_timeout)
            # Dask sends these files to the scheduler and workers and puts
            # them on their import path, to be imported when a task needs them
            # (not at once: a scheduler in this very process would re-import
            # them under our feet).
            for path in upload:
                self.client.upload_file(str(path), load=False)
        else:
            with _InterruptsIgnored():
                self.cluster = distributed.LocalCluster(**_local_cluster_options(workers))
            self.client = distributed.Client(self.cluster)
            # Workers the nannies start again after a crash ignore Ctrl-C too.
            self.client.register_plugin(_interrupts_ignored_plugin(), name="ignore-interrupts")
        self.workers = workers
        self.futures: list[Any] = []
        # The results are fetched as their tasks finish, by the client's
        # event loop, not one at a time when the run asks for each: a fetch
        # in turn took some 10 ms, and the next segment of a chunk waited
        # for it.
        self.completed = distributed.as_completed(with_results=True)

    def warm_up(self) -> None:
        """Wait for the workers, refuse those of another velmorad, and count
        the tasks the cluster runs at once."""
        import importlib.metadata

        import velmorad

        if self.cluster is not None:
            self.client.wait_for_workers(self.workers)
        # Asked of the installed distribution, by a function of the standard
        # library: a worker without velmorad, or with one that has no sweep
        # module, answers too.
        found = self.client.run(importlib.metadata.version, "velmorad", on_error="return")
        ours = velmorad.__version__
        other = {a: (v if isinstance(v, str) else "none") for a, v in found.items() if v != ours}
        if other:
            address, version = sorted(other.items())[0]
            raise EngineUnavailable(
                f"{len(other)} of the cluster's {len(found)} workers have another velmorad "
                f"(the worker at {address} has {version}, this client {ours}): install "
                f"velmorad {ours} on every worker")
        workers = self.client.scheduler_info()["workers"]
        self.workers = max(1, sum(int(w.get("nthreads", 1)) for w in workers.values()))
        self.client.run(_imported, 0.0)

    def submit(self, task: Task) -> None:
        # A Ctrl-C inside the client's submit can leave a Future made
        # halfway, whose finaliser then prints a traceback at exit: the
        # interrupt waits until the future is whole and registered.
        with _InterruptsDeferred():
            future = self.client.submit(run_segment, task, pure=False)
            self.futures.append(future)
            self.completed.add(future)

    def next_done(self) -> Segment:
        # The last reference to a finished future goes here, and its
        # finaliser talks to the client: a Ctrl-C raised inside a finaliser
        # is lost, so it waits for the next task to finish (a second one
        # does not wait).
        with _InterruptsDeferred():
            future, segment = next(self.completed)
            self.futures.remove(future)
            del future
        if not isinstance(segment, Segment):
            raise TypeError(f"a task returned {type(segment).__name__}, not a Segment")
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


def _local_cluster_options(workers: int) -> dict[str, Any]:
    """A LocalCluster whose workers compute a task as fast as a process pool
    does (see the docs' page on sweeps for what each setting costs)."""
    import dask

    # A Dask worker runs its tasks in a thread, whose malloc arena (not the
    # main one) hands freed memory back to the system at once, the more so
    # as Dask sets MALLOC_TRIM_THRESHOLD_ to 64 KiB: the short-lived arrays
    # of every call of a task then fault their pages in anew.  Our workers
    # keep one arena and their freed memory.  Nor do they sample the task
    # thread's stack for Dask's profiler, which takes the interpreter lock
    # from it each time; and their event loops wake less often.
    environment = "distributed.nanny.pre-spawn-environ"
    dask.config.set({f"{environment}.MALLOC_TRIM_THRESHOLD_": str(1 << 28),
                     f"{environment}.MALLOC_ARENA_MAX": "1",
                     "distributed.worker.profile.enabled": False,
                     "distributed.admin.tick.interval": "1s",
                     "distributed.admin.system-monitor.interval": "5s",
                     "distributed.worker.memory.monitor-interval": "1s"})
    return dict(n_workers=workers, threads_per_worker=1, processes=True,
                dashboard_address=":0", silence_logs=logging.CRITICAL)


def _connect(distributed: Any, scheduler: str, timeout: float) -> Any:
    """A client of the scheduler at that address, or EngineUnavailable after
    ``timeout`` seconds.  Dask's own timeout covers opening the connection but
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


# --------------------------------------------------------------------------
# Running


def _chunks(plan: Plan, chunk: int) -> list[tuple[int, int]]:
    return [(a, min(plan.scenarios, a + chunk)) for a in range(0, plan.scenarios, chunk)]


class _Progress:
    """A tqdm bar of tasks done, when asked for."""

    def __init__(self, total: int, label: str, show: bool) -> None:
        self.bar: Any = None
        if show:
            tqdm = _need("tqdm", "the progress bar").tqdm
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
    # Per boundary not yet reached by every chunk: the states and peaks of
    # the chunks that have reached it, and how many have not.
    x_at = {bounds[0]: np.empty_like(sweep.x)}
    peaks_at = {bounds[0]: sweep.peaks.copy()}
    missing = {bounds[0]: len(pieces)}
    held: list[Task] = []

    def task(first: int, x: FloatArray, start: int, stop: int) -> Task:
        t = Task(plan, first, x, start, stop)
        if kill_at is not None and first == 0 and start <= kill_at < stop:
            t.kill_marker = kill_marker
        costs.sent_bytes += x.nbytes
        return t

    progress = _Progress(len(pieces) * len(bounds), f"{engine.name:<7}", show_progress)
    started = time.perf_counter()
    try:
        for a, b in pieces:
            engine.submit(task(a, sweep.x[a:b].copy(), sweep.done, bounds[0]))
        while missing:
            segment = engine.next_done()
            progress.step()
            stop, rows = segment.stop, slice(segment.first, segment.first + len(segment.x))
            every = plan.sample_every
            sweep.samples[segment.start // every:stop // every, rows] = segment.samples
            x_at[stop][rows] = segment.x
            np.maximum(peaks_at[stop][rows], segment.peaks, out=peaks_at[stop][rows])
            costs.inlet_seconds += segment.inlet_seconds
            costs.step_seconds += segment.step_seconds
            costs.cpu_seconds += segment.cpu_seconds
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


def run(engine: str, plan: Plan, *, workers: int = 2, scheduler: str | None = None,
        checkpoint: str | Path | None = None, checkpoint_every: int | None = None,
        chunk: int = 50, halt_at_checkpoint: bool = False, resume: bool = False,
        show_progress: bool = False, connect_timeout: float = 10.0,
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
    Interrupted
        Ctrl-C (``KeyboardInterrupt``) stopped the run; the engine's workers
        are stopped and the last checkpoint is kept.
    Stopped
        A process pool's worker died; resume from the checkpoint.
    EngineUnavailable, CheckpointError, ConfigurationMismatch
        The engine cannot start, the checkpoint cannot be read or is of
        another plan.
    """
    if engine not in ENGINES:
        raise ValueError(f"unknown engine {engine!r}; choose from {', '.join(ENGINES)}")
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
    if kill_worker_at is not None and engine == "serial":
        raise ValueError("the crash drill kills a worker: it needs the process or dask engine")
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
        raise Interrupted(saved) from None
    except WorkerDied as e:
        opened.abort()
        raise Stopped(str(e), saved) from None
    else:
        # Tasks of the next segment may still run after a halt.  A Ctrl-C
        # while the engine closes (a pool joining its workers) ends it as
        # one during the run does: closed halfway, the pool would leave the
        # interpreter's exit waiting on its manager thread.
        try:
            opened.abort() if halted else opened.close()
        except KeyboardInterrupt:
            opened.abort()
            raise Interrupted(saved) from None
    finally:
        if kill_marker is not None:
            Path(kill_marker).unlink(missing_ok=True)
    sweep.workers = opened.workers
    return sweep


# --------------------------------------------------------------------------
# Checkpoints


MAGIC = b"velmorad sweep checkpoint 3\n"


def write_checkpoint(sweep: Sweep, path: str | Path) -> None:
    """Write the sweep to ``path`` atomically.

    Header, SHA-256 of the pickle, the pickle (whose arrays are plain
    buffers): written beside the old checkpoint and renamed over it, so a
    crash or Ctrl-C leaves one or the other, never a mixture.
    """
    path = Path(path)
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


def read_checkpoint(path: str | Path, plan: Plan | None = None) -> Sweep:
    """The sweep in a checkpoint.

    Raises
    ------
    CheckpointError
        The file is not a checkpoint, or is truncated or damaged: one line
        that names it and says what to do.
    ConfigurationMismatch
        ``plan`` is given and the checkpoint is of another plan.
    """
    path = Path(path)
    advice = ("delete it to start that engine again from step 0, or resume from a "
              "copy you kept")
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
    if plan is not None and sweep.plan != plan:
        raise ConfigurationMismatch(f"{path} was written for {sweep.plan}")
    return sweep


# --------------------------------------------------------------------------
# Results


def results(sweep: Sweep) -> dict[str, FloatArray]:
    """The sweep's results as arrays: the bits the engines must agree on.

    ``samples`` (scenarios, samples, len(sampled)), ``peaks`` (scenarios,
    56), ``time constants`` (scenarios, blocks) and ``states`` (scenarios,
    blocks, 56).
    """
    return {
        "samples": sweep.samples.transpose(1, 0, 2).copy(),
        "peaks": sweep.peaks.copy(),
        "time constants": np.broadcast_to(np.array(sweep.plan.time_constants),
                                          sweep.x.shape[:2]).copy(),
        "states": sweep.x.copy(),
    }


def fingerprint(arrays: dict[str, FloatArray]) -> str:
    """16 hex digits of a SHA-256 over the names, sizes and bits of arrays."""
    digest = hashlib.sha256()
    for name, a in arrays.items():
        digest.update(name.encode() + struct.pack("<q", a.size))
        digest.update(np.ascontiguousarray(a, dtype="<f8").tobytes())
    return digest.hexdigest()[:16]


def same_bits(a: dict[str, FloatArray], b: dict[str, FloatArray]) -> bool:
    """Whether two results have the same names, shapes and bits."""
    return a.keys() == b.keys() and all(
        a[k].shape == b[k].shape and np.array_equal(a[k].view(np.uint64), b[k].view(np.uint64))
        for k in a)


def describe_costs(costs: Costs, wall: float, workers: int) -> str:
    """One line: the tasks' compute against the wall time of ``workers``."""
    compute = costs.inlet_seconds + costs.step_seconds
    busy = compute / (workers * wall) if wall > 0 else 0.0
    return (f"compute {compute:.2f} s in {costs.tasks} tasks (stepping {costs.step_seconds:.2f} s, "
            f"inlets {costs.inlet_seconds:.2f} s; processor {costs.cpu_seconds:.2f} s), "
            f"{compute / workers:.2f} s per worker of "
            f"{wall:.2f} s wall ({workers} workers): {busy:.0%} busy; the rest transfer "
            f"({(costs.sent_bytes + costs.received_bytes) / 1e6:.0f} MB), scheduling and the "
            f"last tasks' tail; checkpoints {costs.checkpoint_seconds:.2f} s")


# --------------------------------------------------------------------------
# Sizes, checked before anything long starts


@dataclass(frozen=True)
class Needs:
    """What a sweep would take on this machine."""

    memory: int            #: bytes the driver holds (states, samples, peaks, a checkpoint)
    available: int         #: bytes of memory available here now
    seconds: float         #: estimated serial stepping time, from a short calibration

    @property
    def fits(self) -> bool:
        """Whether the memory needed is available."""
        return self.memory <= self.available

    def describe(self) -> str:
        """One line: the memory, and the time when it was calibrated."""
        time = (f" and about {_duration(self.seconds)} of serial computing"
                if self.seconds > 0 else "")
        return (f"the run needs about {_size(self.memory)} of memory ({_size(self.available)} "
                f"available){time}")


def _size(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if n < 1024 or unit == "PiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    raise AssertionError("unreachable")


def _duration(seconds: float) -> str:
    for limit, unit, size in ((120, "s", 1), (7200, "min", 60), (172800, "h", 3600),
                              (2 * 365 * 86400, "days", 86400)):
        if seconds < limit:
            return f"{seconds / size:.0f} {unit}" if size > 1 else f"{seconds:.1f} s"
    return f"{seconds / (365 * 86400):.0f} years"


def _available_memory() -> int:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return int(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))


def needs(plan: Plan, chunk: int = 50, workers: int = 1, calibrate: bool = True) -> Needs:
    """What ``plan`` would need: memory, and serial time from a short run.

    The memory counts the driver's arrays of the whole sweep (states at two
    boundaries, samples, peaks), a checkpoint's pickle of them, and the banks
    and buffers of ``workers`` tasks of ``chunk`` lines on this machine; the
    time is that of a few lines stepped for a few steps here, scaled to the
    whole sweep (0 without ``calibrate``).  Nothing of the plan's size is
    allocated.

    Examples
    --------
    >>> plan = Plan(scenarios=10**8, steps=5760, dt=1 / 1440, time_constants=(0.1,) * 6,
    ...             inlets=ConstantInlets(flow=(1.0,)), sample_every=30, sampled=(FLOW,))
    >>> needs(plan, calibrate=False).fits
    False
    """
    line = plan.blocks * STATE_LENGTH * 8
    states = plan.scenarios * line
    samples = plan.samples * plan.scenarios * len(plan.sampled) * 8
    peaks = plan.scenarios * STATE_LENGTH * 8
    lines = min(chunk, plan.scenarios)
    task = lines * (3 * line + 3 * CALL_BYTES // max(1, lines) + STATE_LENGTH * 8)
    memory = 2 * (3 * states + samples + 2 * peaks) + workers * task
    seconds = 0.0
    if calibrate:
        lines = max(1, min(lines, 100_000 // plan.blocks))
        steps = max(5, min(plan.steps, 200_000 // (lines * plan.blocks)))
        small = Plan(lines, steps, plan.dt, plan.time_constants, plan.inlets, plan.method,
                     plan.sample_every, plan.sampled)
        sweep = new_sweep(small)
        began = time.perf_counter()
        run_segment(Task(small, 0, sweep.x, 0, steps))
        seconds = (time.perf_counter() - began) * plan.block_steps / small.block_steps
    return Needs(memory, _available_memory(), seconds)


def check_fits(plan: Plan, chunk: int = 50, workers: int = 1, calibrate: bool = True) -> Needs:
    """:func:`needs`, raising :class:`TooLarge` (one line) when the run
    cannot fit in the memory available."""
    found = needs(plan, chunk, workers, calibrate)
    if not found.fits:
        raise TooLarge(f"too large for this machine: {found.describe()}; take fewer "
                       f"scenarios, blocks or steps, or sample less often")
    return found
