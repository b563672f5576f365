"""The state layout's names and conversions of velmorad.bank against the
kernel itself: flow_weighted has the bits of the state an immediate update
stores, concentrations those of the outlet a step writes, and
DelayBank.steady makes a bank that a step with its inlet leaves as it is."""
import numpy as np
import pytest

import velmorad.bank as vb
from helpers_bank import EDGES, N, assert_same_bits, bits, chained, plant_inputs, state_of
from velmorad.bank import DelayBank, concentrations, flow_weighted
from velmorad.delay import DelayBlock

# A T at or below 1e-6 makes the kernel's update immediate: the state
# becomes the target, stored as formed.
IMMEDIATE_T = 1e-7


@pytest.fixture
def rng():
    return np.random.default_rng(20261219)


def vectors(rng, count, edges=True):
    """Ordinary inlets, and (with edges) every edge value in every entry,
    the flow and the carried value included."""
    v = rng.uniform(0.0, 40.0, (count, N))
    v[:, 37] = rng.uniform(50.0, 3000.0, count)
    if edges:
        mask = rng.random(v.shape) < 0.4
        v[mask] = rng.choice(EDGES, mask.sum())
        n = min(count, len(EDGES))
        v[:n, 37] = EDGES[:n]
        v[:n, 38] = EDGES[::-1][:n]
    return v


def test_the_layout_constants():
    assert (vb.STATE_LENGTH, vb.FLOW_INDEX, vb.CARRY_INDEX) == (56, 37, 38)
    assert all(type(c) is int for c in (vb.STATE_LENGTH, vb.FLOW_INDEX, vb.CARRY_INDEX))
    assert type(vb.FLOW_FLOOR) is float and vb.FLOW_FLOOR == 1e-6


def test_flow_weighted_is_the_state_of_an_immediate_update(rng):
    inlets = vectors(rng, 400)
    expected = []
    for u in inlets:
        block = DelayBlock(rng.uniform(0, 9, N), IMMEDIATE_T)
        block.step(np.array(u), 0.01)
        expected.append(state_of(block))
    assert_same_bits(flow_weighted(inlets), np.array(expected))


def test_flow_weighted_forms_the_kernel_products_as_they_are():
    """Products beyond 1e20 stay (the immediate update stores them uncut),
    the flow is Q itself, the carried value is cleaned but not weighted."""
    u = np.full(N, 5e18)
    u[37] = 100.0
    u[38] = -4.0
    u[3] = np.nan
    x = flow_weighted(u)
    assert x[0] == 5e20 and x[37] == 100.0 and x[38] == 0.0 and x[3] == 0.0


def test_concentrations_is_the_outlet_of_a_step_that_keeps_the_state(rng):
    """An Euler step of dt = 0 leaves the state as it is (or NaN where it
    was not finite, which the outlet cleans to 0 as it cleans the value):
    its outlet is the outlet of that state."""
    states = vectors(rng, 400)
    states[::3] *= rng.uniform(-1e3, 1e3, (len(states[::3]), 1))
    expected = [DelayBlock(np.array(x), 1.0).step(rng.uniform(0, 9, N), 0.0) for x in states]
    assert_same_bits(concentrations(states), np.array(expected))


def test_concentrations_of_the_immediate_state_is_the_immediate_outlet(rng):
    for u in vectors(rng, 100):
        y = DelayBlock(np.zeros(N), IMMEDIATE_T).step(np.array(u), 0.01)
        assert_same_bits(concentrations(flow_weighted(u)), y)


@pytest.mark.parametrize("function", [flow_weighted, concentrations])
def test_leading_axes_out_and_aliasing(rng, function):
    a = vectors(rng, 24).reshape(2, 3, 4, N)
    expected = function(a.reshape(-1, N)).reshape(a.shape)
    assert_same_bits(function(a), expected)
    assert_same_bits(function(a[1, 2, 3]), expected[1, 2, 3])
    assert_same_bits(function(a.tolist()), expected)
    assert_same_bits(function(np.asfortranarray(a)), expected)
    out = np.empty_like(a)
    assert function(a, out=out) is out
    assert_same_bits(out, expected)
    # In place, and overlapping by one vector either way.
    in_place = a.copy()
    assert function(in_place, out=in_place) is in_place
    assert_same_bits(in_place, expected)
    for shift in (1, -1):
        buf = np.empty((25, N))
        src, dst = (buf[:24], buf[1:]) if shift == 1 else (buf[1:], buf[:24])
        src[...] = a.reshape(24, N)
        function(src, out=dst)
        assert_same_bits(dst, expected.reshape(24, N))


@pytest.mark.parametrize("function", [flow_weighted, concentrations])
@pytest.mark.parametrize("args, kwargs, error, match", [
    ((np.zeros(55),), {}, ValueError, r"must have shape \(\.\.\., 56\), got \(55,\)"),
    ((np.float64(3.0),), {}, ValueError, r"got \(\)"),
    (("text",), {}, TypeError, "must be a number or a float64 array"),
    ((np.zeros(N, dtype=complex),), {}, TypeError, "dtype complex128"),
    ((np.zeros((2, N)),), {"out": np.zeros((3, N))}, ValueError, r"out must have the shape"),
    ((np.zeros((2, N)),), {"out": np.zeros((2, N), np.float32)}, TypeError, "out must have dtype float64"),
    ((np.zeros((2, N)),), {"out": np.zeros((N, 2)).T}, ValueError, "C-contiguous"),
    ((np.zeros((2, N)),), {"out": [[0.0] * N] * 2}, TypeError, "out must be a numpy.ndarray"),
])
def test_bad_arguments_are_refused(function, args, kwargs, error, match):
    with pytest.raises(error, match=match):
        function(*args, **kwargs)


def test_a_read_only_out_is_refused():
    out = np.zeros(N)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="out is read-only"):
        flow_weighted(np.zeros(N), out=out)


# ---- DelayBank.steady -------------------------------------------------------

def test_steady_states_are_each_blocks_immediate_state(rng):
    inlets = vectors(rng, 5)
    bank = DelayBank.steady(inlets, T=np.full((5, 3), 0.1))
    x = bank.x
    assert bank.shape == (5, 3)
    assert_same_bits(x[:, 0], flow_weighted(inlets))
    for b in (1, 2):
        assert_same_bits(x[:, b], flow_weighted(concentrations(x[:, b - 1])))


@pytest.mark.parametrize("method", ["euler", "exponential"])
def test_a_step_with_the_steady_inlet_keeps_every_bit(rng, method):
    """Ordinary inlets (products within 1e20, no -0.0): the states are the
    targets, and the chained blocks keep them whatever T and dt."""
    S, B, K = 6, 4, 5
    inlets = vectors(rng, S, edges=False)
    inlets[0, 5] = 0.0
    inlets[1, 7] = 1e-12  # below the outlet's floor: 0 from the second block on
    T = rng.uniform(1e-3, 0.5, (S, B))
    T[0, 0] = 0.0  # the default time constant
    bank = DelayBank.steady(inlets, T, method=method)
    x0 = bank.x.copy()
    dt = rng.uniform(0.0, 0.2, (K, S))
    outlets = bank.run(np.broadcast_to(inlets, (K, S, N)), dt, every_block=True)
    assert_same_bits(bank.x, x0)
    for b in range(1, B):
        assert_same_bits(outlets[:, :, b - 1], np.broadcast_to(concentrations(x0[:, b]), (K, S, N)))
    if method == "euler":
        expected, states = chained(x0, T, np.broadcast_to(inlets, (K, S, N)), dt)
        assert_same_bits(outlets, expected)
        assert_same_bits(states, x0)


@pytest.mark.parametrize("u_shape, kwargs, shape", [
    ((N,), {"T": 0.2}, (1, 1)),
    ((N,), {"T": 0.2, "shape": (3, 4)}, (3, 4)),
    ((N,), {"T": np.full(5, 0.2)}, (1, 5)),
    ((N,), {"T": np.full((2, 5), 0.2)}, (2, 5)),
    ((3, N), {"T": 0.2}, (3, 1)),
    ((3, N), {"T": np.full((1, 4), 0.2)}, (3, 4)),
    ((3, N), {"volume": np.full(2, 9.0)}, (3, 2)),
    ((3, N), {"T": 0.2, "shape": [3, 2], "method": "exponential"}, (3, 2)),
    ((N,), {"T": 0.2, "shape": (0, 2)}, (0, 2)),
])
def test_steady_shapes(u_shape, kwargs, shape):
    u = np.ones(u_shape)
    bank = DelayBank.steady(u, **kwargs)
    assert bank.shape == shape
    assert bank.method == kwargs.get("method", "euler")
    assert (bank.volume is None) == ("volume" not in kwargs)


@pytest.mark.parametrize("u, kwargs, error, match", [
    (np.ones((3, N)), {"T": 0.2, "shape": (2, 2)}, ValueError, "u has 3 lines, the bank 2"),
    (np.ones(55), {"T": 0.2}, ValueError, r"u must have shape \(S, 56\) or \(56,\)"),
    (np.ones((2, 2, N)), {"T": 0.2}, ValueError, r"u must have shape"),
    (np.ones(N), {}, TypeError, "give T .* or volume"),
    (np.ones(N), {"T": 1.0, "volume": 1.0}, TypeError, "not both"),
    (np.ones(N), {"T": 1.0, "shape": (2,)}, ValueError, r"shape must be \(S, B\)"),
    (np.ones(N), {"T": 1.0, "shape": (2, 0)}, ValueError, "B >= 1 blocks"),
    (np.ones(N), {"T": 1.0, "method": "rk4"}, ValueError, "method must be"),
    (np.ones((3, N)), {"T": np.ones((2, 2))}, ValueError, "T must broadcast"),
])
def test_steady_refuses(u, kwargs, error, match):
    with pytest.raises(error, match=match):
        DelayBank.steady(u, **kwargs)


def test_steady_matches_the_hand_written_conversion(rng):
    """What the examples wrote by hand, for ordinary values, to the bit."""
    u = vectors(rng, 1, edges=False)[0]
    x0 = u * u[37]
    x0[37], x0[38] = u[37], u[38]
    assert np.array_equal(bits(flow_weighted(u)), bits(x0))
    x, T, _, _ = plant_inputs(rng, 1, 1, 1)
    assert_same_bits(DelayBank.steady(u, T=T).x[0, 0], x0)


def test_an_unaligned_out():
    u = vectors(np.random.default_rng(3), 6)
    raw = np.zeros(6 * N * 8 + 1, np.uint8)
    out = raw[1:].view(np.float64).reshape(6, N)
    assert not out.flags.aligned
    assert flow_weighted(u, out=out) is out
    assert_same_bits(out, flow_weighted(u))


def test_the_state_of_a_bank_being_stepped_is_refused():
    """A bank's x, read while another call steps it, would be torn: the
    conversions refuse it, strided views included (read where they lie,
    never through a copy that would hide where they came from)."""
    from helpers_bank import while_stepping
    rng = np.random.default_rng(1)
    x0, T, U, _ = plant_inputs(rng, 4, 4096, 256)
    bank = DelayBank(x0, T)
    attempts = [lambda: flow_weighted(bank.x[:, 0]), lambda: concentrations(bank.x[0, ::2]),
                lambda: flow_weighted(np.ones(N), out=bank.x[0, 0]),
                lambda: DelayBank.steady(bank.x[:, 0], T=1.0)]

    def attack():
        messages = []
        for attempt in attempts:
            try:
                attempt()
            except ValueError as e:
                messages.append(str(e))
        return messages

    with while_stepping(bank, attack) as acted:
        bank.run(U, 0.001, threads=2)
    (messages,) = acted
    assert len(messages) == len(attempts)
    assert all("shares memory with a call under way" in m for m in messages), messages
