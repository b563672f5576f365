"""DelayBank calls whose allocations grow with their input, when memory runs
out: each runs in a child interpreter whose address space is limited to what
it uses after its set-up plus a margin, so that the interpreter and NumPy
work but the call's allocation cannot fit.  The call raises MemoryError and
the process goes on."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# Under the limit, the sanitizers' runtimes fail to map memory for their
# own bookkeeping and end the process themselves, before or instead of the
# call's MemoryError.
pytestmark = pytest.mark.skipif(
    any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan")),
    reason="a sanitizer's runtime cannot map its own memory under the limit")

MARGIN = 256 << 20

CHILD = """
import pickle, resource, sys
import numpy as np
from velmorad.bank import DelayBank
from velmorad.delay import DelayBlock

def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

blk = DelayBlock(np.ones(56), 0.1)
{setup}
resource.setrlimit(resource.RLIMIT_AS, (address_space() + {margin}, resource.RLIM_INFINITY))
try:
    {call}
except MemoryError:
    print("MemoryError")
else:
    print("no MemoryError")
bank = DelayBank(np.ones((2, 3, 56)), 0.1)
print("alive", bank.run(np.ones((4, 56)), 0.01).shape)
"""


def run_child(setup, call, margin=MARGIN):
    script = textwrap.dedent(CHILD).format(setup=setup, call=call, margin=margin)
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                          env=env)


# (set-up, call): each call needs far more than the margin, far less than
# the machine has.
CASES = {
    # 4 million blocks: 1.8 GB of states gathered before the bank is made
    "from_blocks, one long line": ("arg = [[blk] * 4_000_000]", "DelayBank.from_blocks(arg)"),
    "from_blocks, many lines": ("arg = [[blk]] * 4_000_000", "DelayBank.from_blocks(arg)"),
    # x0 given as a broadcast view: the contiguous copy is 450 MB
    "construction": ("x0 = np.broadcast_to(np.ones(56), (1, 1_000_000, 56))", "DelayBank(x0, 0.1)"),
    # outlets of 1 GB for inlets that are one row broadcast
    "run, long series": ("bank = DelayBank(np.ones((4, 2, 56)), 0.1)\n"
                         "U = np.broadcast_to(np.ones(56), (600_000, 56))",
                         "bank.run(U, 0.01)"),
    "run, every block": ("bank = DelayBank(np.ones((1, 20_000, 56)), 0.1)\n"
                         "U = np.broadcast_to(np.ones(56), (100, 56))",
                         "bank.run(U, 0.01, every_block=True)"),
    "step, every block": ("bank = DelayBank(np.ones((1, 700_000, 56)), 0.1)",
                          "bank.step(np.ones(56), 0.01, every_block=True)"),
    "pickle": ("bank = DelayBank(np.ones((1, 1_000_000, 56)), 0.1)", "pickle.dumps(bank)"),
    "to_blocks": ("bank = DelayBank(np.ones((1, 1_000_000, 56)), 0.1)", "bank.to_blocks()"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_call_that_cannot_get_its_memory_raises_memory_error(case):
    done = run_child(*CASES[case])
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    # the refusal, or a MemoryError if even the interpreter has no memory
    # left for its message
    assert done.stdout in {"refused True\nno MemoryError\nalive (4, 2, 56)\n",
                           "MemoryError\nalive (4, 2, 56)\n"}, (done.stdout, done.stderr[-3000:])


def test_a_pool_that_cannot_start_its_threads_leaves_the_call_on_fewer():
    """Thread stacks (8 MB each) do not fit in a margin of 4 MB: the run goes
    on the threads it has, with the same bits."""
    setup = ("bank = DelayBank(np.linspace(0.5, 5.0, 64 * 8 * 56).reshape(64, 8, 56), 0.1)\n"
             "U = np.linspace(1.0, 2.0, 200 * 56).reshape(200, 56)\n"
             "expected = DelayBank(bank.x, bank.T).run(U, 0.01, threads=1)\n"
             "out = np.zeros_like(expected)")
    call = ("bank.run(U, 0.01, out=out, threads=8)\n"
            "    print('same bits', np.array_equal(out.view(np.uint64), expected.view(np.uint64)))")
    done = run_child(setup, call, margin=4 << 20)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    assert done.stdout == "same bits True\nno MemoryError\nalive (4, 2, 56)\n", done.stderr[-3000:]


# A refusal whose message is formatted when the C library's allocator has
# nothing left: every malloc fails, though the interpreter's own pools still
# serve small objects.  The shape text (64 dimensions) outgrows a string's
# inline buffer, so formatting it asks malloc.
EXHAUSTED = """
    import ctypes
    libc = ctypes.CDLL(None)
    libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    held = np.zeros(1 << 16, dtype=np.uintp)
    n, count = 1 << 26, 0
    while n:
        p = libc.malloc(n)
        if p:
            held[count] = p
            count += 1
        else:
            n //= 2
    try:
        {call}
    finally:
        for i in range(count):
            libc.free(int(held[i]))
"""

# NumPy's most dimensions: a shape that long has the longest message.
MAX_DIMS = 64 if np.lib.NumpyVersion(np.__version__) >= "2.0.0" else 32

WRONG_SHAPES = {
    "step": "refused(lambda: bank.step(wrong, 0.1))",
    "run": "refused(lambda: bank.run(wrong, 0.1))",
    "construction": "refused(lambda: DelayBank(wrong, 0.1))",
}

REFUSED = """
def refused(call):
    try:
        call()
    except ValueError as e:
        print("refused", "must have shape" in str(e))
"""


@pytest.mark.parametrize("call", WRONG_SHAPES)
# Formatting allocates nothing of C++'s: a C++ exception, even one the guard
# would catch, could not be thrown there, since the first one on a thread
# makes the C++ runtime allocate that thread's exception state, and the
# dynamic loader ends the process when it cannot ('cannot allocate memory for
# thread-local data', exit 127).  With and without a MemoryError on the same
# thread before it.
@pytest.mark.parametrize("thread_has_thrown", [False, True])
def test_a_shape_message_formatted_without_memory(call, thread_has_thrown):
    setup = ("bank = DelayBank(np.ones((3, 2, 56)), 0.1)\n"
             f"wrong = np.empty((10**17,) + (0,) * {MAX_DIMS - 1})\n" + REFUSED)
    body = textwrap.dedent(EXHAUSTED).strip().format(call=WRONG_SHAPES[call])
    if thread_has_thrown:
        # first a std::bad_alloc on this thread, caught by the guard
        setup += "\nrow = [[blk] * 4_000_000]"
        body = "try:\n    DelayBank.from_blocks(row)\nexcept MemoryError:\n    pass\n" + body
    done = run_child(setup, textwrap.indent(body, "    ").strip(), margin=64 << 20)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    # the refusal, or a MemoryError if even the interpreter has no memory
    # left for its message
    assert done.stdout in {"refused True\nno MemoryError\nalive (4, 2, 56)\n",
                           "MemoryError\nalive (4, 2, 56)\n"}, (done.stdout, done.stderr[-3000:])
