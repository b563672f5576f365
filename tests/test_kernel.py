"""DelayBlock.step against a plain-Python model of the flow-weighted delay.

The model uses Python floats only (IEEE doubles, every operation rounded on
its own).  Outlets are compared bit for bit; states too, except that any NaN
matches any NaN (IEEE arithmetic does not fix the sign and payload of a NaN
made from two different NaN operands).  The block's state is read through the
collector's view of the block, which holds exactly the state array.
"""

import gc
import math
import random
import struct

import numpy as np
import pytest

from velmorad.delay import DelayBlock

N = 56
FLOW = 37
CARRY = 38
NAN = math.nan
INF = math.inf
ABOVE_LIMIT = math.nextafter(1e20, INF)
BELOW_NEG_LIMIT = math.nextafter(-1e20, -INF)
UNDER_FLOW_FLOOR = math.nextafter(1e-6, 0.0)
OVER_FLOW_FLOOR = math.nextafter(1e-6, 1.0)
UNDER_STATE_FLOOR = math.nextafter(1e-10, 0.0)
DENORM = 5e-324


# --- model -----------------------------------------------------------------

def usable(v):
    return -1e20 <= v <= 1e20  # False for NaN


def clean(v):
    return v if usable(v) else 0.0


def model_step(x, u, T, dt):
    """One step of the delay on lists of floats; returns (new state, outlet)."""
    te = T if usable(T) and T != 0.0 else 1.0

    c = []
    for i, v in enumerate(u):
        v = clean(v)
        if i != FLOW and v < 0.0:
            v = 0.0
        c.append(v)

    q = c[FLOW] if c[FLOW] >= 1e-6 else 1e-6

    g = []
    for i in range(N):
        if i == FLOW:
            g.append(q)
        elif i == CARRY:
            g.append(c[i])
        else:
            g.append(q * c[i])

    if te > 1e-6:
        targets = [g[i] if i in (FLOW, CARRY) else clean(g[i]) for i in range(N)]
        rates = [(targets[i] - x[i]) / te for i in range(N)]
        new_x = [x[i] + dt * rates[i] for i in range(N)]
    else:
        new_x = g

    s = [v if 1e-10 <= v <= 1e20 else 0.0 for v in new_x]
    qo = s[FLOW] if s[FLOW] >= 1e-6 else 1e-6

    y = []
    for i in range(N):
        if i == FLOW:
            y.append(qo)
        elif i == CARRY:
            y.append(s[i])
        else:
            y.append(s[i] / qo)
    return new_x, y


# --- helpers ---------------------------------------------------------------

def bits(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def state_of(block):
    (x,) = gc.get_referents(block)
    assert isinstance(x, np.ndarray) and x.dtype == np.float64 and x.shape == (N,)
    return x


def mismatches(got, want, nan_matches_nan):
    out = []
    for i, (a, b) in enumerate(zip(got, want)):
        if bits(a) != bits(b) and not (nan_matches_nan and math.isnan(a) and math.isnan(b)):
            out.append((i, a, hex(bits(a)), b, hex(bits(b))))
    return out


def check_step(x0, u, T, dt):
    """Steps a fresh block once and compares it with the model; returns (x, y)."""
    block = DelayBlock(np.array(x0, dtype=np.float64), T)
    y = block.step(np.array(u, dtype=np.float64), dt)
    want_x, want_y = model_step(list(x0), list(u), T, dt)
    got_x = state_of(block).tolist()
    got_y = y.tolist()
    assert isinstance(y, np.ndarray) and y.dtype == np.float64 and y.shape == (N,)
    assert mismatches(got_x, want_x, True) == []
    assert mismatches(got_y, want_y, False) == []
    check_outlet(got_y)
    return got_x, got_y


def check_outlet(y):
    for v in y:
        assert math.isfinite(v) and math.copysign(1.0, v) > 0.0 and v <= 1e26, v
    assert y[FLOW] >= 1e-6


def base_state():
    x = [3.0 + 0.25 * i for i in range(N)]
    x[FLOW] = 4.0
    x[CARRY] = 6.5
    return x


def base_inlet():
    u = [0.5 + 0.125 * i for i in range(N)]
    u[FLOW] = 2.0
    u[CARRY] = 7.25
    return u


IMMEDIATE = 1e-6

# (id, T, dt, state changes, inlet changes, expected {("x"|"y", index): value})
# An expected NaN means any NaN.
EDGE_CASES = [
    ("inlet_nan", IMMEDIATE, 1.0, {}, {5: NAN}, {("x", 5): 0.0}),
    ("inlet_inf", IMMEDIATE, 1.0, {}, {6: INF, 7: -INF}, {("x", 6): 0.0, ("x", 7): 0.0}),
    ("inlet_beyond_limits", IMMEDIATE, 1.0, {}, {8: ABOVE_LIMIT, 9: BELOW_NEG_LIMIT},
     {("x", 8): 0.0, ("x", 9): 0.0}),
    ("inlet_exact_limit", IMMEDIATE, 1.0, {}, {FLOW: 1.0, 10: 1e20},
     {("x", 10): 1e20, ("y", 10): 1e20}),
    ("inlet_negative", IMMEDIATE, 1.0, {}, {11: -1e20, 12: -3.0, CARRY: -2.0},
     {("x", 11): 0.0, ("x", 12): 0.0, ("x", CARRY): 0.0}),
    ("inlet_negative_zero", IMMEDIATE, 1.0, {}, {13: -0.0, CARRY: -0.0},
     {("x", 13): -0.0, ("y", 13): 0.0, ("x", CARRY): -0.0, ("y", CARRY): 0.0}),
    ("inlet_flow_negative", IMMEDIATE, 1.0, {}, {FLOW: -5.0},
     {("x", FLOW): 1e-6, ("x", 5): 1e-6 * 1.125, ("y", FLOW): 1e-6}),
    ("inlet_flow_zero", IMMEDIATE, 1.0, {}, {FLOW: 0.0}, {("x", FLOW): 1e-6}),
    ("inlet_flow_negative_zero", IMMEDIATE, 1.0, {}, {FLOW: -0.0}, {("x", FLOW): 1e-6}),
    ("inlet_flow_nan", IMMEDIATE, 1.0, {}, {FLOW: NAN}, {("x", FLOW): 1e-6}),
    ("inlet_flow_tiny", IMMEDIATE, 1.0, {}, {FLOW: 1e-7}, {("x", FLOW): 1e-6}),
    ("inlet_flow_under_floor", IMMEDIATE, 1.0, {}, {FLOW: UNDER_FLOW_FLOOR}, {("x", FLOW): 1e-6}),
    ("inlet_flow_over_floor", IMMEDIATE, 1.0, {}, {FLOW: OVER_FLOW_FLOOR},
     {("x", FLOW): OVER_FLOW_FLOOR}),
    ("huge_product_immediate", IMMEDIATE, 1.0, {}, {FLOW: 3e10, 14: 1e11},
     {("x", 14): 3e21, ("y", 14): 0.0}),
    ("huge_product_first_order", 1.0, 0.5, {14: 10.0}, {FLOW: 3e10, 14: 1e11}, {("x", 14): 5.0}),
    ("state_nan_first_order", 1.0, 0.1, {15: NAN}, {}, {("x", 15): NAN, ("y", 15): 0.0}),
    ("state_nan_immediate", IMMEDIATE, 0.1, {15: NAN}, {}, {("x", 15): 4.75, ("y", 15): 2.375}),
    ("state_hidden_in_outlet", 1.0, 0.0, {16: 5e-11, 17: -1.0, 18: UNDER_STATE_FLOOR}, {},
     {("x", 16): 5e-11, ("y", 16): 0.0, ("x", 17): -1.0, ("y", 17): 0.0, ("y", 18): 0.0}),
    ("state_at_floor", 1.0, 0.0, {18: 1e-10, CARRY: 1e-10}, {},
     {("y", 18): 1e-10 / 4.0, ("y", CARRY): 1e-10}),
    ("state_beyond_limit", 1.0, 0.0, {19: ABOVE_LIMIT, 20: INF}, {},
     {("x", 19): ABOVE_LIMIT, ("y", 19): 0.0, ("x", 20): NAN, ("y", 20): 0.0}),
    ("state_flow_below_floor", 1.0, 0.0, {FLOW: 5e-7}, {},
     {("y", FLOW): 1e-6, ("y", 5): 4.25 / 1e-6}),
    ("state_flow_nan", 1.0, 0.1, {FLOW: NAN}, {}, {("x", FLOW): NAN, ("y", FLOW): 1e-6}),
    ("dt_zero", 1.0, 0.0, {}, {}, {("x", 5): 4.25, ("x", FLOW): 4.0, ("x", CARRY): 6.5}),
    ("dt_twice_te", 0.5, 1.0, {}, {}, {("x", 5): 0.25, ("x", FLOW): 0.0, ("x", CARRY): 8.0}),
    ("dt_negative", 1.0, -1.0, {}, {}, {("x", 5): 6.25}),
    ("dt_nan", 1.0, NAN, {}, {}, {("x", 5): NAN, ("y", 5): 0.0, ("y", FLOW): 1e-6}),
    ("dt_inf", 1.0, INF, {}, {}, {("x", 5): -INF}),
    ("all_unusable", NAN, NAN, {0: NAN, FLOW: -INF, CARRY: INF}, {0: NAN, FLOW: NAN, CARRY: -INF},
     {("y", FLOW): 1e-6, ("y", 0): 0.0, ("y", CARRY): 0.0}),
]


@pytest.mark.parametrize("T, dt, state, inlet, expect",
                         [c[1:] for c in EDGE_CASES], ids=[c[0] for c in EDGE_CASES])
def test_edge_case(T, dt, state, inlet, expect):
    x0, u = base_state(), base_inlet()
    for i, v in state.items():
        x0[i] = v
    for i, v in inlet.items():
        u[i] = v
    got_x, got_y = check_step(x0, u, T, dt)
    for (which, i), want in expect.items():
        got = (got_x if which == "x" else got_y)[i]
        if math.isnan(want):
            assert math.isnan(got), (which, i, got)
        else:
            assert bits(got) == bits(want), (which, i, got, want)


@pytest.mark.parametrize("T, branch", [
    (0.0, "default"), (-0.0, "default"), (NAN, "default"), (INF, "default"), (-INF, "default"),
    (2e20, "default"), (-2e20, "default"), (ABOVE_LIMIT, "default"),
    (1e20, "first_order"), (2e-6, "first_order"), (OVER_FLOW_FLOOR, "first_order"),
    (1e-6, "immediate"), (UNDER_FLOW_FLOOR, "immediate"), (-3.0, "immediate"),
    (-1e20, "immediate"),
])
@pytest.mark.parametrize("dt", [0.0, 0.3])
def test_time_constant_branch(T, branch, dt):
    x0, u = base_state(), base_inlet()
    got_x, got_y = check_step(x0, u, T, dt)
    if branch == "default":
        one_x, one_y = check_step(x0, u, 1.0, dt)
        assert [bits(v) for v in got_x + got_y] == [bits(v) for v in one_x + one_y]
    elif branch == "first_order" and dt == 0.0:
        assert [bits(v) for v in got_x] == [bits(v) for v in x0]
    elif branch == "immediate":
        assert (got_x[FLOW], got_x[CARRY], got_x[5]) == (2.0, 7.25, 2.25)


AWKWARD_VALUES = [NAN, -NAN, INF, -INF, 1e20, -1e20, ABOVE_LIMIT, BELOW_NEG_LIMIT, 0.0, -0.0,
            1e-10, UNDER_STATE_FLOOR, 5e-11, 1e-6, UNDER_FLOW_FLOOR, DENORM, -1.0, 1e11, 3e21]
FLOWS = [0.0, -0.0, -1.0, 1e-7, 1e-6, UNDER_FLOW_FLOOR, OVER_FLOW_FLOOR, 3e10, 1e20,
         ABOVE_LIMIT, NAN, INF, 1.0, 18446.0]
TIME_CONSTANTS = [0.0, -0.0, NAN, INF, 2e20, -2e20, 1e20, -1e20, 1e-6, UNDER_FLOW_FLOOR,
                  2e-6, -3.0, 1.0, 0.5, 1.0 / 24.0]


def random_entry(rng):
    kind = rng.randrange(8)
    if kind < 3:
        return 10.0 ** rng.uniform(-3.0, 3.0)
    if kind == 3:
        return -(10.0 ** rng.uniform(-3.0, 3.0))
    if kind == 4:
        return rng.choice((1.0, -1.0)) * 10.0 ** rng.uniform(-15.0, 25.0)
    return rng.choice(AWKWARD_VALUES)


def random_vector(rng):
    v = [random_entry(rng) for _ in range(N)]
    v[FLOW] = rng.choice(FLOWS) if rng.randrange(3) else 10.0 ** rng.uniform(-2.0, 4.0)
    return v


def random_dt(rng, T):
    te = T if usable(T) and T != 0.0 else 1.0
    return rng.choice([0.0, -0.0, -0.1, NAN, INF, 2.0 * te, 1e-3, 0.05, 1.0, 3.0])


@pytest.mark.parametrize("seed", range(4))
def test_random_sweep(seed):
    rng = random.Random(0x5EED + seed)
    for _ in range(75):
        T = rng.choice(TIME_CONSTANTS) if rng.randrange(3) else 10.0 ** rng.uniform(-7.0, 2.0)
        x0 = random_vector(rng)
        block = DelayBlock(np.array(x0, dtype=np.float64), T)
        x = x0
        for _ in range(3):
            u = random_vector(rng)
            dt = random_dt(rng, T)
            want_x, want_y = model_step(x, u, T, dt)
            got_y = block.step(np.array(u, dtype=np.float64), dt).tolist()
            got_x = state_of(block).tolist()
            context = (T, dt, x, u)
            assert mismatches(got_x, want_x, True) == [], context
            assert mismatches(got_y, want_y, False) == [], context
            check_outlet(got_y)
            x = got_x  # go on from the block's own state


@pytest.mark.parametrize("shift", [1, -1, 4, FLOW, N - 1, -(N - 1)])
@pytest.mark.parametrize("T", [0.5, IMMEDIATE])
def test_restored_state_overlapping_the_inlet(shift, T):
    """A state restored from a pickle may be a view that the inlet overlaps:
    the whole inlet and state are read before either is written."""
    store = np.array([0.5 + 0.125 * i for i in range(3 * N)])
    store[N + 5] = NAN
    store[N + 20] = -1.0
    x_view = store[N:2 * N]
    u_view = store[N + shift:2 * N + shift]
    assert np.shares_memory(np.ascontiguousarray(u_view, dtype=np.float64), x_view)
    block = DelayBlock.__new__(DelayBlock)
    block.__setstate__((T, x_view))
    want_x, want_y = model_step(x_view.tolist(), u_view.tolist(), T, 0.25)

    y = block.step(u_view, 0.25)

    assert mismatches(x_view.tolist(), want_x, True) == []
    assert mismatches(y.tolist(), want_y, False) == []
