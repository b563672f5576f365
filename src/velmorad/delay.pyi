"""First-order, flow-weighted delay block over the 56-state ASM2d vector."""

from typing import Any, SupportsFloat, SupportsIndex, SupportsInt, TypeAlias

import numpy as np
import numpy.typing as npt
from typing_extensions import disjoint_base

# What the module turns into a double: floats, ints and anything with
# __float__ or __index__.
_ToFloat: TypeAlias = SupportsFloat | SupportsIndex

# The pickle state of a block: (T, x), or (T, x, instance dict) for instances
# of subclasses that carry attributes; x is None in a block that was never
# initialised.
_State: TypeAlias = tuple[Any, ...]

__test__: dict[Any, Any]

# The instance layout adds C fields, so a class cannot derive from DelayBlock
# and another such class at once.
@disjoint_base
class DelayBlock:
    """First-order delay on ASM2d states (mass-based).

    The state is flow-weighted: entry 37 holds the flow, entry 38 a value
    carried without flow weighting, every other entry a concentration times
    the flow.  Times are in days.
    """

    def __init__(self, XINITTIME: npt.NDArray[Any], T: _ToFloat) -> None:
        """Copy the first 56 values of XINITTIME, as float64, into a new state."""

    def step(self, u: npt.NDArray[np.float64], dt: _ToFloat) -> npt.NDArray[np.float64]:
        """Advance the block by dt [days] with the inlet u; return a new (56,) outlet."""

    # Pickling and copying: the reduce value names __pyx_unpickle_DelayBlock,
    # the class, the layout checksum and the state.
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __reduce_cython__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, __pyx_state: _State) -> None: ...
    def __setstate_cython__(self, __pyx_state: _State) -> None: ...

def __pyx_unpickle_DelayBlock(
    __pyx_type: type[DelayBlock], __pyx_checksum: SupportsInt | SupportsIndex, __pyx_state: _State | None
) -> DelayBlock:
    """Rebuild a block from a pickle: check the layout checksum, make the block, apply the state."""
