"""DelayBank pickles at every protocol (out-of-band buffers under protocol 5),
copies and deep-copies into independent banks with the same bits."""
import copy
import pickle

import numpy as np
import pytest

from helpers_bank import assert_same_bits, edge_inputs
from velmorad.bank import DelayBank


@pytest.fixture(params=["euler", "exponential"])
def stepped(request):
    rng = np.random.default_rng(5)
    x0, T, U, dt = edge_inputs(rng, 3, 2, 4)
    bank = DelayBank(x0, T, method=request.param)
    bank.run(U, dt)
    return bank, U, dt


def same_bank(a, b):
    assert type(b) is DelayBank and b is not a
    assert b.shape == a.shape and b.method == a.method
    assert_same_bits(b.x, a.x)
    assert_same_bits(b.T, a.T)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_at_every_protocol(stepped, protocol):
    bank, U, dt = stepped
    back = pickle.loads(pickle.dumps(bank, protocol=protocol))
    same_bank(bank, back)
    assert_same_bits(back.run(U, dt), bank.run(U, dt))


def test_protocol_5_sends_x_and_T_out_of_band(stepped):
    bank, U, dt = stepped
    buffers = []
    data = pickle.dumps(bank, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == 2
    assert sorted(b.raw().nbytes for b in buffers) == sorted([bank.T.nbytes, bank.x.nbytes])
    assert len(data) < 400          # the states are not in the stream
    back = pickle.loads(data, buffers=buffers)
    same_bank(bank, back)
    back.run(U, dt)                 # the loaded bank has storage of its own
    assert not np.array_equal(back.x, bank.x) or np.isnan(bank.x).any()


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy])
def test_copies_are_independent_banks(stepped, make_copy):
    bank, U, dt = stepped
    twin = make_copy(bank)
    same_bank(bank, twin)
    x = bank.x.copy()
    twin.run(U, dt)
    twin.T[...] = 9.0
    assert_same_bits(bank.x, x)
    assert not (bank.T == 9.0).any()
