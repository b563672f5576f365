"""Outputs of the size wanted: run(every=k) keeps the rows k-1, 2k-1, ...
of the full output and entries= a subset of each outlet, computing every
step all the same: the states and the kept rows are the bits of the full
run, whatever the threads, slices, dt layout and out."""
import numpy as np
import pytest

from helpers_bank import N, assert_same_bits, edge_inputs, plant_inputs
from velmorad.bank import DelayBank

ENTRY_SETS = [None, [37], [0, 37, 38, 55], list(range(55, -1, -1)), [38, 3, 37]]


def select(full, every, entries):
    kept = full[every - 1::every]
    return kept if entries is None else kept[..., entries]


@pytest.fixture(scope="module")
def case():
    return edge_inputs(np.random.default_rng(404), 5, 3, 23)


@pytest.mark.parametrize("method", ["euler", "exponential"])
@pytest.mark.parametrize("every", [1, 2, 5, 23, 24, 1000])
@pytest.mark.parametrize("entries", ENTRY_SETS)
@pytest.mark.parametrize("every_block", [False, True])
def test_kept_rows_are_the_full_runs_rows(case, method, every, entries, every_block):
    x0, T, U, dt = case
    full_bank, kept_bank = DelayBank(x0, T, method), DelayBank(x0, T, method)
    full = full_bank.run(U, dt, every_block=every_block)
    kept = kept_bank.run(U, dt, every_block=every_block, every=every, entries=entries)
    assert_same_bits(kept, select(full, every, entries))
    assert_same_bits(kept_bank.x, full_bank.x)


@pytest.mark.parametrize("threads", [1, 3, 8])
@pytest.mark.parametrize("every, entries", [(7, None), (60, [37, 0]), (1, [5])])
def test_across_threads_and_slices(threads, every, entries):
    """1000 blocks over 1300 steps, with the lock released: three slices
    between signal checks on one thread (524 steps each, 2^19 block-steps;
    not a multiple of 7 or 60), lines split over threads otherwise, and dt
    per line and step."""
    rng = np.random.default_rng(9)
    x0, T, U, dt = plant_inputs(rng, 250, 4, 1300)
    full_bank, kept_bank = DelayBank(x0, T), DelayBank(x0, T)
    full = full_bank.run(U, dt, every_block=True, threads=threads)
    out = np.full((1300 // every, 250, 4, N if entries is None else len(entries)), np.nan)
    kept = kept_bank.run(U, dt, every_block=True, threads=threads, every=every, entries=entries, out=out)
    assert kept is out
    assert_same_bits(out, select(full, every, entries))
    assert_same_bits(kept_bank.x, full_bank.x)


@pytest.mark.parametrize("dt_shape", [(), (12,), (12, 4)])
@pytest.mark.parametrize("shared_inlet", [False, True])
def test_dt_and_inlet_layouts(dt_shape, shared_inlet):
    rng = np.random.default_rng(5)
    x0, T, U, _ = plant_inputs(rng, 4, 2, 12)
    if shared_inlet:
        U = U[:, 0]
    U = np.asfortranarray(U)  # gathered entry by entry
    dt = rng.uniform(1e-4, 0.01, dt_shape)
    full = DelayBank(x0, T).run(U, dt)
    assert_same_bits(DelayBank(x0, T).run(U, dt, every=4, entries=[37, 1]), full[3::4][..., [37, 1]])


def test_an_unaligned_out_with_entries():
    x0, T, U, dt = plant_inputs(np.random.default_rng(2), 3, 2, 6)
    full = DelayBank(x0, T).run(U, dt)
    raw = np.zeros(3 * 3 * 2 * 8 + 1, np.uint8)
    out = raw[1:].view(np.float64).reshape(3, 3, 2)
    assert not out.flags.aligned
    DelayBank(x0, T).run(U, dt, every=2, entries=[0, 37], out=out)
    assert_same_bits(out, full[1::2][..., [0, 37]])


def test_entries_as_an_array():
    x0, T, U, dt = plant_inputs(np.random.default_rng(2), 3, 2, 6)
    full = DelayBank(x0, T).run(U, dt)
    assert_same_bits(DelayBank(x0, T).run(U, dt, entries=np.array([4, 2])), full[..., [4, 2]])


@pytest.mark.parametrize("kwargs, error, match", [
    ({"every": 0}, ValueError, "every must be a step count of at least 1, got 0"),
    ({"every": -3}, ValueError, "at least 1"),
    ({"every": 2.0}, TypeError, None),
    ({"entries": []}, ValueError, "from 1 to 56 distinct indices, got 0"),
    ({"entries": list(range(57))}, ValueError, "got 57"),
    ({"entries": [0, 56]}, ValueError, r"entries\[1\] is 56"),
    ({"entries": [-1]}, ValueError, r"entries\[0\] is -1"),
    ({"entries": [3, 3]}, ValueError, "given twice"),
    ({"entries": [1.5]}, TypeError, None),
    ({"entries": 5}, TypeError, None),
    ({"every": 2, "out": np.zeros((4, 3, N))}, ValueError, r"out must have shape \(2, 3, 56\)"),
    ({"entries": [1], "out": np.zeros((4, 3, N))}, ValueError, r"out must have shape \(4, 3, 1\)"),
])
def test_refusals(kwargs, error, match):
    x0, T, U, dt = plant_inputs(np.random.default_rng(2), 3, 2, 4)
    bank = DelayBank(x0, T)
    with pytest.raises(error, match=match):
        bank.run(U, dt, **kwargs)
    assert_same_bits(bank.x, x0)  # nothing stepped


def test_an_index_that_runs_code_changes_nothing_held():
    """__index__ of an entry may do anything: the indices are read from a
    tuple of our own before any array is."""
    x0, T, U, dt = plant_inputs(np.random.default_rng(2), 3, 2, 4)
    entries = [0, 1]

    class Sneaky:
        def __index__(self):
            entries.clear()
            return 5

    entries.append(Sneaky())
    full = DelayBank(x0, T).run(U, dt)
    assert_same_bits(DelayBank(x0, T).run(U, dt, entries=entries), full[..., [0, 1, 5]])
