"""Scaling of velmorad.sweep: the process pool and a Dask LocalCluster
against the serial engine, on the scenario example's sweep (2000 scenarios x
6 blocks x 16 days of 1-minute steps by default), measured side by side in
one run.

Each round runs serial, then both engines at every worker count, one after
the other (the pool first in odd rounds, Dask first in even ones), so that
the machine's drift between rounds falls on both alike.  Every ratio is a
run's block steps per second against the serial run of its own round; Dask
is also given against the pool of its round.  The summary prints the median
over the rounds with the spread (lowest to highest), the goals, and the load
average, which the machine's other work moves.

Run:  python bench/sweep_scaling.py [--workers 4,8] [--rounds 5] [--scenarios N]
          [--days D] [--chunk C] [--segment STEPS]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import scenario_sweep  # noqa: E402

from velmorad import sweep  # noqa: E402

# The pool's ratio to serial at so many workers, and Dask's share of the pool's.
GOALS = {4: 3.5, 8: 6.5}
DASK_SHARE = 0.9
# A serial run shorter than this times its start-up and the machine's jitter
# as much as its stepping.
SERIAL_SECONDS = 10.0


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--workers", default="4,8")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--scenarios", type=int, default=2000)
    parser.add_argument("--blocks", type=int, default=6)
    parser.add_argument("--days", type=float, default=16.0)
    parser.add_argument("--chunk", type=int, default=50)
    parser.add_argument("--segment", type=int, default=1440, help="steps per task")
    args = parser.parse_args()
    counts = [int(n) for n in args.workers.split(",")]
    config = scenario_sweep.Config(scenarios=args.scenarios, blocks=args.blocks, days=args.days)
    print(f"{config.scenarios} scenarios x {config.blocks} blocks x {config.steps} steps, "
          f"{args.chunk} scenarios per task, {args.segment} steps per task; "
          f"{os.cpu_count()} processors; load average {load()}", flush=True)
    ratios: dict[str, list[float]] = {}
    serial_seconds: list[float] = []
    reference = None
    for round_ in range(args.rounds):
        engines = ("process", "dask") if round_ % 2 == 0 else ("dask", "process")
        serial = 0.0
        for name, workers in [("serial", 1), *((e, w) for w in counts for e in engines)]:
            done = scenario_sweep.run(name, config, workers=workers, chunk=args.chunk,
                                      checkpoint_every=args.segment)
            rate = config.block_steps / done.seconds
            results = sweep.results(done)
            if reference is None:
                reference = results
            assert sweep.same_bits(results, reference), f"{name} {workers}: other bits"
            if name == "serial":
                serial = rate
                serial_seconds.append(done.seconds)
            label = name if name == "serial" else f"{name} {workers}"
            ratios.setdefault(label, []).append(rate / serial)
            costs = done.costs
            compute = costs.inlet_seconds + costs.step_seconds
            print(f"  round {round_ + 1} {label:<10} {done.seconds:6.2f} s, "
                  f"{rate / 1e6:6.2f} M block steps/s {rate / serial:5.2f} x; tasks "
                  f"{compute:5.2f} s (processor {costs.cpu_seconds:5.2f} s), "
                  f"{compute / (done.workers * done.seconds):4.0%} busy; load average "
                  f"{load()}", flush=True)
        for workers in counts:
            dask, pool = ratios[f"dask {workers}"][-1], ratios[f"process {workers}"][-1]
            ratios.setdefault(f"dask/pool {workers}", []).append(dask / pool)
    if not serial_seconds:
        print("no rounds run")
        return 0
    print(f"medians of {args.rounds} rounds, lowest to highest beside them (load average "
          f"{load()}; serial runs {min(serial_seconds):.1f}-{max(serial_seconds):.1f} s"
          + (f", below the {SERIAL_SECONDS:g} s a run needs to time its stepping: give more "
             "--days" if min(serial_seconds) < SERIAL_SECONDS else "") + "):")
    for label, values in ratios.items():
        if label == "serial":
            continue
        kind, workers = label.split()
        median = statistics.median(values)
        if kind == "process":
            goal = GOALS.get(int(workers))
            what = "x serial"
        elif kind == "dask":
            goal, what = None, "x serial"
        else:
            goal, what = DASK_SHARE, "x the pool"
        verdict = ("" if goal is None else
                   f"  (goal {goal:g} {what}: {'met' if median >= goal else 'NOT met'})")
        # Three digits for a share, so that one just below its goal does not
        # print as the goal itself.
        digits = 2 if kind != "dask/pool" else 3
        print(f"  {label:<13} {median:5.{digits}f} {what:<10} "
              f"({min(values):.{digits}f}-{max(values):.{digits}f}){verdict}")
    return 0


def load() -> str:
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


if __name__ == "__main__":
    sys.exit(main())
