"""The bits of one build, written in one environment and compared in another.

    python tests/wheel_bits.py write BITS.npz     # e.g. with the development build
    python tests/wheel_bits.py compare BITS.npz   # e.g. with an installed wheel

Two builds of the modules (another compiler, another C++ runtime, another
machine's choice of vector variant) must give the same bits.  The outlets
and states come from DelayBlock.step over every edge value of the kernel's
rules in every entry, and from banks of both methods run over edge and
ordinary inputs, threaded.  `compare` names each table that differs and the
first entry where it does, and exits 1 if any does.  Every NaN counts as one
value, as in the suite: IEEE arithmetic fixes neither the sign nor the
payload of a NaN made from NaN or infinite operands, and two compilers may
order such operands differently (outlets are never NaN; states may be).
"""
import sys

import numpy as np

from helpers_bank import EDGE_DT, EDGE_T, EDGES, N, edge_inputs
from velmorad.bank import DelayBank
from velmorad.delay import DelayBlock


def block_table():
    """Each edge value in each entry of the inlet, then of the state, for
    each edge time constant and every other edge step length: the outlet of
    that step and of an ordinary one after it (which shows the state)."""
    rng = np.random.default_rng(2017)
    base_x = rng.uniform(0.0, 50.0, N)
    base_x[37] = 500.0
    base_u = rng.uniform(0.0, 30.0, N)
    base_u[37] = 800.0
    outs = []
    for T in EDGE_T:
        for dt in EDGE_DT[::2]:
            for where in range(N):
                for v in EDGES:
                    for in_state in (False, True):
                        x, u = base_x.copy(), base_u.copy()
                        (x if in_state else u)[where] = v
                        block = DelayBlock(x, T)
                        y1 = block.step(u, dt)
                        y2 = block.step(base_u, 0.01)
                        outs.append(np.concatenate([y1, y2]))
    return np.array(outs)


def bank_tables():
    rng = np.random.default_rng(217)
    tables = {}
    for method in ("euler", "exponential"):
        x0, T, U, dt = edge_inputs(rng, 6, 5, 400)
        bank = DelayBank(x0, T, method=method)
        tables[f"bank {method} outlets"] = bank.run(U, dt, every_block=True, threads=3)
        tables[f"bank {method} states"] = bank.x.copy()
    return tables


def tables():
    return {"block outlets": block_table(), **bank_tables()}


def canonical_bits(a):
    a = np.array(a, dtype=np.float64)
    a[np.isnan(a)] = np.nan
    return a.view(np.uint64)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("write", "compare"):
        sys.exit(__doc__)
    mine = {name: canonical_bits(a) for name, a in tables().items()}
    if argv[1] == "write":
        np.savez(argv[2], **{name.replace(" ", "_"): a for name, a in mine.items()})
        print(f"{sum(a.size for a in mine.values())} values in {len(mine)} tables written to {argv[2]}")
        return 0
    theirs = np.load(argv[2])
    failed = 0
    for name, a in mine.items():
        b = theirs[name.replace(" ", "_")]
        if a.shape != b.shape or not np.array_equal(a, b):
            failed += 1
            where = "shapes differ" if a.shape != b.shape else \
                f"first at {np.unravel_index(np.argmax(a != b), a.shape)}, {(a != b).sum()} of {a.size}"
            print(f"{name}: bits differ ({where})")
    print(f"bits: {len(mine) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
