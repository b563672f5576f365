"""Many first-order delay blocks, stepped in lines and series in one call."""

from collections.abc import Sequence
from typing import Any, Final, Literal, SupportsFloat, SupportsIndex, TypeAlias, TypedDict, final

import numpy as np
import numpy.typing as npt

from velmorad.delay import DelayBlock

# Arrays, or what NumPy turns into float64 arrays under safe casting.
_Floats: TypeAlias = npt.ArrayLike
_StepLength: TypeAlias = SupportsFloat | SupportsIndex | npt.ArrayLike
_Method: TypeAlias = Literal["euler", "exponential", "linear"]

# The layout of the 56-entry state vector.
STATE_LENGTH: Final = 56
FLOW_INDEX: Final = 37
CARRY_INDEX: Final = 38
FLOW_FLOOR: Final = 1e-6

class _Processor(TypedDict):
    vendor: str
    family: int
    model: int

class _KernelInfo(TypedDict):
    runnable: list[str]
    chosen: dict[str, str]
    how: Literal["table", "calibration", "environment"]
    processor: _Processor

def kernel_info() -> _KernelInfo:
    """The kernel variants: which this processor runs (runnable), which each
    update runs (chosen, update name to variant) and how that was chosen
    (how: VELMORAD_KERNEL's "environment", the processor's row of the
    "table", or a "calibration")."""

def flow_weighted(u: _Floats, *, out: npt.NDArray[np.float64] | None = None) -> npt.NDArray[np.float64]:
    """The flow-weighted state (..., 56) of the inlets u (..., 56), with the
    kernel's bits."""

def concentrations(x: _Floats, *, out: npt.NDArray[np.float64] | None = None) -> npt.NDArray[np.float64]:
    """The outlets (..., 56) the kernel writes for the states x (..., 56)."""

@final
class DelayBank:
    """S independent lines of B delay blocks in series, stepped together.

    x0 holds the (S, B, 56) flow-weighted initial states ((S, 56): B = 1;
    (56,): S = B = 1) and T the time constants in days, broadcast to (S, B).
    method="euler" gives the bits of DelayBlock.step chained block by block.
    """

    def __new__(
        cls, x0: _Floats, T: _Floats | None = None, method: _Method = "euler", volume: _Floats | None = None
    ) -> DelayBank: ...
    @classmethod
    def steady(
        cls,
        u: _Floats,
        T: _Floats | None = None,
        *,
        shape: tuple[int, int] | None = None,
        method: _Method = "euler",
        volume: _Floats | None = None,
    ) -> DelayBank:
        """A bank at rest with the inlet u (S, 56) or (56,): each block holds the
        flow-weighted form of its steady inlet."""
    @property
    def x(self) -> npt.NDArray[np.float64]:
        """Writable (S, B, 56) view of the states; it keeps the bank alive."""
    @property
    def T(self) -> npt.NDArray[np.float64]:
        """Writable (S, B) view of the time constants; it keeps the bank alive."""
    @property
    def volume(self) -> npt.NDArray[np.float64] | None:
        """Writable (S, B) view of the tank volumes, or None for fixed T."""
    @property
    def last_inlet(self) -> npt.NDArray[np.float64] | None:
        """Writable (S, 56) view of each line's latest inlet (method 'linear'), or None."""
    @property
    def method(self) -> _Method:
        """The method of the bank: 'euler', 'exponential' or 'linear'."""
    @property
    def shape(self) -> tuple[int, int]:
        """(S, B): lines and blocks per line."""
    def step(
        self,
        u: _Floats,
        dt: _StepLength,
        *,
        out: npt.NDArray[np.float64] | None = None,
        every_block: bool = False,
        threads: int | None = None,
    ) -> npt.NDArray[np.float64]:
        """One step of every line: u (S, 56) or (56,), dt a number or (S,);
        returns (S, 56), or (S, B, 56) with every_block."""
    def run(
        self,
        U: _Floats,
        dt: _StepLength,
        *,
        out: npt.NDArray[np.float64] | None = None,
        every_block: bool = False,
        threads: int | None = None,
        every: int = 1,
        entries: Sequence[SupportsIndex] | None = None,
    ) -> npt.NDArray[np.float64]:
        """K steps of every line: U (K, S, 56) or (K, 56), dt a number, (K,) or
        (K, S); returns (K // every, S, E), or (K // every, S, B, E) with
        every_block, E = 56 or the number of entries kept."""
    @classmethod
    def from_blocks(
        cls, blocks: Sequence[Sequence[DelayBlock]], method: _Method = "euler", *, volume: _Floats | None = None
    ) -> DelayBank:
        """A bank from S lines of B DelayBlocks, through their pickle state."""
    def to_blocks(self) -> list[list[DelayBlock]]:
        """S lists of B new DelayBlocks with the bank's states and T."""
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: dict[str, npt.ArrayLike], /) -> None: ...
