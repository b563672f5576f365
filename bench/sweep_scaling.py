"""Scaling of velmorad.sweep: the process pool and a Dask LocalCluster
against the serial engine, on the scenario example's sweep (2000 scenarios x
6 blocks x 5760 steps by default), measured side by side in one run.

Each round runs serial, then every engine at every worker count; the ratios
printed are the medians over the rounds of each run's block steps per second
against the serial run of its round.  Beside them: the load average, and
where a run's time went (the tasks' compute, their processor time, and how
busy the workers were).

Run:  python bench/sweep_scaling.py [--workers 4,8] [--rounds 3] [--scenarios N]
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

GOALS = {4: 3.5, 8: 6.0}


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--workers", default="4,8")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scenarios", type=int, default=2000)
    parser.add_argument("--blocks", type=int, default=6)
    parser.add_argument("--days", type=float, default=4.0)
    parser.add_argument("--chunk", type=int, default=50)
    parser.add_argument("--segment", type=int, default=1440, help="steps per task")
    parser.add_argument("--engines", default="process,dask")
    args = parser.parse_args()
    counts = [int(n) for n in args.workers.split(",")]
    engines = args.engines.split(",")
    config = scenario_sweep.Config(scenarios=args.scenarios, blocks=args.blocks, days=args.days)
    print(f"{config.scenarios} scenarios x {config.blocks} blocks x {config.steps} steps, "
          f"{args.chunk} scenarios per task, {args.segment} steps per task; "
          f"{os.cpu_count()} processors; load average {load()}", flush=True)
    ratios: dict[str, list[float]] = {}
    serial_rates: list[float] = []
    reference = None
    for round_ in range(args.rounds):
        serial = None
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
                serial_rates.append(rate)
            label = name if name == "serial" else f"{name} {workers}"
            ratios.setdefault(label, []).append(rate / serial)
            costs = done.costs
            compute = costs.inlet_seconds + costs.step_seconds
            print(f"  round {round_ + 1} {label:<10} {rate / 1e6:6.2f} M block steps/s "
                  f"{rate / serial:5.2f} x; tasks {compute:5.2f} s (processor "
                  f"{costs.cpu_seconds:5.2f} s), {compute / (done.workers * done.seconds):4.0%} "
                  f"busy; load average {load()}", flush=True)
    # The machine's own drift: every ratio divides by its round's serial run.
    spread = (f"; serial {min(serial_rates) / 1e6:.2f}-{max(serial_rates) / 1e6:.2f} M block steps/s"
              if serial_rates else "")
    print(f"medians of {args.rounds} rounds (load average {load()}{spread}):")
    for label, values in ratios.items():
        if label == "serial":
            continue
        workers = int(label.split()[1])
        median = statistics.median(values)
        goal = GOALS.get(workers)
        verdict = "" if goal is None else f"  (goal {goal:g} x: {'met' if median >= goal else 'NOT met'})"
        print(f"  {label:<10} {median:5.2f} x serial{verdict}")
    return 0


def load() -> str:
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


if __name__ == "__main__":
    sys.exit(main())
