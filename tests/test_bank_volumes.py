"""Tanks of fixed volume: DelayBank(x0, volume=V) steps each block with
T = V / Q, Q the block's inlet flow at that step as the kernel cleans and
floors it; the same bits as the blocks stepped one call at a time with that
T set before each step, for both methods.  Views, pickling, round trips."""
import copy
import pickle
import warnings

import numpy as np
import pytest

from helpers_bank import EDGES, N, assert_same_bits, edge_inputs, plant_inputs, state_of, while_stepping
from velmorad.bank import DelayBank, concentrations, flow_weighted
from velmorad.delay import DelayBlock


def floored_flow(q):
    """The kernel's Q: the flow within [1e-6, 1e20], else 1e-6."""
    return q if 1e-6 <= q <= 1e20 else 1e-6


def time_constant_of(block):
    """A block's T, read through its pickle state (T, x)."""
    reduced = block.__reduce__()
    return (reduced[1][2] if reduced[1][2] is not None else reduced[2])[0]


def tank_step(x, u, V, dt, method):
    """One step of a stirred tank of volume V, built from the bank's own
    parts: its state weighted anew at the inlet's flow (rho = Q / Qs, the
    carried entry as it is); then, exponential, a one-block bank of T = V / Q
    stepped from there, or, Euler, x' + (g - x') (dt / T) with g the
    target (products above 1e20 cut to 0); the outflow set to the inflow, the
    outlet made from the new state.  (state, outlet, T)."""
    Q = floored_flow(float(u[37]))
    T = V / Q
    weighted = x * (Q / floored_flow(float(x[37])))
    weighted[38] = x[38]
    if effective(T) <= 1e-6:                        # the immediate update
        return flow_weighted(u), concentrations(flow_weighted(u)), T
    if method == "exponential":
        one = DelayBank(weighted, T, method)
        one.step(u, dt)
        state = one.x[0, 0].copy()
    else:
        g = flow_weighted(u)
        cut = np.ones(N, bool)
        cut[[37, 38]] = False
        g[cut & (g > 1e20)] = 0.0
        with np.errstate(all="ignore"):
            state = weighted + (g - weighted) * (dt / effective(T))
    state[37] = Q
    return state, concentrations(state), T


def effective(T):
    return T if np.isfinite(T) and abs(T) <= 1e20 and T != 0 else 1.0


def tanks_by_hand(x0, V, U, dt, method):
    """(outlets (K, S, B, 56), states (S, B, 56), T (S, B)) of the tanks of
    each line chained by hand, one tank step at a time."""
    S, B = V.shape
    x = np.array(x0, dtype=float)
    T = np.empty((S, B))
    out = np.empty((len(U), S, B, N))
    for k in range(len(U)):
        for s in range(S):
            u = np.array(U[k, s])
            for b in range(B):
                x[s, b], u, T[s, b] = tank_step(x[s, b], u, float(V[s, b]), float(dt[k, s]), method)
                out[k, s, b] = u
    return out, x, T


def volumes(rng, S, B, edges):
    V = rng.uniform(10.0, 500.0, (S, B))
    if edges:
        mask = rng.random(V.shape) < 0.3
        V[mask] = rng.choice(np.concatenate([EDGES, [1e-9, 5e-4]]), mask.sum())
    return V


@pytest.mark.parametrize("method", ["euler", "exponential"])
@pytest.mark.parametrize("inputs", [plant_inputs, edge_inputs])
@pytest.mark.parametrize("threads", [1, 4])
def test_the_bits_of_tanks_stepped_by_hand(method, inputs, threads):
    rng = np.random.default_rng(31)
    S, B, K = 7, 3, 9
    x0, _, U, dt = inputs(rng, S, B, K)
    V = volumes(rng, S, B, inputs is edge_inputs)
    expected, states, T = tanks_by_hand(x0, V, U, dt, method)
    bank = DelayBank(x0, volume=V, method=method)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        outlets = bank.run(U, dt, every_block=True, threads=threads)
    assert_same_bits(outlets, expected)
    assert_same_bits(bank.x, states)
    assert_same_bits(bank.T, T)  # the time constants of the latest step
    assert_same_bits(bank.volume, V)


@pytest.mark.parametrize("method", ["euler", "exponential"])
def test_step_by_step_and_every_k_equal_one_run(method):
    rng = np.random.default_rng(8)
    x0, _, U, dt = plant_inputs(rng, 4, 3, 6)
    V = volumes(rng, 4, 3, False)
    whole, stepped, kept = (DelayBank(x0, volume=V, method=method) for _ in range(3))
    full = whole.run(U, dt)
    assert_same_bits(np.array([stepped.step(U[k], dt[k]) for k in range(6)]), full)
    assert_same_bits(kept.run(U, dt, every=3, entries=[37]), full[2::3][..., [37]])
    for bank in (stepped, kept):
        assert_same_bits(bank.x, whole.x)
        assert_same_bits(bank.T, whole.T)


def test_a_stirred_tank_after_a_storm_rises_as_the_closed_form():
    """100 m3 at 1000 m3/d and 1 g/m3; the flow doubles and the inlet goes
    to 10 g/m3: c(t) = 10 - 9 exp(-Q t / V), held inlet, the exponential
    method exact at any step, every tank of a line passing the inflow on."""
    u = np.zeros(N)
    u[37], u[9] = 1000.0, 1.0
    bank = DelayBank.steady(u, volume=100.0, shape=(1, 3), method="exponential")
    storm = u.copy()
    storm[37], storm[9] = 2000.0, 10.0
    minutes = 30
    out = bank.run(np.broadcast_to(storm, (minutes, N)), 1 / 1440, every_block=True)
    t = np.arange(1, minutes + 1) / 1440
    assert np.allclose(out[:, 0, 0, 9], 10 - 9 * np.exp(-2000 * t / 100), rtol=1e-12, atol=0)
    assert abs(out[-1, 0, 0, 9] - 4.07) < 0.005   # after 30 minutes
    assert (out[..., 37] == 2000.0).all()          # the outflow is the inflow, bit for bit
    assert (bank.T == 0.05).all()


@pytest.mark.parametrize("method", ["euler", "exponential", "linear"])
def test_tanks_hold_water_and_mass(method):
    """Over a day of a moving inflow through a line of four tanks, the
    outflow of every tank is its inflow bit for bit; the water out equals
    the water in, and the mass in equals the mass out plus what the tanks
    gained (V c), to within the method's error only."""
    rng = np.random.default_rng(12)
    K, dt = 384, 1 / 384
    t = dt * np.arange(K + 1)
    U = np.zeros((K + 1, N))
    U[:, 37] = 2.0e4 * (1 + 0.5 * np.sin(2 * np.pi * t))
    U[:, 9] = 30.0 * (1 + 0.4 * np.sin(2 * np.pi * (t - 0.1)))
    V = np.array([300.0, 500.0, 500.0, 800.0])
    bank = DelayBank.steady(U[0], volume=V, method=method)
    out = bank.run(U[1:], dt, every_block=True)[:, 0]
    assert (out[..., 37] == U[1:, None, 37]).all()
    c0 = np.full(4, U[0, 9])
    held = method != "linear"
    # the inflow of the step: held at its end value, or its trapezoid
    inflow_mass = (U[1:, 37] * U[1:, 9]) if held else 0.5 * (U[1:, 37] * U[1:, 9] + U[:-1, 37] * U[:-1, 9])
    outflow_mass = out[:, -1, 37] * out[:, -1, 9] if held else 0.5 * (
        out[:, -1, 37] * out[:, -1, 9] + np.concatenate([[U[0, 37] * U[0, 9]], out[:-1, -1, 37] * out[:-1, -1, 9]]))
    gained = np.sum(V * (out[-1, :, 9] - c0))
    residual = dt * inflow_mass.sum() - dt * outflow_mass.sum() - gained
    assert abs(residual) / (dt * inflow_mass.sum()) < (1e-2 if held else 1e-5)


def test_construction():
    x0 = np.ones((2, 3, N))
    x0[..., 37] = [[10.0, 0.0, np.nan], [1e30, 5.0, 2.0]]
    bank = DelayBank(x0, volume=np.array([1.0, 2.0, 3.0]))
    assert bank.volume.shape == (2, 3) and (bank.volume == [1.0, 2.0, 3.0]).all()
    # Before the first step, each tank's T is its volume over its state's flow.
    assert_same_bits(bank.T, np.array([[0.1, 2e6, 3e6], [1e6, 0.4, 1.5]]))
    assert DelayBank(x0, 1.0).volume is None
    for kwargs, error, match in [
        ({"T": 1.0, "volume": 1.0}, TypeError, "not both"),
        ({}, TypeError, r"give T \(time constants\) or volume"),
        ({"volume": np.ones(4)}, ValueError, r"volume must broadcast to \(S, B\) = \(2, 3\)"),
        ({"volume": "big"}, TypeError, "volume must be a number"),
    ]:
        with pytest.raises(error, match=match):
            DelayBank(x0, **kwargs)


def test_the_volume_view_is_the_banks():
    rng = np.random.default_rng(4)
    x0, _, U, dt = plant_inputs(rng, 2, 2, 3)
    bank = DelayBank(x0, volume=50.0)
    view = bank.volume
    view[1, 1] = 80.0
    del bank
    assert view.base is not None and view[1, 1] == 80.0
    expected, _, _ = tanks_by_hand(x0, np.array([[50.0, 50.0], [50.0, 80.0]]), U, dt, "euler")
    bank = DelayBank(x0, volume=50.0)
    bank.volume[1, 1] = 80.0
    assert_same_bits(bank.run(U, dt, every_block=True), expected)


@pytest.mark.parametrize("copier", [*(lambda b, p=p: pickle.loads(pickle.dumps(b, protocol=p))
                                      for p in range(pickle.HIGHEST_PROTOCOL + 1)), copy.deepcopy])
def test_pickle_round_trip(copier):
    rng = np.random.default_rng(6)
    x0, _, U, dt = plant_inputs(rng, 3, 2, 8)
    bank = DelayBank(x0, volume=volumes(rng, 3, 2, False), method="exponential")
    bank.run(U[:4], dt[:4])
    restored = copier(bank)
    assert restored.method == "exponential" and restored.volume is not None
    # every view comes back as it was
    for view in ("x", "T", "volume"):
        assert_same_bits(getattr(restored, view), getattr(bank, view))
    # T is each tank's V/Q of its next step: the rest of the run has the same bits.
    assert_same_bits(restored.run(U[4:], dt[4:], every_block=True), bank.run(U[4:], dt[4:], every_block=True))
    assert_same_bits(restored.x, bank.x)
    assert_same_bits(restored.T, bank.T)


def test_the_pickle_of_fixed_time_constants_is_as_before():
    bank = DelayBank(np.ones((2, N)), 0.5)
    reduced = bank.__reduce__()
    assert reduced[0] is DelayBank and len(reduced[1]) == 3 and reduced[1][2] == "euler"


def test_to_blocks_gives_the_latest_time_constants():
    rng = np.random.default_rng(6)
    x0, _, U, dt = plant_inputs(rng, 2, 3, 5)
    bank = DelayBank(x0, volume=120.0)
    bank.run(U, dt)
    blocks = bank.to_blocks()
    assert [[time_constant_of(b) for b in line] for line in blocks] == bank.T.tolist()
    assert_same_bits(np.array([[state_of(b) for b in line] for line in blocks]), bank.x)


def test_a_volume_that_a_stepped_bank_holds_is_refused():
    """A tank bank's volumes are read by its loops: another call may not
    take them as its input meanwhile."""
    rng = np.random.default_rng(1)
    x0, _, U, _ = plant_inputs(rng, 4, 4096, 256)
    bank = DelayBank(x0, volume=100.0)

    def attack():
        try:
            DelayBank(np.ones((4, 4096, N)), volume=bank.volume)
        except ValueError as e:
            return str(e)

    with while_stepping(bank, attack) as acted:
        bank.run(U, 0.001, threads=2)
    assert "volume shares memory with a call under way" in acted[0]


def test_steady_tanks_stay(rng=np.random.default_rng(2)):
    u = np.full(N, 4.0)
    u[37] = 700.0
    bank = DelayBank.steady(u, volume=np.full((2, 3), 35.0), method="exponential")
    x = bank.x.copy()
    bank.run(np.broadcast_to(u, (10, N)), 0.01)
    assert_same_bits(bank.x, x)
    assert (bank.T == 0.05).all()


def test_from_blocks_with_volumes():
    rng = np.random.default_rng(6)
    x0, T, U, dt = plant_inputs(rng, 2, 3, 5)
    blocks = DelayBank(x0, T).to_blocks()
    V = volumes(rng, 2, 3, False)
    bank = DelayBank.from_blocks(blocks, "exponential", volume=V)
    assert bank.method == "exponential"
    assert_same_bits(bank.volume, V)
    assert_same_bits(bank.x, x0)
    assert_same_bits(bank.run(U, dt), DelayBank(x0, volume=V, method="exponential").run(U, dt))
    with pytest.raises(ValueError, match="volume must broadcast"):
        DelayBank.from_blocks(blocks, volume=np.ones(4))
    assert DelayBank.from_blocks(blocks).volume is None


def test_a_linear_tank_converges_at_second_order():
    """One tank of 170 m3 fed a day whose flow and concentration are linear
    between samples, against V dc/dt = Q (C - c) by DOP853 over each
    interval: the error falls by 4 or more when the step halves (second
    order at least), and is below a millionth of the range at 15 minutes."""
    integrate = pytest.importorskip("scipy.integrate")
    V = 170.0

    def inlet(t):
        q = 2.0e4 * (1 + 0.5 * np.sin(2 * np.pi * (t - 0.3)))
        return q, 30.0 * (1 + 0.4 * np.sin(2 * np.pi * (t - 0.25)))

    errors = []
    for dt in (1 / 24, 1 / 48, 1 / 96):
        t = np.arange(0, 0.5 + dt / 2, dt)
        Q, C = inlet(t)
        c = [C[0]]
        for k in range(len(t) - 1):
            def f(s, y, k=k):
                a = (s - t[k]) / dt
                return [(Q[k] + (Q[k + 1] - Q[k]) * a) * ((C[k] + (C[k + 1] - C[k]) * a) - y[0]) / V]
            c.append(integrate.solve_ivp(f, (t[k], t[k + 1]), [c[-1]], method="DOP853",
                                         rtol=1e-12, atol=1e-12).y[0, -1])
        U = np.zeros((len(t), N))
        U[:, 37], U[:, 9] = Q, C
        bank = DelayBank.steady(U[0], volume=V, method="linear")
        out = bank.run(U[1:], dt)[:, 0]
        assert (out[:, 37] == Q[1:]).all()
        errors.append(np.max(np.abs(out[:, 9] - np.array(c[1:]))))
    assert errors[0] / errors[1] > 3.5 and errors[1] / errors[2] > 3.5, errors
    assert errors[-1] < 1e-6 * np.ptp(C), errors
