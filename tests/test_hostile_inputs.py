"""Hostile input, generated: arbitrary arrays and objects for __init__ and
step, keyword dicts with lying str subclasses, a replaced np whose functions
resize, delete or re-enter what they touch, numbers whose conversion runs
such code, and arbitrary pickle states and checksums.

Every call must end in a result or an ordinary Python exception (never a
crash, never SystemError, the sign of an exception lost or left pending),
and a failed call leaves the block as it was.  The examples are derived
from a fixed seed and bounded in number, so every run tries the same ones.
"""
import os
import pickle
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as npst

from velmorad import delay
from velmorad.delay import DelayBlock

from conftest import ACCEPTED_CHECKSUMS, STATE_LENGTH, bits, state_of
from conftest import make_inlet as inlet

EXAMPLES = int(os.environ.get("VELMORAD_HOSTILE_EXAMPLES", "300"))
hostile = settings(max_examples=EXAMPLES, derandomize=True, database=None, deadline=None,
                   suppress_health_check=list(HealthCheck), print_blob=True)
unpickle = delay.__pyx_unpickle_DelayBlock


def snapshot(block):
    """What a failed call must leave alone: T's bits and x (object and bits)."""
    T, x = block.__reduce__()[2][:2]
    return bits(T).tobytes(), x, None if x is None else bits(x).tobytes()


def outcome(call, *args, **kwargs):
    """("ok", result) or ("raised", exception); anything else fails the test.
    Warnings are errors here, so a conversion warning is an outcome too."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            return "ok", call(*args, **kwargs)
        except Exception as e:  # noqa: BLE001 - any ordinary exception is an outcome
            assert not isinstance(e, SystemError), repr(e)
            return "raised", e


def assert_sound_outlet(y):
    y = np.asarray(y).view(np.ndarray)
    assert y.dtype == np.float64 and y.shape[0] >= STATE_LENGTH
    head = y[:STATE_LENGTH]
    assert np.isfinite(head).all() and (head >= 0).all()


def x0():
    x = np.linspace(0.5, 56.0, STATE_LENGTH)
    x[37] = 1000.0
    return x


# ---------------------------------------------------------------- arrays

DTYPES = st.one_of(
    npst.scalar_dtypes(),
    npst.floating_dtypes(endianness="?"),
    npst.integer_dtypes(endianness="?"),
    npst.complex_number_dtypes(endianness="?"),
    npst.byte_string_dtypes(max_len=9),
    st.just(np.dtype(object)),
    st.just(np.dtype([("a", "<f8")])),
    st.just(np.dtype([("a", "<f4"), ("b", "<f4")])),
    st.just(np.dtype((np.float64, (2,)))),
    st.just(np.dtype(np.longdouble)),
)
LENGTHS = st.sampled_from([0, 1, 55, 56, 57, 112, 168])


@st.composite
def arrays(draw):
    """Arrays of any dtype and byte order, with views, strides, unaligned data
    and read-only flags; plain float64 vectors of 56 come often."""
    if draw(st.booleans()):
        dtype = draw(st.sampled_from([np.dtype("<f8"), np.dtype(">f8"), np.dtype("=f8")]))
    else:
        dtype = draw(DTYPES)
    shape = draw(st.one_of(
        LENGTHS.map(lambda n: (n,)),
        st.tuples(LENGTHS, st.integers(0, 3)),
        st.just(()),
        npst.array_shapes(min_dims=1, max_dims=3, max_side=4),
    ))
    step = draw(st.sampled_from([1, 1, 2, -1, 3]))
    full = tuple([abs(step) * shape[0]] + list(shape[1:])) if shape else ()
    try:
        base = np.zeros(full, dtype=dtype)
    except (TypeError, ValueError, MemoryError):
        base = np.zeros(full)
    a = base[::step] if shape else base
    if draw(st.booleans()) and a.dtype.kind == "f" and a.ndim == 1 and step == 1:
        raw = bytearray(a.nbytes + 1)  # misaligned by one byte
        a = np.frombuffer(raw, a.dtype, offset=1, count=a.shape[0])
    if a.dtype.kind in "fiuc" and a.size:
        a = a.copy() if not a.flags.writeable else a
        a[...] = np.arange(a.size).reshape(a.shape) % 7
    if draw(st.booleans()):
        a.setflags(write=False)
    return a


class OwnBuffer(np.ndarray):
    """An array whose buffer export is its own: it may hand out another
    object's view, fail, or run code that changes the array first."""

    export = None

    def __buffer__(self, flags):
        return type(self).export(self, flags)


EXPORTS = {
    "own-data": lambda self, flags: memoryview(self.view(np.ndarray)),
    "bytes": lambda self, flags: memoryview(bytes(448)),
    "doubles-cast": lambda self, flags: memoryview(bytearray(448)).cast("d"),
    "2-d": lambda self, flags: memoryview(bytearray(448)).cast("d", (8, 7)),
    "floats": lambda self, flags: memoryview(bytearray(224)).cast("f"),
    "struct": lambda self, flags: memoryview(np.zeros(56, [("a", "<f8")])),
    "raises": lambda self, flags: (_ for _ in ()).throw(BufferError("no view")),
    "not-a-view": lambda self, flags: b"xx",
    "55-doubles": lambda self, flags: memoryview(bytearray(440)).cast("d"),
}


def with_export(a, name):
    sub = a.view(OwnBuffer)
    cls = type("Export_" + name.replace("-", "_"), (OwnBuffer,), {"export": EXPORTS[name]})
    return sub.view(cls)


ANY_OBJECT = st.one_of(
    st.none(), st.integers(), st.floats(), st.text(max_size=3), st.binary(max_size=3),
    st.lists(st.floats(), max_size=56), st.just(object()), st.just(np.float64(1.0)),
    st.just(memoryview(bytes(448)).cast("d")),
)
ARRAY_OR_OBJECT = st.one_of(
    arrays(),
    st.tuples(arrays(), st.sampled_from(sorted(EXPORTS))).map(lambda t: with_export(*t)),
    ANY_OBJECT,
)
NUMBERS = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.integers(-10, 10),
                    st.just(-1.0), st.just(np.float32(0.5)), st.text(max_size=2), st.none())


def plain_step_accepts(u):
    """Whether step must accept u: a one-dimensional native or little-endian
    float64 ndarray of 56 entries (strides, alignment and flags do not matter)."""
    return (type(u) is np.ndarray and u.ndim == 1 and u.shape[0] == STATE_LENGTH
            and u.dtype.kind == "f" and u.dtype.itemsize == 8 and u.dtype.byteorder in "=<|"
            and u.dtype.fields is None)


class TestArbitraryInput:
    @hostile
    @given(u=ARRAY_OR_OBJECT, dt=NUMBERS)
    def test_step(self, u, dt):
        block, twin = DelayBlock(x0(), 0.25), DelayBlock(x0(), 0.25)
        before = snapshot(block)
        kind, result = outcome(block.step, u, dt)
        if kind == "raised":
            assert snapshot(block) == before
            assert not (plain_step_accepts(u) and isinstance(dt, (float, int))), result
            return
        assert_sound_outlet(result)
        # The length check reads the buffer view, which an array with an
        # export of its own may give another length than its data; the
        # kernel then takes the first 56 values of the converted array.
        assert memoryview(u).shape[0] == STATE_LENGTH
        expected = twin.step(np.array(u, dtype=np.float64)[:STATE_LENGTH], dt)
        np.testing.assert_array_equal(bits(result), bits(expected))
        np.testing.assert_array_equal(bits(state_of(block)), bits(state_of(twin)))

    @hostile
    @given(x=ARRAY_OR_OBJECT, T=NUMBERS)
    def test_init(self, x, T):
        block = DelayBlock(np.ones(STATE_LENGTH), 7.0)
        before = snapshot(block)
        kind, result = outcome(block.__init__, x, T)
        if kind == "raised":
            assert snapshot(block) == before
            return
        state = state_of(block)
        assert state.dtype == np.float64 and state.shape == (STATE_LENGTH,)
        assert state.flags.c_contiguous and state.flags.writeable
        expected = np.ascontiguousarray(x, dtype=np.float64).ravel()[:STATE_LENGTH]
        np.testing.assert_array_equal(bits(state), bits(expected))
        assert not np.shares_memory(state, np.asarray(x))
        assert_sound_outlet(block.step(inlet(), 0.1))


# ------------------------------------------------------------ keywords

class LyingKey(str):
    """A keyword whose hash and equality are drawn: equality answers from a
    script (True, False, an exception, or a change of the dict it came in)."""

    script = ()
    victim = None
    armed = False

    def __hash__(self):
        return type(self).fake_hash

    def __eq__(self, other):
        cls = type(self)
        if not cls.armed:  # while the test builds its dict
            return str.__eq__(self, other)
        cls.asked += 1
        answer = cls.script[(cls.asked - 1) % len(cls.script)] if cls.script else False
        if answer == "raise":
            raise LookupError("no answer")
        if answer == "clear" and cls.victim is not None:
            cls.victim.clear()
            return False
        if answer == "add" and cls.victim is not None:
            cls.victim["late"] = 1.0
            return False
        return answer

    __ne__ = object.__ne__


@st.composite
def keyword_calls(draw):
    names = ["XINITTIME", "T", "u", "dt", "t", "zz"]
    entries = []
    for _ in range(draw(st.integers(1, 4))):
        name = draw(st.sampled_from(names))
        if draw(st.booleans()):
            script = draw(st.lists(st.sampled_from([True, False, "raise", "clear", "add"]),
                                   min_size=1, max_size=4))
            fake_hash = draw(st.sampled_from([hash(name), 12345, hash("T"), hash("XINITTIME")]))
            cls = type("Lying", (LyingKey,), {"script": tuple(script), "asked": 0,
                                             "fake_hash": fake_hash})
            key = cls(name)
        else:
            key = name
        entries.append((key, draw(st.sampled_from(["array", "number", "list"]))))
    positional = draw(st.integers(0, 2))
    return positional, entries


def keyword_values(entries):
    values = {"array": lambda: np.full(STATE_LENGTH, 3.0), "number": lambda: 0.5,
              "list": lambda: [1.0] * STATE_LENGTH}
    kwargs = {}
    for key, kind in entries:
        kwargs[key] = values[kind]()
    for key in kwargs:
        if isinstance(key, LyingKey):
            type(key).victim = kwargs
            type(key).armed = True
    return kwargs


class TestLyingKeywords:
    @hostile
    @given(call=keyword_calls(), method=st.sampled_from(["init", "step"]))
    def test_binding(self, call, method):
        positional, entries = call
        kwargs = keyword_values(entries)
        arrays_given = [v for v in kwargs.values() if isinstance(v, np.ndarray)]
        block = DelayBlock(np.ones(STATE_LENGTH), 2.0)
        before = snapshot(block)
        args = [np.full(STATE_LENGTH, 4.0), 0.25][:positional]
        # The dict goes to the binder itself, not a copy.
        if method == "init":
            kind, result = outcome(lambda: block.__init__(*args, **kwargs))
        else:
            kind, result = outcome(lambda: block.step(*args, **kwargs))
        if kind == "raised":
            assert snapshot(block) == before
            return
        if method == "init":
            candidates = arrays_given + args[:1]
            assert any(bits(state_of(block)).tobytes() == bits(c).tobytes() for c in candidates)
        else:
            assert_sound_outlet(result)


# --------------------------------------------------------- replaced np

class Reentered(Exception):
    pass


ACTIONS = ["none", "resize-argument", "resize-result", "resize-earlier", "drop-block",
           "delete-np", "rebind-np", "swap-functions",
           "reenter-step", "reenter-init", "raise", "return-none", "return-list",
           "return-float32", "return-2d", "return-short", "return-read-only",
           "return-strided", "return-unaligned", "return-exporting-resizer"]


def unaligned_copy(r):
    a = np.frombuffer(bytearray(r.nbytes + 1), np.float64, offset=1, count=r.size)
    a[:] = r
    return a


class Hostile:
    """A stand-in for numpy whose two functions do what the script says."""

    float64 = np.float64

    def __init__(self, script, holder):
        self.script = list(script)
        self.holder = holder
        self.made = []
        self.reentered = False

    def _act(self, argument, make):
        action = self.script.pop(0) if self.script else "none"
        if action == "raise":
            raise Reentered("refused by the replaced numpy")
        if action == "drop-block":
            self.holder.clear()
        if action == "delete-np":
            vars(delay).pop("np", None)
        if action == "rebind-np":
            delay.np = np
        if action == "swap-functions":
            # The module's next look-ups find other functions on the same np.
            self.zeros = lambda n, dtype=None: np.zeros(n - 1, dtype=dtype)
            self.ascontiguousarray = lambda a, dtype=None: np.array(a, dtype=np.float32)
            self.float64 = np.float32
        if action in ("reenter-step", "reenter-init") and self.holder:
            self.reentered = True
            block = self.holder[0]
            saved, delay.np = delay.np, np
            try:
                if action == "reenter-step":
                    block.step(inlet(), 0.05)
                else:
                    block.__init__(np.full(STATE_LENGTH, 9.0), 0.5)
            finally:
                delay.np = saved
        if action == "resize-argument" and isinstance(argument, np.ndarray):
            try:
                argument.resize(1, refcheck=False)
            except ValueError:
                pass
        if action == "resize-earlier" and self.made:
            self.made[0].resize(2, refcheck=False)
        result = make()
        self.made.append(result)
        if action == "resize-result":
            result.resize(3, refcheck=False)
        shapes = {
            "return-none": lambda r: None,
            "return-list": lambda r: list(r),
            "return-float32": lambda r: r.astype(np.float32),
            "return-2d": lambda r: np.stack([r, r]),
            "return-short": lambda r: r[:10].copy(),
            "return-read-only": lambda r: (r.setflags(write=False), r)[1],
            "return-strided": lambda r: np.repeat(r, 2)[::2],
            "return-unaligned": unaligned_copy,
            "return-exporting-resizer": lambda r: self._resizer(r),
        }
        return shapes[action](result) if action in shapes else result

    def _resizer(self, r):
        made = self.made

        class Resizer(np.ndarray):
            def __buffer__(self, flags):
                for other in made:
                    if other.flags.owndata:
                        other.resize(1, refcheck=False)
                return memoryview(self.view(np.ndarray))

        own = np.array(r, dtype=np.float64)
        return own.view(Resizer)

    def ascontiguousarray(self, a, dtype=None):
        return self._act(a, lambda: np.array(a, dtype=dtype, copy=True))

    def zeros(self, n, dtype=None):
        return self._act(None, lambda: np.zeros(n, dtype=dtype))


class TestReplacedNumpy:
    @hostile
    @given(script=st.lists(st.sampled_from(ACTIONS), min_size=1, max_size=3),
           method=st.sampled_from(["step", "init"]))
    def test_every_outcome_is_a_result_or_an_exception(self, monkeypatch, script, method):
        holder = [DelayBlock(x0(), 0.25)]
        fake = Hostile(script, holder)
        before = snapshot(holder[0])
        keep = holder[0] if "drop-block" not in script else None
        monkeypatch.setattr(delay, "np", fake)
        # Called through the holder: after a "drop-block" the call's own
        # reference is the block's last one.
        if method == "step":
            kind, result = outcome(lambda: holder[0].step(inlet(), 0.1))
        else:
            kind, result = outcome(lambda: holder[0].__init__(np.full(STATE_LENGTH, 2.0), 3.0))
        monkeypatch.undo()
        if keep is None:
            return  # nothing left to look at, if the drop happened
        block = keep
        if kind == "ok":
            if method == "step":
                assert_sound_outlet(result)
            else:
                head = bits(state_of(block)).ravel()[:STATE_LENGTH]
                assert head.tobytes() == bits(np.full(STATE_LENGTH, 2.0)).tobytes()
        elif not fake.reentered:
            assert snapshot(block) == before
        # Whatever happened, the block still steps with the real numpy.
        if state_of(block) is not None:
            kind, y = outcome(block.step, inlet(), 0.1)
            assert kind == "ok" or isinstance(y, ValueError), y


# ---------------------------------------------- numbers that run code

class Number:
    """A number whose conversion runs an action first."""

    def __init__(self, action, holder, value=0.5, via="__float__"):
        self.action, self.holder, self.value, self.via = action, holder, value, via

    def _run(self):
        if self.action == "raise":
            raise ArithmeticError("no value")
        if self.action == "drop-block":
            self.holder.clear()
        elif self.action == "reenter-step" and self.holder:
            self.holder[0].step(inlet(), 0.05)
        elif self.action == "reenter-init" and self.holder:
            self.holder[0].__init__(np.full(STATE_LENGTH, 9.0), 0.5)
        elif self.action == "break-np":
            delay.np = None
        return self.value


def number_class(via):
    def convert(self):
        value = self._run()
        return int(value) if via in ("__index__", "__int__") else float(value)
    return type("Number" + via.strip("_"), (Number,), {via: convert})


NUMBER_CLASSES = {via: number_class(via) for via in ("__float__", "__index__", "__int__")}


class TestConversionsThatRunCode:
    @hostile
    @given(action=st.sampled_from(["none", "raise", "drop-block", "reenter-step", "reenter-init",
                                   "break-np"]),
           via=st.sampled_from(["__float__", "__index__"]),
           method=st.sampled_from(["step", "init", "init-new"]))
    def test_float_conversions(self, monkeypatch, action, via, method):
        monkeypatch.setattr(delay, "np", np)  # restored after a "break-np"
        holder = [DelayBlock(x0(), 0.25)]
        number = NUMBER_CLASSES[via](action, holder, value=1)
        before = snapshot(holder[0])
        block = holder[0] if action != "drop-block" else None
        if method == "step":
            kind, result = outcome(lambda: holder[0].step(inlet(), number))
        elif method == "init":
            kind, result = outcome(lambda: holder[0].__init__(np.full(STATE_LENGTH, 2.0), number))
        else:
            kind, result = outcome(DelayBlock, np.full(STATE_LENGTH, 2.0), number)
        delay.np = np
        if block is not None and kind == "raised" and not action.startswith("reenter") \
                and method != "init-new":
            assert snapshot(block) == before
        if kind == "ok" and method == "step":
            assert_sound_outlet(result)

    @hostile
    @given(action=st.sampled_from(["none", "raise", "drop-block", "reenter-step", "break-np"]),
           value=st.sampled_from(ACCEPTED_CHECKSUMS + (0, 2**31, -1)))
    def test_checksum_conversion(self, monkeypatch, action, value):
        monkeypatch.setattr(delay, "np", np)
        holder = [DelayBlock(x0(), 0.25)]
        number = NUMBER_CLASSES["__int__"](action, holder, value=value)
        kind, result = outcome(unpickle, DelayBlock, number, (0.5, np.ones(STATE_LENGTH)))
        delay.np = np
        if kind == "ok":
            assert value in ACCEPTED_CHECKSUMS and type(result) is DelayBlock
            assert_sound_outlet(result.step(inlet(), 0.1))


# ------------------------------------------------------------- pickles

STATE_X = st.one_of(
    st.none(), arrays(), ANY_OBJECT,
    st.just(np.ones(STATE_LENGTH)), st.just(np.ones(STATE_LENGTH)[::2]),
    st.just(np.ones(STATE_LENGTH, dtype=">f8")), st.just(np.ones(STATE_LENGTH + 4)),
    st.just(np.ones((STATE_LENGTH, 2))), st.just(np.ones(STATE_LENGTH, dtype=np.float32)),
)
STATE_EXTRA = st.one_of(st.none(), st.just({}), st.just({"label": "a"}), st.integers(),
                        st.just([("a", 1)]), st.just({1: 2}))


@st.composite
def states(draw):
    shape = draw(st.sampled_from(["tuple2", "tuple3", "short", "long", "other"]))
    T, x = draw(NUMBERS), draw(STATE_X)
    if shape == "tuple2":
        return (T, x)
    if shape == "tuple3":
        return (T, x, draw(STATE_EXTRA))
    if shape == "short":
        return draw(st.sampled_from([(), (T,)]))
    if shape == "long":
        return (T, x, draw(STATE_EXTRA), 1)
    return draw(st.one_of(st.none(), st.just([T, x]), ANY_OBJECT))


class Tank(DelayBlock):
    pass


def kernel_ready(x):
    return (isinstance(x, np.ndarray) and x.dtype == np.float64 and x.ndim >= 1
            and x.flags.c_contiguous and x.flags.writeable and x.size >= STATE_LENGTH)


class TestArbitraryPickles:
    @hostile
    @given(checksum=st.one_of(st.sampled_from(ACCEPTED_CHECKSUMS), st.integers(),
                              st.floats(), st.text(max_size=2), st.none()),
           state=states(), cls=st.sampled_from([DelayBlock, Tank]))
    def test_unpickle(self, checksum, state, cls):
        kind, result = outcome(unpickle, cls, checksum, state)
        if isinstance(checksum, int) and -2**31 <= checksum < 2**31 \
                and checksum not in ACCEPTED_CHECKSUMS and (state is None or type(state) is tuple):
            assert kind == "raised" and isinstance(result, pickle.PickleError), result
        if kind == "raised":
            return
        assert type(result) is cls
        self.assert_steps_safely(result)

    @hostile
    @given(state=states(), cls=st.sampled_from([DelayBlock, Tank]))
    def test_setstate(self, state, cls):
        block = cls(x0(), 0.25)
        kind, result = outcome(block.__setstate__, state)
        if kind == "raised" and not isinstance(state, tuple):
            assert snapshot(block)[1] is not None  # nothing was written
        self.assert_steps_safely(block)

    @staticmethod
    def assert_steps_safely(block):
        x = state_of(block)
        plain = isinstance(x, np.ndarray) and x.dtype != object
        before = x.tobytes() if plain else None
        kind, y = outcome(block.step, inlet(), 0.1)
        if kind == "ok":
            assert kernel_ready(x), "a state the kernel cannot use reached it"
            assert_sound_outlet(y)
        else:
            assert isinstance(y, (ValueError, TypeError)), y
            if plain:
                assert x.tobytes() == before
        outcome(lambda: pickle.loads(pickle.dumps(block)))


@pytest.mark.parametrize("action", ["drop-block", "reenter-step", "reenter-init"])
def test_last_reference_dropped_or_reentered_inside_step(action):
    """A block whose only other reference goes away, or that is re-entered,
    from inside its own step: the call finishes on live memory."""
    holder = [DelayBlock(x0(), 0.25)]
    number = NUMBER_CLASSES["__float__"](action, holder, value=0.1)
    assert_sound_outlet(holder[0].step(inlet(), number))
