"""A plant section fed from an influent file
==========================================

Plant influent series come as tables: one row per sample, a time column in
days, the concentrations of the model's components in g/m3, the flow in m3/d
and often the temperature.  This example reads such a file,
``examples/data/influent.csv`` (14 days at 15-minute steps, synthetic: see
``examples/data/README``), into the 56-entry inlet vectors of the delay
blocks, runs it through a plant section of four blocks in series (one line of
a :class:`velmorad.bank.DelayBank`), compares each method with a reference
and closes the reference's mass balance.

Each column goes to one index of the inlet vector ``u``; every other index
stays 0 (the indices are the other examples' too, see ``examples/inlet.py``):

===============  =====  ==================================================
CSV column       index  what it is
===============  =====  ==================================================
``time``         --     start of the sample's interval, d
``S_F``          1      fermentable, readily biodegradable COD, g COD/m3
``S_A``          2      fermentation products (acetate), g COD/m3
``S_I``          3      inert soluble COD, g COD/m3
``S_NH4``        9      ammonium, g N/m3
``S_PO4``        11     phosphate, g P/m3
``S_ALK``        14     alkalinity, mol HCO3/m3
``X_I``          18     inert particulate COD, g COD/m3
``X_S``          19     slowly biodegradable COD, g COD/m3
``X_H``          20     heterotrophic biomass, g COD/m3
``X_TSS``        30     total suspended solids, g/m3
``Q``            37     flow, m3/d: the flow index
``temperature``  38     degC: the carried index (and a flow-weighted copy at 40)
===============  =====  ==================================================

The four blocks have fixed time constants: each is a linear reservoir whose
volume ``T * Qo`` swings with its outlet flow (5.7 times over this file for
the grit chamber), a stand-in for units whose level moves with the flow.
For units of fixed volume, a bank of stirred tanks (``volume=``) is the
model: see the volumes page of the documentation.

**The reference.**  The file's rows are samples, joined linearly between
them.  ``method="linear"`` at the file's own step takes each block's inlet
as linear over the step and solves each block's equation exactly for it;
in a line it is second order (each later block takes the block before it
as linear over the step), so the script runs it also with 15 sub-steps of
1 minute, the inlets read between the rows, and takes that run as the
reference: its own error is below 1/200 of the difference between the two.
Beside it, each against the reference: ``linear`` and ``exponential`` (the
inlet held over each row) at the file's step, and the explicit Euler step
in sub-steps, the inlets read between the rows too: at ``dt = T`` of the
grit chamber, and by default in the fewest that make ``dt <= T / 10``.

**Mass balance.**  A block's state ``x`` is its outflow per day (``x = Qo *
y``), it holds the mass ``T * x`` (volume ``T * Qo`` times concentration
``y``), and ``d(T x)/dt = g - x``, inflow minus outflow.  The script books
the reference's balance: the inflow is the integral of ``Q * C`` of the
linear reading (exact), the outflow the trapezoid of the last block's ``x``
over the 1-minute steps, the mass held ``T * x`` summed over the blocks.
It closes to the trapezoid's error, and beside it stands each method's
error of the outflow, its own booking of it against the reference's.

**Temperature.**  Heat in a volume balances like a concentration: the
script runs the temperature flow-weighted (at index 40, which the file
leaves free) and also as the carried entry 38, whose unweighted lag ignores
the flow, and prints the difference.

Run it as a script (``--help`` lists the options)::

    python examples/influent_file.py [--csv PATH [--layout csv|benchmark]] [--substeps N]
        [--out PATH | --no-plot]

A file of the benchmark plants' layout (17 columns, no header: time, S_I,
S_S, X_I, X_S, X_BH, X_BA, X_P, S_O, S_NO, S_NH, S_ND, X_ND, S_ALK, TSS, Q,
T) is read with ``--layout benchmark``: velmorad.influent.BENCHMARK maps its
columns to the entries the guide's page on the state vector lists.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path
from typing import Literal

import numpy as np
import numpy.typing as npt

from velmorad import influent
from velmorad.bank import CARRY_INDEX, FLOW_INDEX, STATE_LENGTH, DelayBank, concentrations

import cli  # examples/cli.py: option checks and messages

FloatArray = npt.NDArray[np.float64]
Method = Literal["euler", "exponential", "linear"]

# The CSV's columns and the inlet index each goes to (the table above).
COLUMNS: dict[str, int] = {
    "S_F": 1, "S_A": 2, "S_I": 3, "S_NH4": 9, "S_PO4": 11, "S_ALK": 14,
    "X_I": 18, "X_S": 19, "X_H": 20, "X_TSS": 30,
    "Q": FLOW_INDEX, "temperature": CARRY_INDEX,
}
TIME_COLUMN = "time"
# The examples' directory.  Sphinx-gallery runs the file without __file__,
# in that directory, and shows the figures left open: the plot stays open there.
IN_GALLERY = "__file__" not in globals()
HERE = Path.cwd() if IN_GALLERY else Path(__file__).resolve().parent
DATA = HERE / "data" / "influent.csv"

# The tanks in flow order: name and time constant in days.
PLANT: list[tuple[str, float]] = [
    ("inlet sewer", 45.0 / 1440.0),         # 45 min
    ("grit chamber", 5.0 / 1440.0),         # 5 min
    ("primary clarifier", 2.5 / 24.0),      # 2.5 h
    ("equalisation tank", 8.0 / 24.0),      # 8 h
]
T_LINE = np.array([T for _, T in PLANT])


InfluentError = influent.InfluentError
Influent = influent.Influent

# The layouts --layout takes: this example's file, and the benchmark plants'
# (17 columns without a header; velmorad.influent.BENCHMARK_COLUMNS).
LAYOUTS: dict[str, influent.ColumnMap] = {
    "csv": influent.ColumnMap(COLUMNS, time=TIME_COLUMN),
    "benchmark": influent.BENCHMARK,
}
# Each layout's names of the entries, for the printout.
NAMES: dict[str, dict[str, int]] = {
    "csv": COLUMNS,
    "benchmark": {name: entry for _, name, entry, _ in influent.BENCHMARK_COLUMNS
                  if entry is not None},
}


def read_influent(path: Path, layout: str = "csv") -> Influent:
    """Read a file of that layout into (K, 56) inlet vectors, with
    velmorad.influent.read: every value a finite number, the times a
    regular grid (the step is the median difference rounded to whole
    seconds, and every time within a second of its place on it)."""
    return influent.read(path, LAYOUTS[layout])


# A flow-weighted copy of the temperature: an index the file leaves free.
TEMPERATURE = 40
# The reference: linear, in sub-steps of 1 minute.
REFERENCE_SUBSTEPS = 15
# What the reference's balance may leave, as a share of each inflow.
BALANCE_TOLERANCE = 1e-6


def with_weighted_temperature(u: FloatArray) -> FloatArray:
    """The inlets with the temperature also at TEMPERATURE, flow-weighted."""
    v = u.copy()
    v[:, TEMPERATURE] = u[:, CARRY_INDEX]
    return v


def read_between(u: FloatArray, substeps: int) -> FloatArray:
    """The inlets at the ends of `substeps` equal sub-steps of every
    interval between two rows, each column linear between them:
    ((K - 1) * substeps, 56)."""
    s = np.arange(1, substeps + 1) / substeps
    between = u[:-1, None] + s[None, :, None] * (u[1:, None] - u[:-1, None])
    return between.reshape(-1, STATE_LENGTH)


def inflow_of_linear_reading(u: FloatArray, dt: float) -> FloatArray:
    """The exact integral of the inlet's mass flows Q * C over the file read
    linearly: per interval dt ((g0 + g1) / 2 - dQ dC / 6), Q at the flow
    index.  (The file's values are finite and above 0: no cleaning.)"""
    q = u[:, FLOW_INDEX, None]
    g = u * q
    g[:, FLOW_INDEX] = u[:, FLOW_INDEX]
    dq, dc = np.diff(q, axis=0), np.diff(u, axis=0)
    cross = dq * dc
    cross[:, FLOW_INDEX] = 0.0
    total: FloatArray = dt * np.sum(0.5 * (g[:-1] + g[1:]) - cross / 6.0, axis=0)
    return total


def outflows(y: FloatArray) -> FloatArray:
    """What leaves per day with each outlet vector: y times the outlet flow
    Qo, Qo itself at the flow index (the state entries, up to rounding)."""
    m: FloatArray = y * y[..., FLOW_INDEX, None]
    m[..., FLOW_INDEX] = y[..., FLOW_INDEX]
    return m


@dataclass(frozen=True)
class Run:
    """A run of the section through the file."""

    name: str
    method: Method
    dt: float                # the step the bank was stepped with, d
    per_row: int             # steps per row of the file
    outlets: FloatArray      # (rows - 1, 56): the last block's outlet at each row's time
    outflow: FloatArray      # (56,) mass out, as the run books it
    held_change: FloatArray  # (56,) change of the mass held, T * x summed over the blocks


def run_section(influent: Influent, method: Method, per_row: int = 1) -> Run:
    """The four blocks, at rest with the first row, through the file: with
    the linear method, or with sub-steps, the inlets read linearly between
    the rows; the held methods at the file's step hold each row over its
    interval.  Outlets at the rows' times from the second row on."""
    u = with_weighted_temperature(influent.u)
    dt = influent.dt / per_row
    bank = DelayBank.steady(u[0], T_LINE, method=method)
    x0 = bank.x[0].copy()
    if per_row > 1:
        inlets = read_between(u, per_row)
        if method != "linear":       # explicit: each sub-step from the inlet at its start
            inlets = np.concatenate([u[:1], inlets[:-1]])
    else:
        inlets = u[1:] if method == "linear" else u[:-1]
    y = bank.run(inlets, dt)[:, 0]
    # The outflow of every run booked alike: the trapezoid of its outlets
    # (Qo * y, the last block's x) over its steps.
    m = outflows(y)
    first = outflows(concentrations(x0[-1]))
    booked = dt * (0.5 * first + np.sum(m[:-1], axis=0) + 0.5 * m[-1])
    name = f"{method}, dt = {dt * 1440:g} min"
    return Run(name=name, method=method, dt=dt, per_row=per_row,
               outlets=y[per_row - 1::per_row], outflow=booked,
               held_change=np.sum(T_LINE[:, None] * (bank.x[0] - x0), axis=0))


def fewest_substeps(dt: float, T: float) -> int:
    """The fewest sub-steps of a step dt that make each at most T."""
    return max(1, math.ceil(dt / T - 1e-12))


def balance_rows(names: dict[str, int]) -> list[tuple[str, int, str]]:
    """(name, index, unit) of the balanced entries of a layout's names:
    masses in kg, the alkalinity in kmol, water in m3."""
    rows = [(name, index, "kmol" if name == "S_ALK" else "kg")
            for name, index in names.items() if index not in (FLOW_INDEX, CARRY_INDEX)]
    rows.append(("water", FLOW_INDEX, "m3"))
    return rows


def print_balance(inflow: FloatArray, reference: Run, others: list[Run], names: dict[str, int]) -> float:
    """Print the reference's balance and each run's outflow error beside it;
    return the reference's largest residual as a share of its inflow."""
    print(f"mass balance of the reference ({reference.name}), from the first row to the last;")
    print("beside it each run's outflow minus the reference's, as a share of the inflow:")
    print(f"  {'':<7} {'in':>14} {'out':>14} {'held, change':>13} {'residual':>9}   "
          + " ".join(f"{run.method + ' ' + format(run.dt * 1440, 'g'):>15}" for run in others))
    worst = 0.0
    for name, index, unit in balance_rows(names):
        scale = 1.0 if unit == "m3" else 1e-3
        if inflow[index] == 0.0:       # a column of zeros (no oxygen, say)
            print(f"  {name:<7} {'none in':>14}")
            continue
        residual = float(inflow[index] - reference.outflow[index] - reference.held_change[index])
        share = abs(residual) / float(inflow[index])
        worst = max(worst, share)
        errors = " ".join(f"{float(run.outflow[index] - reference.outflow[index]) / float(inflow[index]):>15.1e}"
                          for run in others)
        print(f"  {name:<7} {inflow[index] * scale:>9.1f} {unit:<4} "
              f"{reference.outflow[index] * scale:>9.1f} {unit:<4} "
              f"{reference.held_change[index] * scale:>8.2f} {unit:<4} {share:>9.1e}   {errors}")
    print("  (residual: in - out - change of the held mass T*x, a share of in; columns beside: "
          "method and dt in min)")
    return worst


def describe(influent: Influent, reference: Run, coarse: Run, others: list[Run]) -> None:
    """How the section damps the file, and each run's distance from the reference."""
    u = influent.u
    print(f"{'':<12} {'inlet':>10} {'outlet':>10}   largest error at the outlet over the "
          "14 days, against the reference,")
    print(f"{'':<12} {'max':>10} {'max, ref.':>10}   "
          + " ".join(f"{run.name:>26}" for run in (coarse, *others)))
    names = [("Q", FLOW_INDEX), ("S_NH4", COLUMNS["S_NH4"]), ("X_TSS", COLUMNS["X_TSS"]),
             ("temperature", TEMPERATURE)]
    for name, index in names:
        ref = reference.outlets[:, index]
        errors = " ".join(f"{float(np.max(np.abs(run.outlets[:, index] - ref))):>26.3g}"
                          for run in (coarse, *others))
        print(f"{name:<12} {np.max(u[:, CARRY_INDEX if index == TEMPERATURE else index]):>10.2f} "
              f"{np.max(ref):>10.2f}   {errors}")
    print(f"(the reference: linear in {REFERENCE_SUBSTEPS} sub-steps; its distance from linear at "
          "the file's step is the first column, and its own error is below 1/200 of that)")
    weighted, carried = reference.outlets[:, TEMPERATURE], reference.outlets[:, CARRY_INDEX]
    k = int(np.argmax(np.abs(weighted - carried)))
    print(f"temperature at the outlet: flow-weighted (as heat balances) at least "
          f"{np.min(weighted):.2f} degC, carried unweighted (entry 38) at least "
          f"{np.min(carried):.2f} degC; they differ by up to {abs(weighted[k] - carried[k]):.2f} "
          f"degC (day {influent.t[k + 1]:.2f})")


def plot(influent: Influent, reference: Run, runs: list[Run], out: Path) -> None:
    matplotlib = cli.need("matplotlib", "plot", "this example's plot")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [(FLOW_INDEX, "flow [m3/d]"), (COLUMNS["S_NH4"], "S_NH4 [g N/m3]"),
              (COLUMNS["X_TSS"], "X_TSS [g/m3]"), (TEMPERATURE, "temperature [degC]")]
    t = influent.t
    t_out = t[1:]                                  # outlets at the rows' times
    styles = [("tab:orange", "--"), ("tab:red", ":"), ("tab:purple", "-."), ("tab:brown", "--")]
    fig, axes = plt.subplots(len(panels) + 1, 1, sharex=True, figsize=(12, 12))
    for ax, (index, label) in zip(axes, panels):
        ax.plot(t, influent.u[:, CARRY_INDEX if index == TEMPERATURE else index], color="0.6",
                lw=0.8, label="inlet (the file)")
        ax.plot(t_out, reference.outlets[:, index], color="tab:blue", lw=1.6,
                label=f"outlet, reference ({reference.name})")
        for run, (colour, ls) in zip(runs, styles):
            ax.plot(t_out, run.outlets[:, index], color=colour, lw=0.9, ls=ls,
                    label=f"outlet, {run.name}")
        if index == TEMPERATURE:
            ax.plot(t_out, reference.outlets[:, CARRY_INDEX], color="tab:green", lw=0.9,
                    label="outlet, temperature carried unweighted (entry 38)")
        ax.set_ylabel(label)
        ax.grid(alpha=0.3)
    nh4 = COLUMNS["S_NH4"]
    for run, (colour, ls) in zip(runs, styles):
        axes[-1].plot(t_out, run.outlets[:, nh4] - reference.outlets[:, nh4], color=colour,
                      lw=0.9, ls=ls, label=run.name)
    axes[-1].set_ylabel("S_NH4 at the outlet,\nerror against the reference [g N/m3]")
    axes[-1].grid(alpha=0.3)
    names = ", ".join(f"{name} {T * 1440:g} min" for name, T in PLANT)
    axes[0].set_title(f"Influent file through four blocks in series ({names})", fontsize=10)
    axes[0].legend(loc="upper left", fontsize=8)
    axes[-2].legend(loc="lower left", fontsize=8)
    axes[-1].legend(loc="lower left", fontsize=8)
    axes[-1].set_xlabel("time [d]")
    axes[-1].set_xlim(t[0], t_out[-1])
    cli.save_figure(fig, out, keep_open=IN_GALLERY)


def main(argv: list[str] | None = None) -> None:
    parser = cli.Parser(prog="influent_file.py", description="Run an influent file through "
                        "four blocks in series, each method against a reference, and close "
                        "the reference's mass balance.")
    parser.add_argument("--csv", type=Path, default=DATA,
                        help="the influent file (default: %(default)s)")
    parser.add_argument("--layout", choices=sorted(LAYOUTS), default="csv",
                        help="its columns: csv, this example's file with a header line; "
                             "benchmark, the benchmark plants' 17 columns without one "
                             "(default: %(default)s)")
    parser.add_argument("--substeps", type=cli.at_least(1), default=None,
                        help="Euler steps per row of the file (default: the fewest that make "
                             "each at most a tenth of the smallest time constant)")
    cli.add_plot_options(parser, HERE / "output" / "influent_file.png")
    args = parser.parse_args(argv)
    if not args.no_plot:
        cli.need("matplotlib", "plot", "this example's plot")
    if not args.csv.is_file():
        parser.error(f"--csv {args.csv}: no such file")
    try:
        influent = read_influent(args.csv, args.layout)
    except InfluentError as error:
        hint = ("; a file of the benchmark plants' 17 columns without a header: give --layout "
                "benchmark" if args.layout == "csv" and "not a header" in str(error) else "")
        parser.error(f"{error}{hint}")

    name, T_min = min(PLANT, key=lambda tank: tank[1])
    substeps = args.substeps or fewest_substeps(influent.dt, T_min / 10.0)
    if influent.dt / substeps > 2.0 * T_min:
        # Between T and 2 T the bank warns of the overshoot itself.
        parser.error(f"--substeps {substeps} makes Euler steps of "
                     f"{influent.dt * 1440.0 / substeps:g} min, more than twice the "
                     f"{T_min * 1440.0:g} min of the {name}: the explicit step diverges "
                     f"(dt <= 2 T); take --substeps {fewest_substeps(influent.dt, T_min)}")

    print(f"{args.csv.name}: {len(influent.t)} rows of {influent.dt * 1440:g} min, "
          f"days {influent.t[0]:g} to {influent.t[-1]:g}; "
          f"{len(influent.entries)} columns into the 56-entry inlet ({args.layout} layout)")
    print("blocks: " + ", ".join(f"{n} (T = {T * 1440:g} min)" for n, T in PLANT))
    print()
    reference = run_section(influent, "linear", REFERENCE_SUBSTEPS)
    linear = run_section(influent, "linear")
    # Euler at dt = T of the grit chamber (a delay of one step there), and in
    # the sub-steps asked for (by default dt <= T / 10).
    at_T = fewest_substeps(influent.dt, T_min)
    others = [run_section(influent, "exponential"),
              *[run_section(influent, "euler", n) for n in sorted({at_T, substeps})]]
    describe(influent, reference, linear, others)
    print()
    u = with_weighted_temperature(influent.u)
    worst = print_balance(inflow_of_linear_reading(u, influent.dt), reference, [linear, *others],
                          NAMES[args.layout])
    assert worst < BALANCE_TOLERANCE, f"the reference's balance is off by {worst:.3g}"
    if not args.no_plot:
        plot(influent, reference, [linear, *others], args.out)
        print(f"\nwrote {cli.shown_path(args.out)}")


if __name__ == "__main__":
    main()
