"""One task: one chunk of scenarios through one segment of steps, as one
bank; and the bank's state between tasks.

Between segments a chunk's bank travels as the bank's own pickle form
(``DelayBank.__reduce__``): its states and whatever else it keeps from one
step to the next (time constants, tank volumes, a method's last inlets), so
a chunk stepped in segments, in another chunking, after a checkpoint or on
another engine has the bits of one bank stepped straight through.  Every
array of that form has one row per line, so it is cut into chunks and put
together again by rows.
"""

from __future__ import annotations

import os
import signal
import time
from dataclasses import dataclass
from typing import Any

import numpy as np

from velmorad.bank import DelayBank
from velmorad.sweep.buffers import FloatArray, PlainArrays
from velmorad.sweep.plan import Plan
from velmorad.sweep.source import STATE_LENGTH

# A task steps its bank in calls of as many steps as keep the inlets of one
# call within this many bytes, so that they stay in the cache.
CALL_BYTES = 1 << 20

#: A bank as its pickle form: ``(callable, arguments[, state])``.
BankState = tuple[Any, ...]


def bank_state(bank: DelayBank) -> BankState:
    """The bank's pickle form, by which it is made again."""
    return tuple(bank.__reduce__())


def bank_from(state: BankState) -> DelayBank:
    """The bank a :func:`bank_state` describes."""
    made: DelayBank = state[0](*state[1])
    if len(state) > 2 and state[2] is not None:
        made.__setstate__(state[2])
    return made


def _rows(value: Any, a: int, b: int) -> Any:
    if isinstance(value, np.ndarray):
        return value[a:b].copy()
    if isinstance(value, tuple):
        return tuple(_rows(v, a, b) for v in value)
    if isinstance(value, dict):
        return {k: _rows(v, a, b) for k, v in value.items()}
    return value


def _joined(values: list[Any]) -> Any:
    first = values[0]
    if isinstance(first, np.ndarray):
        return np.concatenate(values)
    if isinstance(first, tuple):
        return tuple(_joined([v[i] for v in values]) for i in range(len(first)))
    if isinstance(first, dict):
        return {k: _joined([v[k] for v in values]) for k in first}
    return first


def split_state(state: BankState, first: int, stop: int) -> BankState:
    """The state of the lines ``first`` to ``stop - 1`` of a bank's state."""
    return (state[0], *_rows(tuple(state[1:]), first, stop))


def join_states(states: list[BankState]) -> BankState:
    """One bank's state of the lines of ``states``, one after the other."""
    return (states[0][0], *_joined([tuple(s[1:]) for s in states]))


def state_bytes(state: BankState) -> int:
    """The bytes of the arrays of a bank's state."""
    def count(value: Any) -> int:
        if isinstance(value, np.ndarray):
            return value.nbytes
        if isinstance(value, (tuple, list)):
            return sum(count(v) for v in value)
        if isinstance(value, dict):
            return sum(count(v) for v in value.values())
        return 0
    return count(state[1:])


@dataclass
class Task(PlainArrays):
    """One chunk through the segment of steps ``start`` to ``stop - 1``;
    ``first`` is the chunk's first scenario.  At the start of a sweep ``x``
    holds the chunk's (lines, blocks, 56) states and the bank is made where
    the task runs, from them and the plan; after that ``bank`` holds the
    chunk's bank in its pickle form (``DelayBank.__reduce__``)."""

    plan: Plan
    first: int
    x: FloatArray | None
    bank: BankState | None
    start: int
    stop: int
    kill_marker: str | None = None   # the crash drill: see run(kill_worker_at=)


@dataclass
class Segment(PlainArrays):
    """A task's result: the bank after it, its samples and peaks."""

    first: int
    start: int
    stop: int
    lines: int
    bank: BankState                  # bank_state of the chunk after the segment
    samples: FloatArray              # (samples in the segment, chunk, len(sampled))
    peaks: FloatArray                # (chunk, 56)
    inlet_seconds: float
    step_seconds: float
    cpu_seconds: float               # the task thread's processor time, for both


def new_bank(plan: Plan, first: int, x: FloatArray) -> DelayBank:
    """The bank of the scenarios ``first`` to ``first + len(x) - 1`` at the
    states ``x``: their time constants or volumes made here."""
    values = plan.block_values(first, first + len(x))
    options: dict[str, Any] = {"method": plan.method,
                               "T" if plan.kind == "time_constants" else "volume": values}
    return DelayBank(x, **options)


def run_segment(task: Task) -> Segment:
    """Make the chunk's inlets and step its bank through the segment.

    The bank steps on this thread alone (``threads=1``): the engines run one
    task per worker process, and more threads than cores only slow them.
    """
    plan = task.plan
    if task.kill_marker is not None:
        _crash_once(task.kill_marker)
    if task.bank is not None:
        bank = bank_from(task.bank)
    elif task.x is not None:
        bank = new_bank(plan, task.first, task.x)
    else:
        raise ValueError("a task needs the chunk's states or its bank")
    lines = bank.shape[0]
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
    return Segment(task.first, task.start, task.stop, lines, bank_state(bank),
                   np.concatenate(samples), peaks, inlet_seconds, step_seconds,
                   time.thread_time() - cpu)


def _crash_once(marker: str) -> None:
    """The first task to claim the marker file kills its own process."""
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return
    os.kill(os.getpid(), signal.SIGKILL)
