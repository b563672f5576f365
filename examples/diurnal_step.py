"""Diurnal inflow through a DelayBlock, with a step in one concentration.
======================================================================

A plant inlet with a daily (sinusoidal) flow swing and constant concentrations,
except that one concentration doubles at day 2, is fed through one
first-order, flow-weighted delay block.  The script prints how the outlet
follows the inlet (flow lag and damping, step response times) and writes a
two-panel plot of inlet against outlet.

Run:  python examples/diurnal_step.py [--out PATH] [--dt-minutes N] [--swing S]
                                       [--step-day D]
"""

from __future__ import annotations

import math
import os
from pathlib import Path

import numpy as np
import numpy.typing as npt

# The state vector's layout: STATE_LENGTH entries; the flow, m3/d, at
# FLOW_INDEX (the state holds it as such); at CARRY_INDEX a value carried as
# is, not weighted by flow (here: a temperature, degC).  flow_weighted gives
# the state of a block at rest with an inlet.
from velmorad.bank import CARRY_INDEX, FLOW_INDEX, STATE_LENGTH, flow_weighted
from velmorad.delay import DelayBlock

import cli  # examples/cli.py: option checks and messages

FloatArray = npt.NDArray[np.float64]

# Every other index is a concentration per unit of flow, g/m3.  Which model
# state sits at which index is the plant model's convention; the block treats
# all of them alike.  Index 9 plays the part of ammonium here.
STEPPED = 9

# Inlet: mean flow, daily swing (lowest at midnight, highest at noon).
Q_MEAN = 20_000.0      # m3/d
Q_SWING = 0.30         # +-30 % of the mean
TEMPERATURE = 15.0     # degC, the carried value

# A handful of constant concentrations, g/m3 (index -> value).
CONCENTRATIONS = {
    0: 2.0,
    1: 60.0,
    2: 25.0,
    STEPPED: 25.0,
    11: 8.0,
    18: 120.0,
    20: 180.0,
    30: 40.0,
}
STEP_DAY = 2.0         # the stepped concentration doubles here
STEP_FACTOR = 2.0

T = 0.1                # time constant of the block, d
DAYS = 4.0             # simulated time, d


def inlet_flow(t: float, swing: float = Q_SWING) -> float:
    """Inlet flow in m3/d at time t in days."""
    return Q_MEAN * (1.0 - swing * math.cos(2.0 * math.pi * t))


def inlet(t: float, swing: float = Q_SWING, step_day: float = STEP_DAY) -> FloatArray:
    """The (56,) inlet vector at time t in days (per unit of flow)."""
    u = np.zeros(STATE_LENGTH, dtype=np.float64)
    for index, value in CONCENTRATIONS.items():
        u[index] = value
    if t >= step_day:
        u[STEPPED] *= STEP_FACTOR
    u[FLOW_INDEX] = inlet_flow(t, swing)
    u[CARRY_INDEX] = TEMPERATURE
    return u


def peak_time(t: FloatArray, values: FloatArray) -> float:
    """Time of the largest value, refined by a parabola through its neighbours."""
    k = int(np.argmax(values))
    if 0 < k < len(values) - 1:
        a, b, c = values[k - 1], values[k], values[k + 1]
        denom = a - 2.0 * b + c
        if denom != 0.0:
            return float(t[k] + 0.5 * (a - c) / denom * (t[1] - t[0]))
    return float(t[k])


def crossing_time(t: FloatArray, values: FloatArray, level: float,
                  since: int = 0) -> float | None:
    """First time from sample `since` on at which values reach level (linear
    interpolation), or None."""
    above = np.nonzero(values[since:] >= level)[0]
    if len(above) == 0:
        return None
    k = since + int(above[0])
    if k == since:
        return float(t[k])
    v0, v1 = values[k - 1], values[k]
    return float(t[k - 1] + (level - v0) / (v1 - v0) * (t[k] - t[k - 1]))


def main(argv: list[str] | None = None) -> None:
    here = Path(__file__).resolve().parent
    parser = cli.Parser(prog=Path(__file__).name, description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--out", type=Path, default=here / "output" / "diurnal_step.png",
                        help="where to write the PNG plot (default: %(default)s)")
    parser.add_argument("--dt-minutes", type=cli.positive, default=1.0,
                        help="step length in minutes (default: %(default)s)")
    parser.add_argument("--swing", type=cli.share, default=Q_SWING,
                        help="daily flow swing as a share of the mean flow; 0 for a "
                             "constant flow (default: %(default)s)")
    parser.add_argument("--step-day", type=cli.not_negative, default=STEP_DAY,
                        help="when the concentration doubles, in days; 2.0 is midnight, "
                             "when the flow is lowest, 2.5 noon (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.step_day >= DAYS:
        parser.error(f"--step-day must fall within the {DAYS:g} simulated days, got "
                     f"{args.step_day:g}")
    n_steps = cli.steps_in(parser, DAYS, args.dt_minutes)
    cli.check_stability(args.dt_minutes, "the block", T,
                        "velmorad.bank.DelayBank(..., method=\"exponential\"), stable for any step")
    matplotlib = cli.need("matplotlib", "plot", "this example's plot")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    dt = args.dt_minutes / 1440.0

    # Start in equilibrium with the inlet at t = 0.
    swing, step_day = args.swing, args.step_day
    u0 = inlet(0.0, swing, step_day)
    block = DelayBlock(flow_weighted(u0), T)

    # Outlet sample k belongs to the end of step k, time (k + 1) * dt; the
    # initial outlet (the initial state per unit of flow) is sample 0.
    t = np.arange(n_steps + 1) * dt
    u_hist = np.empty((n_steps + 1, STATE_LENGTH))
    y_hist = np.empty((n_steps + 1, STATE_LENGTH))
    u_hist[0] = u0
    y_hist[0] = u0
    for k in range(n_steps):
        u = inlet(t[k], swing, step_day)
        y_hist[k + 1] = block.step(u, dt)
        u_hist[k + 1] = inlet(t[k + 1], swing, step_day)

    q_in, q_out = u_hist[:, FLOW_INDEX], y_hist[:, FLOW_INDEX]
    c_in, c_out = u_hist[:, STEPPED], y_hist[:, STEPPED]

    print(f"DelayBlock, T = {T:g} d ({T * 24:g} h); dt = {args.dt_minutes:g} min "
          f"({dt:.6g} d); {n_steps} steps over {DAYS:g} d")
    print(f"inlet flow {Q_MEAN:.0f} m3/d +-{swing:.0%} daily; "
          f"index {STEPPED} steps {CONCENTRATIONS[STEPPED]:g} -> "
          f"{CONCENTRATIONS[STEPPED] * STEP_FACTOR:g} g/m3 at day {step_day:g}")
    print()
    print("   t [d]   Q in [m3/d]  Q out [m3/d]  c in [g/m3]  c out [g/m3]")
    for when in (0.0, 0.5, 1.0, 2.0, 2.1, 2.25, 2.5, 3.0, 3.5, DAYS):
        k = min(int(round(when / dt)), n_steps)
        print(f"  {t[k]:6.3f}   {q_in[k]:11.1f}  {q_out[k]:12.1f}  "
              f"{c_in[k]:11.3f}  {c_out[k]:12.3f}")
    print()

    # Flow on the last full day: delay and damping of the daily swing.
    last_day = t >= DAYS - 1.0
    if np.ptp(q_in[last_day]) > 0.0:
        lag_h = (peak_time(t[last_day], q_out[last_day])
                 - peak_time(t[last_day], q_in[last_day])) * 24.0
        ratio = np.ptp(q_out[last_day]) / np.ptp(q_in[last_day])
        w_t = 2.0 * math.pi * T  # angular frequency of the daily swing times T
        print(f"flow, last day: outlet peak {lag_h:.2f} h after the inlet peak, "
              f"swing x{ratio:.3f} "
              f"(continuous first-order lag: {math.atan(w_t) / (2 * math.pi) * 24:.2f} h, "
              f"x{1 / math.sqrt(1 + w_t * w_t):.3f})")
    else:
        print(f"flow: constant, {q_in[0]:.0f} m3/d")

    # Step response of the stepped concentration.
    at_step = int(round(step_day / dt))
    before = c_out[at_step]
    after = CONCENTRATIONS[STEPPED] * STEP_FACTOR
    parts = []
    for share in (0.5, 1.0 - math.exp(-1.0), 0.95):
        reached = crossing_time(t, c_out, before + share * (after - before), since=at_step)
        parts.append(f"{share:.1%} not reached by day {DAYS:g}" if reached is None else
                     f"{share:.1%} after {(reached - step_day) * 24:.2f} h")
    print(f"index {STEPPED} outlet after the step: " + ", ".join(parts)
          + f" (T = {T * 24:g} h)")
    print("outlet entries finite and >= 0 throughout:",
          bool(np.all(np.isfinite(y_hist)) and np.all(y_hist >= 0.0)))

    # Plot.
    fig, (ax_q, ax_c) = plt.subplots(2, 1, sharex=True, figsize=(9, 6.5))
    ax_q.plot(t, q_in, color="tab:blue", lw=1.2, label="inlet")
    ax_q.plot(t, q_out, color="tab:orange", lw=1.6, label="outlet")
    ax_q.set_ylabel("flow [m3/d]")
    ax_q.set_title(f"DelayBlock: T = {T:g} d, dt = {args.dt_minutes:g} min")
    low, high = q_in.min(), q_in.max()
    margin = (high - low) or 0.1 * high
    ax_q.set_ylim(low - 0.05 * margin, high + 0.3 * margin)
    ax_q.legend(loc="upper left", ncol=2)
    ax_q.grid(alpha=0.3)

    ax_c.plot(t, c_in, color="tab:blue", lw=1.2, label="inlet")
    ax_c.plot(t, c_out, color="tab:orange", lw=1.6, label="outlet")
    ax_c.axvline(step_day, color="grey", ls="--", lw=0.8)
    ax_c.set_ylabel(f"index {STEPPED} (e.g. ammonium) [g/m3]")
    ax_c.set_xlabel("time [d]")
    ax_c.legend(loc="lower right", ncol=2)
    ax_c.grid(alpha=0.3)
    ax_c.set_xlim(t[0], t[-1])
    fig.tight_layout()

    out = args.out
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=120)
    plt.close(fig)
    try:
        shown = os.path.relpath(out)
    except ValueError:  # another drive
        shown = str(out)
    print(f"wrote {shown}")


if __name__ == "__main__":
    main()
