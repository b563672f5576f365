"""The weights of the linear method (decay_weights, src/bank/exponential.cpp)
against mpmath, and the bits of a linear step against a transcription of
its operation sequence in Python floats (each operation an IEEE double
operation, rounded on its own).

decay_weights has no Python binding: a small program built from the
sources prints its results (helpers_printer)."""
import math
import random

import numpy as np
import pytest

from helpers_bank import FLOW, N, plant_inputs
from helpers_printer import printer
from velmorad.bank import DelayBank

mpmath = pytest.importorskip("mpmath")



@pytest.fixture(scope="module")
def weights(tmp_path_factory):
    """(E, W, K) of decay_weights for each h of a list, from a program built
    from the sources."""
    run = printer(tmp_path_factory, "weights_print")
    return lambda hs: [tuple(line) for line in run(hs)]


def ulps(got, exact):
    return float(abs(mpmath.mpf(got) - exact) / math.ulp(float(exact)))


def test_W_and_K_within_a_few_ulps(weights):
    """W within 1.6 ulp and K within 4.5 over h log-uniform in [1e-12, 1e6],
    with the edges of their forms (h = 1/64, 2, 2^54 and around the
    exponential's reduction steps); the figures over 10^5 points are in
    exponential.hpp."""
    mpmath.mp.prec = 200
    rng = random.Random(2027)
    hs = [10 ** rng.uniform(-12, 6) for _ in range(10_000)] + [rng.uniform(0.5, 2.0) for _ in range(2000)]
    hs += [f(e) for e in (2.0 ** -6, 2.0, 2.0 ** 54, 0.0027, 0.0054, 0.69, 0.7, 745.0)
           for f in (lambda e: e, lambda e: math.nextafter(e, 0), lambda e: math.nextafter(e, math.inf))]
    worst_W = worst_K = 0.0
    for h, (E, W, K) in zip(hs, weights(hs)):
        H = mpmath.mpf(h)
        exact_W = -mpmath.expm1(-H) / H
        if h < 1:   # the closed form cancels: its series, exactly
            exact_K = H * sum((-H) ** n / (mpmath.factorial(n) * (n + 2) * (n + 3)) for n in range(40))
        else:
            exact_K = (H - 2 + mpmath.exp(-H) * (H + 2)) / H ** 2
        worst_W = max(worst_W, ulps(W, exact_W))
        worst_K = max(worst_K, ulps(K, exact_K))
    assert worst_W < 1.6 and worst_K < 4.5, (worst_W, worst_K)


def test_special_arguments(weights):
    (zero, inf, negative, nan) = weights([0.0, math.inf, -1.0, math.nan])
    assert zero == (1.0, 1.0, 0.0) and inf == (0.0, 0.0, 0.0)
    assert negative[1:] == (0.0, 0.0)          # a negative step: no interpolation
    assert all(math.isnan(v) for v in nan)


def transcription(x, u0, u1, T, dt, E, W, K):
    """The linear step of one block, operation by operation in Python floats."""
    Te = T if (abs(T) <= 1e20 and T != 0.0) else 1.0
    assert Te > 1e-6

    def clean(v):
        return v if 0.0 <= v <= 1e20 else 0.0

    def floored(q):
        return q if 1e-6 <= q <= 1e20 else 1e-6

    def cut(v):
        return v if v <= 1e20 else 0.0

    Q0, Q1 = floored(u0[FLOW]), floored(u1[FLOW])
    new = []
    for i in range(N):
        c0 = 1.0 if i == FLOW else clean(u0[i])
        c1 = 1.0 if i == FLOW else clean(u1[i])
        g0 = cut((1.0 if i == 38 else Q0) * c0)
        g1 = cut((1.0 if i == 38 else Q1) * c1)
        dq = 0.0 if i in (FLOW, 38) else Q1 - Q0
        e = (x[i] - g0) * E
        w = (g1 - g0) * W
        k = (dq * (c1 - c0)) * K
        new.append(((g1 + e) - w) - k)
    return np.array(new)


def test_a_linear_step_has_the_bits_of_its_transcription(weights):
    rng = np.random.default_rng(3)
    x0, T, U, dt = plant_inputs(rng, 50, 1, 2)
    U[1, :5, 9] = [0.0, -1.0, 2e20, np.nan, 1e20]   # cleaned entries
    hs = [float(dt[1, s]) / float(T[s, 0]) for s in range(50)]
    for s, (E, W, K) in enumerate(weights(hs)):
        bank = DelayBank(x0[s:s + 1], T[s:s + 1], method="linear")
        bank.__setstate__({"last_inlet": U[0, s:s + 1]})
        bank.step(U[1, s], dt[1, s])
        expected = transcription([float(v) for v in x0[s, 0]], [float(v) for v in U[0, s]],
                                 [float(v) for v in U[1, s]], float(T[s, 0]), float(dt[1, s]), E, W, K)
        assert np.array_equal(bank.x[0, 0].view(np.uint64), expected.view(np.uint64)), s
