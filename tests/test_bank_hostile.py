"""Hostile input for DelayBank, generated with the strategies of
test_hostile_inputs: arrays of every dtype, shape, stride, byte order and
alignment, subclasses with their own buffer export, and other objects, as
inlets, step lengths and outlets, on 1, 2 and 16 threads.

Every call ends in a result or an ordinary exception; a refused call leaves
the bank as it was; an accepted one gives the bits of the same call on plain
float64 copies of its inputs."""
import numpy as np
from hypothesis import given, strategies as st

from helpers_bank import assert_same_bits, bits
from test_hostile_inputs import ARRAY_OR_OBJECT, NUMBERS, arrays, hostile, outcome
from velmorad.bank import DelayBank

S, B = 2, 3


def new_bank(method):
    x0 = np.linspace(0.5, 56.0, S * B * 56).reshape(S, B, 56)
    x0[..., 37] = 1000.0
    return DelayBank(x0, np.array([[0.1, 0.2, 1e-7], [0.0, -3.0, 0.5]]), method)


def plain(value):
    """The value as NumPy reads it, as a plain float64 array."""
    return np.array(np.asarray(value), dtype=np.float64)


OUTS = st.one_of(st.none(), arrays(), st.sampled_from([(S, 56), (S, B, 56), (4, S, 56), (4, S, B, 56)])
                 .map(lambda shape: np.zeros(shape)))


@hostile
@given(series=st.booleans(), inlet=ARRAY_OR_OBJECT, dt=st.one_of(NUMBERS, ARRAY_OR_OBJECT), out=OUTS,
       every_block=st.booleans(), threads=st.sampled_from([None, 1, 2, 16]),
       method=st.sampled_from(["euler", "exponential"]))
def test_any_inlet_dt_and_out(series, inlet, dt, out, every_block, threads, method):
    bank = new_bank(method)
    before = bits(bank.x).tobytes(), bits(bank.T).tobytes()
    call = bank.run if series else bank.step
    kind, result = outcome(call, inlet, dt, out=out, every_block=every_block, threads=threads)
    if kind == "raised":
        assert (bits(bank.x).tobytes(), bits(bank.T).tobytes()) == before
        return
    assert result.dtype == np.float64 and np.isfinite(result).all() and (result >= 0).all()
    if out is not None:
        assert result is out
    twin = new_bank(method)
    getattr(twin, "run" if series else "step")(plain(inlet), plain(dt), every_block=every_block)
    assert_same_bits(bank.x, twin.x)
