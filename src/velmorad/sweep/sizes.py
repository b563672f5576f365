"""Sizes, checked before anything long starts: the memory a sweep needs
and, from a short calibration, its serial time."""

from __future__ import annotations

import dataclasses
import os
import time
from dataclasses import dataclass
from typing import Any

from velmorad.sweep.errors import TooLarge
from velmorad.sweep.plan import Plan
from velmorad.sweep.source import STATE_LENGTH
from velmorad.sweep.state import new_sweep
from velmorad.sweep.task import CALL_BYTES, Task, run_segment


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
        changes: dict[str, Any] = {"scenarios": lines, "steps": steps,
                                   plan.kind: plan.block_values(0, lines)}
        small = dataclasses.replace(plan, **changes)
        sweep = new_sweep(small)
        began = time.perf_counter()
        run_segment(Task(small, 0, sweep.x, None, 0, steps))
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
