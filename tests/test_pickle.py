"""Pickling, copying and unpickling blocks: the reduce value, the state
writer, checksum handling, refusals with their traceback entries, and the
standard clients (pickle at every protocol, copy, worker processes)."""
import concurrent.futures
import copy
import multiprocessing
import pickle
import subprocess
import sys
import textwrap
import traceback
import warnings

import numpy as np
import pytest

from velmorad import delay
from velmorad.delay import DelayBlock

from conftest import ACCEPTED_CHECKSUMS, CHECKSUM, STATE_LENGTH, bits, state_of

STRINGSOURCE = "<stringsource>"
REDUCE = "velmorad.delay.DelayBlock.__reduce_cython__"
SETSTATE = "velmorad.delay.DelayBlock.__setstate_cython__"
UNPICKLE = "velmorad.delay.__pyx_unpickle_DelayBlock"
SET_STATE = "velmorad.delay.__pyx_unpickle_DelayBlock__set_state"
unpickle = delay.__pyx_unpickle_DelayBlock


def module_entries(exc):
    """(file, line, function) of the module's own traceback entries, outer first."""
    return [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == STRINGSOURCE or f.name.startswith("velmorad.delay")]


def inlet_series(n, seed=7):
    rng = np.random.default_rng(seed)
    u = rng.uniform(0.0, 50.0, size=(n, STATE_LENGTH))
    u[:, 37] = rng.uniform(1e3, 3e4, size=n)
    return u


def assert_same_behaviour(a, b, steps=5):
    assert a.__reduce__()[2][0] == b.__reduce__()[2][0]
    for u in inlet_series(steps):
        np.testing.assert_array_equal(bits(a.step(u, 0.01)), bits(b.step(u, 0.01)))
    np.testing.assert_array_equal(bits(state_of(a)), bits(state_of(b)))


class Tank(DelayBlock):
    """A user subclass with instance attributes."""


class SlottedTank(DelayBlock):
    __slots__ = ("label",)


class TestReduceValue:
    def test_initialised_block_gives_the_three_item_form(self, block):
        f, args, state = block.__reduce__()
        assert f is unpickle and args == (DelayBlock, CHECKSUM, None)
        assert type(state) is tuple and len(state) == 2
        assert type(state[0]) is float and state[0] == 0.25
        assert state[1] is state_of(block)

    def test_allocated_block_gives_the_two_item_form(self):
        value = DelayBlock.__new__(DelayBlock).__reduce__()
        assert value == (unpickle, (DelayBlock, CHECKSUM, (0.0, None)))

    def test_subclass_carries_its_instance_dict(self, x0):
        t = Tank(x0, 0.5)
        assert len(t.__reduce__()[2]) == 2  # empty dict: not carried
        t.label = "primary"
        f, args, state = t.__reduce__()
        assert args == (Tank, CHECKSUM, None) and state[2] == {"label": "primary"}

    def test_uninitialised_subclass_with_attributes_uses_setstate(self):
        t = Tank.__new__(Tank)
        t.label = "spare"
        f, args, state = t.__reduce__()
        assert args == (Tank, CHECKSUM, None) and state == (0.0, None, {"label": "spare"})

    def test_class_dictionary_after_import(self):
        names = set(vars(DelayBlock))
        assert {"__reduce__", "__setstate__", "step"} <= names
        assert DelayBlock.__reduce__.__name__ == "__reduce_cython__"
        assert DelayBlock.__setstate__.__name__ == "__setstate_cython__"

    def test_name_is_looked_up_at_every_call(self, block, monkeypatch):
        monkeypatch.delitem(vars(delay), "__pyx_unpickle_DelayBlock")
        with pytest.raises(NameError, match="name '__pyx_unpickle_DelayBlock' is not defined") as info:
            block.__reduce__()
        assert module_entries(info.value)[-1] == (STRINGSOURCE, 13, REDUCE)
        replacement = object()
        monkeypatch.setitem(vars(delay), "__pyx_unpickle_DelayBlock", replacement)
        assert block.__reduce__()[0] is replacement
        assert DelayBlock.__new__(DelayBlock).__reduce__()[0] is replacement


def dict_property(value_or_error):
    def get(self):
        if isinstance(value_or_error, BaseException):
            raise value_or_error
        return value_or_error
    return property(get)


class Falsy:
    def __bool__(self):
        raise RuntimeError("no truth")


@pytest.mark.parametrize(
    "dict_value, outcome",
    [
        pytest.param(AttributeError("gone"), 2, id="attribute-error-is-absence"),
        pytest.param(None, 2, id="none"),
        pytest.param({}, 2, id="empty"),
        pytest.param({"a": 1}, 3, id="non-empty"),
        pytest.param(KeyError("boom"), (KeyError, 6), id="other-error"),
        pytest.param(Falsy(), (RuntimeError, 7), id="truth-fails"),
    ],
)
def test_reduce_dict_lookup(x0, dict_value, outcome):
    cls = type("Odd", (DelayBlock,), {"__dict__": dict_property(dict_value)})
    b = cls(x0, 1.0)
    if isinstance(outcome, int):
        assert len(b.__reduce__()[2]) == outcome
    else:
        exc, line = outcome
        with pytest.raises(exc) as info:
            b.__reduce__()
        assert module_entries(info.value)[-1] == (STRINGSOURCE, line, REDUCE)


class TestRoundTrips:
    @pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
    def test_every_protocol(self, block, protocol):
        restored = pickle.loads(pickle.dumps(block, protocol))
        assert type(restored) is DelayBlock
        assert restored.__reduce__()[2][0] == 0.25
        assert_same_behaviour(restored, block)

    def test_protocol_5_out_of_band(self, block):
        twin = copy.deepcopy(block)
        buffers = []
        data = pickle.dumps(block, 5, buffer_callback=buffers.append)
        assert buffers, "the state array should travel out of band"
        # In process the buffers are the block's own memory: zero copy.
        shared = pickle.loads(data, buffers=buffers)
        assert np.shares_memory(state_of(shared), state_of(block))
        # Over a transport they arrive as fresh writable memory.
        restored = pickle.loads(data, buffers=[bytearray(b.raw()) for b in buffers])
        assert not np.shares_memory(state_of(restored), state_of(block))
        assert_same_behaviour(restored, twin)

    def test_read_only_out_of_band_state_is_refused_by_step(self, block, inlet):
        buffers = []
        data = pickle.dumps(block, 5, buffer_callback=buffers.append)
        restored = pickle.loads(data, buffers=[bytes(b.raw()) for b in buffers])
        with pytest.raises(ValueError, match="DelayBlock state must be a writable"):
            restored.step(inlet, 0.1)

    @pytest.mark.parametrize("T", [0.0, -0.0, float("nan"), float("inf"), 1e-300, -3.0])
    def test_time_constant_bits_survive(self, x0, T):
        restored = pickle.loads(pickle.dumps(DelayBlock(x0, T)))
        assert bits(restored.__reduce__()[2][0]) == bits(T)

    def test_uninitialised_block(self):
        restored = pickle.loads(pickle.dumps(DelayBlock.__new__(DelayBlock)))
        assert state_of(restored) is None and restored.__reduce__()[1][2] == (0.0, None)

    def test_subclass_with_attributes(self, x0):
        t = Tank(x0, 0.5)
        t.label, t.tags = "primary", ["a"]
        restored = pickle.loads(pickle.dumps(t))
        assert type(restored) is Tank and vars(restored) == {"label": "primary", "tags": ["a"]}
        assert_same_behaviour(restored, t)

    def test_subclass_with_slots_keeps_the_block_state(self, x0):
        # The pickle form carries T, x and an instance dict; slots are not part
        # of it, so a slotted subclass comes back with its slots unset.
        s = SlottedTank(x0, 0.5)
        s.label = "primary"
        restored = pickle.loads(pickle.dumps(s))
        assert type(restored) is SlottedTank and not hasattr(restored, "label")
        assert_same_behaviour(restored, s)

    def test_nested_containers_keep_sharing(self, x0):
        a, b = DelayBlock(x0, 0.1), Tank(x0, 0.2)
        plant = {"train": [a, b, a], "pair": (b, {"again": a})}
        restored = pickle.loads(pickle.dumps(plant))
        assert restored["train"][0] is restored["train"][2] is restored["pair"][1]["again"]
        assert restored["train"][1] is restored["pair"][0]
        assert_same_behaviour(restored["train"][0], a)
        assert_same_behaviour(restored["train"][1], b)

    def test_shallow_copy_shares_the_state_and_deep_copy_does_not(self, block, inlet):
        shallow, deep = copy.copy(block), copy.deepcopy(block)
        assert state_of(shallow) is state_of(block)
        assert state_of(deep) is not state_of(block)
        np.testing.assert_array_equal(bits(state_of(deep)), bits(state_of(block)))
        before = state_of(block).copy()
        shallow.step(inlet, 0.1)
        assert not np.array_equal(state_of(block), before)  # shared: moved too
        np.testing.assert_array_equal(state_of(deep), before)


def step_in_worker(payload):
    """Worker: unpickle the blocks, step them over the inlets, send back outlets and blocks."""
    blocks, inlets = pickle.loads(payload)
    outlets = [[b.step(u, 0.01) for u in inlets] for b in blocks]
    return pickle.dumps((outlets, blocks))


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_blocks_stepped_in_worker_processes(x0, method):
    blocks = [DelayBlock(x0 * (i + 1), 0.05 * (i + 1)) for i in range(3)] + [Tank(x0, 0.3)]
    inlets = inlet_series(20)
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        with warnings.catch_warnings():
            # fork from a process that has threads (pytest's) warns; the
            # workers here only unpickle and step.
            warnings.simplefilter("ignore", DeprecationWarning)
            outlets, returned = pickle.loads(pool.submit(step_in_worker, pickle.dumps((blocks, inlets))).result())
    for b, theirs, back in zip(blocks, outlets, returned):
        ours = [b.step(u, 0.01) for u in inlets]
        np.testing.assert_array_equal(bits(np.array(theirs)), bits(np.array(ours)))
        np.testing.assert_array_equal(bits(state_of(back)), bits(state_of(b)))




def test_pickle_loads_in_a_fresh_interpreter(tmp_path, x0, inlet):
    b = DelayBlock(x0, 0.75)
    b.step(inlet, 0.1)
    path = tmp_path / "block.pkl"
    path.write_bytes(pickle.dumps(b, 2))
    child = textwrap.dedent(f"""
        import pickle, sys, numpy as np
        b = pickle.loads(open({str(path)!r}, "rb").read())
        u = np.array({inlet.tolist()!r})
        sys.stdout.write(b.step(u, 0.1).tobytes().hex())
    """)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert bytes.fromhex(done.stdout) == b.step(inlet, 0.1).tobytes()


def test_stored_pickle_stream_is_stable(x0):
    """The opcodes name the module function and the class by module and name,
    so stored pickles keep loading as long as these names stay."""
    data = pickle.dumps(DelayBlock(x0, 0.75), 2)
    assert b"velmorad.delay\n__pyx_unpickle_DelayBlock" in data
    assert b"velmorad.delay\nDelayBlock" in data
    restored = pickle.loads(data)
    assert restored.__reduce__()[2][0] == 0.75


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class SubInt(int):
    pass


class RaisingInt:
    def __int__(self):
        raise ArithmeticError("no int")


class TestUnpickleChecksum:
    @pytest.mark.parametrize("checksum", [*ACCEPTED_CHECKSUMS, SubInt(CHECKSUM),
                                          float(CHECKSUM) + 0.9, IntLike(0xBE1B9B7),
                                          True + 0x20D3345])
    def test_accepted(self, checksum):
        b = unpickle(DelayBlock, checksum, None)
        assert type(b) is DelayBlock and b.__reduce__()[1][2] == (0.0, None)

    @pytest.mark.parametrize(
        "checksum, shown",
        [(0, "0x0"), (-1, "0xffffffff"), (1, "0x1"), (-(2**31), "0x80000000"),
         (2**31 - 1, "0x7fffffff"), (CHECKSUM + 1, "0x8db9111")],
    )
    def test_refused_with_pickle_error(self, checksum, shown):
        with pytest.raises(pickle.PickleError) as info:
            unpickle(DelayBlock, checksum, None)
        assert str(info.value) == (
            f"Incompatible checksums ({shown} vs (0x8db9110, 0xbe1b9b7, 0x20d3346) = (T, x))")
        assert module_entries(info.value) == [(STRINGSOURCE, 6, UNPICKLE)]

    @pytest.mark.parametrize(
        "checksum, exc, message",
        [
            (2**31, OverflowError, "signed 32-bit"),
            (-(2**31) - 1, OverflowError, "signed 32-bit"),
            (2**100, OverflowError, "signed 32-bit"),
            ("148607248", TypeError, "an integer is required"),
            (None, TypeError, "an integer is required"),
            (IntLike(1.5), TypeError, r"__int__ returned non-int \(type float\)"),
            (IntLike(None), TypeError, r"__int__ returned non-int \(type NoneType\)"),
            (RaisingInt(), ArithmeticError, "no int"),
            (IntLike(2**40), OverflowError, "signed 32-bit"),
        ],
    )
    def test_conversion_failures(self, checksum, exc, message):
        with pytest.raises(exc, match=message) as info:
            unpickle(DelayBlock, checksum, None)
        assert module_entries(info.value) == [(STRINGSOURCE, 4, UNPICKLE)]

    def test_int_subclass_from_int_warns(self):
        with pytest.warns(DeprecationWarning, match=r"__int__ returned non-int \(type SubInt\)"):
            unpickle(DelayBlock, IntLike(SubInt(CHECKSUM)), None)
        with warnings.catch_warnings():
            warnings.simplefilter("error", DeprecationWarning)
            with pytest.raises(DeprecationWarning) as info:
                unpickle(DelayBlock, IntLike(SubInt(CHECKSUM)), None)
        assert module_entries(info.value) == [(STRINGSOURCE, 4, UNPICKLE)]

    def test_pickle_module_unavailable(self, monkeypatch):
        monkeypatch.delattr(pickle, "PickleError")
        with pytest.raises(AttributeError) as info:
            unpickle(DelayBlock, 0, None)
        assert module_entries(info.value) == [(STRINGSOURCE, 6, UNPICKLE)]


class TestUnpickleRefusals:
    @pytest.mark.parametrize(
        "args, kwargs, exc, message, entries",
        [
            pytest.param((DelayBlock, CHECKSUM), {}, TypeError,
                         r"__pyx_unpickle_DelayBlock\(\) takes exactly 3 positional arguments \(2 given\)",
                         [(STRINGSOURCE, 4, UNPICKLE)], id="two-args"),
            pytest.param((DelayBlock,), {"__pyx_state": None}, TypeError, r"\(1 given\)",
                         [(STRINGSOURCE, 4, UNPICKLE)], id="checksum-missing"),
            pytest.param((DelayBlock, CHECKSUM, None, None), {}, TypeError,
                         r"__pyx_unpickle_DelayBlock\(\) takes exactly 3 positional arguments \(4 given\)",
                         [(STRINGSOURCE, 4, UNPICKLE)], id="four-args"),
            pytest.param((DelayBlock, CHECKSUM, None), {"extra": 1}, TypeError,
                         r"__pyx_unpickle_DelayBlock\(\) got an unexpected keyword argument 'extra'",
                         [(STRINGSOURCE, 4, UNPICKLE)], id="unexpected-keyword"),
            pytest.param((DelayBlock, 0, [1.0]), {}, TypeError,
                         r"Argument '__pyx_state' has incorrect type \(expected tuple, got list\)",
                         [], id="state-list-before-checksum"),
            pytest.param((DelayBlock, CHECKSUM, type("T", (tuple,), {})((1.0, None))), {}, TypeError,
                         r"expected tuple, got T\)", [], id="state-tuple-subclass"),
            pytest.param((int, CHECKSUM, None), {}, TypeError, r"int is not a subtype of velmorad.delay.DelayBlock",
                         [(STRINGSOURCE, 7, UNPICKLE)], id="foreign-class"),
            pytest.param((3, CHECKSUM, None), {}, TypeError, r"is not a type object",
                         [(STRINGSOURCE, 7, UNPICKLE)], id="not-a-class"),
            pytest.param((DelayBlock, CHECKSUM, (1.0, [1.0])), {}, TypeError,
                         r"Cannot convert list to numpy.ndarray",
                         [(STRINGSOURCE, 9, UNPICKLE), (STRINGSOURCE, 12, SET_STATE)], id="bad-x"),
        ],
    )
    def test_table(self, args, kwargs, exc, message, entries):
        with pytest.raises(exc, match=message) as info:
            unpickle(*args, **kwargs)
        assert module_entries(info.value) == entries

    def test_keywords(self, x0):
        state = (0.5, np.ascontiguousarray(x0))
        b = unpickle(__pyx_state=state, __pyx_checksum=CHECKSUM, __pyx_type=Tank)
        assert type(b) is Tank and b.__reduce__()[2][0] == 0.5

    def test_abstract_subclass_is_refused(self):
        import abc

        class Abstract(DelayBlock, metaclass=abc.ABCMeta):
            @abc.abstractmethod
            def run(self): ...

        with pytest.raises(TypeError, match="abstract"):
            unpickle(Abstract, CHECKSUM, None)


class TestSetState:
    def test_writes_fields(self, block, x0):
        new_x = np.arange(56.0)
        assert block.__setstate__((2.5, new_x)) is None
        assert state_of(block) is new_x and block.__reduce__()[2][0] == 2.5
        block.__setstate__((3.5, None))
        assert state_of(block) is None and block.__reduce__() == (unpickle, (DelayBlock, CHECKSUM, (3.5, None)))

    @pytest.mark.parametrize("extra", [{}, None, 0, (), ""])
    @pytest.mark.parametrize("cls", [DelayBlock, Tank])
    def test_false_third_entry_is_ignored(self, x0, cls, extra):
        """T and x are written; a false third entry leaves the instance dict
        as it was, and the entries after it are not read."""
        b = cls(x0, 0.25)
        if cls is Tank:
            b.label = "kept"
        b.__setstate__((1.5, None, extra, "ignored", "too"))
        assert state_of(b) is None
        if cls is Tank:
            assert vars(b) == {"label": "kept"}
            assert b.__reduce__() == (unpickle, (Tank, CHECKSUM, None), (1.5, None, {"label": "kept"}))
        else:
            assert b.__reduce__() == (unpickle, (DelayBlock, CHECKSUM, (1.5, None)))

    def test_third_entry_fills_the_instance_dict(self, x0):
        t = Tank(x0, 1.0)
        t.__setstate__((1.0, None, {"a": 1}, "ignored"))
        assert vars(t) == {"a": 1}

    def test_instance_dict_that_is_not_a_dict_is_updated_through_update(self, x0):
        calls = []

        class Recorder(dict):
            def update(self, other):
                calls.append(other)

        t = Tank(x0, 1.0)
        t.__dict__ = Recorder()
        t.__setstate__((1.0, None, {"a": 1}))
        assert calls == [{"a": 1}]

    @pytest.mark.parametrize(
        "state, exc, message, entries, T_after, x_after_is_none",
        [
            pytest.param(None, TypeError, "cannot pass None into a C function argument that is declared 'not None'",
                         [(STRINGSOURCE, 17, SETSTATE)], 0.25, False, id="none"),
            pytest.param([1.0, None], TypeError, "Expected tuple, got list",
                         [(STRINGSOURCE, 17, SETSTATE)], 0.25, False, id="list"),
            pytest.param(type("T", (tuple,), {})((1.0, None)), TypeError, "Expected tuple, got T",
                         [(STRINGSOURCE, 17, SETSTATE)], 0.25, False, id="tuple-subclass"),
            pytest.param((1.0, [1.0]), TypeError, "Cannot convert list to numpy.ndarray",
                         [(STRINGSOURCE, 17, SETSTATE), (STRINGSOURCE, 12, SET_STATE)], 1.0, False,
                         id="bad-x-keeps-new-T"),
            pytest.param(("x", None), TypeError, "must be real number, not str",
                         [(STRINGSOURCE, 17, SETSTATE), (STRINGSOURCE, 12, SET_STATE)], 0.25, False,
                         id="bad-T"),
            pytest.param((), ValueError, "got 0 entries",
                         [(STRINGSOURCE, 17, SETSTATE), (STRINGSOURCE, 12, SET_STATE)], 0.25, False,
                         id="empty"),
            pytest.param((4.0,), ValueError, "got 1 entry",
                         [(STRINGSOURCE, 17, SETSTATE), (STRINGSOURCE, 12, SET_STATE)], 4.0, False,
                         id="one-entry"),
            pytest.param((2.0, None, {"a": 1}), AttributeError, "__dict__",
                         [(STRINGSOURCE, 17, SETSTATE), (STRINGSOURCE, 13, SET_STATE)], 2.0, True,
                         id="dict-on-plain-block-after-T-and-x"),
            pytest.param((2.0, None, Falsy()), RuntimeError, "no truth",
                         [(STRINGSOURCE, 17, SETSTATE), (STRINGSOURCE, 13, SET_STATE)], 2.0, True,
                         id="truth-fails"),
        ],
    )
    def test_refusals_leave_earlier_assignments(self, block, state, exc, message, entries, T_after,
                                                x_after_is_none):
        old_x = state_of(block)
        with pytest.raises(exc, match=message) as info:
            block.__setstate__(state)
        assert module_entries(info.value) == entries
        reduced_state = block.__reduce__()
        T = reduced_state[2][0] if len(reduced_state) == 3 else reduced_state[1][2][0]
        assert T == T_after
        assert (state_of(block) is None) if x_after_is_none else (state_of(block) is old_x)

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((), {}, r"__setstate_cython__\(\) takes exactly 1 positional argument \(0 given\)"),
            (((1.0, None), 2), {}, r"takes exactly 1 positional argument \(2 given\)"),
            ((), {"state": (1.0, None)}, r"got an unexpected keyword argument 'state'"),
        ],
    )
    def test_binding(self, block, args, kwargs, message):
        with pytest.raises(TypeError, match=message) as info:
            block.__setstate__(*args, **kwargs)
        assert module_entries(info.value) == [(STRINGSOURCE, 16, SETSTATE)]

    def test_by_keyword(self, block):
        block.__setstate__(__pyx_state=(7.0, None))
        assert block.__reduce__()[1][2] == (7.0, None)

    @pytest.mark.parametrize(
        "x",
        [
            pytest.param([0.0] * 56, id="list"),
            pytest.param(np.zeros(55), id="short"),
            pytest.param(np.zeros(56, np.float32), id="float32"),
            pytest.param(np.zeros(112)[::2], id="strided"),
            pytest.param(np.zeros(56, ">f8"), id="big-endian"),
            pytest.param(np.zeros((2, 28))[:, :1], id="2d-view"),
            pytest.param(np.zeros(56, np.float64)[::-1], id="reversed"),
        ],
    )
    def test_a_restored_state_the_kernel_cannot_use_never_reaches_it(self, x, inlet):
        """The state writer stores any array; step refuses one that is not a
        writable C-contiguous float64 array of at least 56 values."""
        b = DelayBlock.__new__(DelayBlock)
        try:
            b.__setstate__((1.0, x))
        except TypeError:
            assert isinstance(x, list)
            return
        with pytest.raises(ValueError, match="DelayBlock state must be") as info:
            b.step(inlet, 0.1)
        assert module_entries(info.value)[-1][1:] == (54, "velmorad.delay.DelayBlock.step")

    def test_a_two_dimensional_state_of_enough_values_is_used(self, x0, inlet):
        b = DelayBlock.__new__(DelayBlock)
        b.__setstate__((0.25, np.ascontiguousarray(x0).reshape(8, 7).copy()))
        np.testing.assert_array_equal(bits(b.step(inlet, 0.1)), bits(DelayBlock(x0, 0.25).step(inlet, 0.1)))


class TestReduceRefusals:
    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((1,), {}, r"__reduce_cython__\(\) takes exactly 0 positional arguments \(1 given\)"),
            ((1, 2), {}, r"\(2 given\)"),
            ((), {"k": 1}, r"__reduce_cython__\(\) got an unexpected keyword argument 'k'"),
        ],
    )
    def test_no_arguments_and_no_entry(self, block, args, kwargs, message):
        with pytest.raises(TypeError, match=message) as info:
            block.__reduce__(*args, **kwargs)
        assert module_entries(info.value) == []

    @pytest.mark.parametrize("method", ["__reduce__", "__setstate__"])
    @pytest.mark.parametrize("first", [3, None, np.zeros(56), (1.0, None)])
    def test_through_the_class_with_a_foreign_first_argument(self, method, first):
        with pytest.raises(TypeError):
            getattr(DelayBlock, method)(first, (1.0, None)) if method == "__setstate__" else \
                getattr(DelayBlock, method)(first)
