"""DelayBank with the interpreter lock released: other threads that resize
the arrays of a call, a second call on the same bank, outlets that share
memory with the inputs or the bank, re-entry from conversions, and fork."""
import os
import pickle
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from helpers_bank import N, assert_same_bits, chained, in_thread, plant_inputs, while_stepping
from velmorad.bank import DelayBank

S, B, K = 16, 4, 1500


@pytest.fixture
def big(request):
    rng = np.random.default_rng(7)
    x0, T, U, dt = plant_inputs(rng, S, B, 1)
    U = np.ascontiguousarray(np.broadcast_to(U, (K, S, N)))
    return x0, T, U, 0.001


def expected_run(x0, T, U, dt):
    return DelayBank(x0, T).run(U.copy(), dt, threads=1)


# A run of several slices (8 on one thread, 2 on four): the attacks of the
# tests below happen at a boundary between two of them (while_stepping),
# so they happen during every run, whatever the scheduler does.
LONG_S, LONG_B, LONG_K = 4, 4096, 256


@pytest.fixture(scope="module")
def long_run():
    rng = np.random.default_rng(5)
    x0, T, U, _ = plant_inputs(rng, LONG_S, LONG_B, LONG_K)
    return x0, T, U, 0.001


@pytest.mark.parametrize("target", ["U", "out"])
@pytest.mark.parametrize("threads", [1, 4])
def test_resize_from_another_thread_cannot_free_what_run_uses(long_run, target, threads):
    x0, T, U, dt = long_run
    U = U.copy()
    expected = expected_run(x0, T, U, dt)
    out = np.zeros((LONG_K, LONG_S, N))
    victim = {"U": U, "out": out}[target]
    bank = DelayBank(x0, T)

    def shrink():
        try:
            victim.resize(1, refcheck=False)
        except ValueError as e:
            return str(e)
        return None

    with while_stepping(bank, lambda: in_thread(shrink)) as acted:
        result = bank.run(U, dt, out=out, threads=threads)
    assert result is out
    (message,) = acted
    assert message is not None and "cannot resize" in message, message
    assert U.shape == (LONG_K, LONG_S, N) and out.shape == expected.shape
    assert_same_bits(out, expected)


@pytest.mark.parametrize("place", ["handler", "other thread"])
def test_a_second_call_on_a_busy_bank_is_refused(long_run, place):
    x0, T, U, dt = long_run
    bank = DelayBank(x0, T)
    small = np.ones(N)
    calls = [lambda: bank.step(small, 0.0), lambda: bank.run(U[:2], dt), bank.__reduce__,
             bank.to_blocks, lambda: pickle.dumps(bank)]

    def second_calls():
        raised = []
        for call in calls:
            try:
                call()
            except RuntimeError as e:
                raised.append(str(e))
        return raised

    attack = (lambda: in_thread(second_calls)) if place == "other thread" else second_calls
    with while_stepping(bank, attack) as acted:
        first = bank.run(U, dt, threads=2)
    (raised,) = acted
    assert len(raised) == len(calls)
    assert all("being stepped by another call" in e for e in raised), raised
    # the refused calls changed nothing
    twin = DelayBank(x0, T)
    assert_same_bits(first, twin.run(U, dt))
    assert_same_bits(bank.x, twin.x)


def test_two_banks_in_two_threads_share_the_pool(big):
    x0, T, U, dt = big
    expected = expected_run(x0, T, U[:300], dt)
    results = [None, None]

    def work(i):
        results[i] = DelayBank(x0, T).run(U[:300], dt, threads=8)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert_same_bits(r, expected)


# ---- outlets that share memory ------------------------------------------------

def small_inputs():
    rng = np.random.default_rng(3)
    return plant_inputs(rng, 3, 2, 4)


def test_out_that_is_the_inlet_series_gives_the_separate_result():
    x0, T, U, dt = small_inputs()
    expected = DelayBank(x0, T).run(U.copy(), dt)
    assert_same_bits(DelayBank(x0, T).run(U, dt, out=U), expected)
    x0, T, U, dt = small_inputs()
    shifted = np.concatenate([U, U[:1]])           # out starts one step later
    expected = DelayBank(x0, T).run(shifted[:-1].copy(), dt)
    assert_same_bits(DelayBank(x0, T).run(shifted[:-1], dt, out=shifted[1:]), expected)


def test_dt_inside_out_is_read_before_it_is_written():
    x0, T, U, dt = small_inputs()
    out = np.zeros((4, 3, N))
    out[:, :, 0] = dt
    expected = DelayBank(x0, T).run(U, dt.copy())
    assert_same_bits(DelayBank(x0, T).run(U, out[:, :, 0], out=out), expected)


def test_inlet_taken_from_the_bank_state_is_read_as_a_copy():
    x0, T, U, dt = small_inputs()
    bank, twin = DelayBank(x0, T), DelayBank(x0, T)
    expected = twin.step(twin.x[:, 0].copy(), dt[0], every_block=True)
    assert_same_bits(bank.step(bank.x[:, 0], dt[0], every_block=True), expected)
    assert_same_bits(bank.x, twin.x)
    assert_same_bits(bank.run(bank.T[None, :, :1].repeat(N, 2), 0.1),
                     twin.run(twin.T[None, :, :1].repeat(N, 2).copy(), 0.1))


def test_out_inside_the_bank_state_is_refused():
    x0, T, U, dt = small_inputs()
    bank = DelayBank(x0, T)
    x = bank.x.copy()
    with pytest.raises(ValueError, match="out must not share memory with the bank's storage"):
        bank.step(U[0], dt[0], out=bank.x, every_block=True)
    assert_same_bits(bank.x, x)


# ---- conversions that run code ------------------------------------------------

@pytest.mark.parametrize("resized, message", [
    ("U", "cannot resize an array that references"),   # pinned once converted
    ("out", r"out must have shape \(4, 3, 56\), got \(2,\)"),  # seen when read again
])
def test_conversion_of_dt_that_resizes_the_inlet_or_out(resized, message):
    x0, T, U, dt = small_inputs()
    out = np.zeros((4, 3, N))
    arrays = {"U": U, "out": out}

    class Sneaky:
        def __array__(self, dtype=None, copy=None):
            arrays[resized].resize(2, refcheck=False)
            return np.asarray(0.01, dtype=dtype)

    bank = DelayBank(x0, T)
    with pytest.raises(ValueError, match=message):
        bank.run(U, Sneaky(), out=out)
    assert_same_bits(bank.x, DelayBank(x0, T).x)


def test_conversion_that_re_enters_the_same_bank():
    x0, T, U, dt = small_inputs()
    bank = DelayBank(x0, T)

    class Reentrant:
        def __array__(self, dtype=None, copy=None):
            bank.run(U, 0.01)
            return np.asarray(0.01, dtype=dtype)

    twin = DelayBank(x0, T)
    twin.run(U, 0.01)
    assert_same_bits(bank.run(U, Reentrant()), twin.run(U, 0.01))


# ---- fork ------------------------------------------------------------------------

FORK_AFTER_POOL = """
import os, sys, numpy as np
from velmorad.bank import DelayBank
x0 = np.ones((64, 8, 56)); T = np.full((64, 8), 0.1); U = np.ones((50, 56))
expected = DelayBank(x0, T).run(U, 0.01, threads=1)
assert np.array_equal(DelayBank(x0, T).run(U, 0.01, threads=8), expected)   # pool started
pid = os.fork()
if pid == 0:
    ok = np.array_equal(DelayBank(x0, T).run(U, 0.01, threads=8), expected)
    os._exit(0 if ok else 3)
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status))
"""


def test_a_pool_started_before_fork_does_not_hang_the_child():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(FORK_AFTER_POOL)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "child 0"


def test_pickled_banks_run_in_worker_processes():
    from concurrent.futures import ProcessPoolExecutor
    import multiprocessing
    x0, T, U, dt = small_inputs()
    bank = DelayBank(x0, T)
    bank.run(U, dt, threads=2)
    expected = DelayBank(bank.x.copy(), bank.T.copy()).run(U, dt)
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("fork")) as pool:
        result = pool.submit(run_copy, bank, U, dt).result(timeout=120)
    assert_same_bits(result, expected)


def run_copy(bank, U, dt):
    return bank.run(U, dt, threads=2)


def test_idle_workers_use_no_processor_time(big):
    """After a threaded run the workers wait on a condition variable: a
    spinning pool of 15 threads would burn seconds of CPU in this pause."""
    import time
    x0, T, U, dt = big
    DelayBank(x0, T).run(U[:50], dt, threads=16)
    start = time.process_time()
    time.sleep(0.3)
    assert time.process_time() - start < 0.05
