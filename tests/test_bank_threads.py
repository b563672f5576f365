"""DelayBank.run while other code acts on what the call holds: calls on
other banks with arrays of the bank being stepped, memory freed by its
owner, Ctrl-C, and fork.

Every hostile act happens at a known point of the call: a signal handler
runs inside `run`, on the calling thread, at a boundary between two slices,
while the call holds the bank and its arrays (see `while_stepping`)."""
import ctypes
import pathlib
import pickle
import re
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from helpers_bank import N, assert_same_bits, in_thread, plant_inputs, while_stepping
from velmorad.bank import DelayBank
from velmorad.delay import DelayBlock

# 16384 blocks: a slice is 32 steps on one thread, 128 on four, so a run of
# 512 steps has 16 or 4 slices.
S, B, K = 4, 4096, 512
DT = 0.001
TESTS = str(pathlib.Path(__file__).parent)   # for helpers_bank in the children


@pytest.fixture(scope="module")
def inputs():
    x0, T, U, _ = plant_inputs(np.random.default_rng(11), S, B, K)
    return x0, T, U


@pytest.fixture(scope="module")
def undisturbed(inputs):
    x0, T, U = inputs
    twin = DelayBank(x0, T)
    out = twin.run(U, DT, threads=1)
    return out, twin.x.copy()


def refusal(action):
    """The message of the ValueError that `action` raises (None if none)."""
    try:
        action()
    except ValueError as e:
        return str(e)
    return None


# ---- arrays of a bank that another call is stepping ---------------------------------

def reporting_state(x, t):
    """A DelayBlock whose pickle state names `x`: what from_blocks copies."""

    class Reporting(DelayBlock):
        def __reduce__(self):
            f, (cls, checksum, _) = super().__reduce__()[:2]
            return f, (cls, checksum, (t, x))

    return Reporting(np.ones(N), t)


# Each takes (other bank of S lines and 1 block, the bank being stepped) and
# makes a call that must be refused; `name` is what the message names.
HOSTILE = {
    "step out in T": (lambda a, b: a.step(np.ones(N), DT, out=b.T.reshape(-1)[:S * N].reshape(S, N)),
                      "DelayBank.step: u, dt or out shares memory"),
    "run out in x": (lambda a, b: a.run(np.ones((2, N)), DT, out=b.x[0, :2 * S].reshape(2, S, N)),
                     "DelayBank.run: U, dt or out shares memory"),
    "step inlet from x": (lambda a, b: a.step(b.x[:, 0], DT), "DelayBank.step: u, dt or out shares memory"),
    "run inlets from x": (lambda a, b: a.run(b.x[None, :, 7], DT), "DelayBank.run: U, dt or out shares memory"),
    "step dt from T": (lambda a, b: a.step(np.ones(N), b.T[:, 3]), "DelayBank.step: u, dt or out shares memory"),
    "construction": (lambda a, b: DelayBank(b.x, b.T), "DelayBank: x0 or T shares memory"),
    "construction, T only": (lambda a, b: DelayBank(np.ones((S, B, N)), b.T),
                             "DelayBank: x0 or T shares memory"),
    "from_blocks": (lambda a, b: DelayBank.from_blocks([[reporting_state(b.x[1, 2], 0.1)]]),
                    "DelayBank.from_blocks: the state of blocks[0][0] shares memory"),
}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("place", ["handler", "other thread"])
def test_arrays_of_a_bank_being_stepped_are_refused(inputs, undisturbed, place, threads):
    x0, T, U = inputs
    bank = DelayBank(x0, T)
    other = DelayBank(np.full((S, 1, N), 2.0), 0.3)
    before = other.x.copy()

    def attack():
        acts = {name: lambda h=hostile: refusal(lambda: h(other, bank)) for name, (hostile, _) in HOSTILE.items()}
        run = in_thread if place == "other thread" else (lambda f: f())
        return {name: run(act) for name, act in acts.items()}

    with while_stepping(bank, attack) as acted:
        out = bank.run(U, DT, threads=threads)
    (messages,) = acted
    for name, (_, expected) in HOSTILE.items():
        assert messages[name] is not None and messages[name].startswith(expected), (name, messages[name])
        assert messages[name].endswith("shares memory with a call under way (a bank it steps, or its U, dt or out)"), name
    assert_same_bits(out, undisturbed[0])
    assert_same_bits(bank.x, undisturbed[1])
    assert_same_bits(other.x, before)
    # once the run is over, the same arrays are ordinary ones
    assert refusal(lambda: DelayBank(bank.x, bank.T)) is None
    assert refusal(lambda: other.step(bank.x[:, 0], DT)) is None


# ---- a bank whose storage another call uses --------------------------------------------

def busy_refusal(action):
    """"refused: TypeName" when `action` raises RuntimeError or ValueError,
    else None."""
    try:
        action()
    except (RuntimeError, ValueError) as e:
        return f"{type(e).__name__}: {e}"
    return None


# Calls on `other`, whose storage the run of `bank` takes as its out, U or
# dt; for each, the exception it must raise meanwhile, by use (None: it
# must go through).  A bank whose storage a call writes or reads is busy:
# its own calls are refused; what only reads it is refused where the call
# writes it; an out in it is refused whatever the call does with it.
ON_OTHER = {
    "its step": (lambda o, third: o.step(np.ones(N), DT), dict(out="RuntimeError", U="RuntimeError", dt="RuntimeError")),
    "its run": (lambda o, third: o.run(np.ones((1, N)), DT), dict(out="RuntimeError", U="RuntimeError", dt="RuntimeError")),
    "its pickle": (lambda o, third: pickle.dumps(o), dict(out="RuntimeError", U=None, dt=None)),
    "its blocks": (lambda o, third: o.to_blocks()[0][:1], dict(out="RuntimeError", U=None, dt=None)),
    "a bank of its views": (lambda o, third: DelayBank(o.x, o.T), dict(out="ValueError", U=None, dt=None)),
    "an inlet in it": (lambda o, third: third.step(o.x[0], DT), dict(out="ValueError", U=None, dt=None)),
    "an out in its x": (lambda o, third: third.step(np.ones(N), DT, out=o.x[1]),
                        dict(out="ValueError", U="ValueError", dt=None)),
    "an out in its T": (lambda o, third: third.step(np.ones(N), DT, out=o.T.reshape(-1)[:S * N].reshape(S, N)),
                        dict(out=None, U=None, dt="ValueError")),
}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("place", ["handler", "other thread"])
@pytest.mark.parametrize("use", ["out", "U", "dt"])
def test_a_bank_whose_storage_a_call_uses_is_busy(inputs, undisturbed, use, place, threads):
    x0, T, U = inputs
    bank = DelayBank(x0, T)
    # K lines of S blocks: its x has the shape of the run's outlets and
    # inlets, its T that of a dt for each step of each line.
    other = DelayBank(U, np.full((K, S), DT))
    before = other.x.copy(), other.T.copy()
    third = DelayBank(np.ones((S, 1, N)), 0.3)
    arguments = {"out": (U, DT, other.x), "U": (other.x, DT, None), "dt": (U, other.T, None)}[use]

    def attack():
        run = in_thread if place == "other thread" else (lambda f: f())
        return {name: run(lambda a=act: busy_refusal(lambda: a(other, third))) for name, (act, _) in ON_OTHER.items()}

    inlets, dt, out = arguments
    with while_stepping(bank, attack) as acted:
        result = bank.run(inlets, dt, out=out, threads=threads)
    (outcomes,) = acted
    for name, (_, expected) in ON_OTHER.items():
        got = outcomes[name] and outcomes[name].split(":")[0]
        assert got == expected[use], (name, outcomes[name])
    assert_same_bits(result, undisturbed[0])
    assert_same_bits(bank.x, undisturbed[1])
    # what the run read is as it was (the attacks may write the rest)
    if use == "U":
        assert_same_bits(other.x, before[0])
    if use == "dt":
        assert_same_bits(other.T, before[1])
    # once the run is over, the bank is free again
    assert busy_refusal(lambda: other.step(np.ones(N), DT)) is None


# ---- memory its owner frees ----------------------------------------------------------

# In a child: an array over a ctypes buffer, which ctypes.resize frees (it
# moves the buffer) whatever views of it exist.  Large chunks are mapped
# by themselves, so that a write to the old buffer faults.
CTYPES_RESIZED = """
import ctypes, sys, threading, numpy as np
sys.path.insert(0, sys.argv[2])
from helpers_bank import bits, plant_inputs, while_stepping
from velmorad.bank import DelayBank
ctypes.CDLL(None).mallopt(-3, 128 * 1024)       # M_MMAP_THRESHOLD, fixed
S, B, K, DT = 4, 4096, 512, 0.001
threads = int(sys.argv[1])
x0, T, U, _ = plant_inputs(np.random.default_rng(11), S, B, K)
expected = DelayBank(x0, T).run(U, DT, threads=1)
buf = (ctypes.c_double * U.size)()
foreign = np.ctypeslib.as_array(buf).reshape(U.shape)
foreign[...] = U
bank = DelayBank(x0, T)

def free_the_buffer():
    address, size = ctypes.addressof(buf), ctypes.sizeof(buf)
    while ctypes.addressof(buf) == address:
        size *= 2
        ctypes.resize(buf, size)
    return address

def attack():
    t = threading.Thread(target=free_the_buffer)
    t.start(); t.join()
    return ctypes.addressof(buf)

with while_stepping(bank, attack) as acted:
    result = bank.run(foreign, DT, threads=threads)
assert acted, "the buffer was not freed during the run"
print("same bits", np.array_equal(bits(result), bits(expected)))
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_inlets_whose_owner_frees_them_during_run(threads):
    """An inlet series over ctypes memory is read from the copy made on entry."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(CTYPES_RESIZED), str(threads), TESTS],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    assert done.stdout == "same bits True\n"


# In a child: an out over a ctypes buffer that Python code of the call
# itself frees (ctypes.resize moves it, whatever views of it exist): the
# inlet's __array__, dt's __float__, or the handler of the Euler warning.
# The call must refuse the out without writing a byte, whatever ran.
OUT_FREED_BY_THE_CALL = """
import ctypes, sys, warnings, numpy as np
from velmorad.bank import DelayBank
ctypes.CDLL(None).mallopt(-3, 128 * 1024)       # M_MMAP_THRESHOLD, fixed
where = sys.argv[1]
K, S, N = 64, 64, 56
buf = (ctypes.c_double * (K * S * N))()
out = np.ctypeslib.as_array(buf).reshape(K, S, N)

def free_the_buffer():
    address, size = ctypes.addressof(buf), ctypes.sizeof(buf)
    while ctypes.addressof(buf) == address:
        size *= 2
        ctypes.resize(buf, size)

class Inlets:
    def __array__(self, dtype=None, copy=None):
        if where == "__array__":
            free_the_buffer()
        return np.ones((K, N))

class Step:
    def __float__(self):
        if where == "__float__":
            free_the_buffer()
        return 0.5                      # > 2 T: the Euler warning

def showwarning(*args, **kwargs):
    free_the_buffer()

warnings.simplefilter("always")
if where == "warning":
    warnings.showwarning = showwarning
bank = DelayBank(np.ones((S, 2, N)), 0.1)
try:
    bank.run(Inlets(), Step(), out=out)
except ValueError as e:
    print(str(e).split(";")[0])
print(np.array_equal(bank.x, np.ones((S, 2, N))))
"""


@pytest.mark.parametrize("where", ["__array__", "__float__", "warning"])
def test_an_out_that_the_calls_own_python_code_frees_is_refused(where):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(OUT_FREED_BY_THE_CALL), where],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    first, second = done.stdout.splitlines()
    assert first.startswith("DelayBank.run: out's memory belongs to a ") and "can free or move it" in first
    assert second == "True"   # the bank untouched


def test_outs_that_cannot_be_held_are_refused(tmp_path):
    """Memory whose owner can free it under the call, whoever runs the code
    that frees it: refused up front, with the way out in the message."""
    bank = DelayBank(np.ones((2, N)), 0.1)
    owners = {
        "ctypes": np.ctypeslib.as_array((ctypes.c_double * (2 * N))()).reshape(2, N),
        "numpy.memmap": np.memmap(tmp_path / "out.bin", dtype=np.float64, mode="w+", shape=(2, N)),
    }
    for name, out in owners.items():
        with pytest.raises(ValueError, match=r"DelayBank.step: out's memory belongs to .*numpy.empty"):
            bank.step(np.ones(N), 0.01, out=out)
    assert_same_bits(bank.x, np.ones((2, 1, N)))
    # what NumPy owns, and a bytearray's export (it refuses to resize while exported), go through
    for out in (np.empty((2, N)), np.frombuffer(bytearray(2 * N * 8)).reshape(2, N)):
        assert bank.step(np.ones(N), 0.01, out=out) is out


# ---- Ctrl-C ------------------------------------------------------------------------

@pytest.fixture
def default_sigint():
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_the_run_after_whole_steps(inputs, default_sigint, threads):
    x0, T, U = inputs
    bank = DelayBank(x0, T)
    out = np.full((K, S, N), -7.0)

    def ctrl_c():
        signal.raise_signal(signal.SIGINT)   # its default handler raises KeyboardInterrupt

    with while_stepping(bank, ctrl_c):
        try:
            bank.run(U, DT, out=out, threads=threads)
        except KeyboardInterrupt as e:
            interrupted = e
        else:
            pytest.fail("the run was not interrupted")
    (note,) = interrupted.__notes__
    match = re.fullmatch(rf"DelayBank\.run: interrupted after (\d+) of {K} steps", note)
    assert match, note
    k = int(match.group(1))
    assert 0 < k < K
    twin = DelayBank(x0, T)
    assert_same_bits(out[:k], twin.run(U[:k], DT, threads=1))
    assert_same_bits(bank.x, twin.x)
    assert np.all(out[k:] == -7.0)   # nothing written past the steps done
    # the bank is free and goes on from there
    assert_same_bits(bank.run(U[k:], DT), twin.run(U[k:], DT))


# In a child that may run on two CPUs only: how long Ctrl-C takes to stop a
# run, from the signal to the KeyboardInterrupt, with as many threads as
# CPUs and with 64.  Each run is far longer than the wait for the signal.
CTRL_C_LATENCY = """
import os, signal, statistics, threading, time, numpy as np
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
from velmorad.bank import DelayBank
S, B, K = 64, 1024, 4000
bank = DelayBank(np.ones((S, B, 56)), 0.1)
U = np.ones((K, 56))

def latency(threads):
    sent = []
    def ctrl_c():
        time.sleep(0.2)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)
    t = threading.Thread(target=ctrl_c)
    t.start()
    try:
        bank.run(U, 0.001, every=K, threads=threads)
    except KeyboardInterrupt:
        stopped = time.perf_counter()
    else:
        raise AssertionError("the run ended before the signal")
    t.join()
    return stopped - sent[0]

for threads in (2, 64):
    print(threads, statistics.median(latency(threads) for _ in range(3)))
"""


def test_ctrl_c_with_more_threads_than_cpus():
    """Threads beyond the CPUs only wait for one: they must not hold back
    the stop, which comes at the end of a slice of whole steps."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(CTRL_C_LATENCY)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    latency = {int(t): float(s) for t, s in (line.split() for line in done.stdout.splitlines())}
    # A slice sized for 64 threads is 32 times as long as one for 2 on two CPUs.
    assert latency[64] < 3 * latency[2] + 0.05, latency


# ---- fork ----------------------------------------------------------------------------

# A child forked during the run, from another thread than the one stepping
# the bank: the child has none of the parent's calls, so the bank is free
# there, and holds a state after whole steps.  `mode`:
#   boundary  the fork comes from a thread started by the handler, at a
#             boundary between slices, the call's claim held;
#   loops     the run goes on a thread; the main thread forks as soon as it
#             sees the bank busy, the loops (most likely) under way.
FORK_DURING_RUN = """
import os, pickle, sys, threading, warnings
import numpy as np
sys.path.insert(0, sys.argv[3])
from helpers_bank import bits, plant_inputs, while_stepping
from velmorad.bank import DelayBank
warnings.simplefilter("error")
warnings.filterwarnings("ignore", r"This process .* is multi-threaded", DeprecationWarning)
S, B, K, DT = 4, 4096, 512, 0.001
mode, threads = sys.argv[1], int(sys.argv[2])
x0, T, U, _ = plant_inputs(np.random.default_rng(11), S, B, K)
expected = DelayBank(x0, T).run(U, DT, threads=1)

def in_child(bank):
    state = bank.x.copy()
    twin = DelayBank(x0, T)
    k = 0
    while k < K and not np.array_equal(bits(twin.x), bits(state)):
        twin.step(U[k], DT)
        k += 1
    ok = np.array_equal(bits(twin.x), bits(state))
    restored = pickle.loads(pickle.dumps(bank))
    ok = ok and np.array_equal(bits(restored.x), bits(state))
    ok = ok and len(bank.to_blocks()) == S
    if k < K:
        ok = ok and np.array_equal(bits(bank.step(U[k], DT, threads=threads)), bits(expected[k]))
    print("child k", k, flush=True)
    os._exit(0 if ok else 3)

def fork_and_wait(bank):
    pid = os.fork()
    if pid == 0:
        in_child(bank)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)

codes = []
if mode == "boundary":
    bank = DelayBank(x0, T)
    def attack():
        t = threading.Thread(target=lambda: codes.append(fork_and_wait(bank)))
        t.start(); t.join()
    with while_stepping(bank, attack):
        result = bank.run(U, DT, threads=threads)
else:
    # The handler starts the forking thread and returns: the thread gets the
    # interpreter lock when the run lets it go for its next slice's loops,
    # so it forks while they run, and the fork waits for them.
    bank = DelayBank(x0, T)
    forker = []
    def attack():
        forker.append(threading.Thread(target=lambda: codes.append(fork_and_wait(bank))))
        forker[0].start()
    with while_stepping(bank, attack):
        result = bank.run(U, DT, threads=threads)
    forker[0].join()
print("codes", codes, "parent", np.array_equal(bits(result), bits(expected)))
"""


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("mode", ["boundary", "loops"])
def test_fork_during_a_run(mode, threads):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(FORK_DURING_RUN), mode, str(threads), TESTS],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    match = re.fullmatch(r"child k (\d+)\ncodes \[0\] parent True\n", done.stdout)
    assert match, (done.stdout, done.stderr[-3000:])
    k = int(match.group(1))
    assert (0 < k < K) if mode == "boundary" else (0 <= k <= K)
