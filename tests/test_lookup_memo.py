"""`np` and its attributes behave as if looked up afresh at every call: each
change to the module namespace, to builtins, to the `np` object's namespace
or to its class shows at the very next call, with the usual exceptions."""
import builtins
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


def test_real_numpy_patched_between_calls(monkeypatch, block, inlet):
    """The same with the real numpy module that the module binds at import."""
    block.step(inlet, 0.1)
    calls = []
    real = np.zeros
    monkeypatch.setattr(np, "zeros", lambda *a, **k: calls.append(1) or real(*a, **k))
    block.step(inlet, 0.1)
    monkeypatch.undo()
    block.step(inlet, 0.1)
    assert calls == [1]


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
