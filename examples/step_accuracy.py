"""How far each method is from the exact solution, at the influent file's step
===========================================================================

A delay block solves dx/dt = (g - x) / T, g = Q * C the inlet's flow times
its concentration.  What its outlet should be depends on what the inlet does
between two samples of a file: a file of samples means them to be joined, so
this script reads ``examples/data/influent.csv`` (14 days at 15-minute
steps) two ways, each column

* **linear** between samples, and
* as a **natural cubic spline** through the samples,

and takes for each the exact solution of the block's equation as the
reference: over each interval x1 = x0 e^(-dt/T) + (1/T) * (the integral of
g(s) e^(-(dt - s)/T) over the interval), the integral by 24-point
Gauss-Legendre quadrature (g is a polynomial of degree 2 or 6 over an
interval, so this is exact to rounding for the time constants here).

Then one block of each time constant from 5 minutes to a day runs through
the file at the file's own step, 15 minutes, with each method of
:class:`velmorad.bank.DelayBank`:

* ``euler`` and ``exponential`` hold each row over its interval (the file's
  ``time`` is the start of the row's interval);
* ``linear`` takes the inlet linear from one row to the next, which is the
  linear reading itself: against that reference it is exact (to rounding).

The script prints, for each T and method, the largest error of the outlet's
ammonium over the 14 days, relative to the reference at that sample, and
plots it against dt/T.

Run:  python examples/step_accuracy.py [--out PATH | --no-plot]
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Literal

import numpy as np
import numpy.typing as npt

from velmorad.bank import DelayBank

import cli  # examples/cli.py: option checks and messages
import influent_file  # examples/influent_file.py: the file's reader

FloatArray = npt.NDArray[np.float64]
Method = Literal["euler", "exponential", "linear"]

IN_GALLERY = "__file__" not in globals()
HERE = Path.cwd() if IN_GALLERY else Path(__file__).resolve().parent

NH4 = influent_file.COLUMNS["S_NH4"]
FLOW = influent_file.COLUMNS["Q"]
# The time constants of the table, in minutes: 5 min to 1 day.
T_MINUTES = [5.0, 10.0, 15.0, 30.0, 60.0, 144.0, 360.0, 1440.0]
METHODS: list[Method] = ["euler", "exponential", "linear"]
READINGS = ["linear", "spline"]
NODES = 24


def natural_spline_curvature(y: FloatArray, dt: float) -> FloatArray:
    """The second derivatives at the samples of the natural cubic spline
    through y (K, n) on a grid of step dt (the Thomas algorithm)."""
    k = len(y)
    rhs = 6.0 * (y[2:] - 2.0 * y[1:-1] + y[:-2]) / dt**2
    diagonal = np.full(k - 2, 4.0)
    for i in range(1, k - 2):        # elimination below the diagonal of ones
        factor = 1.0 / diagonal[i - 1]
        diagonal[i] -= factor
        rhs[i] -= factor * rhs[i - 1]
    m = np.zeros_like(y)
    m[k - 2] = rhs[-1] / diagonal[-1]
    for i in range(k - 3, 0, -1):
        m[i] = (rhs[i - 1] - m[i + 1]) / diagonal[i - 1]
    return m


def read_at(y: FloatArray, dt: float, tau: FloatArray, reading: str) -> FloatArray:
    """The columns y (K, n) read at the fractions tau (J,) of every interval:
    (K - 1, J, n)."""
    left, right = y[:-1, None], y[1:, None]
    t = tau[None, :, None]
    value: FloatArray = (1.0 - t) * left + t * right
    if reading == "spline":
        m = natural_spline_curvature(y, dt)
        value = value + dt**2 / 6.0 * (((1.0 - t)**3 - (1.0 - t)) * m[:-1, None]
                                       + (t**3 - t) * m[1:, None])
    return value


def exact(u: FloatArray, dt: float, T: FloatArray, reading: str) -> FloatArray:
    """The exact outlet flow and ammonium of blocks of time constants T (n,),
    at rest with the first row, after each interval of the file read so:
    (K - 1, n, 2), the flow and the concentration."""
    xi, w = np.polynomial.legendre.leggauss(NODES)
    tau = 0.5 * (1.0 + xi)                         # nodes on [0, 1]
    columns = read_at(u[:, [FLOW, NH4]], dt, tau, reading)      # (K - 1, J, 2)
    q, c = columns[..., 0], columns[..., 1]
    g = np.stack([q, q * c], axis=-1)              # the flow and the mass flow
    h = dt / T                                     # (n,)
    decay = np.exp(-h)
    # (1/T) * integral of g e^(-(dt - s)/T) ds = sum of w/2 * h * e^(-h (1 - tau)) g
    kernel = 0.5 * w[:, None] * h[None, :] * np.exp(-h[None, :] * (1.0 - tau[:, None]))
    gained = np.einsum("jn,kjc->knc", kernel, g)   # (K - 1, n, 2)
    x = np.empty_like(gained)
    state = np.tile([u[0, FLOW], u[0, FLOW] * u[0, NH4]], (len(T), 1))
    for k in range(len(gained)):
        state = state * decay[:, None] + gained[k]
        x[k] = state
    return np.stack([x[..., 0], x[..., 1] / x[..., 0]], axis=-1)


def simulate(u: FloatArray, dt: float, T: FloatArray, method: Method) -> FloatArray:
    """The bank's outlet flow and ammonium, as `exact` gives them."""
    bank = DelayBank.steady(u[0], T[:, None], method=method)
    rows = u[1:] if method == "linear" else u[:-1]   # linear from the row before
    y = bank.run(rows, dt)                           # (K - 1, n, 56): the blocks
    return np.stack([y[..., FLOW], y[..., NH4]], axis=-1)


@dataclass(frozen=True)
class Table:
    T: FloatArray                          # (n,) days
    dt: float
    errors: dict[tuple[str, str], FloatArray]   # (method, reading) -> (n,) worst relative error


def measure(u: FloatArray, dt: float) -> Table:
    """Every method's worst error against both references.  A run whose
    outlet flow leaves ten times the inlet's range has diverged: inf."""
    T = np.array(T_MINUTES) / 1440.0
    errors: dict[tuple[str, str], FloatArray] = {}
    references = {reading: exact(u, dt, T, reading) for reading in READINGS}
    for method in METHODS:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)   # Euler beyond dt = T: in the table
            y = simulate(u, dt, T, method)
        diverged = np.max(y[..., 0], axis=0) > 10.0 * np.max(u[:, FLOW])
        for reading, ref in references.items():
            off = np.max(np.abs(y[..., 1] - ref[..., 1]) / ref[..., 1], axis=0)
            errors[method, reading] = np.where(diverged, np.inf, off)
    return Table(T=T, dt=dt, errors=errors)


def duration(T: float) -> str:
    """A time constant in days, as minutes or hours."""
    return f"{T * 1440:g} min" if T < 1.0 / 24.0 else f"{T * 24:g} h"


def print_table(table: Table) -> None:
    print(f"S_NH4 at the outlet of one block, dt = {table.dt * 1440:g} min: the worst error "
          "over 14 days, relative to the exact solution")
    print(f"{'':16}" + "".join(f"{'against the ' + r + ' reading':<39}" for r in READINGS))
    print(f"{'T':>8} {'dt/T':>6} " + "".join(f"{m:>13}" for _ in READINGS for m in METHODS))
    for i, T in enumerate(table.T):
        cells = "".join(f"{shown(float(table.errors[m, r][i])):>13}" for r in READINGS
                        for m in METHODS)
        print(f"{duration(float(T)):>8} {table.dt / T:>6.3g} {cells}")


def shown(value: float) -> str:
    return "diverges" if not np.isfinite(value) else f"{value:.1e}"


def plot(table: Table, out: Path) -> None:
    matplotlib = cli.need("matplotlib", "plot", "this example's plot")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ratio = table.dt / table.T
    fig, ax = plt.subplots(figsize=(8, 5))
    colours = {"euler": "tab:orange", "exponential": "tab:blue", "linear": "tab:green"}
    for (method, reading), error in table.errors.items():
        kept = np.isfinite(error)
        ax.loglog(ratio[kept], np.maximum(error[kept], 1e-16), color=colours[method],
                  ls="-" if reading == "linear" else "--", marker="o" if reading == "linear"
                  else "s", label=f"{method}, against the {reading} reading")
    ax.axvline(1.0, color="grey", lw=0.8, ls=":")
    ax.axvline(2.0, color="grey", lw=0.8, ls=":")
    ax.set_xlabel("dt / T  (dt = 15 min; T from 1 day on the left to 5 min on the right)")
    ax.set_ylabel("worst relative error of the outlet's S_NH4")
    ax.set_title("One block through the influent file at its own step", fontsize=10)
    ax.grid(alpha=0.3, which="both")
    ax.legend(fontsize=8, loc="lower right")
    cli.save_figure(fig, out, keep_open=IN_GALLERY)


def main(argv: list[str] | None = None) -> None:
    parser = cli.Parser(prog="step_accuracy.py", description="Each method's error against the "
                        "exact solution, one block through the influent file at its step.")
    cli.add_plot_options(parser, HERE / "output" / "step_accuracy.png")
    args = parser.parse_args(argv)
    if not args.no_plot:
        cli.need("matplotlib", "plot", "this example's plot")
    influent = influent_file.read_influent(influent_file.DATA)
    table = measure(influent.u, influent.dt)
    print_table(table)
    if not args.no_plot:
        plot(table, args.out)
        print(f"\nwrote {cli.shown_path(args.out)}")


if __name__ == "__main__":
    main()
