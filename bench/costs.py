"""What a plant simulation pays for blocks besides one step, side by side.

In one run, with the same realistic inlet and a 1-minute step, this times
  step          block.step(u, dt) on one block (the unit of every ratio)
  M blocks      one step of each of M blocks, for M = 1, 10, 100, 1000:
                a loop over a list of blocks, as a plant model steps them
  __init__      DelayBlock(x0, T): a new block
  reinit        block.__init__(x0, T) on an existing block
  pickle        pickle.loads(pickle.dumps(block)): a round trip, protocol 5
  copy          copy.copy(block) and copy.deepcopy(block)

and prints the best per-call time of interleaved repeats with its ratio to
one step.  Stepping M blocks should cost M steps (ratio per block ~1).

Run:  python bench/costs.py [--loops N] [--repeats R]
"""

import argparse
import copy
import pickle
import platform
import sys
import timeit

import numpy as np

from velmorad.delay import DelayBlock

STATE_LENGTH = 56
FLOW, CARRY = 37, 38


def realistic_inlet():
    rng = np.random.default_rng(7)
    u = rng.uniform(0.5, 300.0, STATE_LENGTH)
    u[FLOW], u[CARRY] = 20_000.0, 15.0
    return u


def flow_weighted(u):
    x = u * u[FLOW]
    x[FLOW], x[CARRY] = u[FLOW], u[CARRY]
    return x


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loops", type=int, default=2_000,
                        help="calls per measurement for one block (default: %(default)s)")
    parser.add_argument("--repeats", type=int, default=7,
                        help="measurements per candidate; the best counts (default: %(default)s)")
    args = parser.parse_args()
    if args.loops < 1 or args.repeats < 1:
        parser.error("--loops and --repeats must be at least 1")
    print(f"Python {platform.python_version()}, NumPy {np.__version__}, {platform.machine()}")

    u, dt, T = realistic_inlet(), 1 / 1440, 0.1
    x0 = flow_weighted(u)
    block = DelayBlock(x0, T)
    namespace = {"u": u, "dt": dt, "T": T, "x0": x0, "block": block, "DelayBlock": DelayBlock,
                 "pickle": pickle, "copy": copy}
    # name: (statement, steps it stands for, calls per measurement)
    candidates = {"step": ("block.step(u, dt)", 1, args.loops)}
    for m in (1, 10, 100, 1000):
        namespace[f"blocks_{m}"] = [DelayBlock(x0, T * (1 + i % 7)) for i in range(m)]
        candidates[f"{m} blocks"] = (f"for b in blocks_{m}: b.step(u, dt)", m,
                                     max(1, args.loops // m))
    candidates.update({
        "__init__": ("DelayBlock(x0, T)", 1, args.loops),
        "reinit": ("block.__init__(x0, T)", 1, args.loops),
        "pickle": ("pickle.loads(pickle.dumps(block, 5))", 1, args.loops),
        "copy.copy": ("copy.copy(block)", 1, args.loops),
        "copy.deepcopy": ("copy.deepcopy(block)", 1, args.loops),
    })
    timers = {name: timeit.Timer(stmt, globals=namespace) for name, (stmt, _, _) in candidates.items()}
    for name, timer in timers.items():
        timer.timeit(max(1, candidates[name][2] // 10))
    best = {name: float("inf") for name in timers}
    names = list(timers)
    for rep in range(args.repeats):
        order = names[rep % len(names):] + names[:rep % len(names)]
        for name in order:
            loops = candidates[name][2]
            best[name] = min(best[name], timers[name].timeit(loops) / loops)
    one_step = best["step"]
    print(f"best of {args.repeats} repeats, per call, and as multiples of one step ({one_step * 1e9:.1f} ns):")
    for name in names:
        stmt, steps, _ = candidates[name]
        per_call = best[name] * 1e9
        ratio = best[name] / one_step
        extra = f"   = {ratio / steps:5.2f} steps per block" if steps > 1 or name.endswith("blocks") else ""
        print(f"  {name:<14} {per_call:12.1f} ns  {ratio:9.2f} x step{extra}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
