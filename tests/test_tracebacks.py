"""Failures inside the module show as traceback entries naming the module's
functions, and module-level names are looked up afresh at every call."""
import builtins
import sys
import traceback

import numpy as np
import pytest

from velmorad import delay
from velmorad.delay import DelayBlock

from conftest import innermost_entry

MODULE_FILE = "velmorad/delay.cpp"
STEP = "velmorad.delay.DelayBlock.step"
INIT = "velmorad.delay.DelayBlock.__init__"


def raised(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


def entry_frames(exc):
    """The frames of the module's own traceback entries, innermost last."""
    frames = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == MODULE_FILE:
            frames.append(tb.tb_frame)
        tb = tb.tb_next
    return frames


def test_entry_prints_like_a_python_frame(block):
    exc = raised(lambda: block.step(np.ones(55), 0.1))
    text = "".join(traceback.format_exception(exc))
    assert f'File "{MODULE_FILE}", line 48, in {STEP}' in text
    (frame,) = entry_frames(exc)
    assert frame.f_globals is vars(delay)
    assert (frame.f_code.co_name, frame.f_code.co_firstlineno) == (STEP, 48)


# Where in an entry's code the interpreter says it stopped (tb_lasti) is the
# interpreter's choice for an empty code object: its first instruction on
# 3.12, the one after on 3.13.  It does not matter: every instruction of the
# entry's code has the entry's line and no columns, so a traceback shows the
# same whichever one tb_lasti names.
ENTRY_LASTI = {(3, 12): 0, (3, 13): 2}[sys.version_info[:2]]


def test_entry_shows_the_same_whatever_instruction_it_stopped_at(block):
    exc = raised(lambda: block.step(np.ones(55), 0.1))
    tb = exc.__traceback__
    while tb.tb_frame.f_code.co_filename != MODULE_FILE:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    assert tb.tb_lasti == ENTRY_LASTI and 0 <= tb.tb_lasti < len(code.co_code)
    assert tb.tb_lineno == tb.tb_frame.f_lineno == 48
    assert list(code.co_lines()) == [(0, len(code.co_code), 48)]
    assert set(code.co_positions()) == {(48, 48, None, None)}
    shown = traceback.extract_tb(tb, limit=1)[0]
    assert (shown.lineno, shown.end_lineno, shown.colno, shown.end_colno) == (48, 48, None, None)


def test_repeated_failure_reuses_one_code_object(block):
    codes = {id(entry_frames(raised(lambda: block.step(np.ones(55), 0.1)))[0].f_code) for _ in range(50)}
    assert len(codes) == 1


def test_failures_at_different_places_get_their_own_code_objects(block):
    sites = [
        lambda: block.step(np.ones(55), 0.1),
        lambda: block.step(np.ones(56), "x"),
        lambda: DelayBlock(np.ones(55), 1.0),
        lambda: DelayBlock(np.ones(56), "x"),
    ]
    codes = [entry_frames(raised(s))[0].f_code for s in sites]
    assert [(c.co_name, c.co_firstlineno) for c in codes] == [(STEP, 48), (STEP, 31), (INIT, 19), (INIT, 17)]
    assert len({id(c) for c in codes}) == 4


def test_length_error_is_a_plain_value_error(block):
    exc = raised(lambda: block.step(np.ones(55), 0.1))
    assert type(exc) is ValueError and exc.args == ("u must have length 56",)


class TestModuleLevelNames:
    @pytest.mark.parametrize(
        "call, line, function",
        [
            (lambda b: b.step(np.ones(56), 0.1), 50, STEP),
            (lambda b: b.__init__(np.ones(56), 1.0), 21, INIT),
        ],
    )
    def test_np_deleted_is_a_name_error(self, monkeypatch, block, call, line, function):
        monkeypatch.delattr(delay, "np")
        exc = raised(lambda: call(block))
        assert type(exc) is NameError and str(exc) == "name 'np' is not defined"
        assert innermost_entry(exc) == (MODULE_FILE, line, function)

    def test_np_from_builtins_when_the_module_has_none(self, monkeypatch, block, inlet):
        monkeypatch.delattr(delay, "np")
        monkeypatch.setattr(builtins, "np", np, raising=False)
        assert block.step(inlet, 0.1).shape == (56,)

    def test_rebinding_np_takes_effect_on_the_next_call(self, monkeypatch, block, inlet):
        calls = []

        class Counting:
            float64 = np.float64

            def ascontiguousarray(self, a, dtype):
                calls.append("ascontiguousarray")
                return np.ascontiguousarray(a, dtype=dtype)

            def zeros(self, n, dtype):
                calls.append("zeros")
                return np.zeros(n, dtype=dtype)

        monkeypatch.setattr(delay, "np", Counting())
        block.step(inlet, 0.1)
        block.__init__(np.ones(56), 1.0)
        assert calls == ["ascontiguousarray", "zeros"] * 2

    def test_error_raised_by_numpy_keeps_numpy_frames_inside_the_entry(self, monkeypatch, block, inlet):
        class Failing:
            float64 = np.float64

            def ascontiguousarray(self, a, dtype):
                raise RuntimeError("disk on fire")

        monkeypatch.setattr(delay, "np", Failing())
        exc = raised(lambda: block.step(inlet, 0.1))
        names = [e.name for e in traceback.extract_tb(exc.__traceback__)]
        assert names[-2:] == [STEP, "ascontiguousarray"]
