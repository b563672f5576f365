"""How the step length dt relates to the time constant T: the explicit step.
=========================================================================

Every call of DelayBlock.step makes one explicit Euler step of
dx/dt = (target - x) / T, so after a step the distance to a constant target
is multiplied by (1 - dt/T), where the exact solution multiplies it by
e^(-dt/T)::

  dt < T         0 < 1 - dt/T < 1: the outlet approaches the target, off the
                 exact solution by an error that grows with dt/T (at most
                 0.019 of a step of the inlet at T/10, 0.12 at T/2)
  dt = T         1 - dt/T = 0: the target in one step, a delay of one step
                 (0.37 of the step off)
  T < dt < 2T    -1 < 1 - dt/T < 0: it overshoots and oscillates, decaying
  dt = 2T        1 - dt/T = -1: it jumps between two values, for ever
  dt > 2T        1 - dt/T < -1: the oscillation grows; the outlet shows 0
                 wherever the state went negative

The script steps a block with T = 1 h, a constant flow and an inlet
concentration that jumps from 0 to 10 g/m3 at t = 0, for several dt/T, prints
what it sees and its error against the exact solution, and plots the outlet
against it.  It also
prints what the block makes of special time constants (at or below 1e-6:
no delay; 0, NaN, beyond +-1e20: one day).

Run:  python examples/stability.py [--out PATH]
"""

from __future__ import annotations

import math
import os
from pathlib import Path

import numpy as np
import numpy.typing as npt

from velmorad.bank import FLOW_INDEX, STATE_LENGTH, flow_weighted
from velmorad.delay import DelayBlock

import cli  # examples/cli.py: option checks and messages

FloatArray = npt.NDArray[np.float64]

C = 9            # the stepped concentration
Q = 20_000.0     # m3/d, constant
C_IN = 10.0      # g/m3 after the jump
T = 1.0 / 24.0   # 1 h
HORIZON = 16.0   # in units of T
RATIOS = [0.1, 0.5, 1.0, 1.5, 2.0, 2.2]


def inlet(concentration: float = C_IN) -> FloatArray:
    u = np.zeros(STATE_LENGTH)
    u[FLOW_INDEX] = Q
    u[C] = concentration
    return u


def start_state() -> FloatArray:
    """At rest with clean water: the flow in equilibrium, the concentration still 0."""
    return flow_weighted(inlet(0.0))


def response(ratio: float) -> tuple[FloatArray, FloatArray]:
    """Times (in units of T) and outlet concentrations for dt = ratio * T."""
    block = DelayBlock(start_state(), T)
    n = int(math.floor(HORIZON / ratio + 1e-9))
    u = inlet()
    c = [0.0] + [float(block.step(u, ratio * T)[C]) for _ in range(n)]
    return np.arange(n + 1, dtype=np.float64) * ratio, np.array(c, dtype=np.float64)


def special_time_constants() -> None:
    """One step of 1 min from the start state, for odd time constants."""
    dt = 1.0 / 1440.0
    u = inlet()

    def first_outlet(t_const: float) -> FloatArray:
        return DelayBlock(start_state(), t_const).step(u, dt)

    one_day = first_outlet(1.0)
    print("one step of 1 min after the jump, for special T [d]:")
    for t_const in (1e-6, 1e-7, -1.0, 2e-6, 0.0, -0.0, math.nan, 2e20, -2e20, math.inf, 1e20):
        y = first_outlet(t_const)
        if np.array_equal(y, u):
            meaning = "no delay: the outlet is the inlet"
        elif np.array_equal(y.view(np.uint64), one_day.view(np.uint64)):
            meaning = "the same bits as T = 1 d"
        else:
            meaning = f"used as given: this step is dt = {dt / t_const:.3g} T"
        print(f"  T = {t_const!r:<8}  outlet {y[C]:10.6g} g/m3   {meaning}")


def worst_error(t: FloatArray, c: FloatArray) -> float:
    """The largest distance from the exact response, as a share of the jump."""
    return float(np.max(np.abs(c - C_IN * -np.expm1(-t)))) / C_IN


def regime(ratio: float) -> tuple[str, str]:
    """What dt = ratio * T does, and the colour the plot gives it."""
    if ratio < 1.0:
        return "lags the exact solution", "tab:green"
    if ratio == 1.0:
        return "a delay of one step", "tab:olive"
    if ratio < 2.0:
        return "overshoots, decays", "tab:orange"
    if ratio == 2.0:
        return "oscillates for ever", "tab:red"
    return "diverges", "tab:red"


def plot(out: Path, results: dict[float, tuple[FloatArray, FloatArray]]) -> None:
    """One small panel per dt / T, and the rule beside them."""
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(13, 5.2))
    grid = fig.add_gridspec(2, 4, width_ratios=[1.0, 1.0, 1.0, 1.25])
    fine = np.linspace(0.0, HORIZON, 400)
    for k, (ratio, (t, c)) in enumerate(results.items()):
        ax = fig.add_subplot(grid[k // 3, k % 3])
        name, colour = regime(ratio)
        ax.plot(fine, C_IN * (1.0 - np.exp(-fine)), color="black", lw=0.9, ls="--")
        ax.plot(t, c, marker="o", ms=3.0, lw=1.2, color=colour)
        ax.axhline(C_IN, color="grey", lw=0.6)
        ax.set_ylim(-1.0, 2.6 * C_IN)
        ax.set_xlim(0.0, HORIZON)
        ax.set_title(f"dt = {ratio:g} T: {name}\n(off by up to {worst_error(t, c):.2g} of the jump)"
                     if ratio <= 1.0 else f"dt = {ratio:g} T: {name}", fontsize=9)
        ax.grid(alpha=0.3)
        if k % 3 == 0:
            ax.set_ylabel("outlet [g/m3]")
        if k // 3 == 1:
            ax.set_xlabel("time [T]")

    ax_rule = fig.add_subplot(grid[:, 3])
    r = np.linspace(0.0, 2.6, 300)
    ax_rule.plot(r, 1.0 - r, color="black", lw=1.2, label="explicit step: 1 - dt/T")
    ax_rule.plot(r, np.exp(-r), color="black", lw=0.9, ls="--", label="exact: e^(-dt/T)")
    ax_rule.legend(loc="lower left", fontsize=8)
    ax_rule.axvspan(0.0, 1.0, color="tab:green", alpha=0.15, lw=0)
    ax_rule.axvspan(1.0, 2.0, color="tab:orange", alpha=0.15, lw=0)
    ax_rule.axvspan(2.0, 2.6, color="tab:red", alpha=0.15, lw=0)
    for x_text, text in ((0.5, "lags: error\ngrows with dt/T"), (1.5, "overshoots,\ndecays"),
                         (2.3, "diverges")):
        ax_rule.text(x_text, 0.8, text, ha="center", va="center", fontsize=9)
    ax_rule.axhline(-1.0, color="grey", lw=0.6, ls=":")
    ax_rule.axhline(0.0, color="grey", lw=0.6)
    for ratio in RATIOS:
        ax_rule.plot(ratio, 1.0 - ratio, "o", color=regime(ratio)[1], ms=5)
    ax_rule.set_xlim(0.0, 2.6)
    ax_rule.set_ylim(-1.7, 1.1)
    ax_rule.set_xlabel("dt / T")
    ax_rule.set_ylabel("share of the distance to the target kept per step")
    ax_rule.set_title("the rule: 1 - dt/T")
    ax_rule.grid(alpha=0.3)
    fig.suptitle(f"One explicit step per call: outlet after an inlet jump 0 -> {C_IN:g} g/m3 "
                 "(dashed: the continuous response)", fontsize=11)
    fig.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=100)
    plt.close(fig)


def main(argv: list[str] | None = None) -> None:
    here = Path(__file__).resolve().parent
    parser = cli.Parser(prog=Path(__file__).name, description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--out", type=Path, default=here / "output" / "stability.png",
                        help="where to write the PNG plot (default: %(default)s)")
    args = parser.parse_args(argv)
    cli.need("matplotlib", "plot", "this example's plot").use("Agg")

    results = {ratio: response(ratio) for ratio in RATIOS}
    print(f"T = 1 h, constant flow, inlet concentration 0 -> {C_IN:g} g/m3 at t = 0")
    print(f"{'dt / T':>7} {'1 - dt/T':>9} {'e^(-dt/T)':>10} {'worst error':>12} "
          f"{'highest outlet':>15} {'zeros shown':>12} {'last outlet':>12}   (over {HORIZON:g} T;"
          " the error against the exact solution, a share of the jump)")
    for ratio, (t, c) in results.items():
        print(f"{ratio:>7g} {1.0 - ratio:>9.2f} {math.exp(-ratio):>10.3f} "
              f"{worst_error(t, c):>12.3g} {c.max():>15.4g} {int(np.sum(c[1:] == 0.0)):>12d} "
              f"{c[-1]:>12.4g}")
    print()
    special_time_constants()
    plot(args.out, results)
    try:
        shown = os.path.relpath(args.out)
    except ValueError:  # another drive
        shown = str(args.out)
    print(f"wrote {shown}")


if __name__ == "__main__":
    main()
