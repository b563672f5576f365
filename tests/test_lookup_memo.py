"""`np` and its attributes behave as if looked up afresh at every call: each
change to the module namespace, to builtins, to the `np` object's namespace
or to its class shows at the very next call, with the usual exceptions; and
a call that NumPy's own functions answer without Python code gives what
they give."""
import builtins
import operator
import sys
import types

import numpy as np
import pytest

from velmorad import delay
from velmorad.delay import DelayBlock

from conftest import STATE_LENGTH, innermost_entry

MODULE_FILE = "velmorad/delay.cpp"
STEP = "velmorad.delay.DelayBlock.step"
INIT = "velmorad.delay.DelayBlock.__init__"


def recording_module(log, name="fake_numpy"):
    """An exact module object that records which of its functions ran."""
    fake = types.ModuleType(name)

    def ascontiguousarray(a, dtype=None):
        log.append(f"{name}.ascontiguousarray")
        return np.ascontiguousarray(a, dtype=dtype)

    def zeros(n, dtype=None):
        log.append(f"{name}.zeros")
        return np.zeros(n, dtype=dtype)

    fake.ascontiguousarray, fake.zeros, fake.float64 = ascontiguousarray, zeros, np.float64
    return fake


@pytest.fixture
def log():
    return []


@pytest.fixture
def fake(monkeypatch, log, block, inlet):
    fake = recording_module(log)
    monkeypatch.setattr(delay, "np", fake)
    for _ in range(3):  # warm: any memo is in place now
        block.step(inlet, 0.1)
    assert log[-2:] == ["fake_numpy.ascontiguousarray", "fake_numpy.zeros"]
    log.clear()
    return fake


def test_rebinding_np_in_the_module_shows_at_the_next_call(monkeypatch, fake, log, block, inlet):
    other = recording_module(log, "other")
    monkeypatch.setattr(delay, "np", other)
    block.step(inlet, 0.1)
    assert log == ["other.ascontiguousarray", "other.zeros"]


def test_deleting_np_falls_back_to_builtins_then_fails(monkeypatch, fake, log, block, inlet):
    monkeypatch.delattr(delay, "np")
    monkeypatch.setattr(builtins, "np", recording_module(log, "from_builtins"), raising=False)
    block.step(inlet, 0.1)
    DelayBlock(np.ones(STATE_LENGTH), 1.0)
    assert log == ["from_builtins.ascontiguousarray", "from_builtins.zeros"] * 2
    monkeypatch.delattr(builtins, "np")
    with pytest.raises(NameError, match="name 'np' is not defined") as info:
        block.step(inlet, 0.1)
    assert innermost_entry(info.value) == (MODULE_FILE, 50, STEP)
    with pytest.raises(NameError) as info:
        DelayBlock(np.ones(STATE_LENGTH), 1.0)
    assert innermost_entry(info.value) == (MODULE_FILE, 21, INIT)


def test_builtins_np_is_seen_when_it_changes(monkeypatch, log, block, inlet):
    monkeypatch.delattr(delay, "np")
    monkeypatch.setattr(builtins, "np", recording_module(log, "first"), raising=False)
    block.step(inlet, 0.1)
    monkeypatch.setattr(builtins, "np", recording_module(log, "second"))
    block.step(inlet, 0.1)
    assert log == ["first.ascontiguousarray", "first.zeros", "second.ascontiguousarray", "second.zeros"]


@pytest.mark.parametrize("name", ["ascontiguousarray", "zeros"])
def test_replacing_an_attribute_of_np(monkeypatch, fake, log, block, inlet, name):
    def replacement(*args, **kwargs):
        log.append("replacement")
        return getattr(np, name)(*args, **kwargs)

    monkeypatch.setattr(fake, name, replacement)
    block.step(inlet, 0.1)
    assert "replacement" in log


@pytest.mark.parametrize("name, line", [("ascontiguousarray", 50), ("zeros", 52), ("float64", 50)])
def test_deleting_an_attribute_of_np(monkeypatch, fake, block, inlet, name, line):
    monkeypatch.delattr(fake, name)
    with pytest.raises(AttributeError, match=name) as info:
        block.step(inlet, 0.1)
    assert innermost_entry(info.value) == (MODULE_FILE, line, STEP)


def test_replacing_float64_changes_the_dtype_passed(monkeypatch, fake, block, inlet):
    seen = []
    monkeypatch.setattr(fake, "zeros", lambda n, dtype=None: seen.append(dtype) or np.zeros(n, dtype))
    monkeypatch.setattr(fake, "float64", "float64")
    block.step(inlet, 0.1)
    assert seen == ["float64"]


def test_changing_the_class_of_np(monkeypatch, fake, log, block, inlet):
    class Intercepting(types.ModuleType):
        @property
        def zeros(self):
            log.append("property")
            return np.zeros

    monkeypatch.setattr(fake, "__class__", Intercepting)
    block.step(inlet, 0.1)
    assert log == ["fake_numpy.ascontiguousarray", "property"]
    log.clear()
    fake.__class__ = types.ModuleType
    block.step(inlet, 0.1)
    assert log == ["fake_numpy.ascontiguousarray", "fake_numpy.zeros"]


def test_module_level_getattr_of_np(monkeypatch, fake, log, block, inlet):
    monkeypatch.delattr(fake, "zeros")
    monkeypatch.setattr(fake, "__getattr__", lambda name: log.append(f"getattr {name}") or np.zeros,
                        raising=False)
    block.step(inlet, 0.1)
    block.step(inlet, 0.1)
    assert log == ["fake_numpy.ascontiguousarray", "getattr zeros"] * 2


def test_np_that_is_not_a_module(monkeypatch, log, block, inlet):
    class Namespace:
        float64 = np.float64

        def ascontiguousarray(self, a, dtype=None):
            log.append("instance")
            return np.ascontiguousarray(a, dtype=dtype)

        zeros = staticmethod(np.zeros)

    ns = Namespace()
    monkeypatch.setattr(delay, "np", ns)
    block.step(inlet, 0.1)
    Namespace.ascontiguousarray = lambda self, a, dtype=None: log.append("patched class") or np.asarray(a, dtype)
    block.step(inlet, 0.1)
    assert log == ["instance", "patched class"]


class LoggedDtype:
    """Stands for float64 as a dtype argument; NumPy reads its `dtype`."""

    def __init__(self, log):
        self.log, self.float64 = log, np.dtype(np.float64)

    @property
    def dtype(self):
        self.log.append("dtype read")
        return self.float64


@pytest.mark.parametrize("name, calls_seen", [("ascontiguousarray", 1), ("zeros", 1),
                                              ("float64", 2)])
def test_real_numpy_patched_between_calls(monkeypatch, block, inlet, log, name, calls_seen):
    """The same with the real numpy module that the module binds at import:
    while one of the three is not NumPy's own, both calls are made."""
    block.step(inlet, 0.1)
    real = getattr(np, name)
    if name == "float64":
        replacement = LoggedDtype(log)
    else:
        def replacement(*args, **kwargs):
            log.append("called")
            return real(*args, **kwargs)
    monkeypatch.setattr(np, name, replacement)
    block.step(inlet, 0.1)
    monkeypatch.undo()
    block.step(inlet, 0.1)
    assert len(log) == calls_seen


class SwitchingKey:
    """A dict key that hashes like `name` and equals it only once armed:
    arming it changes what a fresh look-up finds, and no dict changes."""

    def __init__(self, name):
        self.name, self.armed, self.compared = name, False, 0

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.compared += 1
        return self.armed and other == self.name


@pytest.mark.parametrize("warm_first", [False, True], ids=["key-first", "memo-first"])
@pytest.mark.parametrize("where", ["module namespace", "np's dict"])
def test_a_key_that_changes_its_answer_without_a_dict_change(monkeypatch, log, block, inlet,
                                                            where, warm_first):
    """A key other than an exact str is compared with __eq__ by every fresh
    look-up, so the memo may not stand in for one while such a key is there,
    whether it was there first or came after the memo was made."""
    fake = recording_module(log)
    liar = recording_module(log, "liar")
    monkeypatch.setattr(delay, "np", fake)
    if warm_first:
        block.step(inlet, 0.1)
        block.step(inlet, 0.1)
        log.clear()
    if where == "module namespace":
        namespace, name, found_when_armed = vars(delay), "np", liar
    else:
        namespace, name, found_when_armed = vars(fake), "zeros", liar.zeros
    key = SwitchingKey(name)
    value = namespace.pop(name)
    namespace[key] = found_when_armed  # first on the key's probe sequence
    namespace[name] = value
    try:
        for _ in range(3):
            before = key.compared
            block.step(inlet, 0.1)
            assert key.compared > before  # every call looked up afresh
        assert log == ["fake_numpy.ascontiguousarray", "fake_numpy.zeros"] * 3
        log.clear()
        key.armed = True
        block.step(inlet, 0.1)
        assert log[-1] == "liar.zeros"
    finally:
        del namespace[key]


def test_an_attribute_re_entering_during_the_plain_look_up(monkeypatch, block, inlet, log):
    """Stepping from inside np's attribute look-up, while the memo is being
    made, sees consistent look-ups on both levels."""
    fake = recording_module(log)

    class Reentrant(types.ModuleType):
        depth = 0

        def __getattribute__(self, name):
            if name == "zeros" and Reentrant.depth == 0:
                Reentrant.depth += 1
                try:
                    block.step(inlet, 0.1)
                finally:
                    Reentrant.depth -= 1
            return super().__getattribute__(name)

    fake.__class__ = Reentrant
    monkeypatch.setattr(delay, "np", fake)
    block.step(inlet, 0.1)
    fake.__class__ = types.ModuleType
    block.step(inlet, 0.1)
    assert log.count("fake_numpy.zeros") == 3


def outlet_traits(y):
    """Everything but the data pointer that tells two new arrays apart."""
    flags = {name: y.flags[name] for name in ("C", "F", "O", "W", "A", "X")}
    return (type(y), y.dtype is np.dtype(np.float64), dict(y.__array_interface__, data=None),
            y.base, flags)


@pytest.mark.parametrize("numpy_kind", ["numpy's own", "wrapped"])
def test_outlet_is_what_np_zeros_makes(monkeypatch, block, inlet, log, numpy_kind):
    if numpy_kind == "wrapped":
        monkeypatch.setattr(delay, "np", recording_module(log))
    y = block.step(inlet, 0.1)
    assert outlet_traits(y) == outlet_traits(np.zeros(STATE_LENGTH, dtype=np.float64))
    assert y.flags.owndata and y.flags.writeable and y.base is None
    assert not np.shares_memory(y, inlet)
    assert log == ([] if numpy_kind == "numpy's own"
                   else ["fake_numpy.ascontiguousarray", "fake_numpy.zeros"])


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda u: u, id="plain"),
        pytest.param(lambda u: (u.setflags(write=False), u)[1], id="read-only"),
        pytest.param(lambda u: u.astype("<f8"), id="little-endian"),
        pytest.param(lambda u: np.concatenate([u, u])[:STATE_LENGTH], id="leading-slice"),
    ],
)
def test_numpy_returns_the_inlets_that_step_does_not_convert(inlet, make):
    """step skips the conversion of an exact, one-dimensional, C-contiguous,
    aligned inlet of NumPy's own float64 dtype, because NumPy's
    ascontiguousarray would return it itself."""
    u = make(inlet)
    assert np.ascontiguousarray(u, dtype=np.float64) is u


def recursion_failure(call):
    """The least depth of a recursion through a built-in function at which
    `call`, made at the bottom, raises RecursionError: (depth, message,
    innermost traceback entry), or None when it never does before the
    recursion itself fails.  Each level costs the interpreter's C recursion
    count two (the built-in's call and the Python frame it enters), so the
    bottom call sees every remaining count at one of two depths."""
    def recurse(depth, bottom, outcome):
        if depth < bottom:
            try:
                return operator.call(recurse, depth + 1, bottom, outcome)
            except RecursionError:
                outcome["recursion itself"] = depth
                return
        try:
            call()
        except RecursionError as e:  # read later: str() down here would recurse
            outcome["call"] = e

    reached = {}
    recurse(0, 10**6, reached)
    limit = reached["recursion itself"]
    for bottom in range(limit, 0, -1):
        outcome = {}
        recurse(0, bottom, outcome)
        if "call" not in outcome:
            break
        failure = (bottom, str(outcome["call"]), innermost_entry(outcome["call"]))
    else:
        raise AssertionError("the call fails at every depth")
    return failure if bottom < limit else None


def settled_recursion_failure(call):
    """recursion_failure(call) once it gives the same answer twice running:
    until the interpreter has specialised the recursion's code, its first
    rounds reach one level less."""
    previous = recursion_failure(call)
    for _ in range(5):
        current = recursion_failure(call)
        if current == previous:
            return current
        previous = current
    raise AssertionError("the depth of the recursion never settled")


NUMPY_UNDER_ANOTHER_NAME = types.SimpleNamespace(
    ascontiguousarray=np.ascontiguousarray, zeros=np.zeros, float64=np.float64)

RECURSING_CALLS = {
    "step": lambda block, inlet, x0: block.step(inlet, 0.1),
    "step through a built-in": lambda block, inlet, x0: operator.call(block.step, inlet, 0.1),
    "__init__": lambda block, inlet, x0: block.__init__(x0, 0.5),
    "construction": lambda block, inlet, x0: DelayBlock(x0, 0.5),
}


# 3.12 counts C calls and Python frames together, so the recursion meets a
# call's own check; 3.13 counts Python frames apart, and the frames' check
# (which names no call) comes first.
# The message of the check that meets the limit in a call.
RECURSION_MESSAGE = {
    (3, 12): "maximum recursion depth exceeded while calling a Python object",
    (3, 13): "maximum recursion depth exceeded",
}[sys.version_info[:2]]


@pytest.mark.parametrize("name", RECURSING_CALLS)
def test_recursion_fails_at_the_depth_of_the_calls_left_out(monkeypatch, block, inlet, x0, name):
    """A NumPy call that NumPy's own function would answer is left out, but
    not its recursion check: a recursion ending in a block's method meets
    RecursionError at the same depth, with the same message and traceback,
    as when both calls are made through Python (np being no module, nothing
    is memoised)."""
    def call():
        RECURSING_CALLS[name](block, inlet, x0)

    left_out = settled_recursion_failure(call)
    monkeypatch.setattr(delay, "np", NUMPY_UNDER_ANOTHER_NAME)
    made = settled_recursion_failure(call)
    assert made is not None and left_out is not None
    # The depth is the promise.  Which of the interpreter's checks meets the
    # limit first at that depth (a call, or a comparison inside NumPy's
    # argument parsing) may differ between runs.
    assert left_out[0] == made[0]
    for depth, message, entry in (left_out, made):
        assert message in {RECURSION_MESSAGE, "maximum recursion depth exceeded in comparison"}, message
