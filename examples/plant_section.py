"""A plant section of four delay blocks in series: dry weather, then a storm.
==========================================================================

The inlet (see inlet.py) runs two and a half dry-weather days with their daily
flow and load pattern; then a storm's runoff, peaking at three times the mean
dry-weather flow (the inlet's flow then peaks at 4.12 times that mean, the
runoff on top of the day's own flow), dilutes the dissolved components,
flushes sediments (particulates rise first) and cools the water.  It passes,
in this order, an inlet sewer, a grit chamber, a primary clarifier and an
equalisation tank, each modelled as one first-order, flow-weighted delay
with its own fixed time constant; each block's outlet is the next block's
inlet.  A block of fixed T is a linear reservoir: its volume T * Qo swings
with its outlet flow, so the "grit chamber" and the "clarifier" here are
stand-ins with a level that moves; a unit of fixed volume is a stirred tank
(``DelayBank(x0, volume=V)``, see the volumes page of the documentation).
The four blocks are one line of a velmorad.bank.DelayBank, started at rest
with the first inlet (DelayBank.steady) and stepped through the whole inlet
series in one call.  The script prints, for every stage, how far it damps
and delays the flow and the storm's peaks, and plots flow, ammonium,
suspended solids and temperature at the inlet and after every stage.

The temperature runs twice: flow-weighted (at index 40, which the inlet
leaves free), as the heat of a mixed volume balances, and as the carried
entry 38, a lag that ignores the flow; the script prints both coldest
outlets.

Run:  python examples/plant_section.py [--out PATH] [--dt-minutes N] [--days D]
                                        [--method euler|exponential|linear]
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Literal

import numpy as np

from velmorad.bank import CARRY_INDEX, FLOW_INDEX, DelayBank

import cli  # examples/cli.py: option checks and messages
import inlet  # examples/inlet.py, next to this file
from inlet import INDEX, FloatArray

# The stages in flow order: name and time constant in days.
PLANT: list[tuple[str, float]] = [
    ("inlet sewer", 1.0 / 24.0),            # 1 h
    ("grit chamber", 10.0 / 1440.0),        # 10 min
    ("primary clarifier", 2.5 / 24.0),      # 2.5 h
    ("equalisation tank", 8.0 / 24.0),      # 8 h
]
# A flow-weighted copy of the temperature, at an index the inlet leaves free.
TEMPERATURE = 40
STORM = inlet.Storm(start=2.6, peak=3.0, time_to_peak=2.0, flush=2.5)
INLET = inlet.Inlet(mean_flow=20_000.0, temperature=17.0, storms=(STORM,))


def simulate(days: float, dt_minutes: float,
             method: Literal["euler", "exponential", "linear"] = "euler") -> tuple[FloatArray, FloatArray, FloatArray]:
    """Step the section; return times (d), inlets (n, 56), outlets (n, stages, 56).

    Sample k is the inlet at the start of step k and the outlets at its end.
    """
    t, dt = inlet.step_grid(days, dt_minutes)
    u = inlet.inlet_matrix(inlet.profiles(INLET, t))
    u[:, TEMPERATURE] = u[:, CARRY_INDEX]
    # One line of four blocks, each at rest with the first inlet.
    bank = DelayBank.steady(u[0], [T for _, T in PLANT], method=method)
    y = bank.run(u, dt, every_block=True)[:, 0]
    return t + dt, u, y


def describe(t: FloatArray, u: FloatArray, y: FloatArray) -> None:
    storm = t >= STORM.start
    day1 = (t >= 1.0) & (t < 2.0)
    nh4, tss = INDEX["S_NH4"], INDEX["X_TSS"]

    def swing(v: FloatArray) -> float:
        return float(np.ptp(v[day1]))

    def peak(v: FloatArray) -> tuple[float, float]:
        k = int(np.argmax(np.where(storm, v, -np.inf)))
        return float(v[k]), float((t[k] - STORM.start) * 24.0)

    print(f"{'stage':<20} {'T':>7} {'daily flow':>11} {'storm peak flow':>22} "
          f"{'peak X_TSS':>19} {'low S_NH4':>10} {'min temp':>9} {'carried':>8}")
    print(f"{'':<20} {'[h]':>7} {'swing':>11} {'[m3/d] / [h]':>22} "
          f"{'[g/m3] / [h]':>19} {'[g/m3]':>10} {'[degC]':>9} {'[degC]':>8}")
    rows: list[tuple[str, str, FloatArray]] = [("inlet", "", u)]
    rows += [(name, f"{T * 24:.2f}", y[:, j]) for j, (name, T) in enumerate(PLANT)]
    for name, T_text, v in rows:
        q_peak, q_when = peak(v[:, FLOW_INDEX])
        c_peak, c_when = peak(v[:, tss])
        low = float(np.min(v[storm, nh4]))
        cold = float(np.min(v[storm, TEMPERATURE]))
        carried = float(np.min(v[storm, CARRY_INDEX]))
        print(f"{name:<20} {T_text:>7} {swing(v[:, FLOW_INDEX]) / swing(u[:, FLOW_INDEX]):>10.0%} "
              f"{q_peak:>14.0f} {q_when:>6.2f}h {c_peak:>11.1f} {c_when:>6.2f}h "
              f"{low:>10.2f} {cold:>9.2f} {carried:>8.2f}")
    print("(daily flow swing on day 1 as a share of the inlet's; peaks and "
          f"times after the storm starts at day {STORM.start:g}; min temp: flow-weighted, "
          "as heat balances; carried: entry 38, unweighted)")
    print("outlet entries finite and >= 0 throughout:",
          bool(np.all(np.isfinite(y)) and np.all(y >= 0.0)))


def duration(T: float) -> str:
    """A time constant in days, as minutes or hours."""
    return f"{T * 1440:g} min" if T < 1.0 / 24.0 else f"{T * 24:g} h"


def plot(t: FloatArray, u: FloatArray, y: FloatArray, out: Path, dt_minutes: float) -> None:
    """Four quantities, all days on the left and the storm's day on the right.

    Stages with short time constants follow their inlet closely (the grit
    chamber's outlet is nearly the sewer's), so each stage is drawn thinner
    and dashed differently than the one before: a line on top of another
    leaves the one below it visible."""
    matplotlib = cli.need("matplotlib", "plot", "this example's plot")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [
        (FLOW_INDEX, "flow [m3/d]"),
        (INDEX["S_NH4"], "S_NH4, dissolved [g N/m3]"),
        (INDEX["X_TSS"], "X_TSS, particulate [g/m3]"),
        (TEMPERATURE, "temperature, flow-weighted [degC]"),
    ]
    colours = ["tab:blue", "tab:orange", "tab:green", "tab:red"]
    widths = [4.0, 2.2, 1.6, 1.2]
    dashes: list[tuple[float, ...]] = [(), (4.0, 2.0), (1.0, 0.0), (6.0, 1.5, 1.5, 1.5)]
    zoom = (STORM.start - 0.1, STORM.start + 0.9)
    fig, axes = plt.subplots(len(panels), 2, sharex="col", sharey="row", figsize=(13, 11),
                             gridspec_kw={"width_ratios": [2.2, 1.0]})
    for row, (index, label) in zip(axes, panels):
        for ax in row:
            for j, (name, T) in enumerate(PLANT):
                ax.plot(t, y[:, j, index], color=colours[j], lw=widths[j], dashes=dashes[j],
                        alpha=0.9, label=f"after {j + 1}: {name}, T = {duration(T)}")
            ax.plot(t, u[:, index], color="black", lw=0.7, ls=":", label="inlet", zorder=3)
            ax.axvline(STORM.start, color="grey", ls="--", lw=0.8)
            ax.grid(alpha=0.3)
        row[0].set_ylabel(label)
        row[0].axvspan(*zoom, color="grey", alpha=0.08, lw=0)
    axes[0, 0].set_title(f"Four delay blocks in series, dt = {dt_minutes:g} min: "
                         f"dry weather, storm at day {STORM.start:g}")
    axes[0, 1].set_title("the storm (shaded on the left)")
    axes[0, 0].legend(loc="upper left", fontsize=8)
    axes[-1, 0].set_xlabel("time [d]")
    axes[-1, 1].set_xlabel("time [d]")
    axes[-1, 0].set_xlim(t[0], t[-1])
    axes[-1, 1].set_xlim(*zoom)
    fig.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=100)
    plt.close(fig)


def main(argv: list[str] | None = None) -> None:
    here = Path(__file__).resolve().parent
    parser = cli.Parser(prog=Path(__file__).name, description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--out", type=Path, default=here / "output" / "plant_section.png",
                        help="where to write the PNG plot (default: %(default)s)")
    parser.add_argument("--dt-minutes", type=cli.positive, default=1.0,
                        help="step length in minutes (default: %(default)s)")
    parser.add_argument("--days", type=cli.positive, default=4.0,
                        help="simulated time in days, beyond the storm's start at day "
                             f"{STORM.start:g} (default: %(default)s)")
    parser.add_argument("--method", choices=("euler", "exponential", "linear"), default="euler",
                        help="the blocks' update: the explicit step, the exponential one (exact "
                             "for an inlet held over the step) or the linear one (exact for an "
                             "inlet linear over the step) (default: %(default)s)")
    args = parser.parse_args(argv)
    cli.steps_in(parser, args.days, args.dt_minutes)
    if args.days <= STORM.start:
        parser.error(f"--days must go beyond the storm at day {STORM.start:g}, got {args.days:g}")
    # Beyond dt = T an Euler bank itself warns (a RuntimeWarning) as the run starts.
    cli.need("matplotlib", "plot", "this example's plot")

    t, u, y = simulate(args.days, args.dt_minutes, args.method)
    print(f"{len(PLANT)} delay blocks in series, {len(t)} steps of {args.dt_minutes:g} min "
          f"over {args.days:g} d; storm at day {STORM.start:g}: runoff peak "
          f"{STORM.peak:g} x the mean dry-weather flow of {INLET.mean_flow:.0f} m3/d; the inlet's "
          f"flow peaks at {float(np.max(u[:, FLOW_INDEX])) / INLET.mean_flow:.3g} x that mean")
    print()
    describe(t, u, y)
    plot(t, u, y, args.out, args.dt_minutes)
    try:
        shown = os.path.relpath(args.out)
    except ValueError:  # another drive
        shown = str(args.out)
    print(f"wrote {shown}")


if __name__ == "__main__":
    main()
