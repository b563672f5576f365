"""The scenario sweep of examples/ gives the same bits on every engine, with
and without its half-way pickle checkpoint, and when resumed from one."""
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import bits

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# The engines come from the sweep extra in .venv; the NumPy 1.x run has neither.
pytest.importorskip("distributed", reason="Dask distributed is not installed here")
pytest.importorskip("tqdm", reason="tqdm is not installed here")

sys.path.insert(0, str(EXAMPLES))
import inlet  # noqa: E402
import scenario_sweep as sweep  # noqa: E402

# Small: seconds, not minutes.  Odd step and sample counts so that the half
# falls between two samples.
CONFIG = sweep.Config(scenarios=5, blocks=3, days=0.3, dt_minutes=1.0, sample_minutes=7.0,
                      seed=7)
WORKERS = 2


@pytest.fixture(scope="module")
def profiles():
    t, _ = inlet.step_grid(CONFIG.days, CONFIG.dt_minutes)
    return [inlet.profiles(i, t) for i in sweep.scenario_inlets(CONFIG)]


@pytest.fixture(scope="module")
def uninterrupted(profiles):
    """The reference: one serial run, no checkpoint."""
    return sweep.results(sweep.run("serial", CONFIG, profiles))


def assert_same_bits(ours, reference):
    assert ours.keys() == reference.keys()
    for name in reference:
        assert ours[name].shape == reference[name].shape, name
        np.testing.assert_array_equal(bits(ours[name]), bits(reference[name]), err_msg=name)


def test_reference_is_a_real_run(uninterrupted):
    samples = uninterrupted["samples"]
    assert samples.shape == (CONFIG.scenarios, CONFIG.steps // 7, 56)
    assert uninterrupted["states"].shape == (CONFIG.scenarios, CONFIG.blocks, 56)
    # The blocks moved, and the outlet is what blocks give: finite, >= 0.
    assert np.all(np.isfinite(samples)) and np.all(samples >= 0.0)
    assert not np.array_equal(samples[:, 0], samples[:, -1])
    np.testing.assert_array_equal(uninterrupted["time constants"][0], sweep.time_constants(3))


@pytest.mark.parametrize("engine", sweep.ENGINES)
def test_checkpointed_run_gives_the_same_bits(engine, profiles, uninterrupted, tmp_path):
    path = tmp_path / f"{engine}.pickle"
    done = sweep.run(engine, CONFIG, profiles, workers=WORKERS, checkpoint=path)
    assert path.is_file() and done.done == CONFIG.steps
    assert_same_bits(sweep.results(done), uninterrupted)


def test_resumed_from_another_engines_checkpoint(profiles, uninterrupted, tmp_path):
    """Halted on a process pool, resumed on Dask: the checkpoint alone carries
    the sweep across."""
    path = tmp_path / "halted.pickle"
    halted = sweep.run("process", CONFIG, profiles, workers=WORKERS, checkpoint=path,
                       halt_at_checkpoint=True)
    assert halted.done == CONFIG.steps // 2
    resumed = sweep.run("dask", CONFIG, profiles, workers=WORKERS, checkpoint=path, resume=True)
    assert resumed.done == CONFIG.steps
    assert_same_bits(sweep.results(resumed), uninterrupted)


def test_dask_through_a_scheduler_address(profiles, uninterrupted, tmp_path):
    """The code path of a running cluster: connect by address, upload the
    sweep's files, run, checkpoint, resume."""
    from distributed import LocalCluster

    with LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster:
        done = sweep.run("dask", CONFIG, profiles, scheduler=cluster.scheduler_address,
                         checkpoint=tmp_path / "dask.pickle")
    assert_same_bits(sweep.results(done), uninterrupted)


def test_checkpoint_of_another_configuration_is_refused(profiles, tmp_path):
    path = tmp_path / "halted.pickle"
    sweep.run("serial", CONFIG, profiles, checkpoint=path, halt_at_checkpoint=True)
    other = sweep.Config(**{**CONFIG.__dict__, "seed": CONFIG.seed + 1})
    with pytest.raises(ValueError, match="was written for"):
        sweep.run("serial", other, profiles, checkpoint=path, resume=True)


def test_fingerprint_tells_results_apart(uninterrupted):
    changed = {k: v.copy() for k, v in uninterrupted.items()}
    changed["states"][0, 0, 5] = np.nextafter(changed["states"][0, 0, 5], np.inf)
    assert sweep.fingerprint(changed) != sweep.fingerprint(uninterrupted)
    assert not sweep.same_bits(changed, uninterrupted)
    assert sweep.same_bits({k: v.copy() for k, v in uninterrupted.items()}, uninterrupted)
