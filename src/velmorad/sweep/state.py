"""The sweep's state between two segments (what a checkpoint holds), and its
results as arrays with their bits."""

from __future__ import annotations

import hashlib
import struct
from dataclasses import dataclass, field

import numpy as np

from velmorad import bank as _bank
from velmorad.sweep.buffers import FloatArray, PlainArrays
from velmorad.sweep.plan import Plan
from velmorad.sweep.source import STATE_LENGTH
from velmorad.sweep.task import BankState, bank_from, new_bank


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
class Sweep(PlainArrays):
    """Everything a sweep has between two segments: what a checkpoint holds.

    ``x`` is the ``(scenarios, blocks, 56)`` state of every block after
    ``done`` steps, ``bank`` the whole sweep's bank as its pickle form
    (``None`` at step 0, when the banks are still to be made from ``x`` and
    the plan), ``samples`` the ``(plan.samples, scenarios,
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
    bank: BankState | None = None

    @property
    def block_steps_run(self) -> int:
        """Block steps of the last run alone."""
        return self.plan.scenarios * self.plan.blocks * (self.done - self.resumed_from)

    def whole_bank(self) -> _bank.DelayBank:
        """The whole sweep as one bank of ``scenarios`` lines, as it is now."""
        if self.bank is not None:
            return bank_from(self.bank)
        return new_bank(self.plan, 0, self.x)


def new_sweep(plan: Plan) -> Sweep:
    """A sweep at step 0: every block in equilibrium with its scenario's
    first inlet."""
    u0 = np.zeros((1, plan.scenarios, STATE_LENGTH))
    u0 = plan.inlets(0, plan.scenarios, 0, 1)(0, 1, u0)[0]
    x = np.repeat(_bank.flow_weighted(u0)[:, None, :], plan.blocks, axis=1)
    samples = np.zeros((plan.samples, plan.scenarios, len(plan.sampled)))
    return Sweep(plan, 0, x, samples, np.zeros((plan.scenarios, STATE_LENGTH)))


def results(sweep: Sweep) -> dict[str, FloatArray]:
    """The sweep's results as arrays: the bits the engines must agree on.

    ``samples`` (scenarios, samples, len(sampled)), ``peaks`` (scenarios,
    56), ``time constants`` (scenarios, blocks) of blocks of fixed time
    constants or ``volumes`` (scenarios, blocks) of tanks, and ``states``
    (scenarios, blocks, 56).
    """
    bank = sweep.whole_bank()
    found = {"samples": sweep.samples.transpose(1, 0, 2).copy(), "peaks": sweep.peaks.copy()}
    if bank.volume is None:
        found["time constants"] = np.array(bank.T)
    else:
        found["volumes"] = np.array(bank.volume)
    found["states"] = sweep.x.copy()
    return found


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
