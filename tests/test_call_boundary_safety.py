"""Hostile callers at the call boundary: Python code that runs inside a call
(a NumPy function, a buffer export or release, a key's __eq__) must not make
the module read or write memory it no longer owns, nor refuse valid input."""
import numpy as np
import pytest

from velmorad import delay
from velmorad.delay import DelayBlock

from conftest import CHECKSUM, STATE_LENGTH, bits, state_of


class Retyping(np.ndarray):
    """Runs `action` from inside its own buffer export."""

    action = None

    def __buffer__(self, flags):
        view = memoryview(self.view(np.ndarray))
        if Retyping.action is not None:
            Retyping.action()
        return view


CHANGES = {
    "shrunk": lambda a: a.resize(1, refcheck=False),
    "moved": lambda a: a.resize(4096, refcheck=False),
    "retyped": lambda a: setattr(a, "dtype", np.int64),
    "read-only": lambda a: a.setflags(write=False),
}


@pytest.mark.filterwarnings("ignore:Setting the dtype:DeprecationWarning")
@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("target", ["outlet", "converted-inlet"])
def test_layouts_are_read_after_the_last_python_call(monkeypatch, x0, inlet, target, change):
    """The outlet's own buffer export is the last Python code before the
    kernel; from there it changes the outlet or the converted inlet."""
    made = {}

    class FakeNP:
        float64 = np.float64

        def ascontiguousarray(self, a, dtype=None):
            made["converted-inlet"] = np.array(a, dtype=dtype)
            return made["converted-inlet"]

        def zeros(self, n, dtype=None):
            made["outlet"] = Retyping((n,), dtype=dtype)  # owns its data: resizable
            made["outlet"][...] = 0.0
            Retyping.action = lambda: CHANGES[change](made[target])
            return made["outlet"]

    block, twin = DelayBlock(x0, 0.25), DelayBlock(x0, 0.25)
    monkeypatch.setattr(delay, "np", FakeNP())
    monkeypatch.setattr(Retyping, "action", None)
    try:
        y = block.step(inlet, 0.5)
    except ValueError as e:
        assert "must give" in str(e) and (change, target) != ("read-only", "converted-inlet")
        np.testing.assert_array_equal(bits(state_of(block)), bits(state_of(twin)))
    else:
        # A move leaves arrays the kernel may use, and so does a read-only
        # inlet: it read and wrote the arrays where they are now.
        assert change == "moved" or (change, target) == ("read-only", "converted-inlet")
        assert y is made["outlet"]
        monkeypatch.undo()
        expected = twin.step(inlet, 0.5)
        got = y.view(np.ndarray)[:STATE_LENGTH]
        if change == "moved" and target == "outlet" or change == "read-only":
            np.testing.assert_array_equal(bits(got), bits(expected))


class Flaky(str):
    """A keyword that equals a parameter name the first time it is asked only."""

    def __hash__(self):
        return 12345

    def __eq__(self, other):
        type(self).answers += 1
        return type(self).answers == 1

    __ne__ = object.__ne__


@pytest.mark.parametrize("answers_before", [0, 1])
def test_keyword_whose_equality_changes_its_answer(answers_before):
    cls = type("FlakyKey", (Flaky,), {"answers": answers_before})
    kwargs = {cls("XINITTIME"): np.ones(STATE_LENGTH), "T": 1.0}
    try:
        block = DelayBlock(**kwargs)
    except TypeError as e:
        assert "__init__()" in str(e)
    else:
        np.testing.assert_array_equal(state_of(block), np.ones(STATE_LENGTH))


class MutatingKey(str):
    """A keyword whose comparison empties the dict it came in."""

    victim = None

    def __hash__(self):
        return 54321

    def __eq__(self, other):
        if MutatingKey.victim is not None:
            MutatingKey.victim.clear()
        return False

    __ne__ = object.__ne__


def test_keyword_comparison_that_empties_the_keyword_dict():
    kwargs = {MutatingKey("zz"): 1.0, "T": 1.0}
    MutatingKey.victim = kwargs
    try:
        with pytest.raises(TypeError, match="unexpected keyword argument 'zz'"):
            DelayBlock.__init__(DelayBlock.__new__(DelayBlock), np.ones(STATE_LENGTH), **kwargs)
    finally:
        MutatingKey.victim = None


def test_a_later_key_naming_the_same_open_parameter_binds_it():
    class Alias(str):
        def __hash__(self):
            return 777

        def __eq__(self, other):
            return str.__eq__(self, other) or other == "T"

        __ne__ = object.__ne__

    kwargs = {"XINITTIME": np.ones(STATE_LENGTH), Alias("tau"): 5.0}
    block = DelayBlock(**kwargs)
    ref = DelayBlock(np.ones(STATE_LENGTH), 5.0)
    u = np.full(STATE_LENGTH, 2.0)
    np.testing.assert_array_equal(bits(block.step(u, 1.0)), bits(ref.step(u, 1.0)))


def unaligned(values):
    raw = bytearray(STATE_LENGTH * 8 + 1)
    a = np.frombuffer(raw, np.float64, offset=1, count=STATE_LENGTH)
    a[:] = values
    return a


def test_unaligned_arrays_are_valid_input(x0, inlet):
    ux, uu = unaligned(x0), unaligned(inlet)
    assert not ux.flags.aligned and ux.flags.c_contiguous
    block, ref = DelayBlock(ux, 0.25), DelayBlock(x0, 0.25)
    np.testing.assert_array_equal(bits(state_of(block)), bits(x0))
    for _ in range(3):
        np.testing.assert_array_equal(bits(block.step(uu, 0.1)), bits(ref.step(inlet, 0.1)))
    np.testing.assert_array_equal(bits(state_of(block)), bits(state_of(ref)))


def test_unaligned_outlet_from_a_replaced_numpy(monkeypatch, x0, inlet):
    class FakeNP:
        float64 = np.float64
        ascontiguousarray = staticmethod(lambda a, dtype=None: unaligned(np.asarray(a, dtype)))
        zeros = staticmethod(lambda n, dtype=None: unaligned(np.zeros(n)))

    ref = DelayBlock(x0, 0.25)
    expected = ref.step(inlet, 0.1)
    monkeypatch.setattr(delay, "np", FakeNP())
    block = DelayBlock(x0, 0.25)
    y = block.step(inlet, 0.1)
    assert not y.flags.aligned
    np.testing.assert_array_equal(bits(y), bits(expected))
    np.testing.assert_array_equal(bits(state_of(block)), bits(state_of(ref)))


def counting_subclass(own):
    """An ndarray subclass defining the buffer methods named in `own`, each
    counting its calls in the class's `calls`; the other stays NumPy's."""
    calls = {"__buffer__": 0, "__release_buffer__": 0}

    def __buffer__(self, flags):
        calls["__buffer__"] += 1
        return super(cls, self).__buffer__(flags)

    def __release_buffer__(self, view):
        calls["__release_buffer__"] += 1
        view.release()

    methods = {"__buffer__": __buffer__, "__release_buffer__": __release_buffer__}
    cls = type("Counting", (np.ndarray,), {name: methods[name] for name in own})
    cls.calls = calls
    return cls


def refused(call):
    with pytest.raises(ValueError):
        call()


# What each path does with an argument of the subclass, and how many buffer
# views of it the path takes.
VIEW_TAKING_PATHS = [
    pytest.param(lambda block, a: DelayBlock(a, 0.25), 0, id="construction"),
    pytest.param(lambda block, a: block.__init__(a, 0.25), 0, id="re-initialisation"),
    pytest.param(lambda block, a: block.step(a, 0.1), 1, id="step"),
    pytest.param(lambda block, a: refused(lambda: block.step(a[:-1], 0.1)), 1,
                 id="step-refusing-the-length"),
    pytest.param(lambda block, a: (block.__setstate__((0.25, a)), block.step(a, 0.1)), 1,
                 id="setstate-then-step"),
    pytest.param(lambda block, a: delay.__pyx_unpickle_DelayBlock(DelayBlock, CHECKSUM, (0.25, a))
                 .step(np.ones(STATE_LENGTH), 0.1), 0, id="unpickle-then-step"),
]


@pytest.mark.parametrize("path, views", VIEW_TAKING_PATHS)
@pytest.mark.parametrize("own", [("__buffer__", "__release_buffer__"), ("__release_buffer__",)],
                         ids=["both", "release-only"])
def test_every_view_taken_of_a_subclass_is_released_through_it(x0, own, path, views):
    """A subclass that defines __release_buffer__ is told of every release,
    also when its __buffer__ is NumPy's: then the view is taken for real,
    not read off the array's fields."""
    Counting = counting_subclass(own)
    a = x0.copy().view(Counting)
    path(DelayBlock(x0, 0.25), a)
    assert Counting.calls["__release_buffer__"] == views
    if "__buffer__" in own:
        assert Counting.calls["__buffer__"] == views
