"""Inlet sources and block values of the sweep's tests, in a module of their
own so that the workers of the process pool and of Dask import them by name."""
from dataclasses import dataclass

import numpy as np

from velmorad.bank import FLOW_INDEX


@dataclass(frozen=True)
class TableInlets:
    """What a new user writes first: a dataclass holding arrays.  Scenario s
    at step k takes row k (cycling) of ``table`` (K, 56), every entry times
    ``scale[s]``, the flow too: the flows differ from line to line and step
    to step, so tanks of fixed volume have time constants that move."""

    table: np.ndarray
    scale: np.ndarray

    def __call__(self, first, stop, start, end):
        table, scale = self.table, self.scale[first:stop]

        def window(a, b, out):
            rows = table[np.arange(start + a, start + b) % len(table)]
            out[...] = rows[:, None, :] * scale[None, :, None]
            return out

        return window


@dataclass(frozen=True)
class StopAt:
    """Ctrl-C, as the serial engine meets it: the task that starts at step
    ``at`` raises KeyboardInterrupt in the driver's own process."""

    at: int

    def __call__(self, first, stop, start, end):
        if start == self.at:
            raise KeyboardInterrupt

        def window(a, b, out):
            out[...] = 1.0
            out[..., FLOW_INDEX] = 1000.0
            return out

        return window


@dataclass(frozen=True)
class GrowingBlocks:
    """Block values made where the task runs: scenario s has ``base`` times
    1 + s / 2."""

    base: tuple

    def __call__(self, first, stop):
        return np.array(self.base) * (1.0 + 0.5 * np.arange(first, stop))[:, None]


@dataclass(frozen=True)
class Tagged:
    """A source holding a set of strings, whose iteration order changes with
    the interpreter's string hashes."""

    tags: frozenset
    flow: float = 1000.0

    def __call__(self, first, stop, start, end):
        def window(a, b, out):
            out[...] = float(len(self.tags))
            out[..., FLOW_INDEX] = self.flow
            return out

        return window


def table(steps, seed=5):
    """A (steps, 56) table of inlets: entries 0 to 9 and the flow, moving."""
    rng = np.random.default_rng(seed)
    t = np.zeros((steps, 56))
    t[:, :10] = rng.uniform(5.0, 50.0, (steps, 10))
    t[:, FLOW_INDEX] = rng.uniform(500.0, 3000.0, steps)
    return t
