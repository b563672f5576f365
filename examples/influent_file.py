"""A plant section fed from an influent file
==========================================

Plant influent series come as tables: one row per sample, a time column in
days, the concentrations of the model's components in g/m3, the flow in m3/d
and often the temperature.  This example reads such a file,
``examples/data/influent.csv`` (14 days at 15-minute steps, synthetic: see
``examples/data/README``), into the 56-entry inlet vectors of the delay
blocks, runs it through a plant section of four tanks in series (one line of
a :class:`velmorad.bank.DelayBank`) and closes the mass balance of every
component.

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
``temperature``  38     degC: the carried index, delayed as it is
===============  =====  ==================================================

A row holds over its 15 minutes.  The section runs twice: with
``method="exponential"`` at the file's own step, which is stable for any
step, and with the explicit Euler step, which needs ``dt <= 2 T`` for every
tank (and ``dt <= T`` to follow without overshoot); the grit chamber's
``T`` of 5 minutes is a third of the file's step, so each row is given to
the Euler bank as 3 sub-steps of 5 minutes.

**Mass balance.**  A block's state ``x`` is flow-weighted: ``x = Qo * y``
for the outlet ``y`` and outlet flow ``Qo``, so ``x`` is the mass leaving
per day, and over a step the block takes in ``dt * Q * u``.  In continuous
time a block holds ``T * x`` (volume ``T * Qo`` times concentration ``y``),
and ``d(T x)/dt`` is inflow minus outflow.  Over discrete steps, with every
flux booked from the outlets the bank returns (the outlet after a step,
held over that step: which is what the next block takes in), a block holds
``a * x`` with

* ``a = T - dt`` for the Euler step, ``x <- x + dt (g - x) / T``;
* ``a = dt * E / (1 - E)``, ``E = exp(-dt / T)``, for the exponential one,
  ``x <- g + (x - g) E``; about ``T - dt / 2``.

Both tend to ``T`` as ``dt / T`` goes to 0, and with them the balance of
the section (mass in, minus mass out, minus the change of the mass held)
closes to rounding: the script prints it per component and checks it.
Booked with ``T * x``, it is off by ``dt`` (or about ``dt / 2``) times the
change of ``x``, which the script prints beside it.  The water balance
(index 37: m3 in, out and held, ``T * Qo`` being the tank's volume) closes
alike.  The temperature (index 38) is carried, not weighted by the flow: it
has no balance of its own here.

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
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Literal

import numpy as np
import numpy.typing as npt

from velmorad import influent
from velmorad.bank import CARRY_INDEX, FLOW_FLOOR, FLOW_INDEX, DelayBank

import cli  # examples/cli.py: option checks and messages

FloatArray = npt.NDArray[np.float64]
Method = Literal["euler", "exponential"]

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
# What the balance may leave, as a share of each component's inflow.
BALANCE_TOLERANCE = 1e-12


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


def inlet_mass_flows(u: FloatArray) -> FloatArray:
    """What the kernel takes in per day from each inlet vector, its target:
    the concentrations times the inlet flow Q (floored), Q itself at the flow
    index.  (The file's values are all finite and not negative, so the
    kernel's cleaning changes nothing.  velmorad.bank.flow_weighted gives
    the same bits but at the carried index, which it leaves unweighted.)"""
    q = np.maximum(u[..., FLOW_INDEX], FLOW_FLOOR)
    g: FloatArray = u * q[..., None]
    g[..., FLOW_INDEX] = q
    return g


def outlet_mass_flows(y: FloatArray) -> FloatArray:
    """What leaves per day with each outlet vector: y times the outlet flow
    Qo, Qo itself at the flow index (the state entries, up to rounding)."""
    m: FloatArray = y * y[..., FLOW_INDEX, None]
    m[..., FLOW_INDEX] = y[..., FLOW_INDEX]
    return m


def mass_per_state(T: FloatArray, dt: float, method: Method) -> FloatArray:
    """a with the mass a block holds = a * x, for fluxes booked from the
    outlets after each step (see the module's notes)."""
    if method == "euler":
        result: FloatArray = T - dt
        return result
    decay = np.exp(-dt / T)
    result = dt * decay / (1.0 - decay)
    return result


@dataclass(frozen=True)
class Run:
    """A run of the section: its outlets at every step and the balance's terms."""

    method: Method
    dt: float                # the step the bank was stepped with, d
    outlets: FloatArray      # (steps, 56): the last tank's outlet after each step
    inflow: FloatArray       # (56,) mass in over the run (g; m3 at the flow index)
    outflow: FloatArray      # (56,) mass out
    held_change: FloatArray  # (56,) change of the mass held, a * x summed over the tanks
    held_change_Tx: FloatArray  # the same with T * x

    @property
    def residual(self) -> FloatArray:
        result: FloatArray = self.inflow - self.outflow - self.held_change
        return result


def run_section(influent: Influent, method: Method, substeps: int = 1) -> Run:
    """The four tanks, each at rest with the first row, stepped through
    the series; each row is held over `substeps` steps of dt / substeps."""
    u = np.repeat(influent.u, substeps, axis=0)
    dt = influent.dt / substeps
    bank = DelayBank.steady(influent.u[0], T_LINE, method=method)
    x0 = bank.x.copy()
    y = bank.run(u, dt)[:, 0]
    x1 = bank.x[0]
    a = mass_per_state(T_LINE, dt, method)[:, None]
    T = T_LINE[:, None]
    return Run(method=method, dt=dt, outlets=y,
               inflow=dt * np.sum(inlet_mass_flows(u), axis=0),
               outflow=dt * np.sum(outlet_mass_flows(y), axis=0),
               held_change=np.sum(a * x1, axis=0) - np.sum(a * x0[0], axis=0),
               held_change_Tx=np.sum(T * x1, axis=0) - np.sum(T * x0[0], axis=0))


def fewest_substeps(dt: float, T: float) -> int:
    """The fewest sub-steps of a step dt that make each at most T."""
    return max(1, math.ceil(dt / T - 1e-12))


def print_balance(run: Run, names: dict[str, int]) -> float:
    """Print the balance per component; return the largest residual as a
    share of its inflow (of the components that flow in at all)."""
    dt_min = run.dt * 1440.0
    print(f"mass balance, {run.method} at dt = {dt_min:g} min "
          f"({len(run.outlets)} steps), from the first step to the last:")
    print(f"  {'':<7} {'in':>14} {'out':>14} {'held, change':>13} {'residual':>12} "
          f"{'share of in':>11}   {'with T*x':>9}")
    # Masses in kg, the alkalinity in kmol (its column is in mol/m3), water in m3.
    rows = [(name, index, "kmol" if name == "S_ALK" else "kg", "mol" if name == "S_ALK" else "g")
            for name, index in names.items() if index not in (FLOW_INDEX, CARRY_INDEX)]
    rows.append(("water", FLOW_INDEX, "m3", "m3"))
    worst = 0.0
    for name, index, unit, small_unit in rows:
        scale = 1.0 if unit == "m3" else 1e-3
        if run.inflow[index] == 0.0:       # a column of zeros (no oxygen, say)
            print(f"  {name:<7} {'none in':>14}")
            continue
        share = abs(float(run.residual[index])) / float(run.inflow[index])
        share_Tx = abs(float(run.inflow[index] - run.outflow[index]
                             - run.held_change_Tx[index])) / float(run.inflow[index])
        worst = max(worst, share)
        print(f"  {name:<7} {run.inflow[index] * scale:>9.1f} {unit:<4} "
              f"{run.outflow[index] * scale:>9.1f} {unit:<4} "
              f"{run.held_change[index] * scale:>8.2f} {unit:<4} "
              f"{run.residual[index]:>8.1e} {small_unit:<3} {share:>11.1e}   "
              f"{share_Tx:>9.1e}")
    print(f"  largest residual: {worst:.1e} of the inflow (held = a*x, a = "
          f"{'T - dt' if run.method == 'euler' else 'dt E / (1 - E)'}); "
          "'with T*x': the same share with T*x held")
    return worst


# The entries shown, with their label: the same entries in both layouts.
SHOWN = [("Q", FLOW_INDEX, "flow [m3/d]"), ("NH4", 9, "ammonium [g N/m3]"),
         ("TSS", 30, "suspended solids [g/m3]"), ("temperature", CARRY_INDEX,
                                                  "temperature [degC]")]


def describe(influent: Influent, exponential: Run, euler: Run, substeps: int) -> None:
    """How the section damps the storm, and how far the two methods differ."""
    u = influent.u
    y_exp = exponential.outlets
    y_euler = euler.outlets[substeps - 1::substeps]   # at the end of each row
    print(f"{'':<12} {'inlet':>10} {'outlet':>10} {'outlet':>10}   largest difference,")
    print(f"{'':<12} {'max':>10} {'max, exp.':>10} {'max, Euler':>10}   Euler against exponential")
    for name, index, _ in SHOWN:
        difference = float(np.max(np.abs(y_euler[:, index] - y_exp[:, index])))
        print(f"{name:<12} {np.max(u[:, index]):>10.2f} {np.max(y_exp[:, index]):>10.2f} "
              f"{np.max(y_euler[:, index]):>10.2f}   {difference:.3g} "
              f"({difference / float(np.max(u[:, index])):.2%} of the inlet's maximum)")


def plot(influent: Influent, exponential: Run, euler: Run, substeps: int, out: Path) -> None:
    matplotlib = cli.need("matplotlib", "plot", "this example's plot")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = influent.t
    t_out = t + influent.dt                        # outlets at the end of each row
    t_euler = t[0] + euler.dt * np.arange(1, len(euler.outlets) + 1)
    fig, axes = plt.subplots(len(SHOWN), 1, sharex=True, figsize=(12, 10))
    for ax, (_, index, label) in zip(axes, SHOWN):
        ax.plot(t, influent.u[:, index], color="0.6", lw=0.8, label="inlet (the file)")
        ax.plot(t_out, exponential.outlets[:, index], color="tab:blue", lw=1.6,
                label=f"outlet, exponential, dt = {influent.dt * 1440:g} min")
        ax.plot(t_euler, euler.outlets[:, index], color="tab:orange", lw=0.9, ls="--",
                label=f"outlet, Euler, {substeps} sub-steps of {euler.dt * 1440:g} min")
        ax.set_ylabel(label)
        ax.grid(alpha=0.3)
    names = ", ".join(f"{name} {T * 1440:g} min" for name, T in PLANT)
    axes[0].set_title(f"Influent file through four tanks in series ({names})", fontsize=10)
    axes[0].legend(loc="upper left", fontsize=8)
    axes[-1].set_xlabel("time [d]")
    axes[-1].set_xlim(t[0], t_out[-1])
    fig.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=100)
    if not IN_GALLERY:
        plt.close(fig)


def main(argv: list[str] | None = None) -> None:
    parser = cli.Parser(prog="influent_file.py", description="Run an influent file through "
                        "four tanks in series and close its mass balance.")
    parser.add_argument("--csv", type=Path, default=DATA,
                        help="the influent file (default: %(default)s)")
    parser.add_argument("--layout", choices=sorted(LAYOUTS), default="csv",
                        help="its columns: csv, this example's file with a header line; "
                             "benchmark, the benchmark plants' 17 columns without one "
                             "(default: %(default)s)")
    parser.add_argument("--substeps", type=cli.at_least(1), default=None,
                        help="Euler steps per row of the file (default: the fewest that make "
                             "each at most the smallest time constant)")
    parser.add_argument("--out", type=Path, default=HERE / "output" / "influent_file.png",
                        help="where to write the PNG plot (default: %(default)s)")
    parser.add_argument("--no-plot", action="store_true", help="write no plot")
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
    substeps = args.substeps or fewest_substeps(influent.dt, T_min)
    dt_min, T_min_minutes = influent.dt * 1440.0 / substeps, T_min * 1440.0
    least = fewest_substeps(influent.dt, T_min)
    if influent.dt / substeps > 2.0 * T_min:
        parser.error(f"--substeps {substeps} makes Euler steps of {dt_min:g} min, more than "
                     f"twice the {T_min_minutes:g} min of the {name}: the explicit step diverges "
                     f"(dt <= 2 T); take --substeps {least}")
    if influent.dt / substeps > T_min:
        cli.warn(f"Euler steps of {dt_min:g} min are longer than the {T_min_minutes:g} min "
                 f"time constant of the {name}: with dt/T = {dt_min / T_min_minutes:.3g} the "
                 "explicit (Euler) step overshoots and oscillates (it is smooth only for "
                 f"dt <= T; see examples/stability.py); take --substeps {least}")

    print(f"{args.csv.name}: {len(influent.t)} rows of {influent.dt * 1440:g} min, "
          f"days {influent.t[0]:g} to {influent.t[-1] + influent.dt:g}; "
          f"{len(influent.entries)} columns into the 56-entry inlet ({args.layout} layout)")
    print("tanks: " + ", ".join(f"{n} (T = {T * 1440:g} min)" for n, T in PLANT))
    print()
    exponential = run_section(influent, "exponential")
    euler = run_section(influent, "euler", substeps)
    describe(influent, exponential, euler, substeps)
    for run in (exponential, euler):
        print()
        worst = print_balance(run, NAMES[args.layout])
        assert worst < BALANCE_TOLERANCE, f"the {run.method} run's balance is off by {worst:.3g}"
    if not args.no_plot:
        plot(influent, exponential, euler, substeps, args.out)
        try:
            shown = os.path.relpath(args.out)
        except ValueError:  # another drive
            shown = str(args.out)
        print(f"\nwrote {shown}")


if __name__ == "__main__":
    main()
