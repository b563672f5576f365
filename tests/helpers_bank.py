"""What a bank must equal: DelayBlock.step chained by hand, block by block
and step by step, and the edge values of the kernel's rules; and a way to
act inside a bank's run while the call holds the bank."""
import contextlib
import signal
import threading

import numpy as np

from velmorad.delay import DelayBlock

N = 56
FLOW = 37

# Values at and around every boundary of the kernel's cleaning rules.
EDGES = np.array([
    np.nan, np.inf, -np.inf, 1e20, -1e20, np.nextafter(1e20, np.inf), np.nextafter(-1e20, -np.inf),
    2e20, 0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308 / 3, 1e-10, np.nextafter(1e-10, 0),
    1e-6, np.nextafter(1e-6, 0), 2e-6, -3.0, 1.0, 0.25, 3e10, 1e11,
])
EDGE_T = np.array([0.0, -0.0, np.nan, np.inf, 2e20, -2e20, 1e20, 1e-6, 2e-6, -3.0, 5e-324, 0.1, 1.0])
EDGE_DT = np.array([0.0, -0.0, -0.1, np.nan, np.inf, -np.inf, 5e-324, 1e-3, 0.2, 2.0, 1e20])


def state_of(block):
    """A copy of the block's state, read through its pickle state."""
    reduced = block.__reduce__()
    state = reduced[1][2] if reduced[1][2] is not None else reduced[2]
    return np.array(state[1], copy=True)


def chained(x0, T, U, dt):
    """(outlets (K, S, B, 56), final states (S, B, 56)) of DelayBlock.step
    called by hand: x0 (S, B, 56), T (S, B), U (K, S, 56), dt (K, S)."""
    S, B = T.shape
    K = U.shape[0]
    blocks = [[DelayBlock(np.array(x0[s, b]), float(T[s, b])) for b in range(B)] for s in range(S)]
    out = np.empty((K, S, B, N))
    for k in range(K):
        for s in range(S):
            u = np.array(U[k, s])
            for b in range(B):
                u = blocks[s][b].step(u, float(dt[k, s]))
                out[k, s, b] = u
    states = np.array([[state_of(b) for b in line] for line in blocks]).reshape(S, B, N)
    return out, states


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def assert_same_bits(actual, expected):
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    if not np.array_equal(bits(actual), bits(expected)):
        where = np.argwhere(bits(actual) != bits(expected))[:5]
        raise AssertionError(f"bits differ at {where.tolist()}: "
                             f"{[actual[tuple(i)] for i in where]} vs {[expected[tuple(i)] for i in where]}")


def plant_inputs(rng, S, B, K):
    """Ordinary plant values: positive concentrations, a flow in entry 37."""
    x0 = rng.uniform(0.0, 50.0, (S, B, N))
    x0[..., FLOW] = rng.uniform(100.0, 2000.0, (S, B))
    T = rng.uniform(0.01, 0.5, (S, B))
    U = rng.uniform(0.0, 30.0, (K, S, N))
    U[..., FLOW] = rng.uniform(100.0, 2000.0, (K, S))
    dt = rng.uniform(1e-4, 0.02, (K, S))
    return x0, T, U, dt


def edge_inputs(rng, S, B, K):
    """Inputs drawn half from the edge values, half ordinary."""
    x0, T, U, dt = plant_inputs(rng, S, B, K)
    for a, edges in ((x0, EDGES), (U, EDGES), (T, EDGE_T), (dt, EDGE_DT)):
        mask = rng.random(a.shape) < 0.5
        a[mask] = rng.choice(edges, mask.sum())
    return x0, T, U, dt


# Processor time after which the timer of `while_stepping` fires: far less
# than one slice of a run's loops (2^19 block-steps per thread, tens of ms).
TICK = 1e-3


@contextlib.contextmanager
def while_stepping(bank, act):
    """Calls `act()` once inside the next `bank.run` (or step) of the block,
    on the calling thread, at a boundary between two slices: the call holds
    the bank and its arrays, and its other threads are idle.

    A timer on the process's processor time (SIGPROF) fires after TICK of
    it; the interpreter runs the handler at the next signal check, which
    inside a run is the end of the slice under way.  A handler that finds
    the bank free (the call not begun yet) sets the timer again, so the
    first slice, whatever the scheduler does, brings it.  Yields a list
    that holds what `act` returned; `act`'s exception leaves through the
    call (a KeyboardInterrupt stops the run there)."""
    acted = []

    def handler(signum, frame):
        if acted:
            return
        try:
            bank.__reduce__()
        except RuntimeError as e:
            assert "being stepped" in str(e), e
            acted.append(None)
            acted[0] = act()
            return
        signal.setitimer(signal.ITIMER_PROF, TICK)

    old = signal.signal(signal.SIGPROF, handler)
    signal.setitimer(signal.ITIMER_PROF, TICK)
    try:
        yield acted
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, old)
    assert acted, "the call ended before its first slice did"


def in_thread(action):
    """What `action` returns or raises, called on another thread: the caller
    waits in join(), which lets the interpreter lock go."""
    outcome = {}

    def target():
        try:
            outcome["value"] = action()
        except BaseException as e:  # noqa: BLE001
            outcome["raised"] = e

    t = threading.Thread(target=target)
    t.start()
    t.join()
    if "raised" in outcome:
        raise outcome["raised"]
    return outcome.get("value")
