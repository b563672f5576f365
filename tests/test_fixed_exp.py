"""fixed_exp (src/bank/exponential.cpp) against mpmath.

The C++ tests check fixed_exp over 10^6 arguments against a double-double
exponential of their own; this checks a smaller set, the recorded golden
values and the table of 2^(j/128) against mpmath, an independent reference.
The function has no Python binding, so a small program built here from the
sources, with the project's floating-point flags, prints its results.
"""

import math
import random
import re
from pathlib import Path

import pytest

from helpers_printer import bits, from_bits, printer

mpmath = pytest.importorskip("mpmath")

ROOT = Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
CPP_TESTS = ROOT / "tests" / "cpp"
OVERFLOW_EDGE = 709.782712893384  # the largest argument with a finite result
UNDERFLOW_EDGE = -745.1332191019411  # the lowest argument with a non-zero result


@pytest.fixture(scope="module")
def fixed_exp(tmp_path_factory):
    """fixed_exp over a list of floats, run in a program built from the sources."""
    run = printer(tmp_path_factory, "fixed_exp_print")
    return lambda args: [line[0] for line in run(args)]


def ulp_error(f, a):
    """|f - e^a| in ulps of e^a (2^-1074 below the normal range; +inf counts as
    2^1024, and above 2^1024 only +inf is right)."""
    ref = mpmath.exp(mpmath.mpf(a))
    binade = int(mpmath.floor(mpmath.log(ref, 2)))
    if binade >= 1024:
        return 0.0 if f == math.inf else math.inf
    value = mpmath.mpf(2) ** 1024 if f == math.inf else mpmath.mpf(f)
    unit = mpmath.mpf(2) ** max(binade - 52, -1074)
    return float(abs(value - ref) / unit)


def arguments():
    rng = random.Random(0x6d706d)
    args = [rng.uniform(-745.2, 709.8) for _ in range(6000)]
    args += [rng.uniform(-745.2, -708.0) for _ in range(2000)]  # subnormal results
    args += [rng.uniform(700.0, 709.8) for _ in range(1000)]
    args += [s * math.ldexp(1.0 + rng.random(), -rng.randrange(80)) for s in (1, -1) for _ in range(500)]
    args += [float(n) for n in range(-745, 710)]
    args += [n * math.log(2) / 128 for n in range(-137000, 131000, 97)]
    for edge in (OVERFLOW_EDGE, UNDERFLOW_EDGE, -708.3964185322641, 0.0):
        up = down = edge
        for _ in range(200):
            up, down = math.nextafter(up, math.inf), math.nextafter(down, -math.inf)
            args += [up, down]
    return args


def test_within_one_ulp_of_mpmath(fixed_exp):
    mpmath.mp.prec = 140
    args = arguments()
    results = fixed_exp(args)
    errors = [ulp_error(f, a) for a, f in zip(args, results)]
    worst = max(range(len(args)), key=errors.__getitem__)
    assert errors[worst] < 0.52, f"e^{args[worst]!r} = {results[worst]!r}: {errors[worst]} ulp"
    # Most results are the correctly rounded ones.
    assert sum(e <= 0.5 for e in errors) > 0.99 * len(errors)


def golden():
    text = (CPP_TESTS / "exponential_golden.inc").read_text()
    return [(float.fromhex(a), int(b, 16))
            for a, b in re.findall(r"\{(\S+), 0x([0-9a-f]+)ULL\}", text)]


def test_golden_values_are_within_one_ulp(fixed_exp):
    mpmath.mp.prec = 140
    cases = golden()
    assert len(cases) > 20
    assert fixed_exp([a for a, _ in cases]) == [from_bits(b) for _, b in cases]
    for a, b in cases:
        assert ulp_error(from_bits(b), a) < 0.52, a


@pytest.mark.parametrize("a, want", [
    (0.0, 1.0), (-0.0, 1.0), (math.inf, math.inf), (-math.inf, 0.0),
    (OVERFLOW_EDGE, None), (math.nextafter(OVERFLOW_EDGE, math.inf), math.inf),
    (UNDERFLOW_EDGE, 5e-324), (math.nextafter(UNDERFLOW_EDGE, -math.inf), 0.0),
])
def test_edges(fixed_exp, a, want):
    (got,) = fixed_exp([a])
    if want is None:  # finite, in the top binade
        assert math.isfinite(got) and got > 2.0 ** 1023
    else:
        assert bits(got) == bits(want)


def test_nan_stays_nan(fixed_exp):
    assert all(math.isnan(v) for v in fixed_exp([math.nan, -math.nan, from_bits(0x7FF0000000000001)]))


def test_table_of_powers_of_two():
    """Every {high, low} pair of exp2_table.inc is 2^(j/128) rounded, and
    its rest rounded."""
    mpmath.mp.prec = 200
    text = (SRC / "bank" / "exp2_table.inc").read_text()
    pairs = re.findall(r"\{(\S+), (\S+)\},\s+// (\d+)", text)
    assert [int(j) for _, _, j in pairs] == list(range(128))
    for high, low, j in pairs:
        exact = mpmath.mpf(2) ** (mpmath.mpf(int(j)) / 128)
        high, low = float.fromhex(high), float.fromhex(low)
        assert high == float(exact), j
        assert low == float(exact - mpmath.mpf(high)), j
