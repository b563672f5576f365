"""The scenario sweep of examples/ gives the same bits on every engine, in any
chunking and segmenting, checkpointed or resumed on another engine, and when
a worker is killed; it stops cleanly on Ctrl-C and names what went wrong."""
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import bits

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# The engines come from the sweep extra in .venv; the NumPy 1.x run has none.
pytest.importorskip("distributed", reason="Dask distributed is not installed here")

sys.path.insert(0, str(EXAMPLES))
import inlet  # noqa: E402
import scenario_sweep as sweep  # noqa: E402

from velmorad import sweep as engine  # noqa: E402
from velmorad.delay import DelayBlock  # noqa: E402

# Small: seconds, not minutes.  Odd counts, so that chunks, segments and
# samples all end unevenly.
CONFIG = sweep.Config(scenarios=7, blocks=3, days=0.3, dt_minutes=1.0, sample_minutes=7.0,
                      seed=7)
SPLIT = dict(chunk=3, checkpoint_every=100)     # 3 tasks of 3, 3 and 1 lines, 5 segments
WORKERS = 2


@pytest.fixture(scope="module")
def uninterrupted():
    """The reference: one task of every scenario over the whole run."""
    return sweep.results(sweep.run("serial", CONFIG, chunk=CONFIG.scenarios,
                                   checkpoint_every=CONFIG.steps))


def assert_same_bits(ours, reference):
    assert ours.keys() == reference.keys()
    for name in reference:
        assert ours[name].shape == reference[name].shape, name
        np.testing.assert_array_equal(bits(ours[name]), bits(reference[name]), err_msg=name)


def test_reference_is_chained_delay_blocks(uninterrupted):
    """Scenario by scenario, the bank's results are those of DelayBlock.step
    chained by hand over the same inlets."""
    samples = uninterrupted["samples"]
    assert samples.shape == (CONFIG.scenarios, CONFIG.steps // 7, len(sweep.SAMPLED))
    T = sweep.time_constants(CONFIG.blocks)
    for s in (0, CONFIG.scenarios - 1):
        u = sweep.inlets_at(sweep.scenario_inlets(CONFIG, s, s + 1), 0, CONFIG.steps,
                            CONFIG.dt)[:, 0]
        blocks = [DelayBlock(inlet.flow_weighted(u[0]), t) for t in T]
        outlets = np.empty_like(u)
        for k in range(CONFIG.steps):
            v = u[k]
            for block in blocks:
                v = block.step(v, CONFIG.dt)
            outlets[k] = v
        np.testing.assert_array_equal(bits(samples[s]), bits(outlets[6::7][:, sweep.SAMPLED]))
        np.testing.assert_array_equal(bits(uninterrupted["peaks"][s]), bits(outlets.max(axis=0)))
        states = np.array([b.__reduce__()[2][1] for b in blocks])
        np.testing.assert_array_equal(bits(uninterrupted["states"][s]), bits(states))
    # The storms moved the outlets, which are what blocks give: finite, >= 0.
    assert np.all(np.isfinite(samples)) and np.all(samples >= 0.0)
    assert not np.array_equal(samples[:, 0], samples[:, -1])


def test_inlets_do_not_depend_on_chunk_or_segment():
    whole = sweep.inlets_at(sweep.scenario_inlets(CONFIG, 0, 7), 0, 50, CONFIG.dt)
    parts = np.concatenate([
        np.concatenate([sweep.inlets_at(sweep.scenario_inlets(CONFIG, a, b), k, k + 10,
                                        CONFIG.dt) for a, b in ((0, 2), (2, 7))], axis=1)
        for k in range(0, 50, 10)])
    np.testing.assert_array_equal(bits(parts), bits(whole))


@pytest.mark.parametrize("engine", sweep.ENGINES)
def test_checkpointed_run_gives_the_same_bits(engine, uninterrupted, tmp_path):
    path = tmp_path / f"{engine}.ckpt"
    done = sweep.run(engine, CONFIG, workers=WORKERS, checkpoint=path, **SPLIT)
    assert done.done == CONFIG.steps and done.costs.tasks == 15   # 3 chunks, 5 segments
    assert_same_bits(sweep.results(done), uninterrupted)
    # The last checkpoint holds the finished sweep: resuming it runs nothing.
    assert_same_bits(sweep.results(sweep.read_checkpoint(path, CONFIG)), uninterrupted)


def test_resumed_on_another_engine_with_another_split(uninterrupted, tmp_path):
    """Halted on a process pool, resumed on Dask in other chunks: the
    checkpoint alone carries the sweep across."""
    path = tmp_path / "halted.ckpt"
    halted = sweep.run("process", CONFIG, workers=WORKERS, checkpoint=path,
                       halt_at_checkpoint=True, **SPLIT)
    assert halted.done == 100
    resumed = sweep.run("dask", CONFIG, workers=WORKERS, checkpoint=path, resume=True,
                        chunk=2, checkpoint_every=150)
    assert resumed.done == CONFIG.steps
    assert_same_bits(sweep.results(resumed), uninterrupted)


def test_dask_through_a_scheduler_address(uninterrupted, tmp_path):
    """The code path of a running cluster: connect by address, upload the
    sweep's files, run, checkpoint."""
    from distributed import LocalCluster

    with LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster:
        done = sweep.run("dask", CONFIG, scheduler=cluster.scheduler_address,
                         checkpoint=tmp_path / "dask.ckpt", **SPLIT)
    assert_same_bits(sweep.results(done), uninterrupted)


def test_a_killed_dask_worker_costs_no_bits(uninterrupted, tmp_path):
    """The worker of the first chunk SIGKILLs itself in the third segment;
    its nanny starts it again and the task runs again elsewhere."""
    path = tmp_path / "dask.ckpt"
    done = sweep.run("dask", CONFIG, workers=WORKERS, checkpoint=path, kill_worker_at=250,
                     **SPLIT)
    assert_same_bits(sweep.results(done), uninterrupted)
    assert not Path(str(path) + ".killed-once").exists()


def test_a_killed_pool_worker_stops_the_run_and_resume_keeps_the_bits(uninterrupted, tmp_path):
    path = tmp_path / "process.ckpt"
    with pytest.raises(sweep.Stopped, match="worker process of the pool died") as stopped:
        sweep.run("process", CONFIG, workers=WORKERS, checkpoint=path, kill_worker_at=250,
                  **SPLIT)
    # The first chunk may have run ahead of the others by a segment.
    assert stopped.value.done in (100, 200)
    resumed = sweep.run("process", CONFIG, workers=WORKERS, checkpoint=path, resume=True,
                        **SPLIT)
    assert_same_bits(sweep.results(resumed), uninterrupted)


def test_a_resumed_run_says_its_step_and_times_itself_alone(tmp_path, capsys):
    """The resumed run names the step it goes on from, and its rate is of
    its own steps over its own stepping time."""
    assert sweep.main(small_run(tmp_path, "serial", "--halt-at-checkpoint")) == 0
    capsys.readouterr()
    assert sweep.main(small_run(tmp_path, "serial", "--resume")) == 0
    out = capsys.readouterr().out
    path = sweep.shown(sweep.checkpoint_path(tmp_path / "checkpoints", "serial"))
    assert f"  serial   resumes {path} from step 100 of {CONFIG.steps}\n" in out
    assert f"steps 100 to {CONFIG.steps})" in out
    resumed = sweep.read_checkpoint(sweep.checkpoint_path(tmp_path / "checkpoints", "serial"))
    assert resumed.done == CONFIG.steps
    # The checkpoint's costs are of the resumed run alone: its 3 chunks x 4
    # segments, not the halted run's first one too.
    assert resumed.resumed_from == 100 and resumed.costs.tasks == 12
    assert resumed.block_steps_run == CONFIG.scenarios * CONFIG.blocks * (CONFIG.steps - 100)


def test_a_worker_of_another_velmorad_is_refused_at_connect_time(monkeypatch, tmp_path):
    """The workers report the velmorad they have installed; this client
    pretends to be of another."""
    import velmorad

    monkeypatch.setattr(velmorad, "__version__", "0.0.0+other")
    with pytest.raises(engine.EngineUnavailable) as refused:
        sweep.run("dask", CONFIG, workers=1, **SPLIT)
    message = str(refused.value)
    assert "\n" not in message and message.startswith("1 of the cluster's 1 workers have "
                                                     "another velmorad")
    assert "this client 0.0.0+other): install velmorad 0.0.0+other on every worker" in message


def plan(**changes):
    fields = dict(scenarios=2, steps=10, dt=0.001, time_constants=(0.1,),
                  inlets=engine.ConstantInlets(flow=(1.0, 2.0)))
    return engine.Plan(**{**fields, **changes})


@pytest.mark.parametrize("changes, says", [
    (dict(scenarios=0), "a sweep needs at least 1 scenario, got 0"),
    (dict(steps=2.5), "a sweep needs at least 1 step, got 2.5"),
    (dict(sample_every=0), "at least 1 step between samples, got 0"),
    (dict(dt=float("nan")), "dt must be a finite number of days above 0, got nan"),
    (dict(time_constants=()), "time_constants must be one or more finite numbers"),
    (dict(time_constants=(0.1, -1.0)), "time_constants must be one or more finite numbers"),
    (dict(method="implicit"), "method must be "),   # the bank's own words
    (dict(sampled=(37, 37)), "sampled must name distinct entries 0 to 55"),
    (dict(sampled=(56,)), "sampled must name distinct entries 0 to 55"),
    (dict(inlets=None), "inlets must be an InletSource (a callable), got NoneType"),
])
def test_a_bad_plan_is_refused_in_one_line(changes, says):
    with pytest.raises(ValueError, match=re.escape(says)):
        plan(**changes)


@pytest.mark.parametrize("engine_name, options, says", [
    ("gpu", {}, "unknown engine 'gpu'; choose from serial, process, dask"),
    ("serial", dict(chunk=0), "chunk must be a whole number of at least 1, got 0"),
    ("process", dict(workers=0), "workers must be a whole number of at least 1, got 0"),
    ("serial", dict(checkpoint_every=-5), "checkpoint_every must be a whole number"),
    ("serial", dict(resume=True), "resume and halt_at_checkpoint need a checkpoint path"),
    ("dask", dict(scheduler="foo"), "malformed scheduler address 'foo'"),
    ("dask", dict(connect_timeout=0), "connect_timeout must be a number of seconds above 0"),
    ("serial", dict(kill_worker_at=3), "the crash drill kills a worker"),
])
def test_a_bad_run_is_refused_before_anything_starts(engine_name, options, says):
    with pytest.raises(ValueError, match=re.escape(says)):
        engine.run(engine_name, plan(), **options)


def test_sizes_are_reckoned_without_allocating_them():
    huge = plan(scenarios=10**8, steps=5760, time_constants=(0.1,) * 6, sample_every=30)
    says = (r"^too large for this machine: the run needs about [0-9.]+ [GT]iB of memory "
            r"\([0-9.]+ GiB available\); take ")
    with pytest.raises(engine.TooLarge, match=says):
        engine.check_fits(huge, calibrate=False)
    small = engine.check_fits(plan())
    assert small.fits and small.seconds > 0.0


def test_checkpoint_of_another_configuration_is_refused(tmp_path):
    path = tmp_path / "halted.ckpt"
    sweep.run("serial", CONFIG, checkpoint=path, halt_at_checkpoint=True, **SPLIT)
    other = sweep.Config(**{**CONFIG.__dict__, "seed": CONFIG.seed + 1})
    with pytest.raises(sweep.ConfigurationMismatch, match="was written for"):
        sweep.run("serial", other, checkpoint=path, resume=True, **SPLIT)


def truncated(data):
    return data[:len(data) // 2]


def flipped(data):
    return data[:-10] + bytes([data[-10] ^ 1]) + data[-9:]


def foreign(data):
    return b"\x80\x05K\x01." + data


def empty(data):
    return b""


@pytest.mark.parametrize("damage, says", [
    (truncated, "truncated or damaged"),
    (flipped, "truncated or damaged"),
    (foreign, "not a checkpoint of this sweep"),
    (empty, "not a checkpoint of this sweep"),
])
def test_damaged_checkpoint_is_named_with_what_to_do(damage, says, tmp_path, capsys):
    path = tmp_path / "checkpoints" / "sweep-serial.ckpt"
    sweep.run("serial", CONFIG, checkpoint=path, halt_at_checkpoint=True, **SPLIT)
    path.write_bytes(damage(path.read_bytes()))
    with pytest.raises(sweep.CheckpointError, match=says) as refused:
        sweep.run("serial", CONFIG, checkpoint=path, resume=True, **SPLIT)
    assert str(path) in str(refused.value) and "delete it" in str(refused.value)
    # On the command line: that message alone, as the exit message.
    with pytest.raises(SystemExit) as exited:
        sweep.main(small_run(tmp_path, "serial", "--resume"))
    assert exited.value.code == str(refused.value)


def small_run(tmp_path, engines, *more):
    return ["--scenarios", "7", "--blocks", "3", "--days", "0.3", "--seed", "7", "--chunk", "3",
            "--checkpoint-every", "100", "--workers", "2", "--engines", engines,
            "--checkpoint-dir", str(tmp_path / "checkpoints"),
            "--no-plot", "--no-progress", *more]


def test_a_scheduler_that_does_not_answer_fails_in_one_line_and_keeps_the_rest(tmp_path,
                                                                                capsys):
    # A socket that listens but never speaks: the connection opens, no
    # scheduler answers on it.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        address = f"tcp://127.0.0.1:{silent.getsockname()[1]}"
        began = time.monotonic()
        status = sweep.main(small_run(tmp_path, "serial,dask", "--scheduler", address,
                                      "--connect-timeout", "1"))
        waited = time.monotonic() - began
    out = capsys.readouterr().out
    assert status == 1
    assert f"dask     not run: no Dask scheduler answered at {address} within 1 s" in out
    assert "serial" in out and "results of serial:" in out
    assert waited < 30   # the timeout, not Dask's default of 30 s and retries


def test_one_engine_claims_no_agreement(tmp_path, capsys):
    assert sweep.main(small_run(tmp_path, "serial")) == 0
    out = capsys.readouterr().out
    assert "nothing to compare" in out and "bit-identical" not in out


# Some 1.7 million block steps: a fraction of a second of work left after the
# first checkpoint, when the signal is sent.
# Long after its first checkpoint (1/24 of the run, in long tasks): the
# Ctrl-C that the test sends once that checkpoint is there lands while the
# sweep still has almost all of its work ahead, however slowly a busy
# machine runs the test, and most likely while the driver waits for a task.
INTERRUPTED = sweep.Config(scenarios=100, blocks=3, days=40.0)


@pytest.fixture(scope="module")
def interrupted_reference():
    return sweep.fingerprint(sweep.results(sweep.run("serial", INTERRUPTED, chunk=100,
                                                     checkpoint_every=INTERRUPTED.steps)))


def _sigint_by_default() -> None:
    """Runs in the child before exec: a shell starts a background job with
    SIGINT ignored and every process inherits that, so the sweep would never
    see the Ctrl-C.  The child gets the default disposition, which the
    interpreter turns into KeyboardInterrupt, whatever started the tests."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.mark.parametrize("engine", sweep.ENGINES)
def test_ctrl_c_stops_keeps_the_checkpoint_and_resume_keeps_the_bits(engine, tmp_path,
                                                                      interrupted_reference):
    """SIGINT to the whole process group, as a terminal sends it: the sweep
    exits at once with one line that holds the resume command, and that
    command finishes with the bits of an uninterrupted run."""
    options = ["--scenarios", "100", "--blocks", "3", "--days", "40", "--chunk", "10",
               "--checkpoint-every", "2400", "--workers", "2", "--engines", engine,
               "--checkpoint-dir", str(tmp_path), "--no-plot", "--no-progress"]
    script = str(EXAMPLES / "scenario_sweep.py")
    child = subprocess.Popen([sys.executable, script, *options], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True,
                             cwd=tmp_path, preexec_fn=_sigint_by_default)
    checkpoint = sweep.checkpoint_path(tmp_path, engine)
    deadline = time.monotonic() + 120
    while not checkpoint.exists() and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    os.killpg(child.pid, signal.SIGINT)
    sent = time.monotonic()
    out, err = child.communicate(timeout=60)
    stopped_after = time.monotonic() - sent
    assert child.returncode == 130, out + err
    assert "Traceback" not in out + err
    lines = [line for line in err.splitlines() if line.strip()]
    assert len(lines) == 1 and lines[0].startswith(f"interrupted: {engine} stopped"), err
    # Exits within a moment (2 s on an idle machine; generous here, as the
    # machine may be busy, but far below the tens of seconds of a pool that
    # finishes its queue first).
    assert stopped_after < 10
    command = shlex.split(lines[0].split("resume with: ", 1)[1])
    assert command[1] == script and command[-1] == "--resume"
    resumed = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    assert f"results {interrupted_reference}" in resumed.stdout


HALF_SENT_RESULT = """
import os, signal, struct, sys, time
from pathlib import Path
from velmorad import sweep

def half_sent(marker, then):
    # In the worker: the frame that runs tasks holds the result pipe.  Write
    # a header that announces a megabyte and ten bytes of it, as a worker
    # killed in the middle of sending its result does.
    frame = sys._getframe()
    while "result_queue" not in frame.f_locals:
        frame = frame.f_back
    fd = frame.f_locals["result_queue"]._writer.fileno()
    os.write(fd, struct.pack("!i", 1 << 20) + bytes(10))
    Path(marker).touch()
    if then == "dies":
        os.kill(os.getpid(), signal.SIGKILL)
    time.sleep(600)

if __name__ == "__main__":
    marker, then = Path(sys.argv[2]), sys.argv[3]
    engine = sweep.ProcessEngine(1)
    engine.warm_up()
    engine.futures.add(engine.pool.submit(half_sent, str(marker), then))
    while not marker.exists():
        time.sleep(0.01)
    if then == "dies":
        try:
            engine.next_done()
        except sweep.WorkerDied as e:
            print(e)
    engine.abort()
    print("aborted", flush=True)
"""


@pytest.mark.parametrize("then, says", [
    ("waits", ""),                      # Ctrl-C then kills it: abort must not hang
    ("dies", engine.ProcessEngine.died + "\n"),
])
def test_a_pool_worker_that_stops_halfway_through_its_result(then, says, tmp_path):
    """The pool's manager thread, stuck reading half a result, neither keeps
    the run waiting for a dead worker nor the interpreter from exiting."""
    script = tmp_path / "half_sent.py"
    script.write_text(HALF_SENT_RESULT)
    done = subprocess.run([sys.executable, str(script), str(EXAMPLES), str(tmp_path / "sent"),
                           then], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout == says + "aborted\n" and done.stderr == ""


def test_fingerprint_tells_results_apart(uninterrupted):
    changed = {k: v.copy() for k, v in uninterrupted.items()}
    changed["states"][0, 0, 5] = np.nextafter(changed["states"][0, 0, 5], np.inf)
    assert sweep.fingerprint(changed) != sweep.fingerprint(uninterrupted)
    assert not sweep.same_bits(changed, uninterrupted)
    assert sweep.same_bits({k: v.copy() for k, v in uninterrupted.items()}, uninterrupted)


def test_the_module_examples_run():
    """The docstrings' examples are what the module does."""
    import doctest

    failed, tried = doctest.testmod(engine, optionflags=doctest.ELLIPSIS)
    assert tried >= 8 and failed == 0


def test_without_dask_the_module_imports_and_the_dask_engine_says_what_it_needs(tmp_path):
    """In a fresh interpreter where distributed cannot be imported."""
    script = (
        "import sys\n"
        "sys.modules['distributed'] = None\n"
        "from velmorad import sweep\n"
        "plan = sweep.Plan(scenarios=2, steps=5, dt=0.001, time_constants=(0.1,),\n"
        "                  inlets=sweep.ConstantInlets(flow=(1.0, 2.0)))\n"
        "assert sweep.run('serial', plan).done == 5\n"
        "try:\n"
        "    sweep.run('dask', plan)\n"
        "except sweep.EngineUnavailable as e:\n"
        "    print(e)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("the dask engine needs distributed, which is not installed here: "
                           "pip install 'velmorad[sweep]'\n")


def test_ctrl_c_while_the_pool_closes_ends_as_an_interrupt(monkeypatch):
    """A Ctrl-C that lands while the pool joins its workers at the end of a
    run is an interrupt like one during the run: the workers are ended, and
    the interpreter's exit has no half-closed pool to wait on."""
    import multiprocessing

    def interrupted_close(self):
        self.pool.shutdown(wait=False)
        raise KeyboardInterrupt

    monkeypatch.setattr(engine.ProcessEngine, "close", interrupted_close)
    before = {c.pid for c in multiprocessing.active_children()}
    plan = engine.Plan(scenarios=4, steps=20, dt=1 / 1440, time_constants=(0.01, 0.1),
                       inlets=engine.ConstantInlets(flow=(1000.0,)), sample_every=5)
    with pytest.raises(engine.Interrupted):
        engine.run("process", plan, workers=2)
    assert {c.pid for c in multiprocessing.active_children()} <= before
