"""Sweeps of many scenarios through lines of delay blocks, on one of three engines.

A sweep steps every scenario through its own line of delay blocks in series
(the same time constants or tank volumes for every line, or each line its
own) over a grid of equal steps.  The
scenarios are cut into chunks; one task steps one chunk, as one
:class:`velmorad.bank.DelayBank` of chunk lines, through one segment of
steps.  The inlets are made where the task runs, by a function the user
gives (see :class:`InletSource`), so a task carries only the chunk's states.
The engines run the tasks

``serial``
    one after the other in this process;
``process``
    on a ``concurrent.futures.ProcessPoolExecutor`` of fresh
    interpreters;
``dask``
    on a Dask distributed cluster: a ``LocalCluster`` of worker processes, or
    the running cluster whose scheduler address is given (Dask is an optional
    dependency: ``pip install 'velmorad[sweep]'``).

After every segment the whole sweep state can be written to a checkpoint,
atomically; a run resumes from it on any engine, in any chunking.  States
and outlets cross between processes as plain buffers with their shape and
dtype, never as pickled arrays, so workers with other NumPy versions give
the same bits.  Ctrl-C stops a run within a moment and keeps the last
checkpoint; a Dask worker that dies costs no bits (its task runs again).

A sweep in a few lines
----------------------
>>> import numpy as np
>>> from velmorad import sweep
>>> plan = sweep.Plan(scenarios=3, steps=20, dt=1 / 1440, time_constants=(0.01, 0.1),
...                   inlets=sweep.ConstantInlets(flow=(1000.0, 2000.0, 3000.0)),
...                   sample_every=5, sampled=(sweep.FLOW,))
>>> done = sweep.run("serial", plan)
>>> done.done, done.samples.shape
(20, (4, 3, 1))
>>> bool(np.all(done.samples[..., 0] == [1000.0, 2000.0, 3000.0]))
True

The package's files, each importing only those above it here: ``errors``
(what a sweep raises), ``buffers`` (arrays as plain bytes; the canonical
pickle), ``source`` (what the user gives), ``plan``, ``task`` (one chunk
through one segment), ``state`` (the sweep between segments; its results),
``checkpoint``, ``sizes``, ``engine`` (the engines' contract), ``serial``,
``pool`` and ``cluster`` (the engines), ``running`` (the run loop).  Every
public name is ``velmorad.sweep.NAME``.
"""

from __future__ import annotations

from velmorad.sweep.buffers import Buffer, _array, _dtype, _scalar
from velmorad.sweep.checkpoint import checkpoint_step, read_checkpoint, write_checkpoint
from velmorad.sweep.cluster import DaskEngine, check_scheduler_address
from velmorad.sweep.engine import Engine
from velmorad.sweep.errors import (CheckpointError, CheckpointExists, ConfigurationMismatch,
                                   EngineUnavailable, Interrupted, Stopped, SweepError,
                                   TooLarge, WorkerDied)
from velmorad.sweep.plan import METHODS, Method, Plan, _plan
from velmorad.sweep.pool import ProcessEngine
from velmorad.sweep.running import ENGINES, ResumeReport, open_engine, run
from velmorad.sweep.serial import SerialEngine
from velmorad.sweep.sizes import Needs, check_fits, needs
from velmorad.sweep.source import (CARRY, FLOW, STATE_LENGTH, BlockValues, ConstantInlets,
                                   InletSource, InletWindow)
from velmorad.sweep.state import (Costs, Sweep, describe_costs, fingerprint, new_sweep, results,
                                  same_bits)
from velmorad.sweep.task import Segment, Task, run_segment

__all__ = [
    "ENGINES", "METHODS", "STATE_LENGTH", "FLOW", "CARRY", "Method", "ResumeReport",
    "InletSource", "InletWindow", "BlockValues", "ConstantInlets", "Plan", "Sweep", "Costs",
    "Task", "Segment", "Needs", "run", "new_sweep", "run_segment", "results", "fingerprint",
    "same_bits", "needs", "check_fits", "check_scheduler_address", "describe_costs",
    "write_checkpoint", "read_checkpoint", "checkpoint_step", "open_engine", "Engine",
    "SerialEngine", "ProcessEngine", "DaskEngine", "SweepError", "EngineUnavailable",
    "WorkerDied", "ConfigurationMismatch", "CheckpointError", "CheckpointExists",
    "Interrupted", "Stopped", "TooLarge",
]

# The public names are velmorad.sweep's, wherever their file: so the
# documentation and the pickles (of checkpoints, and of tasks on their way to
# workers) name them by the path users import, which does not move when a
# file of the package does.
for _name in [*__all__, "Buffer", "_array", "_dtype", "_scalar", "_plan"]:
    _value = globals()[_name]
    if isinstance(_value, type) or callable(_value) and hasattr(_value, "__code__"):
        _value.__module__ = __name__
del _name, _value
