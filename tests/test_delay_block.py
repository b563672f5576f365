"""DelayBlock: construction, stepping, failure atomicity, the type's layout."""
import gc
import weakref

import numpy as np
import pytest

from velmorad.delay import DelayBlock

from conftest import STATE_LENGTH, bits, innermost_entry, state_of

MODULE_FILE = "velmorad/delay.cpp"
INIT = "velmorad.delay.DelayBlock.__init__"
STEP = "velmorad.delay.DelayBlock.step"


class Plain(np.ndarray):
    """A subclass that changes nothing, its buffer export included."""


def memmap_of(u, path):
    mapped = np.memmap(path / "inlet.f8", dtype=np.float64, mode="w+", shape=u.shape)
    mapped[:] = u
    return mapped


class TestConstruction:
    def test_state_is_a_private_float64_copy(self, x0):
        b = DelayBlock(x0, 0.25)
        x = state_of(b)
        assert x is not x0 and x.dtype == np.float64 and x.shape == (STATE_LENGTH,)
        assert x.flags.c_contiguous and x.flags.owndata
        np.testing.assert_array_equal(bits(x), bits(x0))
        x0[:] = -7.0
        assert state_of(b)[0] == 0.5

    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda: np.arange(STATE_LENGTH, dtype=np.int64), id="int64"),
            pytest.param(lambda: np.arange(2 * STATE_LENGTH, dtype=float)[::2], id="strided"),
            pytest.param(lambda: np.arange(STATE_LENGTH, dtype=">f8"), id="big-endian"),
            pytest.param(lambda: np.arange(STATE_LENGTH * 3, dtype=float).reshape(56, 3), id="56x3"),
            pytest.param(lambda: np.asfortranarray(np.arange(112.0).reshape(56, 2)), id="fortran"),
        ],
    )
    def test_converted_and_first_56_values_in_row_major_order(self, make):
        given = make()
        expected = np.ascontiguousarray(given, dtype=np.float64).ravel()[:STATE_LENGTH]
        np.testing.assert_array_equal(bits(state_of(DelayBlock(given, 1.0))), bits(expected))

    def test_nan_and_negative_zero_copied_bit_for_bit(self):
        given = np.full(STATE_LENGTH, -0.0)
        given[3] = np.frombuffer(np.uint64(0x7FF8_0000_DEAD_BEEF).tobytes(), np.float64)[0]
        np.testing.assert_array_equal(bits(state_of(DelayBlock(given, 1.0))), bits(given))

    def test_reinitialisation_replaces_the_state_array(self, block):
        old = state_of(block)
        block.__init__(np.zeros(STATE_LENGTH), 2.0)
        assert state_of(block) is not old and not state_of(block).any()

    @pytest.mark.parametrize("T", [3, 0, -2.5, float("nan"), np.float32(0.5), np.int8(4)])
    def test_any_number_is_accepted_as_time_constant(self, x0, inlet, T):
        """Stored as its float value, bit for bit, and stepped with it."""
        b, twin = DelayBlock(x0, T), DelayBlock(x0, float(T))
        np.testing.assert_array_equal(bits(b.__reduce__()[2][0]), bits(float(T)))
        np.testing.assert_array_equal(bits(b.step(inlet, 0.1)), bits(twin.step(inlet, 0.1)))

    def test_allocated_block_has_no_state(self):
        b = DelayBlock.__new__(DelayBlock)
        assert state_of(b) is None


class TestStep:
    def test_returns_a_new_outlet_each_call(self, block, inlet):
        y1 = block.step(inlet, 0.01)
        y2 = block.step(inlet, 0.01)
        assert y1 is not y2 and y1 is not state_of(block) and y1 is not inlet
        assert y1.dtype == np.float64 and y1.shape == (STATE_LENGTH,)
        before = bits(state_of(block))
        y2[:] = 1e9
        np.testing.assert_array_equal(bits(state_of(block)), before)

    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda u, path: u[::-1][::-1], id="view"),
            pytest.param(lambda u, path: np.repeat(u, 2)[::2], id="strided"),
            pytest.param(lambda u, path: u.view(Plain), id="ndarray-subclass"),
            pytest.param(memmap_of, id="memmap"),
            pytest.param(lambda u, path: u.astype(np.dtype(np.float64, metadata={"unit": "g/m3"})),
                         id="dtype-with-metadata"),
            pytest.param(lambda u, path: (u.setflags(write=False), u)[1], id="read-only"),
        ],
    )
    def test_views_and_subclasses_of_float64_accepted(self, x0, inlet, tmp_path, make):
        ref, other = DelayBlock(x0, 0.25), DelayBlock(x0, 0.25)
        u = make(inlet.copy(), tmp_path)
        given = bits(u)
        y = other.step(u, 0.1)
        assert type(y) is np.ndarray
        np.testing.assert_array_equal(bits(ref.step(inlet, 0.1)), bits(y))
        np.testing.assert_array_equal(bits(state_of(ref)), bits(state_of(other)))
        np.testing.assert_array_equal(bits(u), given)

    def test_subclass_exporting_its_own_buffer_is_validated_through_it(self, block, inlet):
        class Exporting(np.ndarray):
            def __buffer__(self, flags):
                return memoryview(self.view(np.ndarray).astype(np.float32))

        with pytest.raises(ValueError, match="expected 'DTYPE_t' but got 'float'"):
            block.step(inlet.view(Exporting), 0.1)

    def test_keywords_in_either_order(self, x0, inlet):
        a, b, c = (DelayBlock(x0, 0.5) for _ in range(3))
        expected = bits(a.step(inlet, 0.1))
        np.testing.assert_array_equal(bits(b.step(dt=0.1, u=inlet)), expected)
        np.testing.assert_array_equal(bits(c.step(inlet, dt=0.1)), expected)

    def test_construction_by_keyword(self, x0):
        assert state_of(DelayBlock(T=1.0, XINITTIME=x0)) is not None


def _step_twin_compare(failed, twin, inlet):
    """The failed block behaves exactly like an untouched twin (same x and T)."""
    np.testing.assert_array_equal(bits(state_of(failed)), bits(state_of(twin)))
    np.testing.assert_array_equal(bits(failed.step(inlet, 0.3)), bits(twin.step(inlet, 0.3)))
    np.testing.assert_array_equal(bits(state_of(failed)), bits(state_of(twin)))


class TestFailuresLeaveTheBlockAsItWas:
    INIT_FAILURES = [
        pytest.param((np.ones(55), 1.0), {}, ValueError, "XINITTIME must have length 56", 19, id="55"),
        pytest.param((np.ones(57), 1.0), {}, ValueError, "XINITTIME must have length 56", 19, id="57"),
        pytest.param((np.ones(56),), {}, TypeError,
                     "__init__() takes exactly 2 positional arguments (1 given)", 15, id="one-arg"),
        pytest.param((np.ones(56), 1.0, 2), {}, TypeError,
                     "__init__() takes exactly 2 positional arguments (3 given)", 15, id="three-args"),
        pytest.param((), {"T": 1.0}, TypeError,
                     "__init__() takes exactly 2 positional arguments (0 given)", 15, id="only-T"),
        pytest.param((), {"XINITTIME": np.ones(56)}, TypeError,
                     "__init__() takes exactly 2 positional arguments (1 given)", 15, id="only-X"),
        pytest.param((np.ones(56),), {"XINITTIME": np.ones(56)}, TypeError,
                     "__init__() got multiple values for keyword argument 'XINITTIME'", 15, id="twice"),
        pytest.param((np.ones(56),), {"t": 1.0}, TypeError,
                     "__init__() got an unexpected keyword argument 't'", 15, id="unexpected"),
        pytest.param((np.ones(56), "slow"), {}, TypeError, "must be real number, not str", 17, id="T-str"),
        pytest.param(([1.0] * 56, "slow"), {}, TypeError, "must be real number, not str", 17,
                     id="T-converted-before-X-checked"),
        pytest.param(([1.0] * 56, 1.0), {}, TypeError,
                     "Argument 'XINITTIME' has incorrect type (expected numpy.ndarray, got list)",
                     None, id="list"),
        pytest.param((np.array(["a"] * 56), 1.0), {}, ValueError, "could not convert", 21, id="strings"),
    ]

    @pytest.mark.parametrize("args, kwargs, exc, message, line", INIT_FAILURES)
    def test_init(self, x0, inlet, args, kwargs, exc, message, line):
        failed, twin = DelayBlock(x0, 0.25), DelayBlock(x0, 0.25)
        x_before = state_of(failed)
        with pytest.raises(exc) as info:
            failed.__init__(*args, **kwargs)
        assert message in str(info.value)
        if line is None:  # parameter type checks add no entry of the module
            assert innermost_entry(info.value)[2] != INIT
        else:
            assert innermost_entry(info.value) == (MODULE_FILE, line, INIT)
        assert state_of(failed) is x_before
        _step_twin_compare(failed, twin, inlet)

    STEP_FAILURES = [
        pytest.param((np.ones(55), 1.0), {}, ValueError, "u must have length 56", 48, id="55"),
        pytest.param((np.ones(56, np.float32), 1.0), {}, ValueError,
                     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'", 29, id="float32"),
        pytest.param((np.ones((56, 1)), 1.0), {}, ValueError,
                     "Buffer has wrong number of dimensions (expected 1, got 2)", 29, id="2d"),
        pytest.param((np.array(1.0), 1.0), {}, ValueError,
                     "Buffer has wrong number of dimensions (expected 1, got 0)", 29, id="0d"),
        pytest.param((np.ones(56), "x"), {}, TypeError, "must be real number, not str", 31, id="dt-str"),
        pytest.param(({}, "x"), {}, TypeError, "must be real number, not str", 31, id="dt-before-u"),
        pytest.param(([1.0] * 56, 1.0), {}, TypeError,
                     "Argument 'u' has incorrect type (expected numpy.ndarray, got list)", None, id="list"),
        pytest.param((), {"dt": 1.0}, TypeError,
                     "step() takes exactly 2 positional arguments (0 given)", 29, id="only-dt"),
        pytest.param((np.ones(56), 1.0, 1.0), {}, TypeError,
                     "step() takes exactly 2 positional arguments (3 given)", 29, id="three"),
        pytest.param((np.ones(56),), {"u": np.ones(56)}, TypeError,
                     "step() got multiple values for keyword argument 'u'", 29, id="twice"),
        pytest.param((np.ones(56), 1.0), {"k": 1, "j": 2}, TypeError,
                     "step() got an unexpected keyword argument 'k'", 29, id="first-offender"),
    ]

    @pytest.mark.parametrize("args, kwargs, exc, message, line", STEP_FAILURES)
    def test_step(self, x0, inlet, args, kwargs, exc, message, line):
        failed, twin = DelayBlock(x0, 0.25), DelayBlock(x0, 0.25)
        with pytest.raises(exc) as info:
            failed.step(*args, **kwargs)
        assert message in str(info.value)
        if line is None:
            assert innermost_entry(info.value)[2] != STEP
        else:
            assert innermost_entry(info.value) == (MODULE_FILE, line, STEP)
        _step_twin_compare(failed, twin, inlet)


class FakeNumpy:
    """Stands in for the module-level `np`, with chosen results."""

    float64 = np.float64

    def __init__(self, contiguous=None, zeros=None):
        self._contiguous = contiguous or np.ascontiguousarray
        self._zeros = zeros or np.zeros

    def ascontiguousarray(self, a, dtype):
        return self._contiguous(a, dtype=dtype)

    def zeros(self, n, dtype):
        return self._zeros(n, dtype=dtype)


def _readonly(a):
    a.setflags(write=False)
    return a


BAD_RESULTS = {
    "none": lambda a, dtype: None,
    "list": lambda a, dtype: [0.0] * 56,
    "short": lambda a, dtype: np.zeros(10),
    "strided": lambda a, dtype: np.zeros(112)[::2],
    "reversed": lambda a, dtype: np.zeros(56)[::-1],
    "float32": lambda a, dtype: np.zeros(56, np.float32),
    "2d-empty": lambda a, dtype: np.zeros((56, 0)),
}


class TestInputsThatCannotReachTheKernel:
    """Whatever the caller or a replaced `np` hands over, nothing is read or
    written out of bounds: each case ends in an exception and an unchanged block."""

    @pytest.mark.parametrize(
        "args, exc",
        [
            pytest.param((None, 1.0), TypeError, id="XINITTIME-None"),
            pytest.param((np.array(1.0), 1.0), ValueError, id="0d"),
            pytest.param((np.zeros((56, 0)), 1.0), ValueError, id="56x0"),
        ],
    )
    def test_init_inputs(self, x0, inlet, args, exc):
        failed, twin = DelayBlock(x0, 0.25), DelayBlock(x0, 0.25)
        with pytest.raises(exc):
            failed.__init__(*args)
        _step_twin_compare(failed, twin, inlet)

    def test_step_with_none(self, block):
        with pytest.raises(TypeError) as info:
            block.step(None, 1.0)
        assert innermost_entry(info.value) == (MODULE_FILE, 48, STEP)

    @pytest.mark.parametrize("bad", BAD_RESULTS)
    @pytest.mark.parametrize("which", ["ascontiguousarray", "zeros"])
    def test_replaced_numpy_functions(self, module, monkeypatch, x0, inlet, which, bad):
        failed, twin = DelayBlock(x0, 0.25), DelayBlock(x0, 0.25)
        fake = FakeNumpy(**{"contiguous" if which == "ascontiguousarray" else "zeros": BAD_RESULTS[bad]})
        monkeypatch.setattr(module, "np", fake)
        for call in (lambda: failed.__init__(np.ones(56), 9.0), lambda: failed.step(inlet, 0.5)):
            with pytest.raises((TypeError, ValueError)):
                call()
        monkeypatch.undo()
        _step_twin_compare(failed, twin, inlet)

    def test_converted_array_shrunk_while_the_outlet_is_made(self, module, monkeypatch, x0, inlet):
        converted = []

        def keep(a, dtype):
            converted.append(np.array(a, dtype=dtype))
            return converted[-1]

        def shrink_then_zeros(n, dtype):
            converted[-1].resize(10, refcheck=False)
            return np.zeros(n, dtype=dtype)

        failed, twin = DelayBlock(x0, 0.25), DelayBlock(x0, 0.25)
        monkeypatch.setattr(module, "np", FakeNumpy(contiguous=keep, zeros=shrink_then_zeros))
        with pytest.raises(ValueError, match="at least 56"):
            failed.step(inlet, 0.5)
        with pytest.raises(ValueError, match="at least 56"):
            failed.__init__(np.ones(56), 9.0)
        monkeypatch.undo()
        _step_twin_compare(failed, twin, inlet)

    def test_read_only_outlet_refused(self, module, monkeypatch, block, inlet):
        monkeypatch.setattr(module, "np", FakeNumpy(zeros=lambda n, dtype: _readonly(np.zeros(n))))
        with pytest.raises(ValueError, match="writable"):
            block.step(inlet, 0.5)
        with pytest.raises(ValueError, match="writable"):
            block.__init__(np.ones(56), 1.0)

    def test_uninitialised_block_refuses_to_step(self, inlet):
        b = DelayBlock.__new__(DelayBlock)
        with pytest.raises(ValueError, match="no state") as info:
            b.step(inlet, 0.1)
        assert innermost_entry(info.value) == (MODULE_FILE, 54, STEP)
        assert state_of(b) is None

    @pytest.mark.parametrize("self_arg", [3, None, np.ones(56), object()])
    def test_step_through_the_class_needs_a_block(self, inlet, self_arg):
        with pytest.raises(TypeError):
            DelayBlock.step(self_arg, inlet, 0.1)


class TestType:
    def test_names_and_documentation(self):
        assert DelayBlock.__module__ == "velmorad.delay"
        assert DelayBlock.__name__ == DelayBlock.__qualname__ == "DelayBlock"
        assert DelayBlock.__doc__ == "\n    First-order delay on ASM2d states (mass-based).\n    "
        lines = DelayBlock.step.__doc__.split("\n")
        assert len(lines) == 15 and lines[0] == "" and lines[-1] == " " * 8
        assert lines[1] == " " * 8 + "Advance the delay block by dt [days]."
        assert lines[6] == " " * 12 + "Inlet 56-state ASM2d vector."
        assert lines[12] == " " * 8 + "y : (56,) ndarray"

    def test_flags(self):
        flags = DelayBlock.__flags__
        for bit in (1 << 10, 1 << 14, 1 << 8):  # base type, collector, immutable
            assert flags & bit
        assert not flags & (1 << 9)  # a static type, not a heap type

    def test_fields_are_not_attributes(self, block):
        for name in ("x", "T"):
            with pytest.raises(AttributeError):
                getattr(block, name)
        with pytest.raises(AttributeError):
            block.anything = 1
        with pytest.raises(TypeError):
            weakref.ref(block)
        with pytest.raises(TypeError):
            DelayBlock.step = None

    def test_python_subclass_gets_dict_and_weakrefs(self, x0, inlet):
        class Tank(DelayBlock):
            pass

        t = Tank(x0, 0.5)
        t.label = "primary"
        assert weakref.ref(t)() is t
        assert t.step(inlet, 0.1).shape == (STATE_LENGTH,)

    def test_cycles_are_collected(self, x0):
        class Tank(DelayBlock):
            pass

        t = Tank(x0, 0.5)
        t.me = t
        probe = weakref.ref(t)
        del t
        gc.collect()
        assert probe() is None
