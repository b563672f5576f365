"""The plan: what a sweep runs, checked when it is made, and compared by a
fingerprint of its canonical pickle rather than by ``==`` of what it holds
(which NumPy arrays do not answer with one truth value)."""

from __future__ import annotations

import dataclasses
import math
from dataclasses import KW_ONLY, dataclass
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from velmorad.bank import DelayBank
from velmorad.sweep.buffers import FloatArray, canonical_load, canonical_pickle, digest
from velmorad.sweep.source import STATE_LENGTH, BlockValues, InletSource

Method = Literal["euler", "exponential", "linear"]
#: The update methods of this version's bank; a plan asks the bank itself
#: which method it takes, so a newer bank's methods go through unchanged.
METHODS: tuple[Method, ...] = ("euler", "exponential", "linear")

# Per-block values, as given: one per block for every scenario, one per
# scenario and block, or made where the task runs.
Values = tuple[float, ...] | FloatArray | BlockValues


def _finite_positive(value: object) -> bool:
    return isinstance(value, (int, float)) and math.isfinite(value) and value > 0.0


def _checked(name: str, unit: str, got: object, values: npt.ArrayLike,
             shape: tuple[int, ...] | None) -> FloatArray:
    """``values`` as a float64 array of finite numbers above 0 (of that
    shape, when given), or ValueError in one line."""
    try:
        a = np.array(values, dtype=np.float64)
    except (TypeError, ValueError):
        a = np.zeros(0)
    if a.size == 0 or a.ndim > 2 or not np.all(np.isfinite(a) & (a > 0.0)):
        raise ValueError(f"{name} must be one or more finite numbers of {unit} above 0, "
                         f"one per block or a (scenarios, blocks) array, got "
                         f"{_short(got)}")
    if shape is not None and a.shape != shape:
        raise ValueError(f"{name} must have the shape (scenarios, blocks) = {shape}, got "
                         f"{a.shape}")
    return a


def _short(value: object) -> str:
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


@dataclass(frozen=True, eq=False)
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
    inlets : InletSource
        Makes the inlets of a chunk of scenarios over a segment of steps.
    time_constants : sequence, array or BlockValues
        The time constants in days of the blocks in series, first block
        first: one per block for every scenario, a ``(scenarios, blocks)``
        array, or a :class:`BlockValues` that makes them for a chunk of
        scenarios where its task runs.
    volume : sequence, array or BlockValues
        Instead of ``time_constants``: the blocks are stirred tanks of these
        volumes (m3), given in the same three ways (see
        :class:`velmorad.bank.DelayBank`).
    method : str
        The banks' update: any method :class:`velmorad.bank.DelayBank`
        takes (``"euler"``, ``"exponential"``, ...).
    sample_every : int
        The section outlets (the last block's outlets) of every
        ``sample_every``-th step of the run are kept, counting from the end of
        the first step: those ending at steps ``sample_every``,
        ``2 * sample_every``, ...
    sampled : tuple of int
        Which entries of the sampled outlets are kept.

    Every field is checked when the plan is made, and the plan is pickled
    then (as it will be to reach a worker or a checkpoint): a bad field
    raises ``ValueError`` in one line that names it.  Two plans are equal
    when their canonical pickles are (:attr:`fingerprint`).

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
    _: KW_ONLY
    inlets: InletSource
    time_constants: Values | None = None
    volume: Values | None = None
    method: str = "euler"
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
        if (self.time_constants is None) == (self.volume is None):
            raise ValueError("give the blocks time_constants or volume (stirred tanks), "
                             "one of the two")
        name, unit = self.kind, ("days" if self.kind == "time_constants" else "m3")
        given = getattr(self, name)
        if callable(given):
            blocks = _checked(name, unit, given, given(0, 1), None)
            if blocks.ndim != 2 or blocks.shape[0] != 1:
                raise ValueError(f"{name}(first, stop) must return a (stop - first, blocks) "
                                 f"array, got the shape {blocks.shape} for (0, 1)")
            count = blocks.shape[1]
        else:
            a = _checked(name, unit, given, given,
                         None if np.ndim(given) < 2 else (self.scenarios, np.shape(given)[1]))
            count = a.shape[-1]
            if a.ndim == 1:
                object.__setattr__(self, name, tuple(float(v) for v in a))
            else:
                a.flags.writeable = False
                object.__setattr__(self, name, a)
        object.__setattr__(self, "_blocks", int(count))
        # The bank says which methods it takes (and with which kind of block).
        options: dict[str, Any] = {"method": self.method,
                                   "T" if name == "time_constants" else "volume": 1.0}
        try:
            DelayBank(np.zeros((1, 1, STATE_LENGTH)), **options)
        except (TypeError, ValueError) as e:
            raise ValueError(str(e)) from None
        sampled = tuple(self.sampled)
        if (not sampled or len(set(sampled)) != len(sampled)
                or not all(isinstance(i, int) and 0 <= i < STATE_LENGTH for i in sampled)):
            raise ValueError(f"sampled must name distinct entries 0 to {STATE_LENGTH - 1}, "
                             f"got {self.sampled!r}")
        object.__setattr__(self, "sampled", sampled)
        if not callable(self.inlets):
            raise ValueError(f"inlets must be an InletSource (a callable), got "
                             f"{type(self.inlets).__name__}")
        # A source that knows what it can feed says so now, not on a worker.
        check = getattr(self.inlets, "check_plan", None)
        if callable(check):
            check(self)
        object.__setattr__(self, "_pickled", _pickled(self))

    @property
    def kind(self) -> str:
        """``"time_constants"`` or ``"volume"``: what the blocks are given by."""
        return "time_constants" if self.time_constants is not None else "volume"

    @property
    def blocks(self) -> int:
        """Blocks in series per scenario."""
        count: int = self.__dict__["_blocks"]
        return count

    @property
    def samples(self) -> int:
        """Number of sampled steps."""
        return self.steps // self.sample_every

    @property
    def block_steps(self) -> int:
        """Block steps of the whole sweep."""
        return self.scenarios * self.blocks * self.steps

    @property
    def fingerprint(self) -> str:
        """16 hex digits of the SHA-256 of the plan's canonical pickle: the
        same for plans that compute the same, in any process, under any
        NumPy."""
        return digest(self.__dict__["_pickled"])

    def block_values(self, first: int, stop: int) -> FloatArray:
        """The ``(stop - first, blocks)`` time constants or volumes of the
        scenarios ``first`` to ``stop - 1``, made here for a BlockValues."""
        given = getattr(self, self.kind)
        if callable(given):
            unit = "days" if self.kind == "time_constants" else "m3"
            made = _checked(self.kind, unit, f"{self.kind}({first}, {stop})", given(first, stop),
                            (stop - first, self.blocks))
            return made
        if isinstance(given, tuple):
            return np.broadcast_to(np.array(given), (stop - first, len(given))).copy()
        rows: FloatArray = np.array(given[first:stop])
        return rows

    def differences(self, other: Plan) -> list[str]:
        """The names of the fields in which this plan and ``other`` differ."""
        return [f.name for f in dataclasses.fields(self)
                if canonical_pickle(getattr(self, f.name))
                != canonical_pickle(getattr(other, f.name))]

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Plan):
            return NotImplemented
        same: bool = self.__dict__["_pickled"] == other.__dict__["_pickled"]
        return same

    def __hash__(self) -> int:
        return hash(self.__dict__["_pickled"])

    def __reduce__(self) -> tuple[Any, ...]:
        return _plan, (self.__dict__["_pickled"], self.blocks)


def _pickled(plan: Plan) -> bytes:
    """The plan's fields as a canonical pickle, or ValueError in one line
    naming the field that cannot be pickled, or whose pickle does not come
    back to the same bytes (which a fingerprint needs)."""
    fields = {f.name: getattr(plan, f.name) for f in dataclasses.fields(plan)}
    for name, value in fields.items():
        try:
            data = canonical_pickle(value)
            again = canonical_pickle(canonical_load(data))
        except Exception as e:
            why = str(e).splitlines()[0] if str(e) else type(e).__name__
            raise ValueError(f"{name} cannot be pickled ({why}), and a worker or checkpoint "
                             f"takes it by pickle: make it an instance of a class defined at "
                             f"the top level of an importable module, holding numbers, "
                             f"strings, tuples or arrays") from None
        if again != data:
            raise ValueError(f"{name} cannot be fingerprinted: its pickle does not come back "
                             f"to the same bytes, so a resumed run could not tell it from "
                             f"another; hold numbers, strings, tuples or arrays")
    return canonical_pickle(fields)


def _plan(pickled: bytes, blocks: int) -> Plan:
    """A plan from its canonical pickle, as it was made (not checked again)."""
    plan = object.__new__(Plan)
    for name, value in canonical_load(pickled).items():
        object.__setattr__(plan, name, value)
    object.__setattr__(plan, "_blocks", blocks)
    object.__setattr__(plan, "_pickled", pickled)
    return plan

