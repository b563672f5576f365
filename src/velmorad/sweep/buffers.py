"""Plain buffers: arrays as their bytes, shape and dtype, for what crosses
between processes and into checkpoints, and the canonical pickle by which a
plan is carried and compared.

NumPy's own pickle of an array names modules of one NumPy major version in
its reconstruction, and its bytes differ between versions; a buffer is read
by any NumPy and has the same bytes everywhere.
"""

from __future__ import annotations

import hashlib
import io
import pickle
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]

# The canonical pickle's protocol: fixed, so that a plan's pickle does not
# change with the Python that makes it.
PROTOCOL = 5


@dataclass(frozen=True)
class Buffer:
    """An array as its bytes, shape and dtype: unpickled by any NumPy."""

    data: bytes
    shape: tuple[int, ...]
    dtype: str

    @classmethod
    def of(cls, a: npt.NDArray[Any]) -> Buffer:
        return cls(np.ascontiguousarray(a).tobytes(), tuple(a.shape), a.dtype.str)

    def array(self) -> npt.NDArray[Any]:
        a: npt.NDArray[Any] = np.frombuffer(bytearray(self.data), dtype=np.dtype(self.dtype))
        return a.reshape(self.shape)


def plain(value: object) -> object:
    """``value`` with every array in it, within tuples, lists and dicts (a
    bank's pickle state), as a Buffer."""
    if isinstance(value, np.ndarray):
        return Buffer.of(value)
    if isinstance(value, (tuple, list)):
        return type(value)(plain(v) for v in value)
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def unplain(value: object) -> object:
    """The inverse of :func:`plain`: every Buffer an array again."""
    if isinstance(value, Buffer):
        return value.array()
    if isinstance(value, (tuple, list)):
        return type(value)(unplain(v) for v in value)
    if isinstance(value, dict):
        return {k: unplain(v) for k, v in value.items()}
    return value


class PlainArrays:
    """Pickles its array fields (and arrays within tuple fields) as plain
    buffers, not as NumPy's pickles."""

    def __getstate__(self) -> dict[str, object]:
        return {k: plain(v) for k, v in self.__dict__.items()}

    def __setstate__(self, state: dict[str, object]) -> None:
        self.__dict__.update({k: unplain(v) for k, v in state.items()})


# --------------------------------------------------------------------------
# The canonical pickle


def _array(data: bytes, shape: tuple[int, ...], dtype: str) -> npt.NDArray[Any]:
    """An array of the canonical pickle, read-only as the plan that holds it."""
    a = np.frombuffer(data, dtype=np.dtype(dtype)).reshape(shape)
    return a


def _scalar(data: bytes, dtype: str) -> np.generic:
    value: np.generic = np.frombuffer(data, dtype=np.dtype(dtype))[0]
    return value


def _dtype(text: str) -> np.dtype[Any]:
    return np.dtype(text)


def _order(item: object) -> tuple[str, str]:
    return type(item).__qualname__, repr(item)


class _CanonicalPickler(pickle.Pickler):
    """A pickle whose bytes depend on what is held alone: arrays, NumPy
    scalars and dtypes as their bytes (whatever the NumPy), sets in a sorted
    order (not in that of the string hashes of this process)."""

    def reducer_override(self, obj: Any) -> Any:
        if isinstance(obj, np.ndarray):
            if obj.dtype.hasobject:
                raise pickle.PicklingError("it holds an array of Python objects, whose bytes "
                                           "are addresses; hold numbers")
            return _array, (np.ascontiguousarray(obj).tobytes(), tuple(obj.shape),
                            obj.dtype.str)
        if isinstance(obj, np.generic):
            if obj.dtype.hasobject:
                raise pickle.PicklingError("it holds a NumPy object scalar")
            return _scalar, (obj.tobytes(), obj.dtype.str)
        if isinstance(obj, np.dtype) and obj.fields is None and not obj.hasobject:
            return _dtype, (obj.str,)
        return NotImplemented

    def persistent_id(self, obj: Any) -> Any:
        if type(obj) in (set, frozenset):
            return type(obj).__name__, tuple(sorted(obj, key=_order))
        return None


class _CanonicalUnpickler(pickle.Unpickler):
    def persistent_load(self, pid: Any) -> Any:
        kind, items = pid
        return {"set": set, "frozenset": frozenset}[kind](items)


def canonical_pickle(value: object) -> bytes:
    """The canonical pickle of ``value``; raises what pickling raises."""
    buffer = io.BytesIO()
    _CanonicalPickler(buffer, protocol=PROTOCOL).dump(value)
    return buffer.getvalue()


def canonical_load(data: bytes) -> Any:
    """The value of a canonical pickle."""
    return _CanonicalUnpickler(io.BytesIO(data)).load()


def digest(data: bytes) -> str:
    """16 hex digits of the SHA-256 of ``data``."""
    return hashlib.sha256(data).hexdigest()[:16]
