"""What the examples share on their command lines: option types that refuse
what cannot work with one line, the stability warning (for blocks no bank
steps: a bank gives its own), and the message for an optional dependency that is not
installed."""

from __future__ import annotations

import argparse
import importlib
import math
import os
import sys
from collections.abc import Callable
from pathlib import Path
from types import ModuleType
from typing import Any, NoReturn


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line: what is wrong, and where
    to look for the options."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, got {text}")
    return value


def positive(text: str) -> float:
    """A finite number above 0."""
    value = _number(text)
    if value <= 0.0:
        raise argparse.ArgumentTypeError(f"must be above 0, got {text}")
    return value


def not_negative(text: str) -> float:
    """A finite number, 0 or above."""
    value = _number(text)
    if value < 0.0:
        raise argparse.ArgumentTypeError(f"must be 0 or above, got {text}")
    return value


def share(text: str) -> float:
    """A finite number from 0 up to, but not including, 1."""
    value = not_negative(text)
    if value >= 1.0:
        raise argparse.ArgumentTypeError(f"must be below 1, got {text}")
    return value


def at_least(low: int) -> Callable[[str], int]:
    """Whole numbers from `low` up."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {text}")
        return value
    parse.__name__ = f"whole number >= {low}"
    return parse


def steps_in(parser: argparse.ArgumentParser, days: float, dt_minutes: float) -> int:
    """The number of steps of dt_minutes in `days` (rounded), or a parser
    error when not even one step fits."""
    if dt_minutes > days * 1440.0:
        parser.error(f"--days {days:g} holds no step of --dt-minutes {dt_minutes:g}")
    return max(1, int(round(days * 1440.0 / dt_minutes)))


def warn(message: str) -> None:
    print(f"warning: {message}", file=sys.stderr)


def check_stability(dt_minutes: float, name: str, t_days: float, remedy: str) -> None:
    """Warn when a step is longer than a block's time constant: the explicit
    step then overshoots (dt > T) or diverges (dt > 2 T).

    A velmorad.bank.DelayBank under method="euler" gives a RuntimeWarning of
    its own for a step beyond T (a DelayBlock never warns): examples whose
    blocks a bank steps leave the warning to it."""
    t_minutes = t_days * 1440.0
    if dt_minutes > t_minutes:
        what = "diverges" if dt_minutes > 2.0 * t_minutes else "overshoots and oscillates"
        warn(f"a step of {dt_minutes:g} min is longer than the {t_minutes:g} min time constant "
             f"of {name}: with dt/T = {dt_minutes / t_minutes:.3g} the explicit (Euler) step "
             f"{what} (at dt = T it is a delay of one step; keep dt <= T/10 to follow the exact "
             "solution within a few per cent; see examples/stability.py); "
             f"take --dt-minutes {t_minutes:g} or less, or {remedy}")


def need(module: str, extra: str, what: str) -> ModuleType:
    """Import an optional dependency, or stop with the extra that brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        sys.exit(f"{what} needs {module.split('.')[0]}, which is not installed here: "
                 f"pip install 'velmorad[{extra}]'")


def save_figure(fig: Any, out: Path, keep_open: bool = False) -> None:
    """Lay out a Matplotlib figure and write it to `out` as a PNG; close it
    unless the gallery is to show it (keep_open)."""
    import matplotlib.pyplot as plt

    fig.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=100)
    if not keep_open:
        plt.close(fig)


def shown_path(path: Path) -> str:
    """A path as printed: relative to the working directory where it can be."""
    try:
        return os.path.relpath(path)
    except ValueError:  # another drive
        return str(path)


def add_plot_options(parser: argparse.ArgumentParser, default: Path) -> None:
    """--out PATH for the plot, and --no-plot."""
    parser.add_argument("--out", type=Path, default=default,
                        help="where to write the PNG plot (default: %(default)s)")
    parser.add_argument("--no-plot", action="store_true", help="write no plot")
