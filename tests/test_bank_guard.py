"""The Euler step-length warning: a RuntimeWarning once per bank when a
step's dt exceeds a block's effective time constant, given before
any step (fixed T) so that a filter raising it leaves the bank untouched;
after the call for tanks of fixed volume, whose T is known step by step."""
import warnings

import numpy as np
import pytest

from helpers_bank import N, assert_same_bits, chained, plant_inputs
from velmorad.bank import DelayBank
from velmorad.delay import DelayBlock

RULE = "Keep dt ≤ T"


@pytest.fixture
def inputs():
    return plant_inputs(np.random.default_rng(11), 3, 2, 4)


def recorded(call):
    """(result, the bank's RuntimeWarnings) of call() under an 'always' filter."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [w for w in caught if issubclass(w.category, RuntimeWarning)]


def te_bank(T, method="euler", S=1, B=1):
    x0 = np.ones((S, B, N))
    x0[..., 37] = 10.0
    return DelayBank(x0, np.broadcast_to(T, (S, B)), method)


@pytest.mark.parametrize("T, dt, warns", [
    (0.1, 0.1, False),                              # dt = T: the edge, a delay of one step
    (0.1, np.nextafter(0.1, 1.0), True),
    (0.1, 0.15, True),                              # dt = 1.5 T overshoots, though stable
    (0.0, 0.9, False), (0.0, 1.5, True),            # an unusable T steps with 1.0
    (np.nan, 1.5, True), (-0.0, 1.5, True),
    (1e-6, 1e6, False),                             # immediate update: nothing overshoots
    (np.nextafter(1e-6, 1.0), 1e-3, True),
    (-0.5, 1.0, False),                             # a negative T: dt > T, but T < 1e-6
    (0.1, np.nan, False), (0.1, -5.0, False), (0.1, np.inf, True),
])
def test_the_rule_is_dt_at_most_the_effective_time_constant(T, dt, warns):
    u = np.ones(N)
    _, caught = recorded(lambda: te_bank(T).step(u, dt))
    assert len(caught) == warns
    if warns:
        message = str(caught[0].message)
        assert RULE in message and 'method="exponential"' in message and "DelayBank.step" in message
        assert caught[0].filename == __file__  # points at the caller


def test_once_per_bank_and_for_every_new_bank(inputs):
    x0, T, U, dt = inputs
    bank = DelayBank(x0, T)
    calls = (lambda: bank.run(U, 1.0), lambda: bank.step(U[0], 1.0), lambda: bank.run(U, 1.0))
    assert [len(recorded(call)[1]) for call in calls] == [1, 0, 0]
    _, caught = recorded(lambda: [DelayBank(x0, T).run(U, 1.0) for _ in range(2)])
    assert len(caught) == 2


def test_only_the_lines_whose_steps_are_too_long(inputs):
    x0, T, U, _ = inputs
    T = np.full((3, 2), 0.1)
    T[2, 1] = 0.01
    dt = np.full((4, 3), 0.01)
    _, caught = recorded(lambda: DelayBank(x0, T).run(U, dt))
    assert caught == []
    dt[3, 2] = 0.011
    _, caught = recorded(lambda: DelayBank(x0, T).run(U, dt))
    (w,) = caught
    assert "block [2, 1]" in str(w.message) and "dt = 0.011" in str(w.message)
    dt[3, 2], dt[1, 0] = 0.01, 0.011  # a line whose blocks are slow enough
    _, caught = recorded(lambda: DelayBank(x0, T).run(U, dt))
    assert caught == []


def test_exponential_and_delay_block_never_warn(inputs):
    x0, T, U, _ = inputs
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        DelayBank(x0, T, "exponential").run(U, 10.0)
        DelayBlock(x0[0, 0], 1e-3).step(U[0, 0], 10.0)


def test_a_filter_silences_it(inputs):
    x0, T, U, _ = inputs
    bank = DelayBank(x0, T)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        bank.run(U, 1.0)
    _, caught = recorded(lambda: bank.run(U, 1.0))
    assert caught == []  # the warning was given, to no one


@pytest.mark.parametrize("call", ["run", "step"])
def test_an_error_filter_raises_before_anything_moves(inputs, call):
    x0, T, U, _ = inputs
    bank = DelayBank(x0, T)
    args = (U, 1.0) if call == "run" else (U[0], 1.0)
    shape = (4, 3, N) if call == "run" else (3, N)
    out = np.full(shape, 7.0)
    x_before, T_before = bank.x.copy(), bank.T.copy()
    for _ in range(2):  # and again: the warning was not given
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning, match=RULE):
                getattr(bank, call)(*args, out=out)
        assert_same_bits(bank.x, x_before)
        assert_same_bits(bank.T, T_before)
        assert (out == 7.0).all()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = getattr(bank, call)(*args, out=out)
    Us = U if call == "run" else U[:1]
    expected, states = chained(x0, T, np.broadcast_to(Us, (len(Us), 3, N)), np.full((len(Us), 3), 1.0))
    assert_same_bits(result.reshape(-1, 3, N), expected[:, :, -1])
    assert_same_bits(bank.x, states)


def test_a_handler_that_steps_the_same_bank(inputs):
    """showwarning is Python code and may step the bank it warns about: that
    call goes first, warns no more, and the warned call then steps, reading
    its arrays again."""
    x0, T, U, _ = inputs
    bank = DelayBank(x0, T)
    inner = []

    def handler(message, category, filename, lineno, file=None, line=None):
        inner.append(bank.run(U, 1.0))

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = handler
        outer = bank.run(U, 1.0)
    assert len(inner) == 1
    U2 = np.concatenate([U, U])
    expected, states = chained(x0, T, U2, np.full((8, 3), 1.0))
    assert_same_bits(np.concatenate([inner[0], outer]), expected[:, :, -1])
    assert_same_bits(bank.x, states)


def test_tanks_warn_after_the_call(inputs):
    """T = V/Q of a tank is known only within the loops: the warning follows
    the steps, and an error filter raises it with the steps done."""
    x0, _, U, _ = inputs
    U = U.copy()
    U[2, 1, 37] = 1e6  # a storm in one line: T = V/Q drops below dt/2 there
    V = np.full((3, 2), 100.0)  # T from 0.05 to 1 at the plant's flows, 1e-4 in the storm
    _, caught = recorded(lambda: DelayBank(x0, volume=V).run(U, 0.001, threads=2))
    (w,) = caught
    assert RULE in str(w.message) and "V/Q" in str(w.message)
    _, caught = recorded(lambda: DelayBank(x0, volume=V).run(U[:2], 0.001))
    assert caught == []
    stepped, reference = DelayBank(x0, volume=V), DelayBank(x0, volume=V)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=RULE):
            stepped.run(U, 0.001)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reference.run(U, 0.001)
    assert_same_bits(stepped.x, reference.x)


def test_a_check_on_many_threads(inputs):
    """The tanks' note of a long step is written by whichever thread steps
    that block; one line of many is enough."""
    rng = np.random.default_rng(3)
    x0, _, U, _ = plant_inputs(rng, 64, 3, 50)
    V = np.full((64, 3), 50.0)
    U[40, 63, 37] = 1e7
    _, caught = recorded(lambda: DelayBank(x0, volume=V).run(U, 1e-4, threads=8))
    assert len(caught) == 1
