"""Time DelayBlock.step side by side with a plain NumPy block and NumPy's floor.

In one run, with the same inlet and step length, this times
  step         DelayBlock.step(u, dt)
  numpy_block  the same block written with NumPy vector operations (below)
  numpy_calls  the two NumPy calls step makes itself on every call,
               pre-bound (asc = np.ascontiguousarray, zeros = np.zeros,
               f64 = np.float64 taken beforehand): asc(u, dtype=f64) and
               zeros(56, dtype=f64), i.e. the least a call can cost
and prints the best per-call time of several interleaved repeats, in ns, with
the ratios numpy_block / step and step / numpy_calls.  Before timing it checks
that the NumPy block gives the same bits as DelayBlock.step.

Run:  python bench/step.py [--loops N] [--repeats R]
"""

import argparse
import platform
import sys
import timeit

import numpy as np

from velmorad.delay import DelayBlock

STATE_LENGTH = 56
FLOW = 37
CARRY = 38
VALUE_LIMIT = 1e20
FLOW_FLOOR = 1e-6
MIN_TIME_CONSTANT = 1e-6
DEFAULT_TIME_CONSTANT = 1.0
STATE_FLOOR = 1e-10


def _clean(v):
    """Usable values (not NaN, within +-1e20) kept, others replaced by +0.0."""
    return np.where((v >= -VALUE_LIMIT) & (v <= VALUE_LIMIT), v, 0.0)


class NumpyDelayBlock:
    """The delay block in plain NumPy, with the same arithmetic as the module."""

    def __init__(self, x0, T):
        x0 = np.ascontiguousarray(x0, dtype=np.float64)
        self.x = x0.reshape(-1)[:STATE_LENGTH].copy()
        self.T = float(T)

    def step(self, u, dt):
        u = np.ascontiguousarray(u, dtype=np.float64)
        x = self.x
        T = self.T
        usable = T == T and -VALUE_LIMIT <= T <= VALUE_LIMIT and T != 0.0
        Te = T if usable else DEFAULT_TIME_CONSTANT

        # Cleaned inlet; negatives become zero everywhere but at the flow.
        c = _clean(u)
        flow = c[FLOW]
        c = np.where(c < 0.0, 0.0, c)
        c[FLOW] = flow
        Q = float(flow) if flow >= FLOW_FLOOR else FLOW_FLOOR

        # Flow-weighted target.
        g = Q * c
        g[FLOW] = Q
        g[CARRY] = c[CARRY]

        if Te > MIN_TIME_CONSTANT:
            # Q and c[38] are usable already, so cleaning all of g is the same
            # as cleaning the products only.
            g = _clean(g)
            r = (g - x) / Te
            x[:] = x + dt * r
        else:
            x[:] = g

        # Outlet from a cleaned copy of the state.
        s = np.where((x >= STATE_FLOOR) & (x <= VALUE_LIMIT), x, 0.0)
        Qo = float(s[FLOW]) if s[FLOW] >= FLOW_FLOOR else FLOW_FLOOR
        y = s / Qo
        y[FLOW] = Qo
        y[CARRY] = s[CARRY]
        return y


def realistic_inlet():
    """A plant inlet: a handful of concentrations, flow, a carried value."""
    u = np.zeros(STATE_LENGTH, dtype=np.float64)
    for index, value in {0: 2.0, 1: 60.0, 2: 25.0, 9: 25.0, 11: 8.0,
                         18: 120.0, 20: 180.0, 30: 40.0}.items():
        u[index] = value
    u[FLOW] = 20_000.0
    u[CARRY] = 15.0
    return u


def flow_weighted(u):
    x = u * u[FLOW]
    x[FLOW] = u[FLOW]
    x[CARRY] = u[CARRY]
    return x


def check_same_bits():
    """Step both blocks through awkward and ordinary inputs; compare bits.

    Returns (number of outlets compared, list of mismatch descriptions).
    """
    rng = np.random.default_rng(20240601)
    nasty = np.array([np.nan, np.inf, -np.inf, 1e20, -1e20, 2e20, -0.0, 0.0,
                      -1.0, 5e-11, 1e-10, 1e-6, 3e10, 1e11, 1e-300])
    inlets = []
    for _ in range(12):
        u = rng.lognormal(mean=2.0, sigma=2.0, size=STATE_LENGTH)
        u[FLOW] = rng.uniform(1e3, 5e4)
        inlets.append(u)
    for _ in range(12):
        u = rng.choice(nasty, size=STATE_LENGTH)
        inlets.append(u)
    for flow in (0.0, -5.0, np.nan, 1e-7, 3e10):
        u = realistic_inlet()
        u[FLOW] = flow
        u[5] = 1e11
        inlets.append(u)

    starts = [flow_weighted(realistic_inlet()), np.zeros(STATE_LENGTH),
              rng.choice(nasty, size=STATE_LENGTH)]
    time_constants = [0.1, 1e-6, 2e-6, 0.0, -0.0, -3.0, np.nan, 2e20, 1e20]
    steps = [1 / 1440, 0.0, 0.25, 2.0, -0.01, np.nan]

    compared, mismatches = 0, []
    for start_no, x0 in enumerate(starts):
        for T in time_constants:
            ours, ref = DelayBlock(x0, T), NumpyDelayBlock(x0, T)
            for step_no, u in enumerate(inlets):
                dt = steps[step_no % len(steps)]
                a, b = ours.step(u, dt), ref.step(u, dt)
                compared += 1
                if not np.array_equal(a.view(np.uint64), b.view(np.uint64)):
                    bad = np.nonzero(a.view(np.uint64) != b.view(np.uint64))[0]
                    mismatches.append(
                        f"start {start_no}, T={T!r}, step {step_no} (dt={dt!r}): "
                        f"indices {bad.tolist()[:8]}: module {a[bad][:4]} "
                        f"numpy {b[bad][:4]}")
    return compared, mismatches


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loops", type=int, default=20_000,
                        help="calls per measurement (default: %(default)s)")
    parser.add_argument("--repeats", type=int, default=7,
                        help="measurements per candidate; the best counts "
                             "(default: %(default)s)")
    args = parser.parse_args()
    if args.loops < 1 or args.repeats < 1:
        parser.error("--loops and --repeats must be at least 1")

    print(f"Python {platform.python_version()}, NumPy {np.__version__}, "
          f"{platform.machine()}")

    with np.errstate(all="ignore"):  # inf - inf and the like, on purpose
        compared, mismatches = check_same_bits()
    if mismatches:
        print(f"check: NumPy block DIFFERS from DelayBlock.step in "
              f"{len(mismatches)} of {compared} outlets, e.g.")
        for line in mismatches[:5]:
            print("   ", line)
    else:
        print(f"check: NumPy block gives the same bits as DelayBlock.step "
              f"({compared} outlets, NaN/inf/limits/negative T and dt included)")

    # Same inputs for all candidates: a realistic inlet, 1-minute steps, a
    # block started in equilibrium with the inlet.
    u = realistic_inlet()
    dt = 1 / 1440
    T = 0.1
    block = DelayBlock(flow_weighted(u), T)
    reference = NumpyDelayBlock(flow_weighted(u), T)
    namespace = {"u": u, "dt": dt, "block": block, "reference": reference,
                 "asc": np.ascontiguousarray, "zeros": np.zeros, "f64": np.float64}
    candidates = {
        "step": "block.step(u, dt)",
        "numpy_block": "reference.step(u, dt)",
        "numpy_calls": "asc(u, dtype=f64); zeros(56, dtype=f64)",
    }
    timers = {name: timeit.Timer(stmt, globals=namespace)
              for name, stmt in candidates.items()}

    # Warm up, then interleave: every repeat times every candidate once, in a
    # rotating order, so that drifts and noise hit all of them alike.
    for timer in timers.values():
        timer.timeit(max(1, args.loops // 10))
    best = {name: float("inf") for name in timers}
    names = list(timers)
    for rep in range(args.repeats):
        order = names[rep % len(names):] + names[:rep % len(names)]
        for name in order:
            best[name] = min(best[name], timers[name].timeit(args.loops))
    ns = {name: best[name] / args.loops * 1e9 for name in names}

    print(f"best of {args.repeats} repeats x {args.loops} calls, per call:")
    for name in names:
        print(f"  {name:<12} {ns[name]:10.1f} ns   {candidates[name]}")
    print(f"ratio numpy_block / step = {ns['numpy_block'] / ns['step']:.2f}")
    print(f"ratio step / numpy_calls = {ns['step'] / ns['numpy_calls']:.2f}")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
