"""method="linear": the inlet's flow and entries go linearly over each step,
and the new state is the exact solution of the block's equation for that
inlet.  Its bits against the exponential method (constant inlets), against
one-block banks chained by hand, across pickles; its accuracy against
solve_ivp and closed forms, as an engineer would check a delay."""
import pickle
from pathlib import Path

import numpy as np
import pytest

from helpers_bank import EDGES, FLOW, N, assert_same_bits, plant_inputs
from velmorad.bank import DelayBank, concentrations, flow_weighted

scipy_integrate = pytest.importorskip("scipy.integrate")


@pytest.fixture
def rng():
    return np.random.default_rng(28)


def test_a_constant_inlet_gives_the_exponential_bits(rng):
    """One block per line, each fed the same inlet at every step, the bank
    knowing it from the start: nothing moves within a step."""
    S, K = 40, 30
    x0, T, U, dt = plant_inputs(rng, S, 1, K)
    U[:] = U[0]
    T[:4, 0] = [1e-7, 0.0, np.nan, 2e20]           # immediate update and cleaned T
    dt[:, :4] = [0.0, np.inf, 0.5, 1e-300]
    mask = rng.random(U[0].shape) < 0.2            # edge values in the inlet
    U[:, mask] = rng.choice(EDGES, mask.sum())
    twin = DelayBank(x0, T, method="exponential")
    bank = DelayBank.steady(U[0], T, method="linear")
    bank.x[...] = x0
    assert_same_bits(bank.run(U, dt), twin.run(U, dt))
    assert_same_bits(bank.x, twin.x)


def test_a_block_at_rest_stays_at_rest():
    u = np.full(N, 3.0)
    u[FLOW] = 1.8e4
    bank = DelayBank.steady(u, [0.01, 0.1, 1.0], shape=(2, 3), method="linear")
    x = bank.x.copy()
    bank.run(np.tile(u, (50, 1)), 1 / 96)
    assert_same_bits(bank.x, x)


def one_block_chain(x0, T, U, dt, first_inlet):
    """Each block a one-block linear bank, fed the outlet series of the one
    before; its inlet before the first step is the outlet of the state of
    the block before (for block 0, the line's last inlet)."""
    S, B = x0.shape[:2]
    inlets, starts, outs = U, first_inlet, []
    for b in range(B):
        one = DelayBank(x0[:, b:b + 1], T[:, b:b + 1], method="linear")
        if starts is not None:
            one.__setstate__({"last_inlet": starts})
        inlets = one.run(inlets, dt, threads=1)
        outs.append(inlets)
        starts = concentrations(x0[:, b])
    return np.stack(outs, axis=2)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("S, B, K", [(3, 1, 70), (17, 4, 45), (2, 40, 70)])
def test_a_line_has_the_bits_of_one_block_banks_chained(rng, S, B, K, threads):
    x0, T, U, dt = plant_inputs(rng, S, B, K)
    bank = DelayBank.steady(U[0], T, method="linear")
    bank.x[...] = x0
    expected = one_block_chain(x0, T, U[1:], dt[1:], U[0])
    assert_same_bits(bank.run(U[1:], dt[1:], every_block=True, threads=threads), expected)
    assert_same_bits(bank.last_inlet, U[-1])
    # made from states alone: the first step holds its inlet in block 0
    fresh = DelayBank(x0, T, method="linear")
    assert fresh.last_inlet is None
    assert_same_bits(fresh.run(U, dt, every_block=True, threads=threads), one_block_chain(x0, T, U, dt, None))


def test_edge_values_give_the_same_bits_by_step_and_by_run(rng):
    x0, T, U, dt = plant_inputs(rng, 4, 3, 12)
    mask = rng.random(U.shape) < 0.3
    U[mask] = rng.choice(EDGES, mask.sum())
    by_run = DelayBank(x0, T, method="linear")
    by_step = DelayBank(x0, T, method="linear")
    out = by_run.run(U, dt, every_block=True)
    for k in range(len(U)):
        assert_same_bits(by_step.step(U[k], dt[k], every_block=True), out[k])
    assert np.isfinite(out).all() and (out >= 0).all()


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_pickled_mid_run_the_bits_go_on(rng, protocol):
    x0, T, U, dt = plant_inputs(rng, 3, 4, 20)
    bank = DelayBank(x0, T, method="linear")
    whole = DelayBank(x0, T, method="linear").run(U, dt, every_block=True)
    bank.run(U[:9], dt[:9])
    copy = pickle.loads(pickle.dumps(bank, protocol=protocol))
    assert_same_bits(copy.last_inlet, bank.last_inlet)
    assert_same_bits(copy.run(U[9:], dt[9:], every_block=True), whole[9:])


# ---- against the plant's equation ------------------------------------------------

INFLUENT = Path(__file__).resolve().parents[1] / "examples" / "data" / "influent.csv"


def influent(days):
    """The example influent's first days at its own 15-minute step: the
    times (the file's, written to six decimals, are k / 96), the flow and
    the ammonium."""
    data = np.genfromtxt(INFLUENT, delimiter=",", names=True)
    rows = int(round(days * 96)) + 1
    return np.arange(rows) / 96, data["Q"][:rows], data["S_NH4"][:rows]


def reference(T, times, Q, C, x0):
    """dx/dt = (Q(t) C(t) - x) / T, flow and concentration linear between
    the samples, by DOP853 over each interval (the inlet has kinks there)."""
    sol = [np.array([x0[0], x0[1]])]
    y = sol[0]
    for k in range(len(times) - 1):
        t0, t1 = times[k], times[k + 1]

        def f(t, y, k=k, t0=t0, t1=t1):
            s = (t - t0) / (t1 - t0)
            q = Q[k] + (Q[k + 1] - Q[k]) * s
            c = C[k] + (C[k + 1] - C[k]) * s
            return [(q - y[0]) / T, (q * c - y[1]) / T]

        y = scipy_integrate.solve_ivp(f, (t0, t1), y, method="DOP853", rtol=1e-12, atol=1e-12).y[:, -1]
        sol.append(y)
    return np.array(sol)


@pytest.mark.parametrize("T", [5 / 1440, 0.01, 0.1])
def test_one_block_follows_the_exact_solution(T):
    """The influent's flow and ammonium read linearly between its samples,
    through one block at the file's step: within 1e-8 of the exact solution
    (DOP853, rtol 1e-12) at every sample of two days."""
    times, Q, C = influent(2)
    dt = 1 / 96
    u = np.zeros((len(times), N))
    u[:, FLOW], u[:, 9] = Q, C
    bank = DelayBank.steady(u[0], T, method="linear")
    out = bank.run(u[1:], dt)[:, 0]
    ref = reference(T, times, Q, C, (Q[0], Q[0] * C[0]))[1:]
    assert np.max(np.abs(out[:, FLOW] / ref[:, 0] - 1)) < 1e-8
    assert np.max(np.abs(out[:, 9] / (ref[:, 1] / ref[:, 0]) - 1)) < 1e-8


def test_four_blocks_in_series_give_the_erlang_distribution():
    """A unit step through four equal delays: the outlet is the Erlang
    distribution function of order 4; at dt = T/40 within 2e-5, and the
    error falls by 4 when dt halves (second order)."""
    from math import exp, factorial
    T, n = 0.05, 4

    def erlang(t):
        return 1 - sum(exp(-t / T) * (t / T) ** k / factorial(k) for k in range(n))

    errors = []
    for dt in (T / 10, T / 20, T / 40):
        u0 = np.zeros(N)
        u0[FLOW] = 1000.0
        bank = DelayBank.steady(u0, T, shape=(1, n), method="linear")
        u1 = u0.copy()
        u1[9] = 1.0
        bank.__setstate__({"last_inlet": u1[None]})   # the step at t = 0: the inlet is 1 throughout
        steps = int(round(8 * T / dt))
        out = bank.run(np.tile(u1, (steps, 1)), dt)[:, 0, 9]
        t = dt * np.arange(1, steps + 1)
        errors.append(np.max(np.abs(out - np.array([erlang(tt) for tt in t]))))
    assert errors[-1] < 2e-5, errors
    assert 3.5 < errors[0] / errors[1] < 4.5 and 3.5 < errors[1] / errors[2] < 4.5, errors


def test_refusals():
    bank = DelayBank(np.ones((2, N)), 0.1, method="linear")
    with pytest.raises(TypeError, match="the state must be a dict"):
        bank.__setstate__(np.ones((2, N)))
    with pytest.raises(ValueError, match=r"last_inlet must be a float64 array of shape \(2, 56\)"):
        bank.__setstate__({"last_inlet": np.ones(N)})
    with pytest.raises(ValueError, match="a bank of method 'euler' keeps no last_inlet"):
        DelayBank(np.ones((2, N)), 0.1).__setstate__({"last_inlet": np.ones((2, N))})
    assert bank.last_inlet is None


def test_the_last_inlets_are_the_banks_storage(rng):
    """As with x and T: an out in them is refused, an inlet from them is read
    from a copy, so the result is that of separate arrays."""
    x0, T, U, dt = plant_inputs(rng, 3, 2, 4)
    bank = DelayBank.steady(U[0], T, method="linear")
    twin = DelayBank.steady(U[0], T, method="linear")
    with pytest.raises(ValueError, match="out must not share memory with the bank's storage"):
        bank.step(U[1], 0.01, out=bank.last_inlet)
    assert_same_bits(bank.run(bank.last_inlet[None], 0.01), twin.run(U[0][None], 0.01))
