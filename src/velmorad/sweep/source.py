"""What the user gives, made where a task runs: the inlets of a chunk of
scenarios over a segment of steps, and the blocks' time constants or tank
volumes of a chunk of scenarios."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Protocol

import numpy as np
import numpy.typing as npt

from velmorad import bank as _bank

FloatArray = npt.NDArray[np.float64]

#: Entries of a state or inlet vector (:data:`velmorad.bank.STATE_LENGTH`).
STATE_LENGTH: int = _bank.STATE_LENGTH
#: The index of the flow (m3/d) in a vector (:data:`velmorad.bank.FLOW_INDEX`).
FLOW: int = _bank.FLOW_INDEX
#: The index of the entry carried as is, not weighted by flow
#: (:data:`velmorad.bank.CARRY_INDEX`).
CARRY: int = _bank.CARRY_INDEX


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
    or segment it is made in.

    The source travels to the workers by pickle, and a checkpoint keeps a
    fingerprint of its pickle to compare a resumed plan with: make it an
    instance of a dataclass (or a function) defined at the top level of an
    importable module.  It may hold NumPy arrays (compared by their bytes,
    shape and dtype), numbers, strings, tuples; not lambdas, open files or
    generators, which :class:`Plan` refuses in one line.

    A source may have a method ``check_plan(plan)``, which the plan calls
    when it is made, to refuse in one line (``ValueError``) a plan it cannot
    feed: more steps than a file holds, another step length.
    """

    def __call__(self, first: int, stop: int, start: int, end: int, /) -> InletWindow: ...


class BlockValues(Protocol):
    """The time constants (days) or the tank volumes (m3) of the blocks of a
    chunk of scenarios, made where a task runs.

    Called as ``values(first, stop)``; returns a ``(stop - first, blocks)``
    array of finite numbers above 0, row ``s - first`` those of scenario
    ``s`` (which must not depend on the chunk).  Pickled and compared as an
    :class:`InletSource` is.
    """

    def __call__(self, first: int, stop: int, /) -> npt.ArrayLike: ...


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
