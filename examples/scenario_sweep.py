"""Many DelayBlocks over many inlet scenarios, on three engines, checkpointed.

Every scenario is one plant inlet (see inlet.py): dry weather with a storm of
its own start, size, duration and sediment flush, and its own mean flow and
temperature.  Each scenario runs through its own plant section of blocks in
series, with time constants from 10 min to 8 h.  The sweep runs all scenarios

  serial    in a plain loop in this process,
  process   on concurrent.futures.ProcessPoolExecutor,
  dask      on a Dask distributed cluster: a LocalCluster of worker processes,
            or the running cluster whose scheduler address --scheduler gives
            (its scheduler and workers need NumPy and velmorad installed;
            this script and inlet.py are uploaded to them),

one task per scenario and half: the blocks travel to the workers and back by
pickle.  Half way, each engine's whole sweep state (blocks, results so far) is
written to a checkpoint by pickle and read back, and the second half resumes
from what was read.  At the end the results of all engines must be the same
bits: the section outlets every 30 min, each block's highest outlet values and
its final state.

The inlet series are made once, here, and only cut and multiplied on the
workers, and the blocks' arithmetic is fixed, so the bits cannot depend on the
machine a task lands on.

Run:  python examples/scenario_sweep.py [--scenarios N] [--blocks M] [--days D]
          [--engines serial,process,dask] [--workers W] [--scheduler ADDRESS]
          [--checkpoint-dir DIR] [--halt-at-checkpoint | --resume] [--out PATH]
          [--no-progress]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import hashlib
import math
import multiprocessing
import os
import pickle
import struct
import sys
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Protocol

import numpy as np

from velmorad.delay import DelayBlock

import inlet  # examples/inlet.py, next to this file
from inlet import FLOW, INDEX, STATE_LENGTH, FloatArray

ENGINES = ("serial", "process", "dask")


# --------------------------------------------------------------------------
# The sweep's description and state


@dataclass(frozen=True)
class Config:
    scenarios: int = 200
    blocks: int = 6              # blocks in series per scenario
    days: float = 4.0
    dt_minutes: float = 1.0
    sample_minutes: float = 30.0
    seed: int = 2026

    @property
    def steps(self) -> int:
        return int(round(self.days * 1440.0 / self.dt_minutes))

    @property
    def dt(self) -> float:
        return self.dt_minutes / 1440.0

    @property
    def sample_every(self) -> int:
        return max(1, int(round(self.sample_minutes / self.dt_minutes)))


def time_constants(blocks: int) -> list[float]:
    """Time constants in days, spaced evenly in log from 10 min to 8 h."""
    if blocks == 1:
        return [1.0 / 24.0]
    low, high = 10.0 / 1440.0, 8.0 / 24.0
    return [low * (high / low) ** (j / (blocks - 1)) for j in range(blocks)]


def scenario_inlets(config: Config) -> list[inlet.Inlet]:
    """The scenarios' inlets, drawn from the configuration's seed."""
    rng = np.random.default_rng(config.seed)
    inlets = []
    for _ in range(config.scenarios):
        storm = inlet.Storm(
            start=float(rng.uniform(0.35, 0.75) * config.days),
            peak=float(rng.uniform(1.0, 4.0)),
            time_to_peak=float(rng.uniform(0.5, 4.0)),
            flush=float(rng.uniform(0.5, 4.0)),
        )
        inlets.append(inlet.Inlet(mean_flow=float(rng.lognormal(math.log(20_000.0), 0.3)),
                                  temperature=float(rng.uniform(12.0, 20.0)),
                                  storms=(storm,)))
    return inlets


@dataclass
class Sweep:
    """Everything a sweep has between two segments: what a checkpoint holds."""

    config: Config
    done: int                                  # steps done so far
    blocks: list[list[DelayBlock]]             # per scenario, in flow order
    samples: list[list[FloatArray]]            # per scenario, one array per segment
    peaks: list[FloatArray]                    # per scenario, (blocks, 56)
    seconds: dict[str, float] = field(default_factory=dict)


def new_sweep(config: Config, all_profiles: list[inlet.Profiles]) -> Sweep:
    """Blocks in equilibrium with each scenario's first inlet."""
    blocks = []
    for p in all_profiles:
        x0 = inlet.flow_weighted(inlet.inlet_matrix(p.window(0, 1))[0])
        blocks.append([DelayBlock(x0, T) for T in time_constants(config.blocks)])
    empty = np.zeros((config.blocks, STATE_LENGTH))
    return Sweep(config, 0, blocks, [[] for _ in all_profiles],
                 [empty.copy() for _ in all_profiles])


# --------------------------------------------------------------------------
# One task: one scenario over one segment of steps


@dataclass
class Task:
    scenario: int
    blocks: list[DelayBlock]
    profiles: inlet.Profiles     # the segment's steps only
    first_step: int
    dt: float
    sample_every: int


@dataclass
class Segment:
    scenario: int
    blocks: list[DelayBlock]
    samples: FloatArray          # (k, 56): the section's outlet at the sample steps
    peaks: FloatArray            # (blocks, 56): each block's highest outlet values


def run_segment(task: Task) -> Segment:
    """Step the scenario's blocks in series over the task's inlet series."""
    u = inlet.inlet_matrix(task.profiles)
    blocks = task.blocks
    outlets = np.empty((len(u), len(blocks), STATE_LENGTH))
    dt = task.dt
    for k in range(len(u)):
        v = u[k]
        for j, block in enumerate(blocks):
            v = block.step(v, dt)
            outlets[k, j] = v
    # Samples at the end of every sample_every-th step of the whole run.
    steps = task.first_step + np.arange(1, len(u) + 1)
    sampled = outlets[steps % task.sample_every == 0, -1]
    return Segment(task.scenario, blocks, sampled, outlets.max(axis=0))


# --------------------------------------------------------------------------
# Engines: each runs a function over tasks and yields the results as they come


class Engine(Protocol):
    name: str

    def warm_up(self) -> None: ...

    def map(self, fn: Callable[[Task], Segment], tasks: list[Task]) -> Iterator[Segment]: ...

    def close(self) -> None: ...


class SerialEngine:
    name = "serial"

    def warm_up(self) -> None:
        pass

    def map(self, fn: Callable[[Task], Segment], tasks: list[Task]) -> Iterator[Segment]:
        return map(fn, tasks)

    def close(self) -> None:
        pass


class ProcessEngine:
    name = "process"

    def __init__(self, workers: int) -> None:
        # Fresh interpreters rather than forks of this one (which may have
        # threads): the blocks reach them by pickle either way.
        self.workers = workers
        self.pool = concurrent.futures.ProcessPoolExecutor(
            workers, mp_context=multiprocessing.get_context("spawn"))

    def warm_up(self) -> None:
        """Start workers and let them import what the tasks need, so that the
        timing of the first half is not their start-up."""
        list(self.pool.map(_imported, range(self.workers)))

    def map(self, fn: Callable[[Task], Segment], tasks: list[Task]) -> Iterator[Segment]:
        futures = [self.pool.submit(fn, task) for task in tasks]
        return (f.result() for f in concurrent.futures.as_completed(futures))

    def close(self) -> None:
        self.pool.shutdown()


class DaskEngine:
    name = "dask"

    def __init__(self, workers: int, scheduler: str | None) -> None:
        import logging

        from distributed import Client, LocalCluster

        if scheduler:
            self.cluster = None
            self.client = Client(scheduler)
            # The cluster may not have these two files: Dask sends them to
            # its scheduler and workers and puts them on their import path,
            # to be imported when a task needs them (not at once: a scheduler
            # in this very process would re-import them under our feet).
            for module in (inlet, sys.modules[__name__]):
                self.client.upload_file(str(module.__file__), load=False)
        else:
            self.cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                        dashboard_address=None, silence_logs=logging.ERROR)
            self.client = Client(self.cluster)
        self.workers = workers

    def warm_up(self) -> None:
        if self.cluster is not None:
            self.client.wait_for_workers(self.workers)
        self.client.run(_imported, 0)

    def map(self, fn: Callable[[Task], Segment], tasks: list[Task]) -> Iterator[Segment]:
        from distributed import as_completed

        # The tasks go straight to the workers, not through the scheduler.
        data = self.client.scatter(tasks, hash=False)
        futures = self.client.map(fn, data, pure=False)
        return (f.result() for f in as_completed(futures))

    def close(self) -> None:
        self.client.close()
        if self.cluster is not None:
            self.cluster.close()


def _imported(_: int) -> str:
    """Run on a worker: the modules are imported by the time this is called."""
    return DelayBlock.__module__


def open_engine(name: str, workers: int, scheduler: str | None) -> Engine:
    if name == "serial":
        return SerialEngine()
    if name == "process":
        return ProcessEngine(workers)
    if name == "dask":
        return DaskEngine(workers, scheduler)
    raise ValueError(f"unknown engine {name!r}; choose from {', '.join(ENGINES)}")


def progress_bar(items: Iterable[Segment], total: int, label: str,
                 show: bool) -> Iterable[Segment]:
    if not show:
        return items
    from tqdm import tqdm

    bar: Iterable[Segment] = tqdm(items, total=total, desc=label, unit="scenario",
                                  leave=False, dynamic_ncols=True)
    return bar


# --------------------------------------------------------------------------
# Running, checkpointing, resuming


def advance(sweep: Sweep, all_profiles: list[inlet.Profiles], stop: int, engine: Engine,
            show_progress: bool) -> Sweep:
    """Run every scenario from sweep.done to step `stop` on the engine."""
    config = sweep.config
    tasks = [Task(s, sweep.blocks[s], p.window(sweep.done, stop), sweep.done, config.dt,
                  config.sample_every)
             for s, p in enumerate(all_profiles)]
    started = time.perf_counter()
    label = f"{engine.name:<7} steps {sweep.done}-{stop}"
    for segment in progress_bar(engine.map(run_segment, tasks), len(tasks), label,
                                show_progress):
        s = segment.scenario
        sweep.blocks[s] = segment.blocks
        sweep.samples[s].append(segment.samples)
        sweep.peaks[s] = np.maximum(sweep.peaks[s], segment.peaks)
    sweep.seconds[f"steps {sweep.done}-{stop}"] = time.perf_counter() - started
    sweep.done = stop
    return sweep


class ConfigurationMismatch(ValueError):
    """A checkpoint written by a sweep of other options."""


def write_checkpoint(sweep: Sweep, path: Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(path.name + ".partial")
    with open(partial, "wb") as f:
        pickle.dump(sweep, f, protocol=pickle.HIGHEST_PROTOCOL)
    partial.replace(path)     # a crash while writing leaves the old checkpoint


def read_checkpoint(path: Path) -> Sweep:
    with open(path, "rb") as f:
        sweep = pickle.load(f)
    if not isinstance(sweep, Sweep):
        raise TypeError(f"{path} holds no sweep")
    return sweep


def checkpoint_path(directory: Path, engine: str) -> Path:
    return directory / f"sweep-{engine}.pickle"


def run(engine_name: str, config: Config, all_profiles: list[inlet.Profiles], *,
        workers: int = 2, scheduler: str | None = None, checkpoint: Path | None = None,
        halt_at_checkpoint: bool = False, resume: bool = False,
        show_progress: bool = False) -> Sweep:
    """One engine's sweep.  With a checkpoint path: the first half, the
    checkpoint written and read back, the second half from what was read.
    halt_at_checkpoint stops after writing it; resume starts from it."""
    half = config.steps // 2
    if resume:
        if checkpoint is None:
            raise ValueError("resume needs a checkpoint")
        sweep = read_checkpoint(checkpoint)
        if sweep.config != config:
            raise ConfigurationMismatch(f"{checkpoint} was written for {sweep.config}")
    else:
        sweep = new_sweep(config, all_profiles)
    engine = open_engine(engine_name, workers, scheduler)
    try:
        engine.warm_up()
        if checkpoint is not None and sweep.done < half:
            sweep = advance(sweep, all_profiles, half, engine, show_progress)
            write_checkpoint(sweep, checkpoint)
            if halt_at_checkpoint:
                return sweep
            sweep = read_checkpoint(checkpoint)
        if sweep.done < config.steps:
            sweep = advance(sweep, all_profiles, config.steps, engine, show_progress)
    finally:
        engine.close()
    return sweep


def results(sweep: Sweep) -> dict[str, FloatArray]:
    """The sweep's results as arrays: the bits the engines must agree on."""
    states = [[b.__reduce__()[2] for b in blocks] for blocks in sweep.blocks]
    return {
        "samples": np.array([np.concatenate(s) for s in sweep.samples]),
        "peaks": np.array(sweep.peaks),
        "time constants": np.array([[T for T, _ in row] for row in states]),
        "states": np.array([[x for _, x in row] for row in states]),
    }


def fingerprint(arrays: dict[str, FloatArray]) -> str:
    digest = hashlib.sha256()
    for name, a in arrays.items():
        digest.update(name.encode() + struct.pack("<q", a.size))
        digest.update(np.ascontiguousarray(a, dtype="<f8").tobytes())
    return digest.hexdigest()[:16]


def same_bits(a: dict[str, FloatArray], b: dict[str, FloatArray]) -> bool:
    return a.keys() == b.keys() and all(
        a[k].shape == b[k].shape and np.array_equal(a[k].view(np.uint64), b[k].view(np.uint64))
        for k in a)


# --------------------------------------------------------------------------
# Report and plot


def plot(out: Path, config: Config, inlets: list[inlet.Inlet], arrays: dict[str, FloatArray],
         timings: dict[str, float]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    samples = arrays["samples"]
    t = np.arange(1, samples.shape[1] + 1) * config.sample_every * config.dt
    mean_flow = np.array([i.mean_flow for i in inlets])
    storm_peak = np.array([i.storms[0].peak for i in inlets])
    time_to_peak = np.array([i.storms[0].time_to_peak for i in inlets])
    out_peak = arrays["peaks"][:, -1, FLOW] / mean_flow

    fig, axes = plt.subplots(2, 2, figsize=(12, 8.5))
    (ax_q, ax_c), (ax_s, ax_e) = axes
    for ax, index, label in ((ax_q, FLOW, "section outlet flow / mean dry-weather flow"),
                             (ax_c, INDEX["X_TSS"], "section outlet X_TSS [g/m3]")):
        values = samples[:, :, index] / (mean_flow[:, None] if index == FLOW else 1.0)
        ax.plot(t, values.T, color="tab:blue", lw=0.5, alpha=0.25)
        ax.plot(t, np.median(values, axis=0), color="black", lw=1.5, label="median")
        ax.set_ylabel(label)
        ax.set_xlabel("time [d]")
        ax.set_xlim(0.0, config.days)
        ax.grid(alpha=0.3)
        ax.legend(loc="upper left")
    ax_q.set_title(f"{config.scenarios} scenarios, {config.blocks} blocks in series each")
    ax_c.set_title("every scenario's storm at its own time")

    points = ax_s.scatter(storm_peak, out_peak, c=time_to_peak, cmap="viridis", s=14)
    fig.colorbar(points, ax=ax_s, label="storm: runoff time to peak [h]")
    ax_s.set_xlabel("storm: runoff peak / mean dry-weather flow")
    ax_s.set_ylabel("section outlet: peak flow / mean dry-weather flow")
    ax_s.set_title("long storms pass the section, short ones are damped")
    ax_s.grid(alpha=0.3)

    names = list(timings)
    seconds = [timings[n] for n in names]
    block_steps = config.scenarios * config.blocks * config.steps
    bars = ax_e.bar(names, seconds, color=["tab:grey", "tab:orange", "tab:green"][:len(names)])
    for bar, s in zip(bars, seconds):
        ax_e.annotate(f"{s:.1f} s\n{block_steps / s / 1e6:.2f} M steps/s",
                      (bar.get_x() + bar.get_width() / 2, s), ha="center", va="bottom",
                      fontsize=9)
    ax_e.set_ylabel("wall time, both halves [s]")
    ax_e.set_ylim(0.0, max(seconds) * 1.3)
    ax_e.set_title("engines (checkpointed half way; same bits)")
    ax_e.grid(alpha=0.3, axis="y")
    fig.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=100)
    plt.close(fig)


def main() -> int:
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    defaults = Config()
    parser.add_argument("--scenarios", type=int, default=defaults.scenarios)
    parser.add_argument("--blocks", type=int, default=defaults.blocks,
                        help="blocks in series per scenario (default: %(default)s)")
    parser.add_argument("--days", type=float, default=defaults.days)
    parser.add_argument("--dt-minutes", type=float, default=defaults.dt_minutes)
    parser.add_argument("--seed", type=int, default=defaults.seed)
    parser.add_argument("--engines", default=",".join(ENGINES),
                        help="comma-separated, from %s (default: all)" % ", ".join(ENGINES))
    parser.add_argument("--workers", type=int, default=min(4, os.cpu_count() or 1),
                        help="worker processes of the process pool and the LocalCluster "
                             "(default: %(default)s)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run the dask engine on this running cluster, e.g. "
                             "tcp://10.0.0.5:8786, instead of a LocalCluster")
    parser.add_argument("--checkpoint-dir", type=Path, default=here / "output" / "checkpoints",
                        help="where each engine's half-way checkpoint goes (default: %(default)s)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--halt-at-checkpoint", action="store_true",
                      help="stop after writing the checkpoints")
    mode.add_argument("--resume", action="store_true",
                      help="start every engine from its checkpoint instead of step 0")
    parser.add_argument("--out", type=Path, default=here / "output" / "scenario_sweep.png")
    parser.add_argument("--no-progress", action="store_true", help="no progress bars")
    args = parser.parse_args()

    engines = [e.strip() for e in args.engines.split(",") if e.strip()]
    unknown = [e for e in engines if e not in ENGINES]
    if unknown or not engines:
        parser.error(f"unknown engine(s) {unknown}; choose from {', '.join(ENGINES)}")
    if args.scenarios < 1 or args.blocks < 1 or args.workers < 1:
        parser.error("--scenarios, --blocks and --workers must be at least 1")
    config = Config(scenarios=args.scenarios, blocks=args.blocks, days=args.days,
                    dt_minutes=args.dt_minutes, seed=args.seed)

    inlets = scenario_inlets(config)
    t, _ = inlet.step_grid(config.days, config.dt_minutes)
    all_profiles = [inlet.profiles(i, t) for i in inlets]
    block_steps = config.scenarios * config.blocks * config.steps
    print(f"{config.scenarios} scenarios x {config.blocks} blocks in series x "
          f"{config.steps} steps of {config.dt_minutes:g} min = {block_steps:,} block steps "
          f"per engine; T from {time_constants(config.blocks)[0] * 1440:.0f} min to "
          f"{time_constants(config.blocks)[-1] * 24:.0f} h")

    if args.resume:
        for name in engines:
            if not checkpoint_path(args.checkpoint_dir, name).is_file():
                parser.error(f"no checkpoint to resume {name} from: "
                             f"{checkpoint_path(args.checkpoint_dir, name)}")

    done: dict[str, dict[str, FloatArray]] = {}
    timings: dict[str, float] = {}
    for name in engines:
        where = (f", {args.workers} workers" if name == "process" else
                 f", scheduler {args.scheduler}" if name == "dask" and args.scheduler else
                 f", LocalCluster of {args.workers} workers" if name == "dask" else "")
        started = time.perf_counter()
        checkpoint = checkpoint_path(args.checkpoint_dir, name)
        try:
            sweep = run(name, config, all_profiles, workers=args.workers,
                        scheduler=args.scheduler, checkpoint=checkpoint,
                        halt_at_checkpoint=args.halt_at_checkpoint, resume=args.resume,
                        show_progress=not args.no_progress)
        except ConfigurationMismatch as e:
            parser.error(f"{e}; give the same options as the run that wrote it")
        wall = time.perf_counter() - started
        if args.halt_at_checkpoint:
            print(f"  {name:<8} halted at step {sweep.done}: "
                  f"{checkpoint}")
            continue
        stepping = sum(sweep.seconds.values())
        timings[name] = stepping
        done[name] = results(sweep)
        print(f"  {name:<8} {wall:6.1f} s wall, {stepping:6.1f} s stepping "
              f"({block_steps / stepping / 1e6:.2f} M block steps/s{where}); "
              f"results {fingerprint(done[name])}")
    if not done:
        print("resume with --resume to finish")
        return 0

    first = next(iter(done))
    agree = all(same_bits(done[first], r) for r in done.values())
    names = ", ".join(done)
    print(f"results of {names}: {'bit-identical' if agree else 'DIFFERENT'}")
    if "serial" in timings:
        for name in timings:
            if name != "serial":
                print(f"  {name} / serial stepping time: {timings[name] / timings['serial']:.2f}")
    plot(args.out, config, inlets, done[first], timings)
    try:
        shown = os.path.relpath(args.out)
    except ValueError:  # another drive
        shown = str(args.out)
    print(f"wrote {shown}")
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
