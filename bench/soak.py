"""Soak run: many successful steps and many failing calls of every kind,
watching the process for growth.

    python bench/soak.py [--steps 1000000] [--fails 100000]

The bank's calls come last: successful threaded runs (steps / 100 calls of
4096 block-steps each), refused calls of each kind, pickle round trips.

After a warm-up it prints, for the steps and for each kind of failing call:
  - the growth of the resident set size (RSS),
  - the change of sys.getallocatedblocks() after a tenth and after all of
    the calls (a leak grows with the count; noise does not),
  - the change of the reference counts of fresh sentinel objects passed as
    arguments (must be 0: a call that keeps or drops a reference it does not
    own shows up here).
Goal: RSS growth under 1 MiB, no block or reference delta that grows with
the count (here: the blocks added between a tenth and all of the calls stay
within max(256, count / 1000): a leak of one block per call would add
90 % of the count; the pickle machinery alone moves by a hundred or two).
This is a measurement, not a test; `make soak` runs it.
"""
import argparse
import gc
import os
import pickle
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "sanitize"))
from leak_calls import (BadFloat, NoneZeros, RaisingConversion, Refusing,  # noqa: E402
                        with_np, without_np)

from velmorad import delay  # noqa: E402
from velmorad.bank import DelayBank  # noqa: E402
from velmorad.delay import DelayBlock  # noqa: E402

N = 56
CHECKSUM = 0x8DB9110
unpickle = delay.__pyx_unpickle_DelayBlock


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def blocks():
    gc.collect()
    return sys.getallocatedblocks()


class Sentinel:
    """A fresh object whose reference count is watched."""

    def __float__(self):
        return 0.1


def failing_kinds():
    """(name, call, sentinels): every call raises; the sentinels are the
    objects it is given."""
    x, u = np.linspace(0.5, 56.0, N), np.linspace(1.0, 3.0, N)
    b, empty = DelayBlock(x, 0.25), DelayBlock.__new__(DelayBlock)
    s = Sentinel()
    lst, text, bad = list(x), "slow", BadFloat()
    short, f32, two_d, big = np.ones(55), u.astype(np.float32), np.ones((N, 2)), u.astype(">f8")
    key = Refusing("XINITTIME")
    state_list, bad_T_state, bad_x_state = [0.5, x], ("T", x), (0.5, [1.0])
    other = object()
    return [
        ("too few arguments", lambda: DelayBlock(x), (x,)),
        ("too many arguments", lambda: DelayBlock(x, s, s), (x, s)),
        ("unexpected keyword", lambda: DelayBlock(x, t=s), (x, s)),
        ("repeated keyword", lambda: DelayBlock(x, XINITTIME=x), (x,)),
        ("keyword comparison raises", lambda: DelayBlock(**{key: x, "T": s}), (key, x, s)),
        ("T not a number", lambda: DelayBlock(x, text), (x, text)),
        ("T.__float__ raises", lambda: DelayBlock(x, bad), (x, bad)),
        ("XINITTIME a list", lambda: DelayBlock(lst, s), (lst, s)),
        ("XINITTIME length 55", lambda: DelayBlock(short, s), (short, s)),
        ("XINITTIME None", lambda: DelayBlock(None, s), (s,)),
        ("step: one argument", lambda: b.step(u), (b, u)),
        ("step: dt twice", lambda: b.step(u, s, dt=s), (b, u, s)),
        ("step: dt.__float__ raises", lambda: b.step(u, bad), (b, u, bad)),
        ("step: u a list", lambda: b.step(lst, s), (b, lst, s)),
        ("step: u float32", lambda: b.step(f32, s), (b, f32, s)),
        ("step: u two-dimensional", lambda: b.step(two_d, s), (b, two_d, s)),
        ("step: u length 55", lambda: b.step(short, s), (b, short, s)),
        ("step: u big-endian", lambda: b.step(big, s), (b, big, s)),
        ("step: u None", lambda: b.step(None, s), (b, s)),
        ("step: no state", lambda: empty.step(u, s), (empty, u, s)),
        ("step: self not a block", lambda: DelayBlock.step(other, u, s), (other, u, s)),
        ("step: np.zeros gives None", lambda: with_np(NoneZeros, lambda: b.step(u, s)), (b, u, s)),
        ("step: conversion raises", lambda: with_np(RaisingConversion, lambda: b.step(u, s)),
         (b, u, s)),
        ("__init__: conversion raises",
         lambda: with_np(RaisingConversion, lambda: b.__init__(x, s)), (b, x, s)),
        ("step: np missing", lambda: without_np(lambda: b.step(u, s)), (b, u, s)),
        ("unpickle: bad checksum", lambda: unpickle(DelayBlock, 12345, (0.5, x)), (x,)),
        ("unpickle: checksum a string", lambda: unpickle(DelayBlock, text, (0.5, x)), (text, x)),
        ("unpickle: state a list", lambda: unpickle(DelayBlock, CHECKSUM, state_list),
         (state_list,)),
        ("unpickle: T a string", lambda: unpickle(DelayBlock, CHECKSUM, bad_T_state),
         (bad_T_state,)),
        ("unpickle: x a list", lambda: unpickle(DelayBlock, CHECKSUM, bad_x_state),
         (bad_x_state,)),
        ("__setstate__: a list", lambda: b.__setstate__(state_list), (b, state_list)),
        ("__setstate__: no argument", lambda: b.__setstate__(), (b,)),
        ("__reduce__: an argument", lambda: b.__reduce_cython__(s), (b, s)),
        ("__reduce__: a keyword", lambda: b.__reduce_cython__(k=s), (b, s)),
    ]


def bank_failing_kinds():
    """The same for DelayBank: refused shapes, dtypes, outlets and thread
    counts, of step and run, on a bank that uses threads."""
    bank = DelayBank(np.ones((8, 4, N)), 0.25)
    U, u, bad = np.ones((3, 8, N)), np.ones(N), BadFloat()
    short, c128, wrong_out, ro_out = np.ones((3, 8, 55)), U.astype(np.complex128), np.empty((3, 8)), np.empty((3, 8, N))
    ro_out.setflags(write=False)
    blocks = [[DelayBlock(np.ones(N), 0.5)], [object()]]
    return [
        ("bank: U of 55 entries", lambda: bank.run(short, 0.1, threads=4), (bank, short)),
        ("bank: U complex", lambda: bank.run(c128, 0.1), (bank, c128)),
        ("bank: dt of a wrong shape", lambda: bank.run(U, u, threads=4), (bank, U, u)),
        ("bank: out of a wrong shape", lambda: bank.run(U, 0.1, out=wrong_out), (bank, U, wrong_out)),
        ("bank: out read-only", lambda: bank.run(U, 0.1, out=ro_out), (bank, U, ro_out)),
        ("bank: out inside x", lambda: bank.step(u, 0.1, out=bank.x, every_block=True), (bank, u)),
        ("bank: threads 0", lambda: bank.step(u, 0.1, threads=0), (bank, u)),
        ("bank: dt a string", lambda: bank.step(u, "0.1"), (bank, u)),
        ("bank: dt.__float__ raises", lambda: bank.step(u, bad), (bank, u, bad)),
        ("bank: from_blocks, not a block", lambda: DelayBank.from_blocks(blocks), (blocks,)),
    ]


def run_failing(call, count):
    for _ in range(count):
        try:
            call()
        except Exception:
            continue
        raise AssertionError("a failing call did not fail")


def measure(name, call, sentinels, count, warm_up):
    """Runs `call` count times after a warm-up; returns the growth figures."""
    call(warm_up)
    refs = [sys.getrefcount(o) for o in sentinels]
    rss0, blocks0 = rss_bytes(), blocks()
    start = time.perf_counter()
    call(count // 10)
    blocks_tenth = blocks() - blocks0
    call(count - count // 10)
    elapsed = time.perf_counter() - start
    blocks_all = blocks() - blocks0
    after = [sys.getrefcount(o) for o in sentinels]
    ref_delta = max([abs(a - r) for a, r in zip(after, refs)], default=0)
    return {"name": name, "count": count, "rss": rss_bytes() - rss0, "blocks_tenth": blocks_tenth,
            "blocks_all": blocks_all, "refs": ref_delta, "us": elapsed / count * 1e6}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--steps", type=int, default=1_000_000)
    parser.add_argument("--fails", type=int, default=100_000)
    args = parser.parse_args()

    x = np.linspace(0.5, 56.0, N)
    x[37] = 1000.0
    u = np.linspace(1.0, 3.0, N)
    u[37] = 2.0
    block, dt = DelayBlock(x, 0.25), 1.0 / 1440

    def steps(n):
        for _ in range(n):
            block.step(u, dt)

    rss_start = rss_bytes()
    rows = [measure("step (successful)", steps, (block, u, dt), args.steps, 10_000)]
    for name, call, sentinels in failing_kinds():
        rows.append(measure(name, lambda n, c=call: run_failing(c, n), sentinels, args.fails, 1_000))

    def round_trips(n):
        for _ in range(n):
            pickle.loads(pickle.dumps(block))

    rows.append(measure("pickle round trip (successful)", round_trips, (block,), args.fails, 1_000))

    # The bank: 16 lines of 128 blocks over 2 steps a call, on 4 threads,
    # into a given out and into new ones.
    bank = DelayBank(np.broadcast_to(x, (16, 128, N)), 0.25)
    U, out = np.broadcast_to(u, (2, 16, N)).copy(), np.empty((2, 16, N))

    def bank_runs(n):
        for i in range(n):
            bank.run(U, dt, out=out if i & 1 else None, threads=4)

    rows.append(measure("bank run, 4 threads (successful)", bank_runs, (bank, U, out),
                        max(1, args.steps // 100), 100))
    for name, call, sentinels in bank_failing_kinds():
        rows.append(measure(name, lambda n, c=call: run_failing(c, n), sentinels, args.fails, 1_000))

    def bank_round_trips(n):
        for _ in range(n):
            pickle.loads(pickle.dumps(bank, protocol=5))

    rows.append(measure("bank pickle round trip (successful)", bank_round_trips, (bank,),
                        max(1, args.fails // 10), 100))

    print(f"{'calls':34} {'count':>9} {'us/call':>8} {'RSS growth':>11} "
          f"{'blocks 1/10':>11} {'blocks all':>10} {'refs':>5}")
    for r in rows:
        print(f"{r['name']:34} {r['count']:>9} {r['us']:>8.2f} {r['rss'] / 1024:>8.0f} KiB "
              f"{r['blocks_tenth']:>11} {r['blocks_all']:>10} {r['refs']:>5}")
    total_rss = rss_bytes() - rss_start
    worst_rss = max(r["rss"] for r in rows)
    growing = [r["name"] for r in rows
               if r["refs"] != 0
               or r["blocks_all"] - r["blocks_tenth"] > max(256, r["count"] // 1000)]
    print(f"RSS growth over the whole run: {total_rss / 1024:.0f} KiB "
          f"(largest after one warm-up: {worst_rss / 1024:.0f} KiB)")
    print("goal met: RSS growth under 1 MiB, no delta that grows with the count"
          if worst_rss < 1 << 20 and not growing else f"GOAL MISSED: {growing or 'RSS'}")
    return 0 if worst_rss < 1 << 20 and not growing else 1


if __name__ == "__main__":
    sys.exit(main())
