"""DelayBank.run while other code acts on what the call holds: calls on
other banks with arrays of the bank being stepped, memory freed by its
owner, Ctrl-C, and fork.

Every hostile act happens at a known point of the call: a signal handler
runs inside `run`, on the calling thread, at a boundary between two slices,
while the call holds the bank and its arrays (see `while_stepping`)."""
import pathlib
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
        assert messages[name].endswith("with a bank that another call is stepping"), name
    assert_same_bits(out, undisturbed[0])
    assert_same_bits(bank.x, undisturbed[1])
    assert_same_bits(other.x, before)
    # once the run is over, the same arrays are ordinary ones
    assert refusal(lambda: DelayBank(bank.x, bank.T)) is None
    assert refusal(lambda: other.step(bank.x[:, 0], DT)) is None


# ---- memory its owner frees ----------------------------------------------------------

# In a child: an array over a ctypes buffer, which ctypes.resize frees (it
# moves the buffer) whatever views of it exist.  Large chunks are mapped
# by themselves, so that a write to the old buffer faults.
CTYPES_RESIZED = """
import ctypes, signal, sys, threading, time, numpy as np
sys.path.insert(0, sys.argv[3])
from helpers_bank import bits, plant_inputs, while_stepping
from velmorad.bank import DelayBank
ctypes.CDLL(None).mallopt(-3, 128 * 1024)       # M_MMAP_THRESHOLD, fixed
S, B, K, DT = 4, 4096, 512, 0.001
target, threads = sys.argv[1], int(sys.argv[2])
x0, T, U, _ = plant_inputs(np.random.default_rng(11), S, B, K)
expected = DelayBank(x0, T).run(U, DT, threads=1)
buf = (ctypes.c_double * U.size)()
foreign = np.ctypeslib.as_array(buf).reshape(U.shape)
if target == "U":
    foreign[...] = U
    U, out = foreign, None
else:
    out = foreign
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

if target == "U":
    with while_stepping(bank, attack) as acted:
        result = bank.run(U, DT, out=out, threads=threads)
    assert acted, "the buffer was not freed during the run"
    print("same bits", np.array_equal(bits(result), bits(expected)))
else:
    # No handler may run inside the call: a timer on the processor time
    # that the run uses fires during it, and its handler must find the call
    # over (it would free the buffer otherwise).
    seen, returned = [], []

    def handler(signum, frame):
        try:
            bank.__reduce__()
        except RuntimeError:
            seen.append("during the call")
            attack()
            return
        if returned:
            seen.append("after the call")
        else:
            signal.setitimer(signal.ITIMER_PROF, 0.001)

    signal.signal(signal.SIGPROF, handler)
    signal.setitimer(signal.ITIMER_PROF, 0.001)
    result = bank.run(U, DT, out=out, threads=threads)
    returned.append(True)
    while not seen:      # processor time for the timer; the sleep lets a
        sum(range(1000))  # sanitizer's runtime deliver a signal it holds
        time.sleep(0)
    print(seen, np.array_equal(bits(result), bits(expected)))
"""


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("target", ["U", "out"])
def test_memory_freed_by_its_owner_during_run(target, threads):
    """An inlet series over ctypes memory is read from the copy made on entry;
    an outlet over it must never be written after the owner freed it."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(CTYPES_RESIZED), target, str(threads), TESTS],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    assert done.stdout == ("same bits True\n" if target == "U" else "['after the call'] True\n")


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
