"""DelayBank against DelayBlock.step chained by hand: the same bits for every
input, thread count and memory layout; shapes, broadcasting, out=, the views
of the state, and the round trips through DelayBlocks."""
import gc
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

from helpers_bank import (EDGE_DT, EDGE_T, EDGES, N, assert_same_bits, bits, chained, edge_inputs,
                          plant_inputs, state_of)
from velmorad.bank import DelayBank
from velmorad.bank import __file__ as bank_file  # noqa: F401  (the module is installed)
from velmorad.delay import DelayBlock


@pytest.fixture
def rng():
    return np.random.default_rng(20261218)


# ---- bit-identity -----------------------------------------------------------

@pytest.mark.parametrize("threads", [1, 2, 16, None])
@pytest.mark.parametrize("inputs", [plant_inputs, edge_inputs])
def test_run_has_the_bits_of_chained_steps(rng, inputs, threads):
    S, B, K = 19, 3, 7
    x0, T, U, dt = inputs(rng, S, B, K)
    expected, states = chained(x0, T, U, dt)
    bank = DelayBank(x0, T)
    assert_same_bits(bank.run(U, dt, every_block=True, threads=threads), expected)
    assert_same_bits(bank.x, states)
    last = DelayBank(x0, T).run(U, dt, threads=threads)
    assert_same_bits(last, expected[:, :, -1])


@pytest.mark.parametrize("threads", [1, 2, 16])
def test_step_by_step_equals_one_run(rng, threads):
    S, B, K = 8, 4, 5
    x0, T, U, dt = edge_inputs(rng, S, B, K)
    stepped, whole = DelayBank(x0, T), DelayBank(x0, T)
    outlets = [stepped.step(U[k], dt[k], every_block=True, threads=threads) for k in range(K)]
    assert_same_bits(np.array(outlets), whole.run(U, dt, every_block=True))
    assert_same_bits(stepped.x, whole.x)


def test_every_edge_value_in_every_position():
    """Each edge value as inlet entry, state entry, T and dt, on flow and
    non-flow entries, against the chained blocks."""
    values = EDGES
    S = len(values)
    x0 = np.full((S, 2, N), 3.0)
    x0[..., 37] = 5.0
    U = np.full((3, S, N), 2.0)
    U[..., 37] = 4.0
    x0[:, 0, 5] = values
    x0[:, 1, 37] = values
    U[0, :, 37] = values
    U[1, :, 38] = values
    U[2, :, 9] = values
    for T_value in EDGE_T:
        for dt_value in EDGE_DT:
            T = np.full((S, 2), T_value)
            dt = np.full((3, S), dt_value)
            expected, states = chained(x0, T, U, dt)
            bank = DelayBank(x0, T)
            assert_same_bits(bank.run(U, dt, every_block=True), expected)
            assert_same_bits(bank.x, states)


finite_or_edge = st.one_of(st.floats(allow_nan=True, allow_infinity=True, width=64),
                           st.sampled_from(list(EDGES)))


@settings(max_examples=150, deadline=None, derandomize=True)
@given(shape=st.tuples(st.integers(1, 3), st.integers(1, 3), st.integers(1, 3)), data=st.data())
def test_generated_inputs_have_the_bits_of_chained_steps(shape, data):
    S, B, K = shape
    x0 = data.draw(hnp.arrays(np.float64, (S, B, N), elements=finite_or_edge))
    T = data.draw(hnp.arrays(np.float64, (S, B), elements=st.one_of(finite_or_edge, st.sampled_from(list(EDGE_T)))))
    U = data.draw(hnp.arrays(np.float64, (K, S, N), elements=finite_or_edge))
    dt = data.draw(hnp.arrays(np.float64, (K, S), elements=st.one_of(finite_or_edge, st.sampled_from(list(EDGE_DT)))))
    threads = data.draw(st.sampled_from([1, 2, 16]))
    expected, states = chained(x0, T, U, dt)
    bank = DelayBank(x0, T)
    assert_same_bits(bank.run(U, dt, every_block=True, threads=threads), expected)
    assert_same_bits(bank.x, states)


# ---- memory layouts -----------------------------------------------------------

def unaligned(a):
    raw = np.frombuffer(bytearray(a.nbytes + 1), np.uint8)[1:]
    b = raw.view(np.float64).reshape(a.shape)
    b[...] = a
    assert not b.flags.aligned
    return b


def readonly(a):
    a = a.copy()
    a.setflags(write=False)
    return a


def entry_strided(a):
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],))
    wide[..., ::2] = a
    return wide[..., ::2]


LAYOUTS = {
    "C": np.ascontiguousarray,
    "Fortran": np.asfortranarray,
    "reversed": lambda a: np.ascontiguousarray(a[::-1])[::-1],
    "entry-strided": entry_strided,
    "unaligned": unaligned,
    "read-only": readonly,
    "big-endian": lambda a: a.astype(">f8"),
    "float32-exact": lambda a: a,  # replaced below for the inlet only
}
del LAYOUTS["float32-exact"]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("threads", [1, 16])
def test_every_layout_of_the_inputs_gives_the_same_bits(rng, layout, threads):
    S, B, K = 17, 2, 4
    x0, T, U, dt = edge_inputs(rng, S, B, K)
    expected, states = chained(x0, T, U, dt)
    make = LAYOUTS[layout]
    bank = DelayBank(make(x0), make(T))
    assert_same_bits(bank.run(make(U), make(dt), every_block=True, threads=threads), expected)
    assert_same_bits(bank.x, states)


@pytest.mark.parametrize("layout", ["C", "unaligned", "reversed"])
def test_unaligned_and_strided_step_inputs(rng, layout):
    x0, T, U, dt = edge_inputs(rng, 5, 2, 1)
    expected, _ = chained(x0, T, U, dt)
    bank = DelayBank(x0, T)
    assert_same_bits(bank.step(LAYOUTS[layout](U[0]), LAYOUTS[layout](dt[0])), expected[0, :, -1])


def test_unaligned_out_gets_the_same_bits(rng):
    x0, T, U, dt = plant_inputs(rng, 3, 2, 4)
    expected, _ = chained(x0, T, U, dt)
    out = unaligned(np.zeros((4, 3, 2, N)))
    result = DelayBank(x0, T).run(U, dt, every_block=True, out=out)
    assert result is out
    assert_same_bits(out, expected)


# ---- broadcasting and shapes --------------------------------------------------

def test_shared_inlet_and_dt_broadcast_over_lines(rng):
    S, B, K = 4, 3, 6
    x0, T, U, dt = plant_inputs(rng, S, B, K)
    shared_U = U[:, 0]
    expected, _ = chained(x0, T, np.broadcast_to(shared_U[:, None], (K, S, N)),
                          np.broadcast_to(dt[:, :1], (K, S)))
    assert_same_bits(DelayBank(x0, T).run(shared_U, dt[:, 0], every_block=True), expected)
    expected, _ = chained(x0, T, U, np.full((K, S), 0.01))
    assert_same_bits(DelayBank(x0, T).run(U, 0.01, every_block=True), expected)
    # step: a (56,) inlet for every line, an (S,) dt
    one = DelayBank(x0, T).step(shared_U[0], dt[0])
    expected, _ = chained(x0, T, np.broadcast_to(shared_U[:1, None], (1, S, N)), dt[:1])
    assert_same_bits(one, expected[0, :, -1])


@pytest.mark.parametrize("x0_shape, S, B", [((N,), 1, 1), ((3, N), 3, 1), ((3, 2, N), 3, 2), ((0, 2, N), 0, 2)])
def test_shapes_of_x0_and_results(x0_shape, S, B):
    bank = DelayBank(np.ones(x0_shape), 0.5)
    assert bank.shape == (S, B) and bank.x.shape == (S, B, N) and bank.T.shape == (S, B)
    assert bank.step(np.ones(N), 0.1).shape == (S, N)
    assert bank.step(np.ones(N), 0.1, every_block=True).shape == (S, B, N)
    assert bank.run(np.ones((5, N)), 0.1).shape == (5, S, N)
    assert bank.run(np.ones((5, S, N)), np.full(5, 0.1), every_block=True).shape == (5, S, B, N)
    assert bank.run(np.ones((0, N)), 0.1).shape == (0, S, N)
    # a dt for each line, and for each step of each line: zero-size for an
    # empty bank, with nothing to read
    assert bank.step(np.ones((S, N)), np.full(S, 0.1)).shape == (S, N)
    assert bank.run(np.ones((5, S, N)), np.full((5, S), 0.1)).shape == (5, S, N)


@pytest.mark.parametrize("T, expected", [
    (0.5, np.full((2, 3), 0.5)),
    ([0.1, 0.2, 0.3], np.array([[0.1, 0.2, 0.3]] * 2)),
    ([[0.1], [0.2]], np.array([[0.1] * 3, [0.2] * 3])),
    (np.arange(6.0).reshape(2, 3), np.arange(6.0).reshape(2, 3)),
    (np.array(7, dtype=np.int64), np.full((2, 3), 7.0)),
])
def test_T_broadcasts_to_lines_and_blocks(T, expected):
    assert_same_bits(DelayBank(np.zeros((2, 3, N)), T).T, expected)


def test_out_is_written_in_place_and_returned(rng):
    x0, T, U, dt = plant_inputs(rng, 3, 2, 4)
    expected, _ = chained(x0, T, U, dt)
    out = np.full((4, 3, N), np.nan)
    assert DelayBank(x0, T).run(U, dt, out=out) is out
    assert_same_bits(out, expected[:, :, -1])
    out = np.empty((3, 2, N))
    assert DelayBank(x0, T).step(U[0], dt[0], out=out, every_block=True) is out
    assert_same_bits(out, expected[0])


def test_method_is_euler_by_default_and_checked():
    assert DelayBank(np.zeros(N), 1.0).method == "euler"
    assert DelayBank(np.zeros(N), 1.0, method="exponential").method == "exponential"
    with pytest.raises(ValueError, match="'euler', 'exponential' or 'linear', got 'rk4'"):
        DelayBank(np.zeros(N), 1.0, method="rk4")
    with pytest.raises(TypeError, match="method must be a str"):
        DelayBank(np.zeros(N), 1.0, method=1)


# ---- refused calls ------------------------------------------------------------

S0, B0 = 3, 2


@pytest.fixture
def bank(rng):
    x0, T, _, _ = plant_inputs(rng, S0, B0, 1)
    return DelayBank(x0, T)


REFUSED = [
    ("step", (np.ones((4, N)), 0.1), {}, ValueError, r"u must have shape \(S, 56\) = \(3, 56\) or \(56,\), got \(4, 56\)"),
    ("step", (np.ones(55), 0.1), {}, ValueError, r"got \(55,\)"),
    ("step", (np.ones(N), np.ones(2)), {}, ValueError, r"dt must be a number or have shape \(S,\) = \(3,\), got \(2,\)"),
    ("step", (np.ones(N), 0.1), {"out": np.empty((3, 55))}, ValueError, r"out must have shape \(3, 56\), got \(3, 55\)"),
    ("step", (np.ones(N), 0.1), {"out": np.empty((3, N))[:, ::-1]}, ValueError, "C-contiguous"),
    ("step", (np.ones(N), 0.1), {"out": np.empty((3, N), np.float32)}, TypeError, "out must have dtype float64, got float32"),
    ("step", (np.ones(N), 0.1), {"out": readonly(np.empty((3, N)))}, ValueError, "read-only"),
    ("step", (np.ones(N), 0.1), {"out": [0.0] * N}, TypeError, "out must be a numpy.ndarray or None, got list"),
    ("step", (np.ones(N, np.complex128), 0.1), {}, TypeError, "u must be a float64 array .* got dtype complex128"),
    ("step", (np.ones(N), "0.1"), {}, TypeError, "dt must be a number or a float64 array, got str"),
    ("run", (np.ones((2, N)), np.array(["0.1"] * 2)), {}, TypeError, "dt must be a float64 array .* got dtype <U3"),
    ("step", (np.ones(N), 0.1), {"threads": 0}, ValueError, "threads must be None or from 1 to 1024, got 0"),
    ("step", (np.ones(N), 0.1), {"threads": 2.0}, TypeError, "integer"),
    ("step", (np.ones(N),), {}, TypeError, "missing|required"),
    ("run", (np.ones((4, 2, N)), 0.1), {}, ValueError, r"U must have shape \(K, S, 56\) = \(K, 3, 56\) or \(K, 56\), got \(4, 2, 56\)"),
    ("run", (np.ones(N), 0.1), {}, ValueError, r"got \(56,\)"),
    ("run", (np.ones((4, N)), np.ones(3)), {}, ValueError, r"dt must be a number or have shape \(K,\) = \(4,\) or \(K, S\) = \(4, 3\), got \(3,\)"),
    ("run", (np.ones((4, N)), np.ones((4, 2))), {}, ValueError, r"got \(4, 2\)"),
    ("run", (np.ones((4, N)), 0.1), {"every_block": True, "out": np.empty((4, 3, N))}, ValueError, r"out must have shape \(4, 3, 2, 56\)"),
    ("run", (np.ones((4, N)), 0.1), {"every_block": False, "out": np.empty((4, 3, 2, N))}, ValueError, r"out must have shape \(4, 3, 56\), got \(4, 3, 2, 56\)"),
]


@pytest.mark.parametrize("method, args, kwargs, error, message", REFUSED,
                         ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSED)])
def test_refused_calls_name_the_shapes_and_leave_the_bank_unchanged(bank, method, args, kwargs, error, message):
    x, T = bank.x.copy(), bank.T.copy()
    with pytest.raises(error, match=message):
        getattr(bank, method)(*args, **kwargs)
    assert_same_bits(bank.x, x)
    assert_same_bits(bank.T, T)


@pytest.mark.parametrize("x0, T, error, message", [
    (np.ones((2, 55)), 1.0, ValueError, r"x0 must have shape \(S, B, 56\), \(S, 56\) or \(56,\), got \(2, 55\)"),
    (np.ones((1, 2, 3, N)), 1.0, ValueError, r"got \(1, 2, 3, 56\)"),
    (np.ones((2, 0, N)), 1.0, ValueError, "at least one block"),
    (np.ones((2, 3, N)), np.ones(2), ValueError, r"T must broadcast to \(S, B\) = \(2, 3\), got \(2,\)"),
    (np.ones((2, 3, N)), np.ones((1, 2, 3)), ValueError, r"got \(1, 2, 3\)"),
    (np.ones(N, np.complex128), 1.0, TypeError, "x0 must be a float64 array .* complex128"),
    (None, 1.0, TypeError, "x0 must be a number or a float64 array, got NoneType"),
])
def test_refused_construction(x0, T, error, message):
    with pytest.raises(error, match=message):
        DelayBank(x0, T)


# ---- the state in the open ----------------------------------------------------

def test_views_are_writable_and_keep_the_bank_alive(rng):
    x0, T, U, dt = plant_inputs(rng, 2, 3, 4)
    bank = DelayBank(x0, T)
    x, T_view = bank.x, bank.T
    assert x.flags.writeable and T_view.flags.writeable and x.base is bank
    before = sys.getrefcount(bank)
    del bank
    gc.collect()
    x[...] = x0          # still the bank's storage
    T_view[...] = T
    owner = x.base
    expected, states = chained(x0, T, U, dt)
    assert_same_bits(owner.run(U, dt, every_block=True), expected)
    assert_same_bits(x, states)
    assert before >= 3


def test_T_set_between_calls_is_used(rng):
    """A tank whose T = V/Q follows its flow: T rewritten before each step."""
    x0, T, U, dt = plant_inputs(rng, 3, 2, 5)
    volumes = rng.uniform(100.0, 500.0, (3, 2))
    bank = DelayBank(x0, T)
    blocks = [[DelayBlock(x0[s, b].copy(), T[s, b]) for b in range(2)] for s in range(3)]
    for k in range(5):
        T_now = volumes / U[k, :, 37][:, None]
        bank.T[...] = T_now
        y = bank.step(U[k], dt[k], every_block=True)
        for s in range(3):
            u = U[k, s]
            for b in range(2):
                blocks[s][b] = DelayBlock(state_of(blocks[s][b]), T_now[s, b])
                u = blocks[s][b].step(u, dt[k, s])
                assert_same_bits(y[s, b], u)


def test_from_blocks_and_to_blocks_keep_the_bits(rng):
    x0, T, U, dt = edge_inputs(rng, 3, 4, 3)
    blocks = [[DelayBlock(x0[s, b].copy(), T[s, b]) for b in range(4)] for s in range(3)]
    bank = DelayBank.from_blocks(blocks)
    assert bank.shape == (3, 4) and bank.method == "euler"
    assert_same_bits(bank.x, x0)
    assert_same_bits(bank.T, T)
    bank.run(U, dt)
    back = bank.to_blocks()
    assert [len(line) for line in back] == [4, 4, 4] and type(back[0][0]) is DelayBlock
    assert_same_bits(np.array([[state_of(b) for b in line] for line in back]), bank.x)
    assert_same_bits(np.array([[b.__reduce__()[2][0] for b in line] for line in back]), T)
    again = DelayBank.from_blocks(back, method="exponential")
    assert again.method == "exponential"
    assert_same_bits(again.x, bank.x)
    # the blocks given back are independent of the bank
    back[0][0].step(U[0, 0], 0.1)
    assert_same_bits(again.x, bank.x)


@pytest.mark.parametrize("blocks, error, message", [
    ([[]], ValueError, "line 0 has none"),
    ([[DelayBlock(np.ones(N), 1.0)], [DelayBlock(np.ones(N), 1.0)] * 2], ValueError, "line 0 has 1, line 1 has 2"),
    ([[DelayBlock(np.ones(N), 1.0), 3]], TypeError, r"blocks\[0\]\[1\] must be a DelayBlock, got int"),
    ([[DelayBlock.__new__(DelayBlock)]], ValueError, r"blocks\[0\]\[0\] must have a \(56,\) float64 state"),
    (5, TypeError, "not iterable"),
])
def test_from_blocks_refusals(blocks, error, message):
    with pytest.raises(error, match=message):
        DelayBank.from_blocks(blocks)


@pytest.mark.parametrize("method", ["euler", "exponential"])
def test_the_empty_bank_comes_back_from_its_blocks(method):
    empty = DelayBank(np.ones((0, 2, N)), 0.5, method=method)
    back = DelayBank.from_blocks(empty.to_blocks(), method=method)
    assert empty.to_blocks() == [] and back.to_blocks() == []
    assert back.shape[0] == 0 and back.method == method
    assert back.run(np.ones((3, N)), 0.1).shape == (3, 0, N)


# ---- exponential update: the bank's use of it -----------------------------------

def test_exponential_bank_has_the_bits_of_its_update_step_by_step(rng):
    """Chained through a one-block bank (one exponential_kernel call per
    step) against a bank of many lines and blocks, threads included."""
    S, B, K = 9, 3, 4
    x0, T, U, dt = edge_inputs(rng, S, B, K)
    out = DelayBank(x0, T, method="exponential").run(U, dt, every_block=True, threads=16)
    for s in range(S):
        singles = [DelayBank(x0[s, b], T[s, b], method="exponential") for b in range(B)]
        for k in range(K):
            u = U[k, s]
            for b in range(B):
                u = singles[b].step(u, dt[k, s])[0]
                assert_same_bits(out[k, s, b], u)


def test_exponential_outlets_stay_finite_and_not_negative_at_long_steps(rng):
    x0, T, U, _ = plant_inputs(rng, 4, 3, 50)
    bank = DelayBank(x0, T * 1e-3, method="exponential")
    out = bank.run(U, 10.0, every_block=True)
    assert np.isfinite(out).all() and (out >= 0).all()
    assert np.isfinite(bank.x).all()
    euler = DelayBank(x0, T * 1e-3).run(U, 10.0, every_block=True)
    assert not np.array_equal(bits(euler), bits(out))
