"""A script of successful and failing calls into velmorad.delay and
velmorad.bank, each made
N times, for the leak check of `make asan` (LeakSanitizer at exit) and for
bench/soak.py.  Every failing call is expected to raise; the script stops
with an error if one does not.

    python tests/sanitize/leak_calls.py N
"""
import copy
import pickle
import sys

import numpy as np

from velmorad import delay
from velmorad.bank import DelayBank
from velmorad.delay import DelayBlock

N = 56
CHECKSUM = 0x8DB9110
unpickle = delay.__pyx_unpickle_DelayBlock


class Tank(DelayBlock):
    pass


class BadFloat:
    def __float__(self):
        raise ArithmeticError("no value")


class Refusing(str):
    """A keyword whose comparison raises."""

    def __hash__(self):
        return 12345

    def __eq__(self, other):
        raise LookupError("no answer")

    __ne__ = object.__ne__


class NoneZeros:
    float64 = np.float64
    ascontiguousarray = staticmethod(np.ascontiguousarray)

    @staticmethod
    def zeros(n, dtype=None):
        return None


class RaisingConversion:
    float64 = np.float64
    zeros = staticmethod(np.zeros)

    @staticmethod
    def ascontiguousarray(a, dtype=None):
        raise RuntimeError("refused")


def x0():
    x = np.linspace(0.5, 56.0, N)
    x[37] = 1000.0
    return x


U = np.linspace(1.0, 3.0, N)
U[37] = 2.0


def ok_calls():
    """Successful calls: each returns normally."""
    b = DelayBlock(x0(), 0.25)
    t = Tank(x0(), 0.5)
    t.label = "a"
    yield lambda: b.step(U, 0.1)
    yield lambda: b.step(u=U, dt=0.1)
    yield lambda: b.step(U[::-1].copy()[::-1], 1)
    yield lambda: b.__init__(x0(), 0.3)
    yield lambda: DelayBlock(XINITTIME=np.arange(N), T=2)
    yield lambda: pickle.loads(pickle.dumps(b))
    yield lambda: pickle.loads(pickle.dumps(t))
    yield lambda: copy.deepcopy(b)
    yield lambda: b.__reduce__()
    yield lambda: unpickle(DelayBlock, CHECKSUM, (0.5, x0()))
    yield lambda: DelayBlock.__new__(DelayBlock).__setstate__((0.5, x0()))
    bank = DelayBank(np.broadcast_to(x0(), (8, 3, N)), 0.25)
    series, out = np.broadcast_to(U, (4, 8, N)), np.empty((4, 8, 3, N))
    yield lambda: bank.run(series, 0.1, threads=4)
    yield lambda: bank.run(series, np.full((4, 8), 0.1), out=out, every_block=True, threads=2)
    yield lambda: bank.step(U, 0.1)
    yield lambda: bank.step(bank.x[:, 0], 0.1)          # read from a copy
    yield lambda: pickle.loads(pickle.dumps(bank, protocol=5))
    yield lambda: DelayBank.from_blocks(bank.to_blocks(), method="exponential")


def failing_calls():
    """Failing calls: each must raise."""
    b = DelayBlock(x0(), 0.25)
    empty = DelayBlock.__new__(DelayBlock)
    yield lambda: DelayBlock(x0())
    yield lambda: DelayBlock(x0(), 1.0, 2.0)
    yield lambda: DelayBlock(x0(), t=1.0)
    yield lambda: DelayBlock(x0(), XINITTIME=x0())
    yield lambda: DelayBlock(**{Refusing("XINITTIME"): x0(), "T": 1.0})
    yield lambda: DelayBlock(x0(), "slow")
    yield lambda: DelayBlock(x0(), BadFloat())
    yield lambda: DelayBlock(list(x0()), 1.0)
    yield lambda: DelayBlock(np.ones(55), 1.0)
    yield lambda: DelayBlock(None, 1.0)
    yield lambda: b.step(U)
    yield lambda: b.step(U, 0.1, dt=0.2)
    yield lambda: b.step(U, BadFloat())
    yield lambda: b.step(list(U), 0.1)
    yield lambda: b.step(U.astype(np.float32), 0.1)
    yield lambda: b.step(np.ones((N, 2)), 0.1)
    yield lambda: b.step(np.ones(55), 0.1)
    yield lambda: b.step(U.astype(">f8"), 0.1)
    yield lambda: b.step(None, 0.1)
    yield lambda: empty.step(U, 0.1)
    yield lambda: DelayBlock.step(object(), U, 0.1)
    yield lambda: with_np(NoneZeros, lambda: b.step(U, 0.1))
    yield lambda: with_np(RaisingConversion, lambda: b.step(U, 0.1))
    yield lambda: with_np(RaisingConversion, lambda: b.__init__(x0(), 1.0))
    yield lambda: without_np(lambda: b.step(U, 0.1))
    yield lambda: unpickle(DelayBlock, 12345, (0.5, x0()))
    yield lambda: unpickle(DelayBlock, "x", (0.5, x0()))
    yield lambda: unpickle(DelayBlock, CHECKSUM, [0.5, x0()])
    yield lambda: unpickle(DelayBlock, CHECKSUM, ("T", x0()))
    yield lambda: unpickle(DelayBlock, CHECKSUM, (0.5, [1.0]))
    yield lambda: b.__setstate__([0.5, x0()])
    yield lambda: b.__setstate__((0.5,))
    yield lambda: b.__setstate__()
    yield lambda: b.__reduce_cython__(1)
    yield lambda: b.__reduce_cython__(k=1)
    bank = DelayBank(np.ones((2, 3, N)), 0.5)
    yield lambda: DelayBank(np.ones((2, 55)), 1.0)
    yield lambda: DelayBank(np.ones((2, 3, N)), np.ones(4))
    yield lambda: DelayBank(np.ones(N), 1.0, method="rk4")
    yield lambda: bank.run(np.ones((3, 5, N)), 0.1)
    yield lambda: bank.run(np.ones((3, N)), np.ones(2), threads=2)
    yield lambda: bank.step(U, 0.1, out=np.empty((2, N), np.float32))
    yield lambda: bank.step(U, 0.1, out=bank.x, every_block=True)
    yield lambda: bank.step(U.astype(np.complex128), 0.1)
    yield lambda: bank.step(U, "0.1")
    yield lambda: bank.step(U, 0.1, threads=0)
    yield lambda: DelayBank.from_blocks([[b], [object()]])


def with_np(replacement, call):
    saved, delay.np = delay.np, replacement
    try:
        return call()
    finally:
        delay.np = saved


def without_np(call):
    saved = delay.np
    del delay.np
    try:
        return call()
    finally:
        delay.np = saved


def run(n):
    ok, failing = list(ok_calls()), list(failing_calls())
    for _ in range(n):
        for call in ok:
            call()
        for i, call in enumerate(failing):
            try:
                call()
            except Exception:
                continue
            raise AssertionError(f"failing call {i} did not raise")
    return len(ok), len(failing)


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    kinds = run(n)
    print(f"{n} rounds of {kinds[0]} successful and {kinds[1]} failing calls")
