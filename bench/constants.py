"""Measure the bank's tuning constants: each figure that set one, again.

The constants are compiled in, so a sweep compares builds: each build is a
directory the module was installed into with one constant changed (for
instance `pip install --no-build-isolation --no-deps --target DIR SRC`, SRC a
copy of the sources with the one line edited).  The builds run in turn, one
subprocess each, round after round (interleaved, so that a change in the
machine's load falls on all of them alike), and every figure is the median
of the rounds.  Figures that need no rebuild use the module on the path.

Run:
  python bench/constants.py threads                    BLOCK_STEPS_PER_THREAD
  python bench/constants.py slice-time                 SLICE_BLOCK_STEPS: ms per slice
  python bench/constants.py slice  NAME=DIR ...        SLICE_BLOCK_STEPS: cost of the checks
  python bench/constants.py lock   NAME=DIR ...        KEEP_LOCK_BELOW
  python bench/constants.py chunks NAME=DIR ...        chunks per thread in run_bank
  python bench/constants.py tile   NAME=DIR ...        TILE and MAX_TILE_LINES
(options: --rounds R, default 7)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

N, FLOW, CARRY = 56, 37, 38
T_PLANT = 0.1
DT = 1.0 / 1440.0
CPUS = os.cpu_count() or 1


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


# The plant inlets of bench/bank.py, so both time the same work.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bank import INLETS  # noqa: E402


def bank_of(S, B, method="euler"):
    from velmorad.bank import DelayBank
    x = INLETS[0] * INLETS[0][FLOW]
    x[FLOW], x[CARRY] = INLETS[0][FLOW], INLETS[0][CARRY]
    return DelayBank(np.broadcast_to(x, (S, B, N)), T_PLANT, method)


def series(K, S):
    return np.ascontiguousarray(np.broadcast_to(INLETS[np.arange(K) % 2][:, None, :], (K, S, N)))


def call_time(S, B, K, threads, repeats, method="euler"):
    """Best wall time of bank.run over `repeats` calls, in seconds."""
    bank = bank_of(S, B, method)
    U = series(K, S)
    out = np.empty((K, S, N))
    bank.run(U, DT, out=out, threads=threads)
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        bank.run(U, DT, out=out, threads=threads)
        best = min(best, time.perf_counter() - t0)
    return best


# ---- figures of one build (run in a subprocess per build) -----------------------------

def figures_slice():
    # 10^4 blocks, 2^19 block-steps a slice: 52 steps a slice, 40 slices;
    # on every thread the slice is CPUS times longer, so more steps.
    f = {}
    f["1 thread, 40 slices: ns/block-step"] = call_time(100, 100, 52 * 40, 1, 3) / (10 ** 4 * 52 * 40) * 1e9
    K = min(52 * 40 * CPUS // 4, 20000)
    f[f"{CPUS} threads: ns/block-step"] = call_time(100, 100, K, CPUS, 3) / (10 ** 4 * K) * 1e9
    return f


def figures_lock():
    f = {}
    for work in (100, 250, 500, 1000, 2000, 4000, 8000):
        # one line of 10 blocks, work / 10 steps
        f[f"{work:5d} block-steps: us/call"] = call_time(1, 10, work // 10, 1, 400) * 1e6
    return f


def figures_chunks():
    f = {}
    for S, B in ((100, 10), (100, 100), (1000, 100), (10000, 100)):
        K = max(2, 10 ** 6 // (S * B))
        f[f"{S * B:6d} blocks, {CPUS} threads: ns/block-step"] = (
            call_time(S, B, K, CPUS, 5) / (S * B * K) * 1e9)
    return f


def figures_tile():
    f = {}
    for S, B, K in ((2, 5, 400), (1000, 1, 100), (100, 10, 100), (10, 100, 100),
                    (1, 1000, 100), (1000, 100, 4), (4, 2, 20000)):
        f[f"S={S:5d} B={B:5d} K={K:5d}, 1 thread: ns/block-step"] = (
            call_time(S, B, K, 1, 5) / (S * B * K) * 1e9)
    return f


FIGURES = {"slice": figures_slice, "lock": figures_lock, "chunks": figures_chunks, "tile": figures_tile}


def compare(kind, builds, rounds):
    """Every build's figures, round after round; the median per figure."""
    results = {name: {} for name, _ in builds}
    for _ in range(rounds):
        for name, path in builds:
            env = dict(os.environ, PYTHONPATH=path)
            out = subprocess.run([sys.executable, __file__, "--one", kind], env=env,
                                 capture_output=True, text=True, check=True).stdout
            for key, value in json.loads(out).items():
                results[name].setdefault(key, []).append(value)
    names = [name for name, _ in builds]
    keys = list(results[names[0]])
    print(f"{kind}: medians of {rounds} interleaved rounds; first build = 1")
    print(f"  {'':52}" + "".join(f"{n:>14}" for n in names))
    for key in keys:
        medians = [statistics.median(results[n][key]) for n in names]
        cells = [f"{medians[0]:14.2f}"] + [f"{m:8.2f} {m / medians[0]:5.3f}" for m in medians[1:]]
        print(f"  {key:52}" + "".join(cells))


# ---- figures of the build on the path --------------------------------------------------

def threads_sweep(rounds):
    """Work per call against threads: where does one more thread pay?"""
    counts = [t for t in (1, 2, 4, 8, 16) if t <= CPUS] + ([CPUS] if CPUS not in (1, 2, 4, 8, 16) else [])
    works = (1000, 2000, 4000, 8000, 16000, 32000, 64000)
    times = {(w, t): [] for w in works for t in counts}
    for _ in range(rounds):
        for w in works:
            for t in counts:
                # w / 10 lines of 10 blocks, one step: enough lines for every thread
                times[(w, t)].append(call_time(w // 10, 10, 1, t, 50) * 1e6)
    print(f"threads: us per call of W block-steps (10 blocks a line, 1 step), medians of {rounds} rounds")
    print("  W        " + "".join(f"{t:>10}" for t in counts) + "   W / threads at the fastest")
    for w in works:
        row = [statistics.median(times[(w, t)]) for t in counts]
        fastest = counts[row.index(min(row))]
        print(f"  {w:6d}   " + "".join(f"{v:10.1f}" for v in row) + f"   {w / fastest:8.0f}")


def slice_time(rounds):
    """Milliseconds of one slice: a call of exactly the steps run_series puts
    in a slice, max(1, 2^19 * threads / blocks) (a slice is whole steps, so
    a bank of more than 2^19 blocks per thread takes one step a slice)."""
    print(f"one slice of 2^19 block-steps per thread: ms (best of {rounds})")
    for method in ("euler", "exponential"):
        for S, B in ((100, 100), (1000, 100), (10000, 100)):
            for threads in (1, CPUS):
                K = max(1, (1 << 19) * min(threads, S) // (S * B))
                t = call_time(S, B, K, threads, rounds, method)
                print(f"  {method:12} {S * B:8d} blocks, {threads:2d} threads, K = {K:4d}:"
                      f" {t * 1e3:6.1f} ms")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--one":
        print(json.dumps(FIGURES[sys.argv[2]]()))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=sorted(FIGURES) + ["threads", "slice-time"])
    parser.add_argument("builds", nargs="*", help="NAME=DIR, DIR holding an installed velmorad")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    print(f"{load()}; {CPUS} CPUs")
    if args.kind == "threads":
        threads_sweep(args.rounds)
    elif args.kind == "slice-time":
        slice_time(args.rounds)
    else:
        builds = [tuple(b.split("=", 1)) for b in args.builds]
        if not builds:
            sys.exit("name the builds to compare: NAME=DIR ...")
        compare(args.kind, builds, args.rounds)
    print(load())


if __name__ == "__main__":
    main()
