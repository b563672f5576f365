"""Plans the way users write them: inlet sources holding arrays, compared by
their fingerprint across a resume on every engine; time constants and tank
volumes per scenario, or made where the task runs, with the bits of one bank
stepped by hand; a checkpoint never written over unasked; an interrupt that
says where it left the sweep."""
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

from conftest import bits
from helpers_sweep import GrowingBlocks, StopAt, TableInlets, Tagged, table

from velmorad import sweep
from velmorad.bank import DelayBank, FLOW_INDEX

TESTS = Path(__file__).resolve().parent
SCENARIOS, STEPS, DT, EVERY = 5, 41, 1 / 1440, 4
SAMPLED = (0, 3, FLOW_INDEX)


def source(scale=None):
    return TableInlets(table(17), np.array(scale or [1.0, 0.5, 2.0, 1.5, 0.8]))


def make_plan(**changes):
    fields = dict(scenarios=SCENARIOS, steps=STEPS, dt=DT, inlets=source(),
                  time_constants=None if "volume" in changes else (0.01, 0.05),
                  sample_every=EVERY, sampled=SAMPLED)
    return sweep.Plan(**{**fields, **changes})


def by_hand(plan):
    """The sweep's results from one bank of every scenario, stepped one call
    of DelayBank.step at a time over the source's inlets."""
    U = plan.inlets(0, plan.scenarios, 0, plan.steps)(
        0, plan.steps, np.zeros((plan.steps, plan.scenarios, 56)))
    x0 = sweep.new_sweep(plan).x
    kind = "T" if plan.kind == "time_constants" else "volume"
    bank = DelayBank(x0, method=plan.method, **{kind: plan.block_values(0, plan.scenarios)})
    outlets = np.array([bank.step(U[k], plan.dt) for k in range(plan.steps)])
    found = {"samples": outlets[plan.sample_every - 1::plan.sample_every][..., list(plan.sampled)]
             .transpose(1, 0, 2), "peaks": outlets.max(axis=0)}
    if bank.volume is None:
        found["time constants"] = bank.T.copy()
    else:
        found["volumes"] = bank.volume.copy()
    found["states"] = bank.x.copy()
    return found


def assert_same_bits(ours, reference):
    assert ours.keys() == reference.keys()
    for name in reference:
        np.testing.assert_array_equal(bits(ours[name]), bits(reference[name]), err_msg=name)


PER_SCENARIO = np.array([[0.01, 0.05], [0.02, 0.04], [0.005, 0.1], [0.03, 0.03], [0.01, 0.2]])
TANKS = np.array([[20.0, 60.0], [5.0, 100.0], [40.0, 40.0], [10.0, 30.0], [80.0, 15.0]])


@pytest.mark.parametrize("blocks", [
    dict(time_constants=PER_SCENARIO),
    dict(time_constants=GrowingBlocks((0.01, 0.04)), method="exponential"),
    dict(volume=(30.0, 90.0), method="exponential"),
    dict(volume=TANKS),
    dict(volume=GrowingBlocks((15.0, 45.0)), method="exponential"),
], ids=["T per scenario", "T made on the worker", "tanks", "tanks per scenario",
        "tanks made on the worker"])
def test_blocks_per_scenario_have_the_bits_of_a_bank_stepped_by_hand(blocks, tmp_path):
    """Halted in chunks of 2 after 12 steps, resumed in chunks of 3 and
    segments of 9: the bits of one bank stepped call by call."""
    plan = make_plan(**blocks)
    path = tmp_path / "sweep.ckpt"
    halted = sweep.run("serial", plan, chunk=2, checkpoint=path, checkpoint_every=12,
                       halt_at_checkpoint=True)
    assert halted.done == 12
    done = sweep.run("serial", plan, chunk=3, checkpoint=path, checkpoint_every=9, resume=True)
    assert_same_bits(sweep.results(done), by_hand(plan))


def test_an_array_source_resumes_on_every_engine(tmp_path):
    """Serial writes the first checkpoint, a process pool resumes it to the
    next, Dask finishes it: the plan, its source holding arrays, compared by
    fingerprint each time, and the bits of the bank by hand."""
    pytest.importorskip("distributed", reason="Dask distributed is not installed here")
    path = tmp_path / "sweep.ckpt"
    plan = make_plan(volume=TANKS, method="exponential")
    assert sweep.run("serial", plan, chunk=2, checkpoint=path, checkpoint_every=10,
                     halt_at_checkpoint=True).done == 10
    # Another plan object of the same values: what a user's next session makes.
    again = make_plan(volume=TANKS.copy(), method="exponential")
    assert again == plan and again.fingerprint == plan.fingerprint
    assert sweep.run("process", again, workers=2, chunk=3, checkpoint=path,
                     checkpoint_every=15, resume=True, halt_at_checkpoint=True).done == 25
    done = sweep.run("dask", again, workers=2, chunk=5, checkpoint=path, checkpoint_every=8,
                     resume=True)
    assert done.resumed_from == 25 and done.done == STEPS
    assert_same_bits(sweep.results(done), by_hand(plan))


def test_a_plan_of_other_arrays_is_told_apart_by_its_fingerprint(tmp_path):
    path = tmp_path / "sweep.ckpt"
    plan = make_plan()
    sweep.run("serial", plan, checkpoint=path, checkpoint_every=10, halt_at_checkpoint=True)
    other = make_plan(inlets=source([1.0, 0.5, 2.0, 1.5, np.nextafter(0.8, 1.0)]))
    assert other != plan and other.differences(plan) == ["inlets"]
    says = (f"{path} was written for another plan (its inlets differs; fingerprint "
            f"{plan.fingerprint} against this plan's {other.fingerprint}): resume it with the "
            f"plan that wrote it, or pass fresh=True to start again from step 0 over it")
    with pytest.raises(sweep.ConfigurationMismatch, match=f"^{re.escape(says)}$"):
        sweep.run("serial", other, checkpoint=path, resume=True)


def test_the_fingerprint_is_the_same_in_another_interpreter():
    """Another process, with other string hashes: a set of strings in the
    source and the arrays give the same canonical pickle."""
    code = ("import numpy as np; from helpers_sweep import *; from velmorad import sweep\n"
            "p = sweep.Plan(scenarios=5, steps=41, dt=1 / 1440, volume=np.full((5, 2), 9.0),\n"
            "               inlets=Tagged(frozenset({'storm', 'dry', 'weekend', 'snow'})))\n"
            "print(p.fingerprint)")
    plan = sweep.Plan(scenarios=5, steps=41, dt=1 / 1440, volume=np.full((5, 2), 9.0),
                      inlets=Tagged(frozenset({"snow", "weekend", "dry", "storm"})))
    for seed in ("1", "2"):
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              cwd=TESTS, env=dict(os.environ, PYTHONHASHSEED=seed), timeout=60)
        assert done.stdout.strip() == plan.fingerprint, done.stderr


def local_source():
    """A source whose class a worker cannot import: made in a function."""
    @dataclass(frozen=True)
    class Inner:
        def __call__(self, first, stop, start, end):
            raise AssertionError("never called")

    return Inner()


@pytest.mark.parametrize("changes, says", [
    (dict(time_constants=None), "give the blocks time_constants or volume (stirred tanks), "
                                "one of the two"),
    (dict(time_constants=(0.1,), volume=(1.0, 2.0)), "give the blocks time_constants or volume"),
    (dict(time_constants=np.ones((4, 2))), "time_constants must have the shape (scenarios, "
                                           "blocks) = (5, 2), got (4, 2)"),
    (dict(volume=(1.0, np.inf)), "volume must be one or more finite "
                                                      "numbers of m3 above 0"),
    (dict(method="implicit"), "method must be "),        # the bank's own words
    (dict(inlets=lambda first, stop, start, end: None), "inlets cannot be pickled"),
    (dict(inlets=local_source()), "inlets cannot be pickled"),
    (dict(inlets=TableInlets(np.array([None, 1.0]), np.ones(5))),
     "inlets cannot be pickled (it holds an array of Python objects"),
    (dict(time_constants=lambda first, stop: np.ones((stop - first, 2))),
     "time_constants cannot be pickled"),
    (dict(time_constants=GrowingBlocks((0.1, -1.0))), "time_constants must be one or more "
                                                      "finite numbers of days above 0"),
])
def test_a_bad_plan_is_refused_in_one_line(changes, says):
    with pytest.raises(ValueError) as refused:
        make_plan(**changes)
    message = str(refused.value)
    assert says in message and "\n" not in message


def test_a_checkpoint_is_not_written_over_unasked(tmp_path):
    path = tmp_path / "sweep.ckpt"
    plan = make_plan()
    sweep.run("serial", plan, checkpoint=path, checkpoint_every=10, halt_at_checkpoint=True)
    written = path.read_bytes()
    says = (f"{path} holds a checkpoint at step 10 of {STEPS}: pass resume=True to go on from "
            f"it, or fresh=True to start again from step 0 and write over it")
    with pytest.raises(sweep.CheckpointExists, match=f"^{re.escape(says)}$"):
        sweep.run("serial", plan, checkpoint=path, checkpoint_every=10)
    assert path.read_bytes() == written and sweep.checkpoint_step(path) == (10, STEPS)
    with pytest.raises(ValueError, match="give one of the two"):
        sweep.run("serial", plan, checkpoint=path, resume=True, fresh=True)
    again = sweep.run("serial", plan, checkpoint=path, checkpoint_every=30, fresh=True,
                      halt_at_checkpoint=True)
    assert again.resumed_from == 0 and sweep.checkpoint_step(path) == (30, STEPS)
    path.write_text("my notes\n")
    with pytest.raises(sweep.CheckpointExists, match="exists and is not a checkpoint this "
                                                     "sweep reads: move it away, or pass "
                                                     "fresh=True"):
        sweep.run("serial", plan, checkpoint=path)


@pytest.mark.parametrize("checkpoint, says", [
    ("sweep.ckpt", "interrupted (Ctrl-C): the checkpoint {path} holds step 30 of 41: run "
                   "again with resume=True (on any engine) to go on from there"),
    (None, "interrupted (Ctrl-C): no checkpoint was asked for (checkpoint=), so nothing was "
           "kept"),
])
def test_an_interrupt_says_the_step_of_how_many_and_the_checkpoint(checkpoint, says, tmp_path):
    path = tmp_path / checkpoint if checkpoint else None
    plan = make_plan(inlets=StopAt(30))
    with pytest.raises(sweep.Interrupted) as stopped:
        sweep.run("serial", plan, checkpoint=path, checkpoint_every=10)
    assert str(stopped.value) == says.format(path=path)
    assert stopped.value.done == (30 if path else None) and stopped.value.steps == STEPS


UNGUARDED = """
from velmorad import sweep
plan = sweep.Plan(scenarios=4, steps=20, dt=1 / 1440, time_constants=(0.01,),
                  inlets=sweep.ConstantInlets(flow=(1e3,) * 4))
sweep.run("process", plan, workers=2)
"""


def test_a_script_without_its_main_guard_gets_the_sweeps_own_error(tmp_path):
    """The pool's workers run the script as they start: each ends with one
    line, and the script with the engine's one line, not a page of the
    pool's tracebacks."""
    script = tmp_path / "unguarded.py"
    script.write_text(UNGUARDED)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120)
    last = done.stderr.strip().splitlines()[-1]
    assert done.returncode == 1 and last == (
        "velmorad.sweep.EngineUnavailable: " + sweep.ProcessEngine.not_started)
    assert "was asked to start a sweep" in done.stderr and "RuntimeError" not in done.stderr
    assert len(done.stderr.splitlines()) < 15, done.stderr
