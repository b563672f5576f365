"""Time DelayBank side by side with the kernel alone, per-call DelayBlock.step
and a numba whole loop, over threads, bank sizes and series lengths.

In one run this prints, each figure the best of several interleaved repeats:
  - the kernel alone (delay_kernel in C++, from build/bench-kernel/kernel_bench,
    started from here) in ns per call, on the same plant inlet and T;
  - DelayBank.run on one thread, data in the cache (S.B = 10) and larger
    than the cache (10^5 blocks; a long series), as a ratio to the kernel,
    both on the same CPU and in turn (see on_one_cpu);
  - the same in cache and at 10^5 blocks, both methods, under every kernel
    variant this processor runs, each forced by VELMORAD_KERNEL in a fresh
    process, in turn on one CPU, as ratios to the chosen variant;
  - chained DelayBlock.step calls on the same blocks, and a numba whole loop
    of the same rules (checked bit-identical first), as ratios to the bank;
  - 1 to 16 threads at 10^4, 10^5 and 10^6 blocks, ns per block-step and
    the speed-up over one thread; at 10^6 blocks the GB/s of state moved
    against a plain copy of the same states;
  - the cost per block-step for S.B = 1 ... 10^6 (linear cost: flat);
  - a short call and a threaded call with every core held busy by other
    processes, against one thread;
  - making banks and going to and from DelayBlocks, each against what NumPy
    does for the same bytes (see bank_and_numpy);
  - a run of many slices (signal checks between them) against one slice;
  - the Euler step-length check: the same calls with and without it, and
    tanks of fixed volume against fixed time constants;
  - the three methods, and stirred tanks under each, in the cache and side
    by side on one CPU: the linear method against the exponential one, and
    tanks against blocks of the same method (the ratios within each round).
The machine's load average is printed before and after.

Run:  python bench/bank.py [--repeats R] [--quick]
(`make bench-bank` builds the kernel's timing program and runs this.)
"""
import argparse
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from velmorad.bank import DelayBank, kernel_info
from velmorad.delay import DelayBlock

N, FLOW, CARRY = 56, 37, 38
T_PLANT = 0.1            # the kernel bench's first-order case
DT = 1.0 / 1440.0
ROOT = Path(__file__).resolve().parent.parent
KERNEL_BENCH = ROOT / "build" / "bench-kernel" / "kernel_bench"


def plant_inlet(flow, scale):
    u = np.zeros(N)
    for i, v in {0: 2.0, 1: 60.0, 2: 25.0, 9: 25.0, 11: 8.0, 18: 120.0, 20: 180.0, 30: 40.0}.items():
        u[i] = v * scale
    u[FLOW], u[CARRY] = flow, 15.0
    return u


INLETS = np.array([plant_inlet(20000.0, 1.0), plant_inlet(17000.0, 1.3)])


def flow_weighted(u):
    x = u * u[FLOW]
    x[FLOW], x[CARRY] = u[FLOW], u[CARRY]
    return x


def series(K, S):
    """K steps of the two alternating plant inlets, one per line."""
    return np.ascontiguousarray(np.broadcast_to(INLETS[np.arange(K) % 2][:, None, :], (K, S, N)))


def new_bank(S, B, method="euler"):
    return DelayBank(np.broadcast_to(flow_weighted(INLETS[0]), (S, B, N)), T_PLANT, method)


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


class on_one_cpu:
    """Holds this thread (and the processes it starts) on one CPU of its set
    for the single-thread figures, then gives the set back.  On a shared
    machine the CPUs run at different speeds (other work, a neighbour on the
    same core): the kernel's program and the bank, each left to the
    scheduler, could land on a fast CPU and a slow one, a difference of 1.5
    times here that is neither's.  On one CPU, timed in turn, the two see
    the same CPU.  A no-op where the system has no affinity calls."""

    def __enter__(self):
        self.cpus = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
        self.cpu = max(self.cpus) if self.cpus else None
        if self.cpu is not None:
            os.sched_setaffinity(0, {self.cpu})
        return self

    def __exit__(self, *exc):
        if self.cpu is not None:
            os.sched_setaffinity(0, self.cpus)

    def __str__(self):
        return f"CPU {self.cpu}" if self.cpu is not None else "one thread"


# ---- the kernel alone -------------------------------------------------------------

def kernel_alone_ns(repeats, loops=200000):
    if not KERNEL_BENCH.exists():
        sys.exit(f"{KERNEL_BENCH} is missing: run `make bench-bank` (or `make bench-kernel`) first")
    out = subprocess.run([str(KERNEL_BENCH), "--loops", str(loops), "--repeats", str(repeats)],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"delay_kernel \((\S+)\)\s+([\d.]+) ns", out)
    return float(m.group(2)), m.group(1)


# ---- a numba whole loop of the same rules -------------------------------------------

def numba_loop():
    try:
        import numba
    except ImportError:
        return None

    @numba.njit(cache=False, fastmath=False, error_model="numpy")
    def run(x, T, U, dt, out):
        S, B = T.shape
        K = U.shape[0]
        c = np.empty(N)
        u = np.empty(N)
        y = np.empty(N)
        for s in range(S):
            for k in range(K):
                u[:] = U[k, s]
                for b in range(B):
                    t = T[s, b]
                    Te = t if (t >= -1e20 and t <= 1e20 and t != 0.0) else 1.0
                    for i in range(N):
                        v = u[i]
                        v = v if (v >= -1e20 and v <= 1e20) else 0.0
                        if i != FLOW and v < 0.0:
                            v = 0.0
                        c[i] = v
                    Q = c[FLOW] if c[FLOW] >= 1e-6 else 1e-6
                    xs = x[s, b]
                    if Te > 1e-6:
                        for i in range(N):
                            if i == FLOW:
                                g = Q
                            elif i == CARRY:
                                g = c[CARRY]
                            else:
                                g = Q * c[i]
                                g = g if (g >= -1e20 and g <= 1e20) else 0.0
                            r = (g - xs[i]) / Te
                            xs[i] = xs[i] + dt[k] * r
                    else:
                        for i in range(N):
                            xs[i] = Q if i == FLOW else (c[CARRY] if i == CARRY else Q * c[i])
                    Qo = xs[FLOW] if (xs[FLOW] >= 1e-10 and xs[FLOW] <= 1e20) else 0.0
                    Qo = Qo if Qo >= 1e-6 else 1e-6
                    for i in range(N):
                        v = xs[i] if (xs[i] >= 1e-10 and xs[i] <= 1e20) else 0.0
                        y[i] = Qo if i == FLOW else (v if i == CARRY else v / Qo)
                    u[:] = y
                out[k, s] = y
    return run


def numba_fused():
    """The strongest whole loop we know how to write in numba, as a
    performance-minded user would: one fused pass per block-step (clean the
    inlet, form the target, move the state, clean it, divide), the flow entry
    first (every outlet needs Qo) and the rest in two contiguous loops that
    LLVM vectorizes, the outlets in two buffers taken in turn (an outlet
    written over its own inlet fails LLVM's overlap check and runs the
    scalar loop, 3 times as slow), fastmath off so that its bits can be
    checked.  Returns
    the one-thread loop and its prange form over the lines."""
    try:
        import numba
    except ImportError:
        return None, None

    @numba.njit(inline="always", fastmath=False, error_model="numpy", boundscheck=False)
    def entries(lo, hi, src, xs, y, Q, Te, d, Qo, first_order):
        if first_order:
            for i in range(lo, hi):
                v = src[i]
                c = v if (v >= 0.0 and v <= 1e20) else 0.0
                g = Q * c
                g = g if g <= 1e20 else 0.0
                old = xs[i]
                new = old + d * ((g - old) / Te)
                xs[i] = new
                sv = new if (new >= 1e-10 and new <= 1e20) else 0.0
                y[i] = sv / Qo
        else:
            for i in range(lo, hi):
                v = src[i]
                c = v if (v >= 0.0 and v <= 1e20) else 0.0
                new = Q * c
                xs[i] = new
                sv = new if (new >= 1e-10 and new <= 1e20) else 0.0
                y[i] = sv / Qo

    @numba.njit(inline="always", fastmath=False, error_model="numpy", boundscheck=False)
    def line(x, T, U, dt, out, s, outlets):
        B = T.shape[1]
        for k in range(U.shape[0]):
            d = dt[k]
            src = U[k, s]
            for b in range(B):
                y = outlets[b & 1]
                t = T[s, b]
                Te = t if (t >= -1e20 and t <= 1e20 and t != 0.0) else 1.0
                first_order = Te > 1e-6
                q = src[FLOW]
                Q = q if (q >= 1e-6 and q <= 1e20) else 1e-6
                v = src[CARRY]
                carry = v if (v >= 0.0 and v <= 1e20) else 0.0
                xs = x[s, b]
                old = xs[FLOW]
                xf = old + d * ((Q - old) / Te) if first_order else Q
                xs[FLOW] = xf
                sf = xf if (xf >= 1e-10 and xf <= 1e20) else 0.0
                Qo = sf if sf >= 1e-6 else 1e-6
                entries(0, FLOW, src, xs, y, Q, Te, d, Qo, first_order)
                entries(CARRY + 1, N, src, xs, y, Q, Te, d, Qo, first_order)
                old = xs[CARRY]
                xc = old + d * ((carry - old) / Te) if first_order else carry
                xs[CARRY] = xc
                y[CARRY] = xc if (xc >= 1e-10 and xc <= 1e20) else 0.0
                y[FLOW] = Qo
                src = y
            out[k, s] = y

    @numba.njit(fastmath=False, error_model="numpy", boundscheck=False)
    def run(x, T, U, dt, out):
        outlets = np.empty((2, N))
        for s in range(T.shape[0]):
            line(x, T, U, dt, out, s, outlets)

    @numba.njit(parallel=True, fastmath=False, error_model="numpy", boundscheck=False)
    def run_prange(x, T, U, dt, out):
        for s in numba.prange(T.shape[0]):
            line(x, T, U, dt, out, s, np.empty((2, N)))

    return run, run_prange


def check_bits(*numba_runs):
    """Bank, chained DelayBlock.step and the numba loops on the same awkward inputs."""
    rng = np.random.default_rng(1)
    S, B, K = 3, 4, 50
    x0 = rng.uniform(0, 50, (S, B, N))
    T = rng.choice([0.1, 0.0, np.nan, 1e-7, -3.0, 2e20, 0.5], (S, B))
    U = rng.uniform(0, 30, (K, S, N))
    U[rng.random(U.shape) < 0.1] = np.nan
    U[..., FLOW] = rng.choice([2e4, 0.0, -1.0, 3e10, np.inf], (K, S))
    dt = rng.choice([DT, 0.2, 0.0, -0.1], K)
    bank = DelayBank(x0, T).run(U, dt[:, None].repeat(S, 1))
    blocks = [[DelayBlock(x0[s, b].copy(), T[s, b]) for b in range(B)] for s in range(S)]
    chained = np.empty((K, S, N))
    for k in range(K):
        for s in range(S):
            u = U[k, s]
            for b in range(B):
                u = blocks[s][b].step(u, dt[k])
            chained[k, s] = u
    same = lambda a, b: np.array_equal(a.view(np.uint64), b.view(np.uint64))
    print(f"check: DelayBank.run gives the bits of chained DelayBlock.step: {same(bank, chained)}")
    ok = same(bank, chained)
    for name, numba_run in zip(("plain loop", "fused loop", "fused loop, prange"), numba_runs):
        if numba_run is None:
            continue
        out = np.empty((K, S, N))
        x = x0.copy()
        numba_run(x, T, U, dt, out)
        print(f"check: the numba {name} gives the bits of chained DelayBlock.step: {same(out, chained)}")
        ok = ok and same(out, chained)
    return ok


# ---- the figures ---------------------------------------------------------------------

def per_block_step(S, B, K, repeats, threads=1, method="euler"):
    bank = new_bank(S, B, method)
    U = series(K, S)
    out = np.empty((K, S, N))
    bank.run(U, DT, out=out, threads=threads)     # warm up: pages, pool
    return best(lambda: bank.run(U, DT, out=out, threads=threads), repeats) / (S * B * K) * 1e9


def chained_step_ns(blocks, K, repeats):
    line = [DelayBlock(flow_weighted(INLETS[0]), T_PLANT) for _ in range(blocks)]

    def go():
        for k in range(K):
            u = INLETS[k & 1]
            for b in line:
                u = b.step(u, DT)
    return best(go, repeats) / (blocks * K) * 1e9


def numba_ns(run, S, B, K, repeats):
    if run is None:
        return float("nan")
    x = np.ascontiguousarray(np.broadcast_to(flow_weighted(INLETS[0]), (S, B, N)))
    T = np.full((S, B), T_PLANT)
    U = series(K, S)
    dt = np.full(K, DT)
    out = np.empty((K, S, N))
    run(x, T, U, dt, out)
    return best(lambda: run(x, T, U, dt, out), repeats) / (S * B * K) * 1e9


def copy_gbps(nbytes, repeats, threads):
    """Bytes read and written per second by np.copyto over `threads` slices
    at once (NumPy releases the interpreter lock while it copies)."""
    from concurrent.futures import ThreadPoolExecutor
    src = np.ones(nbytes // 8)
    dst = np.empty_like(src)
    parts = np.array_split(np.arange(src.size), threads)
    slices = [slice(p[0], p[-1] + 1) for p in parts]
    with ThreadPoolExecutor(threads) as pool:
        def copy():
            list(pool.map(lambda sl: np.copyto(dst[sl], src[sl]), slices))
        copy()
        return 2 * nbytes / best(copy, repeats) / 1e9


def side_by_side(fns, repeats, pause=0.0):
    """Best time of each function, the calls interleaved round by round,
    `pause` seconds of sleep after each call."""
    times = [float("inf")] * len(fns)
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            times[i] = min(times[i], time.perf_counter() - t0)
            if pause:
                time.sleep(pause)
    return times


def bank_and_numpy(repeats):
    """Making a bank, and its round trip through DelayBlocks, against NumPy.

    The NumPy counterparts do what each call must at least do with the same
    bytes, the NumPy way:
      - DelayBank(x0, T) copies the states and time constants into storage
        of its own: (x0.copy(), T.copy()).
      - to_blocks() copies the states out and makes one object per block, in
        nested lists by line: [list(line) for line in x0.copy()], one NumPy
        array per block (views on the one copy).  A DelayBlock also copies its
        state, so the ratio is at least one; the same blocks made in Python,
        [[DelayBlock(x, t) ...] ...], show what the call saves.
      - from_blocks(blocks) gathers one state per block into one array:
        np.array(arrays) on those nested lists of (56,) arrays.
    """
    print(f"\nbanks against NumPy on the same states ({load()}):")
    rng = np.random.default_rng(2)
    for S, B in ((1000, 100), (10, 100)):
        x0 = rng.uniform(0.0, 50.0, (S, B, N))
        T = np.full((S, B), T_PLANT)
        reps = repeats * 4 if S * B < 10 ** 5 else repeats
        bank, copy = side_by_side([lambda: DelayBank(x0, T), lambda: (x0.copy(), T.copy())], reps * 5)
        print(f"  10^{len(str(S * B)) - 1} blocks ({x0.nbytes / 1e6:4.1f} MB): DelayBank(x0, T) {bank * 1e3:7.3f} ms"
              f" = {bank / copy:5.2f} x (x0.copy(), T.copy())")
    S, B = 1000, 100
    x0 = rng.uniform(0.0, 50.0, (S, B, N))
    T = np.full((S, B), T_PLANT)
    bank = DelayBank(x0, T)
    blocks = bank.to_blocks()
    arrays = [list(line) for line in x0.copy()]
    to_b, split, by_hand = side_by_side(
        [bank.to_blocks, lambda: [list(line) for line in x0.copy()],
         lambda: [[DelayBlock(x, t) for x, t in zip(xl, tl)] for xl, tl in zip(x0, T.tolist())]], repeats)
    from_b, gather = side_by_side([lambda: DelayBank.from_blocks(blocks), lambda: np.array(arrays)], repeats)
    print(f"  10^5 blocks: to_blocks() {to_b * 1e3:6.1f} ms = {to_b / split:5.2f} x [list(line) for line in x0.copy()]"
          f" ({by_hand / to_b:4.2f} x faster than DelayBlocks made in Python)")
    print(f"  10^5 blocks: from_blocks() {from_b * 1e3:6.1f} ms = {from_b / gather:5.2f} x np.array(those arrays)")


def slice_cost(repeats):
    """What the slices of a long run cost: ns per block-step of a run of 40
    slices (2^19 block-steps each on one thread, the interpreter lock taken
    back and signals checked between them) over that of a run of one slice
    on the same bank.  The checks are a few microseconds a slice of some
    30 ms, so the ratio is 1 within the noise; the precise figure comes from
    a build with one slice per run (bench/constants.py slice)."""
    S, B, K = 100, 100, 52          # 52 steps of 10^4 blocks: one slice on one thread
    long_ = per_block_step(S, B, K * 40, max(2, repeats // 2))
    short = per_block_step(S, B, K, repeats * 4)
    long_ = min(long_, per_block_step(S, B, K * 40, max(2, repeats // 2)))
    print(f"\nslices: 40 slices of one run {long_:6.1f} ns/block-step, one slice {short:6.1f}:"
          f" {long_ / short:5.3f} x ({load()})")


def guard_cost(repeats):
    """What the Euler step-length check costs: the same calls on a bank that
    checks (its steps within dt <= 2 T, so it checks at every call) and on
    one that has given its warning already and so checks no more.  The
    check reads T once and dt once per call, against 56 entries a
    block-step: the ratio is 1 within the noise.  And tanks of fixed volume
    (T = V/Q made at each block-step, the check in the loops) against fixed
    T on the same bank shape."""
    import warnings

    def banks(S, B):
        checked, warned = new_bank(S, B), new_bank(S, B)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            warned.step(INLETS[0], 1.0)  # too long: the warning is given, to no one
        warned.x[...] = checked.x
        return checked, warned

    # The two banks' states lie at different addresses, which alone moves the
    # ratio by some percent either way from run to run on a shared machine
    # (best of 20 rounds gave 0.94-1.17 there, best of 80 0.97-1.10, while
    # the check reads each dt and each T once, some 10^-4 of a call's work,
    # and the two banks stepped in turn in one process took 16.57 and 16.59
    # ms): many rounds, and the figure read with that spread in mind.
    rounds = repeats * 8
    print(f"\nthe Euler step-length check ({load()}): checking / not checking, best of {rounds * 2}")
    cases = [("3 lines x 4 tanks, 14 days at 1 min, dt (K,)", 3, 4, 20160, True),
             ("10^4 blocks, K = 50, dt (K, S)", 100, 100, 50, False),
             ("10 blocks, 1 step, 2000 calls of step", 2, 5, 1, None)]
    for name, S, B, K, per_step in cases:
        checked, warned = banks(S, B)
        if per_step is None:
            u, dt = INLETS[0], DT

            def call(bank):
                return lambda: [bank.step(u, dt) for _ in range(2000)]
        else:
            U = series(K, S)
            dt = np.full(K, DT) if per_step else np.full((K, S), DT)

            def call(bank):
                return lambda: bank.run(U, dt)
        # Each first and each second in a round, so that the order costs neither.
        times = side_by_side([call(checked), call(warned), call(warned), call(checked)], rounds)
        t_checked, t_warned = min(times[0], times[3]), min(times[1], times[2])
        print(f"  {name:48s} {t_checked * 1e3:8.3f} ms / {t_warned * 1e3:8.3f} ms = {t_checked / t_warned:6.4f}")
    S, B, K = 3, 4, 20160
    U = series(K, S)
    fixed = new_bank(S, B)
    tanks = DelayBank(fixed.x, volume=T_PLANT * INLETS[0][FLOW])
    times = side_by_side([lambda: tanks.run(U, DT), lambda: fixed.run(U, DT), lambda: fixed.run(U, DT),
                          lambda: tanks.run(U, DT)], rounds)
    t_tanks, t_fixed = min(times[0], times[3]), min(times[1], times[2])
    print(f"  tanks of fixed volume / fixed T, 3 x 4, 14 days  {t_tanks * 1e3:8.3f} ms / {t_fixed * 1e3:8.3f} ms"
          f" = {t_tanks / t_fixed:6.4f}")


def busy_machine(repeats):
    """Every core held by a spinning process; a short call and a threaded one."""
    spin = "while True: pass"
    n = os.cpu_count() or 1
    small_one = per_block_step(2, 5, 10, repeats) * 100 / 1e3            # µs per call
    big_1 = per_block_step(100, 100, 2, repeats, threads=1)
    big_16 = per_block_step(100, 100, 2, repeats, threads=16)
    spinners = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(n)]
    try:
        time.sleep(0.5)
        small_busy = per_block_step(2, 5, 10, repeats) * 100 / 1e3
        big_busy_1 = per_block_step(100, 100, 2, repeats, threads=1)
        big_busy_16 = per_block_step(100, 100, 2, repeats, threads=16)
        busy_load = load()
    finally:
        for p in spinners:
            p.kill()
        for p in spinners:
            p.wait()
    print(f"\nevery core busy ({n} spinning processes; {busy_load}):")
    print(f"  a 100 block-step call, 1 thread:       {small_one:8.1f} µs idle, {small_busy:8.1f} µs busy")
    print(f"  10^4 blocks x 2 steps, ns/block-step:  1 thread {big_1:6.1f} idle, {big_busy_1:6.1f} busy;"
          f" 16 threads {big_16:6.1f} idle, {big_busy_16:6.1f} busy"
          f" ({big_busy_16 / big_busy_1:.2f} x one thread when busy)")


def numba_against_the_bank(fused, fused_prange, R):
    """The fused numba loop against the bank, measured side by side: one
    thread in cache and at 10^5 blocks (both on one CPU), then its prange
    form against the bank's threads on every core.

    On every core the calls are timed with a pause after each: numba's
    parallel loops run on OpenMP, whose idle threads spin for some
    milliseconds after a loop (about 0.14 CPU-seconds over 14 threads here),
    so a call made right after one runs on cores those threads hold.  The
    bank's idle threads block at once.  The back-to-back figure is printed
    beside it."""
    import numba
    cores = os.cpu_count()
    numba.set_num_threads(cores)

    def setup(S, B, K):
        x = np.ascontiguousarray(np.broadcast_to(flow_weighted(INLETS[0]), (S, B, N)))
        T = np.full((S, B), T_PLANT)
        U = series(K, S)
        dt = np.full(K, DT)
        out = np.empty((K, S, N))
        return x, T, U, dt, out

    print("strongest numba loop we know (fused pass, same bits) against the bank, ns per block-step:")
    for (S, B, K), threads, label in [((2, 5, 400), 1, "in cache, 1 thread"),
                                      ((1000, 100, 4), 1, "10^5 blocks, 1 thread"),
                                      ((1000, 100, 10), cores, f"10^5 blocks, {cores} threads")]:
        x, T, U, dt, out = setup(S, B, K)
        loop = fused if threads == 1 else fused_prange
        loop(x, T, U, dt, out)
        bank = new_bank(S, B)
        bank.run(U, DT, out=out, threads=threads)
        calls = [lambda: loop(x, T, U, dt, out), lambda: bank.run(U, DT, out=out, threads=threads)]
        per = S * B * K / 1e9
        if threads == 1:
            with on_one_cpu() as cpu:
                t_numba, t_bank = side_by_side(calls, R * 2)
            where = f"(both on {cpu})"
        else:
            t_numba, t_bank = side_by_side(calls, R * 2, pause=0.1)
            b2b_numba, b2b_bank = side_by_side(calls, R * 2)
            where = (f"(0.1 s pause after each call; back to back {b2b_numba / per:.1f} and"
                     f" {b2b_bank / per:.1f}: {b2b_numba / b2b_bank:.2f})")
        print(f"  {label:26s} numba {t_numba / per:7.1f}   bank {t_bank / per:7.1f}"
              f"   numba / bank {t_numba / t_bank:5.2f} {where}")


def methods_and_tanks(repeats):
    """Each method's bank of blocks and of stirred tanks in the cache (S.B =
    10, K = 400), the six calls interleaved round by round on one CPU; the
    median and range over the rounds of each round's ratios."""
    S, B, K = 2, 5, 400
    U = series(K, S)
    out = np.empty((K, S, N))
    x0 = np.broadcast_to(flow_weighted(INLETS[0]), (S, B, N))
    # Tanks of the blocks' T at the first inlet's flow.
    volume = T_PLANT * INLETS[0][FLOW]
    calls = {}
    for method in ("euler", "exponential", "linear"):
        for kind in ("blocks", "tanks"):
            bank = DelayBank(x0, T_PLANT, method) if kind == "blocks" else DelayBank(x0, volume=volume, method=method)
            bank.run(U, DT, out=out)
            calls[method, kind] = (lambda b=bank: b.run(U, DT, out=out, threads=1))
    names = list(calls)
    rounds = []
    with on_one_cpu() as cpu:
        for _ in range(max(5, repeats * 2)):
            rounds.append(dict(zip(names, side_by_side([calls[n] for n in names], 3))))

    def summary(ratio):
        values = sorted(ratio(r) for r in rounds)
        return f"{values[len(values) // 2]:5.2f} ({values[0]:.2f}-{values[-1]:.2f})"

    print(f"\nmethods and stirred tanks, in cache (S.B = 10, K = 400), {len(rounds)} rounds on {cpu}:"
          " ns per block-step (best), ratios within each round: median (range)")
    per = {n: min(r[n] for r in rounds) / (S * B * K) * 1e9 for n in names}
    for method in ("euler", "exponential", "linear"):
        print(f"  {method:12s} blocks {per[method, 'blocks']:6.1f}  tanks {per[method, 'tanks']:6.1f}"
              f"   tanks / blocks {summary(lambda r: r[method, 'tanks'] / r[method, 'blocks'])}"
              "  (goal <= 1.25)")
    print(f"  linear / exponential, blocks {summary(lambda r: r['linear', 'blocks'] / r['exponential', 'blocks'])}"
          "  (goal <= 1.6)")


# ---- the bank under every kernel variant ----------------------------------------

VARIANT_CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
import bank as b
from velmorad.bank import kernel_info
R = int(sys.argv[2])
print(json.dumps({"chosen": kernel_info()["chosen"],
                  "euler in cache": b.per_block_step(2, 5, 400, R),
                  "euler 10^5": b.per_block_step(1000, 100, 4, 1),
                  "exponential in cache": b.per_block_step(2, 5, 400, R, method="exponential"),
                  "exponential 10^5": b.per_block_step(1000, 100, 4, 1, method="exponential")}))
"""


def bank_by_variant(rounds, repeats):
    """The bank's ns per block-step under each variant (the best of `rounds`
    fresh processes each, in turn, on one CPU), with the chosen variants."""
    info = kernel_info()
    runnable = info["runnable"]
    best_of = {v: {} for v in runnable}
    with on_one_cpu() as cpu:
        for r in range(rounds):
            for i in range(len(runnable)):
                v = runnable[(i + r) % len(runnable)]
                env = {**os.environ, "VELMORAD_KERNEL": v}
                out = subprocess.run([sys.executable, "-c", VARIANT_CHILD, str(Path(__file__).parent), str(repeats)],
                                     env=env, capture_output=True, text=True, check=True).stdout
                got = __import__("json").loads(out.strip().splitlines()[-1])
                assert got.pop("chosen") == {u: v for u in info["chosen"]}
                for k, ns in got.items():
                    best_of[v][k] = min(best_of[v].get(k, float("inf")), ns)
    print(f"\nthe bank under each kernel variant (VELMORAD_KERNEL, a fresh process each, best of {rounds},"
          f" in turn on {cpu}); chosen: " + ", ".join(f"{u} {v}" for u, v in info["chosen"].items())
          + f" ({info['how']})")
    keys = list(best_of[runnable[0]])
    print("  ns per block-step  " + "".join(f"{k:>22}" for k in keys))
    for v in runnable:
        print(f"  {v:18s} " + "".join(
            f"{best_of[v][k]:9.1f} ({best_of[v][k] / best_of[info['chosen'][k.split()[0]]][k]:4.2f} x)"
            .rjust(22) for k in keys))
    for k in keys:
        chosen = info["chosen"][k.split()[0]]
        fastest = min(runnable, key=lambda v: best_of[v][k])
        ratio = best_of[chosen][k] / best_of[fastest][k]
        verdict = "the fastest" if fastest == chosen else (
            f"{ratio:.2f} x the fastest, {fastest} ({'within' if ratio <= 1.05 else 'MORE than'} 5 %)")
        print(f"  {k}: the chosen {chosen} is {verdict}")
    return best_of, info


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="skip 10^6 blocks and the busy machine")
    args = parser.parse_args()
    R = args.repeats
    print(f"{load()}; {os.cpu_count()} CPUs; Python {sys.version.split()[0]}; NumPy {np.__version__}")
    run = numba_loop()
    fused, fused_prange = numba_fused()
    if not check_bits(run, fused, fused_prange):
        sys.exit("bits differ: no timing")

    # The kernel's program and the bank in turn, on one CPU: each figure
    # the best over the rounds.
    kernel = in_cache = big_bank = long_series = float("inf")
    with on_one_cpu() as cpu:
        for _ in range(max(3, R)):
            ns, variant = kernel_alone_ns(2, loops=50000)
            kernel = min(kernel, ns)
            in_cache = min(in_cache, per_block_step(2, 5, 400, R * 2))
            big_bank = min(big_bank, per_block_step(1000, 100, 4, 1))
            long_series = min(long_series, per_block_step(2, 5, 200000, 1))
    step = chained_step_ns(10, 2000, R)
    print(f"\nkernel alone ({variant}, C++): {kernel:.1f} ns per call; it and the bank in turn on {cpu},"
          f" {max(3, R)} rounds")
    print("single thread, ns per block-step               bank    / kernel")
    print(f"  in cache (S.B = 10, K = 400)               {in_cache:7.1f}   {in_cache / kernel:6.2f}")
    print(f"  10^5 blocks (45 MB of state), K = 4        {big_bank:7.1f}   {big_bank / kernel:6.2f}")
    print(f"  series of 2.10^5 steps (90 MB of inlets)   {long_series:7.1f}   {long_series / kernel:6.2f}")
    print(f"per-call DelayBlock.step, 10 blocks chained  {step:7.1f} ns  = {step / in_cache:.2f} x the bank")
    if run is not None:
        nb = numba_ns(run, 2, 5, 400, R * 4)
        print(f"numba whole loop (same rules, same bits)     {nb:7.1f} ns  = {nb / in_cache:.2f} x the bank")
        numba_against_the_bank(fused, fused_prange, R)
    else:
        print("numba: not installed (pip install '.[bench]')")

    bank_by_variant(max(3, R // 2 + 1), R * 2)

    sizes = [(100, 100), (1000, 100)] + ([] if args.quick else [(10000, 100)])
    print("\nthreads: ns per block-step (speed-up over 1 thread)")
    print("  blocks   " + "".join(f"{t:>14}" for t in (1, 2, 4, 8, 16)))
    for S, B in sizes:
        K = max(2, 10 ** 6 // (S * B))
        reps = R if S * B < 10 ** 6 else max(2, R // 2)
        row = [per_block_step(S, B, K, reps, threads=t) for t in (1, 2, 4, 8, 16)]
        print(f"  10^{len(str(S * B)) - 1}     " + "".join(f"{v:8.1f} ({row[0] / v:4.1f})" for v in row))
        if S * B == 10 ** 6:
            # What one call moves: every state read and written once (the
            # K = 2 steps go through a block together), the inlets read and
            # the outlets written.
            state = S * B * N * 8
            moved = (2 * state + 2 * K * S * N * 8) / (row[-1] * S * B * K * 1e-9)
            print(f"  at 10^6 blocks, 16 threads: {moved / 1e9:.1f} GB/s moved (states, inlets, outlets);"
                  f" a plain copy of the {state / 1e6:.0f} MB (np.copyto on 16 threads):"
                  f" {copy_gbps(state, reps, 16):.1f} GB/s")

    print("\ncost against work (1 thread; K = 10^6 / (S.B), at least 2): ns per block-step")
    for e in range(0 if not args.quick else 0, 7 if not args.quick else 6):
        SB = 10 ** e
        S, B = (SB, 1) if SB < 100 else (SB // 100, 100)
        K = max(2, 10 ** 6 // SB)
        print(f"  S.B = 10^{e}  (S={S}, B={B}, K={K}): {per_block_step(S, B, K, max(2, R // 2)):7.1f}")

    methods_and_tanks(R)
    bank_and_numpy(R)
    slice_cost(R)
    guard_cost(R)
    if not args.quick:
        busy_machine(max(3, R))
    print(f"\n{load()}")


if __name__ == "__main__":
    main()
