"""Time the ways of calling DelayBlock's function objects, side by side.

In one run this times `step` through each calling path Python code uses,
against `block.step(u, dt)`:
  method      block.step(u, dt)              the interpreter calls the function
                                             object with the block prepended
  bound       m(u, dt), m = block.step       a bound method made beforehand
  class       DelayBlock.step(block, u, dt)  through the class
  keywords    block.step(u=u, dt=dt)         a key-names tuple
  dict        step(block, **kw)              a keyword dict, through the
                                             interpreter's generic call path
  call slot   call(step, block, **kw)        a keyword dict, through the
                                             function type's own call slot

and, for the call layer alone, the same implementation reached two ways:
  descriptor  block.__reduce__()             the type's method descriptor,
                                             which the interpreter calls
                                             inline
  function    block.__reduce_cython__()      the function object

Each figure is the best per-call time of several interleaved repeats, in ns,
with its ratio to the first of its group.

Run:  python bench/calls.py [--loops N] [--repeats R]
"""

import argparse
import platform
import timeit

import numpy as np

from velmorad.delay import DelayBlock


def candidates():
    block = DelayBlock(np.linspace(0.5, 56.0, 56), 0.25)
    u = np.linspace(1.0, 3.0, 56)
    step = DelayBlock.step
    namespace = {"block": block, "u": u, "dt": 1e-3, "DelayBlock": DelayBlock, "step": step,
                 "m": block.step, "kw": {"u": u, "dt": 1e-3}, "call": type(step).__call__}
    steps = {
        "method": "block.step(u, dt)",
        "bound": "m(u, dt)",
        "class": "DelayBlock.step(block, u, dt)",
        "keywords": "block.step(u=u, dt=dt)",
        "dict": "step(block, **kw)",
        "call slot": "call(step, block, **kw)",
    }
    layer = {
        "descriptor": "block.__reduce__()",
        "function": "block.__reduce_cython__()",
    }
    return namespace, [steps, layer]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loops", type=int, default=20000, help="calls per timing")
    parser.add_argument("--repeats", type=int, default=7, help="interleaved repeats")
    args = parser.parse_args()
    if args.loops < 1 or args.repeats < 1:
        parser.error("--loops and --repeats must be at least 1")

    namespace, groups = candidates()
    timers = {name: timeit.Timer(stmt, globals=namespace)
              for group in groups for name, stmt in group.items()}
    best = dict.fromkeys(timers, float("inf"))
    for timer in timers.values():
        timer.timeit(args.loops // 10 or 1)  # warm up and specialise
    for _ in range(args.repeats):
        for name, timer in timers.items():
            best[name] = min(best[name], timer.timeit(args.loops) / args.loops * 1e9)

    print(f"Python {platform.python_version()}, NumPy {np.__version__}, {platform.machine()}")
    print(f"best of {args.repeats} repeats x {args.loops} calls, per call:")
    for group in groups:
        first = next(iter(group))
        for name, stmt in group.items():
            print(f"  {name:11s} {best[name]:8.1f} ns  {best[name] / best[first]:5.2f}x  {stmt}")


if __name__ == "__main__":
    main()
