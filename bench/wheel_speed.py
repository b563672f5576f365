"""Two builds of velmorad side by side: an installed wheel against the
development build, each in its own interpreter.

    python bench/wheel_speed.py PYTHON_A PYTHON_B [--rounds 5]

Each round starts both interpreters in turn (A, B, B, A, ...) on the same
timing script; each figure is the best over all rounds, and the ratio B / A
is printed per case (1.00: the same speed).  The cases: one DelayBlock.step,
DelayBank.run of both methods on one thread with the data in the cache, and
on four threads with 10^5 blocks.
"""
import argparse
import json
import os
import subprocess
import sys

TIMING = r'''
import json, time
import numpy as np
from velmorad.bank import DelayBank
from velmorad.delay import DelayBlock

rng = np.random.default_rng(5)
N, FLOW = 56, 37

def inputs(S, B, K):
    x0 = rng.uniform(0.0, 50.0, (S, B, N)); x0[..., FLOW] = rng.uniform(100.0, 2000.0, (S, B))
    U = rng.uniform(0.0, 30.0, (K, S, N)); U[..., FLOW] = rng.uniform(100.0, 2000.0, (K, S))
    return x0, rng.uniform(0.01, 0.5, (S, B)), U

def best(fn, per, repeats=7):
    times = []
    for _ in range(repeats):
        t = time.perf_counter(); fn(); times.append(time.perf_counter() - t)
    return min(times) / per * 1e9

result = {}
block = DelayBlock(inputs(1, 1, 1)[0][0, 0], 0.1)
u = inputs(1, 1, 1)[2][0, 0]
def steps():
    for _ in range(20000): block.step(u, 1e-3)
result["DelayBlock.step, ns a call"] = best(steps, 20000)
for method in ("euler", "exponential"):
    x0, T, U = inputs(10, 10, 2000)
    bank = DelayBank(x0, T, method=method)
    result[f"bank.run {method}, 100 blocks, 1 thread, ns a block-step"] = \
        best(lambda: bank.run(U, 1e-3, threads=1), 100 * 2000)
x0, T, U = inputs(1000, 100, 20)
bank = DelayBank(x0, T)
result["bank.run euler, 10^5 blocks, 4 threads, ns a block-step"] = \
    best(lambda: bank.run(U, 1e-3, threads=4), 10**5 * 20, repeats=5)
print(json.dumps(result))
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("a", help="interpreter with the reference build (development)")
    parser.add_argument("b", help="interpreter with the build to compare (the wheel)")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    bests = {"a": {}, "b": {}}
    for r in range(args.rounds):
        for side in ("ab" if r % 2 == 0 else "ba"):
            python = os.path.abspath(getattr(args, side))
            out = subprocess.run([python, "-c", TIMING], check=True, capture_output=True, text=True,
                                 cwd="/").stdout
            for case, ns in json.loads(out).items():
                bests[side][case] = min(ns, bests[side].get(case, float("inf")))
    print(f"A = {args.a}\nB = {args.b}\nbest of {args.rounds} rounds, interleaved")
    print(f"{'case':62} {'A':>9} {'B':>9} {'B/A':>6}")
    for case, a in bests["a"].items():
        b = bests["b"][case]
        print(f"{case:62} {a:9.1f} {b:9.1f} {b / a:6.3f}")


if __name__ == "__main__":
    sys.exit(main())
