"""A Dask cluster of workers with two NumPy versions gives the sweep's bits:
tasks and results cross as plain buffers, not as NumPy's pickles (whose
reconstruction names modules of one NumPy major version only).

The second environment is the one `make numpy1-test` (3.12, NumPy 1.26) or
`make numpy21-test` (3.13, NumPy 2.1) sets up beside the newest NumPy's, with
the same velmorad and Dask's distributed; run from either, the test starts a
scheduler and a worker from this interpreter and a worker from the other."""
import importlib.metadata
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import bits

pytest.importorskip("distributed", reason="Dask distributed is not installed here")

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(EXAMPLES))
import scenario_sweep as sweep  # noqa: E402

# Per Python: the environments of its newest and its oldest NumPy.
ENVIRONMENTS = {(3, 12): [ROOT / ".venv", ROOT / "build" / "venv-numpy1"],
                (3, 13): [ROOT / "build" / "venv-313", ROOT / "build" / "venv-313-numpy2.1"]}
CONFIG = sweep.Config(scenarios=7, blocks=3, days=0.3, dt_minutes=1.0, sample_minutes=7.0,
                      seed=7)


def numpy_of(python):
    done = subprocess.run([str(python), "-c", "import numpy; print(numpy.__version__)"],
                          capture_output=True, text=True, timeout=60)
    return done.stdout.strip() if done.returncode == 0 else None


def other_environment():
    """The python of an environment of this Python with another NumPy than
    this one's (the suite may run from either, or from a third one with the
    newest NumPy: an installed wheel's), or a skip naming them."""
    here = Path(sys.prefix).resolve()
    candidates = [p for p in ENVIRONMENTS.get(sys.version_info[:2], []) if p.resolve() != here]
    for prefix in candidates:
        python = prefix / "bin" / "python"
        if python.exists() and numpy_of(python) not in (None, np.__version__):
            return python
    pytest.skip(f"no environment with another NumPy of Python {sys.version_info[0]}.{sys.version_info[1]} "
                f"(looked for {', '.join(str(p.relative_to(ROOT)) for p in candidates)}): "
                f"make numpy1-test or numpy21-test sets it up")


def versions(python):
    probe = ("import importlib.metadata as m, json, velmorad.sweep; print(json.dumps("
             "[m.version(n) for n in ('numpy', 'velmorad', 'distributed')]))")
    done = subprocess.run([str(python), "-c", probe], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, (f"{python} lacks NumPy, velmorad (with its sweep module) or "
                                  f"distributed: make numpy1-test brings it up to date; "
                                  f"{done.stderr}")
    return json.loads(done.stdout)


def start(python, *args, log):
    return subprocess.Popen([str(python), "-m", *args], stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True, cwd=log.name.rsplit("/", 1)[0])


@pytest.fixture
def mixed_cluster(tmp_path):
    """A scheduler, a worker named "here" of this interpreter and one named
    "other" of the other environment, on 127.0.0.1."""
    other = other_environment()
    numpy_here, velmorad_here, distributed_here = versions(sys.executable)
    numpy_other, velmorad_other, distributed_other = versions(other)
    assert numpy_other != numpy_here, "the two environments have the same NumPy"
    assert (velmorad_other, distributed_other) == (velmorad_here, distributed_here), (
        f"{other} has velmorad {velmorad_other} and distributed {distributed_other}: "
        f"make numpy1-test brings it up to date")
    scheduler_file = tmp_path / "scheduler.json"
    processes = []
    with open(tmp_path / "cluster.log", "w") as log:
        try:
            processes.append(start(sys.executable, "distributed.cli.dask_scheduler",
                                   "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                   "--scheduler-file", str(scheduler_file), log=log))
            for name, python in (("here", sys.executable), ("other", other)):
                processes.append(start(python, "distributed.cli.dask_worker", "--scheduler-file",
                                       str(scheduler_file), "--nthreads", "1", "--name", name,
                                       "--host", "127.0.0.1", "--no-dashboard", log=log))
            deadline = time.monotonic() + 60
            while not scheduler_file.exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            address = json.loads(scheduler_file.read_text())["address"]
            from distributed import Client

            with Client(address, timeout=30) as client:
                client.wait_for_workers(2, timeout=60)
                found = client.run(importlib.metadata.version, "numpy")
                names = {w["name"]: a for a, w in client.scheduler_info()["workers"].items()}
                assert sorted(found[a] for a in names.values()) == sorted([numpy_here,
                                                                          numpy_other])
                yield address, client, names
        finally:
            for p in processes:
                os.killpg(p.pid, signal.SIGTERM)
            for p in processes:
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()


def workers(client):
    return list(client.scheduler_info()["workers"])


def finished(function, *args, **kwargs):
    """function(*args, **kwargs), or a failure when it has not returned
    within a minute: a worker that cannot load a task dies, and Dask gives
    the task to the next one for ever.  A guard against a hang, not a
    measure of speed (the run takes seconds)."""
    returned, raised = [], []

    def call():
        try:
            returned.append(function(*args, **kwargs))
        except BaseException as e:
            raised.append(e)

    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    thread.join(60)
    if raised:
        raise raised[0]
    if not returned:
        pytest.fail("the sweep did not finish on the cluster (a worker fails its tasks)")
    return returned[0]


@pytest.mark.filterwarnings("ignore::distributed.versions.VersionMismatchWarning")
def test_workers_of_two_numpy_versions_give_the_same_bits(mixed_cluster, tmp_path):
    address, client, names = mixed_cluster
    reference = sweep.results(sweep.run("serial", CONFIG, chunk=CONFIG.scenarios,
                                        checkpoint_every=CONFIG.steps))
    split = dict(chunk=3, checkpoint_every=100)
    # Both workers take tasks (the scheduler spreads them as it likes) and
    # a chunk's states pass from one NumPy to the other between segments.
    both = finished(sweep.run, "dask", CONFIG, scheduler=address,
                    checkpoint=tmp_path / "both.ckpt", **split)
    assert both.workers == 2
    # The other environment's worker alone: every task of the run is its own.
    client.retire_workers([names["here"]], close_workers=True)
    deadline = time.monotonic() + 60
    while set(workers(client)) != {names["other"]} and time.monotonic() < deadline:
        time.sleep(0.05)
    # The same worker as at the start: none died loading a task and came back.
    assert set(workers(client)) == {names["other"]}, (
        f"the other NumPy's worker is gone or was restarted: {workers(client)}")
    alone = finished(sweep.run, "dask", CONFIG, scheduler=address, **split)
    assert alone.workers == 1
    for done in (both, alone):
        got = sweep.results(done)
        for name in reference:
            np.testing.assert_array_equal(bits(got[name]), bits(reference[name]), err_msg=name)
    # A plan whose source holds arrays, with tanks per scenario, on the other
    # NumPy alone: the plan crosses as its canonical pickle.
    import helpers_sweep
    from velmorad import sweep as engine

    held = engine.Plan(scenarios=5, steps=60, dt=1 / 1440, method="exponential",
                       volume=np.linspace(20.0, 100.0, 10).reshape(5, 2),
                       inlets=helpers_sweep.TableInlets(helpers_sweep.table(17),
                                                        np.linspace(0.5, 2.0, 5)))
    there = finished(engine.run, "dask", held, scheduler=address, chunk=2, checkpoint_every=25,
                     upload=[helpers_sweep.__file__])
    assert engine.same_bits(engine.results(there), engine.results(engine.run("serial", held)))
