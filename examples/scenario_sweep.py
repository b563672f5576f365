"""Many lines of delay blocks over many inlet scenarios, on three engines.
=======================================================================

Every scenario is one plant inlet (see inlet.py): dry weather with a storm of
its own start, size, duration and sediment flush, and its own mean flow and
temperature, drawn from the sweep's seed and the scenario's number.  Each
scenario runs through its own plant section of blocks in series, with time
constants from 10 min to 8 h.  The sweep itself (chunks of scenarios as
banks, the engines, checkpoints, resume, Ctrl-C) is velmorad.sweep; this file
defines the scenarios and puts a command line on top::

  serial    one task after the other in this process,
  process   on a process pool,
  dask      on a Dask distributed cluster: a LocalCluster of worker processes,
            or the running cluster whose scheduler address --scheduler gives
            (its workers need velmorad of this version and any NumPy; this
            script, inlet.py and cli.py are uploaded to them).

The worker makes the inlets itself, from the seed, with arithmetic whose bits
do not depend on the CPU or the NumPy version (see inlet.py), and the blocks'
arithmetic is fixed, so the results have the same bits on every engine and
every machine.  After every segment (--checkpoint-every steps) the whole
sweep state is written to the engine's checkpoint, atomically; --resume
starts from it, on any engine and any number of workers.  Ctrl-C stops the
sweep within a moment, keeps the last checkpoint and prints the command that
resumes it.  At the end the results of all engines must be the same bits: the
section outlets every 30 min, their highest values and every block's final
state.

Run:  python examples/scenario_sweep.py [--scenarios N] [--blocks M] [--days D]
          [--engines serial,process,dask] [--workers W] [--scheduler ADDRESS]
          [--checkpoint-every STEPS] [--halt-at-checkpoint | --resume]
          [--scaling 1,2,4,8] [--out PATH] [--no-progress]
"""

from __future__ import annotations

import argparse
import os
import shlex
import shutil
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Literal

import numpy as np

from velmorad import sweep as engine
from velmorad.sweep import (CheckpointError, CheckpointExists, ConfigurationMismatch,
                            EngineUnavailable, Interrupted, Stopped, Sweep, fingerprint,
                            same_bits)

import cli  # examples/cli.py, next to this file
import inlet  # examples/inlet.py, next to this file
from inlet import FLOW, INDEX, FloatArray

ENGINES = engine.ENGINES
Method = Literal["euler", "exponential", "linear"]
METHODS: tuple[Method, ...] = engine.METHODS
# The outlet entries sampled: those the inlets set (every other one stays 0).
SAMPLED = inlet.LIVE
# What a Dask cluster given by address may not have: the scenarios' code.
UPLOADED = [str(Path(m.__file__ or "").resolve()) for m in (inlet, cli)]

__all__ = ["CheckpointError", "ConfigurationMismatch", "Interrupted", "Stopped", "fingerprint",
           "same_bits"]


# --------------------------------------------------------------------------
# The scenarios


@dataclass(frozen=True)
class Config:
    scenarios: int = 2000
    blocks: int = 6              # blocks in series per scenario
    days: float = 4.0
    dt_minutes: float = 1.0
    sample_minutes: float = 30.0
    seed: int = 2026
    method: Method = "euler"

    @property
    def steps(self) -> int:
        return int(round(self.days * 1440.0 / self.dt_minutes))

    @property
    def dt(self) -> float:
        return self.dt_minutes / 1440.0

    @property
    def sample_every(self) -> int:
        return max(1, int(round(self.sample_minutes / self.dt_minutes)))

    @property
    def block_steps(self) -> int:
        return self.scenarios * self.blocks * self.steps


def time_constants(blocks: int) -> FloatArray:
    """Time constants in days, spaced evenly in log from 10 min to 8 h."""
    if blocks == 1:
        return np.array([1.0 / 24.0])
    low, high = 10.0 / 1440.0, 8.0 / 24.0
    # Powers by repeated multiplication: no library pow, the same bits everywhere.
    ratio = (high / low) ** (1.0 / (blocks - 1))
    constants = [low]
    for _ in range(blocks - 1):
        constants.append(constants[-1] * ratio)
    return np.array(constants)


def scenario_inlets(config: Config, first: int, stop: int) -> inlet.Inlet:
    """The inlets of scenarios first to stop - 1, as one Inlet of arrays.

    Each scenario draws six uniform numbers from a generator seeded with the
    sweep's seed and its own number, so a scenario's inlet does not depend on
    the chunk it is stepped in."""
    draws = np.array([np.random.default_rng([config.seed, s]).random(6)
                      for s in range(first, stop)]).reshape(stop - first, 6).T

    def between(low: float, high: float, r: FloatArray) -> FloatArray:
        scaled: FloatArray = low + (high - low) * r
        return scaled

    storm = inlet.Storm(start=between(0.35, 0.75, draws[0]) * config.days,
                        peak=between(1.0, 4.0, draws[1]),
                        time_to_peak=between(0.5, 4.0, draws[2]),
                        flush=between(0.5, 4.0, draws[3]))
    return inlet.Inlet(mean_flow=between(12_000.0, 32_000.0, draws[4]),
                       temperature=between(12.0, 20.0, draws[5]), storms=(storm,))


def step_times(first_step: int, stop_step: int, dt: float) -> FloatArray:
    """Start times of steps first_step to stop_step - 1, as a column."""
    t: FloatArray = (np.arange(first_step, stop_step, dtype=np.float64) * dt)[:, None]
    return t


def inlets_at(scenarios: inlet.Inlet, first_step: int, stop_step: int, dt: float,
              u: FloatArray | None = None, pattern: inlet.Daily | None = None) -> FloatArray:
    """The (steps, scenarios, 56) inlets of steps first_step to stop_step - 1
    (written into u, zero where no inlet value goes, when given; pattern is
    inlet.daily of those steps' times, when the caller has it)."""
    return inlet.inlet_matrix(
        inlet.profiles(scenarios, step_times(first_step, stop_step, dt), pattern), u)


@dataclass(frozen=True)
class ScenarioInlets:
    """The sweep's inlet source: made on the worker, once per task, for a
    chunk of scenarios and a segment of steps (velmorad.sweep.InletSource)."""

    config: Config

    def __call__(self, first: int, stop: int, start: int, end: int) -> engine.InletWindow:
        config = self.config
        scenarios = scenario_inlets(config, first, stop)
        pattern = inlet.daily(step_times(start, end, config.dt))   # once for all lines

        def window(a: int, b: int, out: FloatArray) -> FloatArray:
            return inlets_at(scenarios, start + a, start + b, config.dt, out,
                             pattern.window(a, b))

        return window


def plan(config: Config) -> engine.Plan:
    """The sweep of these scenarios, for velmorad.sweep."""
    return engine.Plan(scenarios=config.scenarios, steps=config.steps, dt=config.dt,
                       time_constants=tuple(time_constants(config.blocks).tolist()),
                       inlets=ScenarioInlets(config), method=config.method,
                       sample_every=config.sample_every, sampled=tuple(SAMPLED))


def run(engine_name: str, config: Config, *, workers: int = 2, scheduler: str | None = None,
        checkpoint: Path | None = None, checkpoint_every: int = 1440, chunk: int = 50,
        halt_at_checkpoint: bool = False, resume: bool = False, fresh: bool = False,
        show_progress: bool = False, connect_timeout: float = 10.0,
        kill_worker_at: int | None = None,
        on_resume: engine.ResumeReport | None = None) -> Sweep:
    """One engine's sweep of these scenarios (see velmorad.sweep.run)."""
    return engine.run(engine_name, plan(config), workers=workers, scheduler=scheduler,
                      checkpoint=checkpoint, checkpoint_every=checkpoint_every, chunk=chunk,
                      halt_at_checkpoint=halt_at_checkpoint, resume=resume, fresh=fresh,
                      show_progress=show_progress, connect_timeout=connect_timeout,
                      upload=[*UPLOADED, str(Path(__file__).resolve())],
                      kill_worker_at=kill_worker_at, on_resume=on_resume)


def read_checkpoint(path: Path, config: Config | None = None) -> Sweep:
    return engine.read_checkpoint(path, None if config is None else plan(config))


def checkpoint_path(directory: Path, engine_name: str) -> Path:
    return directory / f"sweep-{engine_name}.ckpt"


def results(sweep: Sweep) -> dict[str, FloatArray]:
    """The sweep's results as arrays: the bits the engines must agree on."""
    return engine.results(sweep)


# --------------------------------------------------------------------------
# Report and plot


def plot(out: Path, config: Config, arrays: dict[str, FloatArray],
         rates: dict[str, float], title: str) -> None:
    matplotlib = cli.need("matplotlib", "plot", "the sweep's plot (or give --no-plot)")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    samples = arrays["samples"]
    scenarios = scenario_inlets(config, 0, config.scenarios)
    storm = scenarios.storms[0]
    t = np.arange(1, samples.shape[1] + 1) * config.sample_every * config.dt
    mean_flow = np.asarray(scenarios.mean_flow)
    out_peak = arrays["peaks"][:, FLOW] / mean_flow
    shown = slice(0, min(config.scenarios, 200))

    fig, axes = plt.subplots(2, 2, figsize=(12, 8.5))
    (ax_q, ax_c), (ax_s, ax_e) = axes
    for ax, index, label in ((ax_q, FLOW, "section outlet flow / mean dry-weather flow"),
                             (ax_c, INDEX["X_TSS"], "section outlet X_TSS [g/m3]")):
        values = samples[:, :, SAMPLED.index(index)] / (mean_flow[:, None] if index == FLOW
                                                           else 1.0)
        ax.plot(t, values[shown].T, color="tab:blue", lw=0.5, alpha=0.25)
        ax.plot(t, np.median(values, axis=0), color="black", lw=1.5, label="median")
        ax.set_ylabel(label)
        ax.set_xlabel("time [d]")
        ax.set_xlim(0.0, config.days)
        ax.grid(alpha=0.3)
        ax.legend(loc="upper left")
    ax_q.set_title(f"{config.scenarios} scenarios, {config.blocks} blocks in series each "
                   f"({shown.stop} drawn)")
    ax_c.set_title("every scenario's storm at its own time")

    points = ax_s.scatter(storm.peak, out_peak, c=storm.time_to_peak, cmap="viridis", s=6)
    fig.colorbar(points, ax=ax_s, label="storm: runoff time to peak [h]")
    ax_s.set_xlabel("storm: runoff peak / mean dry-weather flow")
    ax_s.set_ylabel("section outlet: peak flow / mean dry-weather flow")
    ax_s.set_title("long storms pass the section, short ones are damped")
    ax_s.grid(alpha=0.3)

    names = list(rates)
    speeds = [rates[n] / 1e6 for n in names]
    bars = ax_e.bar(names, speeds, color="tab:green")
    for bar, v in zip(bars, speeds):
        ax_e.annotate(f"{v:.1f}", (bar.get_x() + bar.get_width() / 2, v), ha="center",
                      va="bottom", fontsize=9)
    ax_e.set_ylabel("M block steps per second of the run's wall time")
    ax_e.set_ylim(0.0, max(speeds) * 1.25)
    ax_e.set_title(title)
    ax_e.tick_params(axis="x", labelrotation=30)
    ax_e.grid(alpha=0.3, axis="y")
    fig.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=100)
    plt.close(fig)


def shown(path: str | Path) -> str:
    """A path as the user would type it here: relative below this directory."""
    relative = os.path.relpath(path)
    return str(path) if relative.startswith("..") else relative


def resume_command(engines: list[str]) -> str:
    """This run's command line, for the given engines, with --resume."""
    argv, kept = sys.argv[1:], []
    skip = False
    for arg in argv:
        if skip:
            skip = False
            continue
        name = arg.split("=", 1)[0]
        if name in ("--resume", "--halt-at-checkpoint", "--fresh"):
            continue
        if name in ("--engines", "--kill-worker-at", "--scaling"):
            skip = "=" not in arg
            continue
        kept.append(arg)
    python = Path(sys.executable).name
    if shutil.which(python) != sys.executable:
        python = sys.executable
    return shlex.join([python, shown(sys.argv[0]), *kept,
                       "--engines", ",".join(engines), "--resume"])


def parse_arguments(argv: list[str] | None = None) -> tuple[argparse.Namespace, Config]:
    here = Path(__file__).resolve().parent
    parser = cli.Parser(prog=Path(__file__).name, description=(__doc__ or "").splitlines()[0])
    defaults = Config()
    parser.add_argument("--scenarios", type=cli.at_least(1), default=defaults.scenarios,
                        help="(default: %(default)s)")
    parser.add_argument("--blocks", type=cli.at_least(1), default=defaults.blocks,
                        help="blocks in series per scenario (default: %(default)s)")
    parser.add_argument("--days", type=cli.positive, default=defaults.days,
                        help="(default: %(default)s)")
    parser.add_argument("--dt-minutes", type=cli.positive, default=defaults.dt_minutes,
                        help="(default: %(default)s)")
    parser.add_argument("--seed", type=cli.at_least(0), default=defaults.seed,
                        help="(default: %(default)s)")
    parser.add_argument("--method", choices=METHODS, default=defaults.method,
                        help="the banks' update: the explicit step of DelayBlock, or the "
                             "exponential one, stable for any step (default: %(default)s)")
    parser.add_argument("--engines", default=",".join(ENGINES),
                        help="comma-separated, from %s (default: all)" % ", ".join(ENGINES))
    parser.add_argument("--workers", type=cli.at_least(1), default=min(4, os.cpu_count() or 1),
                        help="worker processes of the process pool and the LocalCluster "
                             "(default: %(default)s)")
    parser.add_argument("--chunk", type=cli.at_least(1), default=50,
                        help="scenarios per task (default: %(default)s)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run the dask engine on this running cluster, e.g. "
                             "tcp://10.0.0.5:8786, instead of a LocalCluster")
    parser.add_argument("--connect-timeout", type=cli.positive, default=10.0, metavar="SECONDS",
                        help="give up on a --scheduler that does not answer within this "
                             "time (default: %(default)s)")
    parser.add_argument("--checkpoint-dir", type=Path, default=here / "output" / "checkpoints",
                        help="where each engine's checkpoint goes (default: %(default)s)")
    parser.add_argument("--checkpoint-every", type=cli.at_least(1), default=1440,
                        metavar="STEPS", help="steps between checkpoints (default: %(default)s)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--halt-at-checkpoint", action="store_true",
                      help="stop after writing the first checkpoints")
    mode.add_argument("--resume", action="store_true",
                      help="start every engine from its checkpoint, where it has one")
    parser.add_argument("--fresh", action="store_true",
                        help="start every engine from step 0 even where it has a checkpoint, "
                             "and write over it (without --resume or --fresh, a checkpoint "
                             "left by an earlier run stops the run)")
    parser.add_argument("--scaling", metavar="WORKERS",
                        help="afterwards, time the process pool and the LocalCluster at these "
                             "worker counts, e.g. 1,2,4,8 (no checkpoints)")
    parser.add_argument("--kill-worker-at", type=cli.at_least(0), metavar="STEP",
                        help="crash drill: the worker that takes the first chunk of the "
                             "segment holding this step kills itself (SIGKILL), once")
    parser.add_argument("--out", type=Path, default=here / "output" / "scenario_sweep.png")
    parser.add_argument("--no-plot", action="store_true", help="write no plot")
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress bars (there are none unless stderr is a terminal)")
    args = parser.parse_args(argv)
    if args.fresh and args.resume:
        parser.error("--fresh starts again from step 0 and --resume goes on from the "
                     "checkpoints: give one of the two")

    engines = [e.strip() for e in args.engines.split(",") if e.strip()]
    unknown = [e for e in engines if e not in ENGINES]
    if unknown or not engines:
        parser.error(f"unknown engine(s) {unknown}; choose from {', '.join(ENGINES)}")
    args.engines = engines
    if args.scaling is not None:
        try:
            args.scaling = [int(n) for n in args.scaling.split(",")]
        except ValueError:
            parser.error(f"--scaling takes worker counts such as 1,2,4,8, got {args.scaling!r}")
        if not args.scaling or min(args.scaling) < 1:
            parser.error("--scaling: every worker count must be at least 1")
    if args.scheduler is not None:
        try:
            engine.check_scheduler_address(args.scheduler)
        except ValueError as e:
            parser.error(f"--scheduler: {e}")
    config = Config(scenarios=args.scenarios, blocks=args.blocks, days=args.days,
                    dt_minutes=args.dt_minutes, seed=args.seed, method=args.method)
    cli.steps_in(parser, config.days, config.dt_minutes)
    if args.kill_worker_at is not None and args.kill_worker_at >= config.steps:
        parser.error(f"--kill-worker-at {args.kill_worker_at} is beyond the last step "
                     f"({config.steps - 1})")
    if config.method == "euler":
        cli.check_stability(config.dt_minutes, "the fastest block", float(time_constants(
            config.blocks)[0]), "--method exponential")
    # What the run needs, before anything long starts: the sizes first
    # (without allocating them), then a short calibration for the time.
    workers = max([args.workers, *(args.scaling or [])])
    sizes = engine.needs(plan(config), args.chunk, workers, calibrate=False)
    if not sizes.fits:
        parser.error(f"too large for this machine: {sizes.describe()}; take fewer "
                     "--scenarios, --blocks or --days")
    args.needs = engine.needs(plan(config), args.chunk, workers)
    # What the chosen engines need.
    if "dask" in engines or args.scaling:
        cli.need("distributed", "sweep", "the dask engine")
    if not args.no_plot:
        cli.need("matplotlib", "plot", "the sweep's plot (or give --no-plot)")
    args.progress = not args.no_progress and sys.stderr.isatty()
    if args.progress:
        cli.need("tqdm", "sweep", "the progress bar (or give --no-progress)")
    return args, config


def main(argv: list[str] | None = None) -> int:
    args, config = parse_arguments(argv)
    T = time_constants(config.blocks)
    print(f"{config.scenarios} scenarios x {config.blocks} blocks in series x "
          f"{config.steps} steps of {config.dt_minutes:g} min = {config.block_steps:,} block "
          f"steps per engine; T from {T[0] * 1440:.0f} min to {T[-1] * 24:.0f} h; "
          f"{args.chunk} scenarios per task, checkpoints every {args.checkpoint_every} steps; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    print(f"{args.needs.describe()}", flush=True)

    done: dict[str, dict[str, FloatArray]] = {}
    rates: dict[str, float] = {}
    failed = False
    for name in args.engines:
        checkpoint = checkpoint_path(args.checkpoint_dir, name)

        def resuming(step: int, path: Path, name: str = name) -> None:
            print(f"  {name:<8} resumes {shown(path)} from step {step} of {config.steps}",
                  flush=True)

        started = time.perf_counter()
        try:
            sweep = run(name, config, workers=args.workers, scheduler=args.scheduler,
                        checkpoint=checkpoint, checkpoint_every=args.checkpoint_every,
                        chunk=args.chunk, halt_at_checkpoint=args.halt_at_checkpoint,
                        resume=args.resume, fresh=args.fresh, show_progress=args.progress,
                        connect_timeout=args.connect_timeout,
                        kill_worker_at=args.kill_worker_at, on_resume=resuming)
        except Interrupted as e:
            kept = (f"the checkpoint of step {e.done} of {e.steps} is kept in "
                    f"{shown(checkpoint)}"
                    if e.done else "no checkpoint was written yet")
            left = args.engines[args.engines.index(name):]
            print(f"\ninterrupted: {name} stopped; {kept}; resume with: "
                  f"{resume_command(left)}", file=sys.stderr, flush=True)
            return 130
        except Stopped as e:
            kept = (f"the checkpoint of step {e.done} of {e.steps} is kept" if e.done else
                    "no checkpoint was written yet")
            print(f"  {name:<8} stopped: {e.reason}; {kept}; resume with: "
                  f"{resume_command([name])}", flush=True)
            failed = True
            continue
        except EngineUnavailable as e:
            print(f"  {name:<8} not run: {e}", flush=True)
            failed = True
            continue
        except CheckpointExists:
            try:
                held = "holds a checkpoint of {} at step {} of {}".format(
                    name, *engine.checkpoint_step(checkpoint))
            except CheckpointError:
                held = "exists and is not a checkpoint"
            sys.exit(f"{shown(checkpoint)} {held}: give --resume to go on from it, or --fresh "
                     f"to start again from step 0 and write over it")
        except ConfigurationMismatch as e:
            sys.exit(f"{e} (here: the options of the run that wrote it, or --fresh)")
        except CheckpointError as e:
            sys.exit(str(e))
        wall = time.perf_counter() - started
        if sweep.done < config.steps:
            print(f"  {name:<8} halted at step {sweep.done}: {checkpoint}", flush=True)
            continue
        done[name] = results(sweep)
        where = (f", {sweep.workers} workers" if name == "process" else
                 f", scheduler {args.scheduler}, {sweep.workers} workers"
                 if name == "dask" and args.scheduler else
                 f", LocalCluster of {sweep.workers} workers" if name == "dask" else "")
        # This run's steps and stepping time alone (a resumed run did fewer).
        stepping, block_steps = sweep.seconds, sweep.block_steps_run
        if block_steps == 0:
            print(f"  {name:<8} had finished in its checkpoint; results "
                  f"{fingerprint(done[name])}", flush=True)
            continue
        rates[name if name == "serial" else f"{name} {sweep.workers}"] = block_steps / stepping
        print(f"  {name:<8} {wall:6.1f} s wall, {stepping:6.1f} s stepping "
              f"({block_steps / stepping / 1e6:.2f} M block steps/s{where}"
              + (f", steps {sweep.resumed_from} to {sweep.done}" if sweep.resumed_from else "")
              + f"); results {fingerprint(done[name])}", flush=True)
        print(f"           {engine.describe_costs(sweep.costs, stepping, sweep.workers)}",
              flush=True)

    if not done:
        if args.halt_at_checkpoint:
            print("run again with --resume to finish")
        return 1 if failed else 0

    first = next(iter(done))
    if len(done) == 1:
        print(f"results of {first}: {fingerprint(done[first])} (one engine: nothing to "
              "compare them with)")
        agree = True
    else:
        agree = all(same_bits(done[first], r) for r in done.values())
        print(f"results of {', '.join(done)}: {'bit-identical' if agree else 'DIFFERENT'}")
    if "serial" in rates:
        for name, rate in rates.items():
            if name != "serial":
                print(f"  {name}: {rate / rates['serial']:.2f} x the serial block steps/s")
    title = "engines, checkpointed"
    if args.scaling:
        rates, title = scale(args, config, done[first]), "engines and workers, no checkpoints"
    if rates and not args.no_plot:
        plot(args.out, config, done[first], rates, title)
        print(f"wrote {shown(args.out)}")
    return 1 if failed or not agree else 0


GOALS = {4: 3.5, 8: 6.5}   # times the serial block steps/s, at so many workers


def scale(args: argparse.Namespace, config: Config,
          reference: dict[str, FloatArray]) -> dict[str, float]:
    """Serial, and the process pool and the LocalCluster at each worker count
    of --scaling, without checkpoints; the block steps per second of each."""
    print(f"scaling, no checkpoints (load average {os.getloadavg()[0]:.1f}):", flush=True)
    rates: dict[str, float] = {}
    for name in ("serial", "process", "dask"):
        for workers in [1] if name == "serial" else args.scaling:
            sweep = run(name, config, workers=workers, checkpoint_every=args.checkpoint_every,
                        chunk=args.chunk)
            rate = config.block_steps / sweep.seconds
            label = name if name == "serial" else f"{name} {workers}"
            rates[label] = rate
            same = same_bits(results(sweep), reference)
            print(f"  {label:<10} {rate / 1e6:6.2f} M block steps/s, "
                  f"{rate / rates['serial']:5.2f} x serial, "
                  f"{'same bits' if same else 'DIFFERENT BITS'}; load average "
                  f"{os.getloadavg()[0]:.1f}", flush=True)
            print(f"             {engine.describe_costs(sweep.costs, sweep.seconds, sweep.workers)}",
                  flush=True)
    for workers, goal in GOALS.items():
        reached = {n: rates[f"{n} {workers}"] / rates["serial"] for n in ("process", "dask")
                   if f"{n} {workers}" in rates}
        if reached:
            print(f"goal, {workers} workers >= {goal:g} x serial: " + ", ".join(
                f"{n} {r:.2f} x ({'met' if r >= goal else 'NOT met'})"
                for n, r in reached.items()))
    return rates


if __name__ == "__main__":
    # Run as the module scenario_sweep, not as __main__, so that tasks and
    # their results name their functions and classes by module (as the
    # workers import it) rather than carrying their code in every pickle.
    import scenario_sweep

    try:
        sys.exit(scenario_sweep.main())
    except KeyboardInterrupt:
        # Before or between the engines' runs: nothing of a run is lost.
        print("\ninterrupted", file=sys.stderr)
        sys.exit(130)
