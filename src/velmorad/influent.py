"""Influent files: tables of a plant's inlet over time, read into the
56-entry inlet vectors of the delay blocks.

A :class:`ColumnMap` says which column of the file goes to which entry of
the vector, times which factor (to change units, say), and which column is
the time in days.  Columns are named by the file's header, or, for files
without one, by their position (0 the first).  :data:`BENCHMARK` is the map
of the benchmark plants' influent files: 17 columns without a header, the
time, 13 components of the model, the suspended solids, the flow and the
temperature (the table of :data:`BENCHMARK_COLUMNS`).

:func:`read` checks the whole file: every row of the same fields, every
value a finite number, the time increasing in equal steps; a file that is
not so is refused with one line that names it, the line and what is wrong.
:class:`InfluentInlets` makes a file an inlet source of
:mod:`velmorad.sweep`, each scenario the file's inlet scaled by factors of
its own.

>>> import io, tempfile, os
>>> from velmorad import influent
>>> rows = "\\n".join(f"{k / 96:.7e} " + " ".join(["1.0"] * 14) + " 18000 15"
...                   for k in range(4))
>>> with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
...     _ = f.write(rows + "\\n")
>>> found = influent.read(f.name, "benchmark")
>>> found.u.shape, found.dt == 15 / 1440, float(found.u[0, influent.FLOW_INDEX])
((4, 56), True, 18000.0)
>>> os.unlink(f.name)
"""

from __future__ import annotations

import math
import re
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from velmorad.bank import CARRY_INDEX, FLOW_INDEX, STATE_LENGTH

__all__ = ["ColumnMap", "Influent", "InfluentError", "InfluentInlets", "BENCHMARK",
           "BENCHMARK_COLUMNS", "PRESETS", "FLOW_INDEX", "CARRY_INDEX", "read"]

FloatArray = npt.NDArray[np.float64]
Key = str | int

# The time steps of a file are equal to within a second.
TOLERANCE_DAYS = 1.0 / 86400.0


class InfluentError(ValueError):
    """A file that does not hold a series of its column map: one line that
    names the file, the line and what is wrong."""


@dataclass(frozen=True)
class ColumnMap:
    """Which column of a file goes to which entry of the inlet vector.

    ``columns`` maps each column read (its header name, or its position from
    0 in a file without a header) to an entry 0 to 55, or to ``(entry,
    scale)``: the file's value times ``scale`` goes there.  ``time`` is the
    time column, in days times ``time_scale``.  Columns named by header name
    mean the file has a header line; by position, that it has none.  Other
    columns of the file are left out; entries no column goes to stay 0.
    """

    columns: Mapping[Any, int | tuple[int, float]]
    time: Key = 0
    time_scale: float = 1.0

    def __post_init__(self) -> None:
        keys = [*self.columns, self.time]
        if not self.columns:
            raise ValueError("a column map needs at least one column besides the time")
        named = [isinstance(k, str) for k in keys]
        if any(named) and not all(named):
            raise ValueError("a column map names its columns all by header name or all by "
                             f"position, not both: got {keys!r}")
        if not all(named) and not all(isinstance(k, int) and not isinstance(k, bool)
                                      and k >= 0 for k in keys):
            raise ValueError(f"column positions are whole numbers from 0, got {keys!r}")
        if self.time in self.columns:
            raise ValueError(f"the time column {self.time!r} cannot go to an entry too")
        normal: dict[Key, tuple[int, float]] = {}
        for key, target in self.columns.items():
            entry, scale = target if isinstance(target, tuple) else (target, 1.0)
            if (not isinstance(entry, int) or isinstance(entry, bool)
                    or not 0 <= entry < STATE_LENGTH):
                raise ValueError(f"column {key!r} goes to entry {entry!r}: entries are 0 to "
                                 f"{STATE_LENGTH - 1}")
            if not (isinstance(scale, (int, float)) and math.isfinite(scale)):
                raise ValueError(f"column {key!r} has the factor {scale!r}: give a finite "
                                 f"number")
            normal[key] = (entry, float(scale))
        entries = [e for e, _ in normal.values()]
        twice = sorted({e for e in entries if entries.count(e) > 1})
        if twice:
            raise ValueError(f"two columns go to entry {twice[0]}: give each entry one column")
        if not (math.isfinite(self.time_scale) and self.time_scale > 0):
            raise ValueError(f"time_scale must be a finite number above 0, got "
                             f"{self.time_scale!r}")
        object.__setattr__(self, "columns", normal)

    @property
    def targets(self) -> dict[Key, tuple[int, float]]:
        """Each column read, with its entry and factor."""
        return {k: (v if isinstance(v, tuple) else (v, 1.0)) for k, v in self.columns.items()}

    @property
    def header(self) -> bool:
        """Whether the file has a header line (the columns are named)."""
        return isinstance(self.time, str)


#: The benchmark plants' influent layout: position, name, entry of the 56,
#: what it is.  The entries are those the examples use for the same
#: quantities (see the guide's page on the state vector).
BENCHMARK_COLUMNS: tuple[tuple[int, str, int | None, str], ...] = (
    (0, "time", None, "d"),
    (1, "S_I", 3, "inert soluble COD, g COD/m3"),
    (2, "S_S", 1, "readily biodegradable substrate, g COD/m3"),
    (3, "X_I", 18, "inert particulate COD, g COD/m3"),
    (4, "X_S", 19, "slowly biodegradable substrate, g COD/m3"),
    (5, "X_BH", 20, "active heterotrophic biomass, g COD/m3"),
    (6, "X_BA", 21, "active autotrophic biomass, g COD/m3"),
    (7, "X_P", 22, "particulate products of biomass decay, g COD/m3"),
    (8, "S_O", 0, "dissolved oxygen, g O2/m3"),
    (9, "S_NO", 10, "nitrate and nitrite nitrogen, g N/m3"),
    (10, "S_NH", 9, "ammonium and ammonia nitrogen, g N/m3"),
    (11, "S_ND", 12, "soluble biodegradable organic nitrogen, g N/m3"),
    (12, "X_ND", 23, "particulate biodegradable organic nitrogen, g N/m3"),
    (13, "S_ALK", 14, "alkalinity, mol HCO3/m3"),
    (14, "TSS", 30, "total suspended solids, g/m3"),
    (15, "Q", FLOW_INDEX, "flow, m3/d: the flow entry"),
    (16, "T", CARRY_INDEX, "temperature, degC: the carried entry"),
)
#: The column map of :data:`BENCHMARK_COLUMNS`.
BENCHMARK = ColumnMap({position: entry for position, _, entry, _ in BENCHMARK_COLUMNS
                       if entry is not None}, time=0)
#: The named column maps :func:`read` takes.
PRESETS: dict[str, ColumnMap] = {"benchmark": BENCHMARK}


@dataclass(frozen=True, eq=False)
class Influent:
    """An influent series: ``t`` (K,) the start of each row's interval in
    days, ``dt`` the file's step in days, and the values of the entries
    ``entries`` in ``values`` (K, len(entries)); ``u`` is the (K, 56) inlet
    vectors, per unit of flow, 0 where no column goes."""

    t: FloatArray
    dt: float
    entries: tuple[int, ...]
    values: FloatArray

    @property
    def u(self) -> FloatArray:
        u = np.zeros((len(self.t), STATE_LENGTH))
        u[:, list(self.entries)] = self.values
        return u

    @property
    def days(self) -> float:
        """The span of the series: its rows times its step."""
        return len(self.t) * self.dt


_NUMBER = re.compile(r"[-+0-9.]")


def read(path: str | Path, columns: ColumnMap | str) -> Influent:
    """The influent series of a file, its columns mapped by ``columns`` (a
    :class:`ColumnMap` or a name of :data:`PRESETS`).

    Fields are separated by commas, or else by spaces and tabs; blank lines
    and lines starting with ``#`` or ``%`` are skipped.  The time steps must
    all be one step, within a second: the median difference rounded to whole
    seconds.

    Raises
    ------
    InfluentError
        One line naming the file (and its line) and what is wrong: no such
        file, not text, no rows, a header without a column of the map, a row
        of other fields, a value that is not a finite number, a time that
        does not increase or leaves the grid.
    """
    path = Path(path)
    layout = _layout(columns)
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise InfluentError(f"{path}: no such file") from None
    except UnicodeDecodeError as e:
        raise InfluentError(f"{path}: not a text file (byte {e.start} is not UTF-8)") from None
    except OSError as e:
        raise InfluentError(f"{path}: cannot be read ({e.strerror})") from None
    lines = [(number, line.strip()) for number, line in enumerate(text.splitlines(), start=1)
             if line.strip() and not line.lstrip().startswith(("#", "%"))]
    if not lines:
        raise InfluentError(f"{path}: no rows (the file is empty or all comments)")
    comma = "," in lines[0][1]

    def fields(line: str) -> list[str]:
        return [f.strip() for f in line.split(",")] if comma else line.split()

    if layout.header:
        number, line = lines.pop(0)
        names = fields(line)
        if names and all(_is_number(n) for n in names):
            raise InfluentError(f"{path}:{number}: the first row is numbers, not a header: "
                                f"this column map names its columns, so the file needs a "
                                f"header line (a file without one takes a map by position, "
                                f"such as 'benchmark')")
        keys: list[Key] = [layout.time, *layout.columns]
        missing = [str(k) for k in keys if k not in names]
        if missing:
            raise InfluentError(f"{path}:{number}: no column {', '.join(missing)} in the "
                                f"header")
        where = {k: names.index(str(k)) for k in keys}
        width = len(names)
    else:
        where = {k: int(k) for k in [layout.time, *layout.columns]}
        if not lines:
            raise InfluentError(f"{path}: no rows")
        width = len(fields(lines[0][1]))
        if width <= max(where.values()):
            first = lines[0]
            looks = ("; it looks like a header line, and this map reads files without one"
                     if not all(_is_number(f) for f in fields(first[1])) else "")
            raise InfluentError(f"{path}:{first[0]}: {width} fields, the column map reads "
                                f"{max(where.values()) + 1}{looks}")
    if not lines:
        raise InfluentError(f"{path}: a header and no rows")
    time_at = where[layout.time]
    order = list(layout.columns)
    at = [where[k] for k in order]
    scales = np.array([layout.targets[k][1] for k in order])
    times = np.empty(len(lines))
    values = np.empty((len(lines), len(order)))
    for row, (number, line) in enumerate(lines):
        found = fields(line)
        if len(found) != width:
            what = "the header has" if layout.header else "the first row has"
            raise InfluentError(f"{path}:{number}: {len(found)} fields, {what} {width}")
        for key, index in ((layout.time, time_at), *zip(order, at)):
            try:
                value = float(found[index])
            except ValueError:
                value = math.nan
            if not math.isfinite(value):
                raise InfluentError(f"{path}:{number}: column {_name(key, layout)} is "
                                    f"{found[index]!r}, not a finite number")
        times[row] = float(found[time_at])
        values[row] = [float(found[i]) for i in at]
    values *= scales
    t = times * layout.time_scale
    return Influent(t=t, dt=_step(path, t, [n for n, _ in lines]), entries=tuple(
        layout.targets[k][0] for k in order), values=values)


def _layout(columns: ColumnMap | str) -> ColumnMap:
    if isinstance(columns, ColumnMap):
        return columns
    if isinstance(columns, str) and columns in PRESETS:
        return PRESETS[columns]
    raise ValueError(f"columns must be a ColumnMap or one of {', '.join(PRESETS)}, got "
                     f"{columns!r}")


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _name(key: Key, layout: ColumnMap) -> str:
    if isinstance(key, str):
        return repr(key)
    if layout is BENCHMARK:
        return f"{key} ({BENCHMARK_COLUMNS[key][1]})"
    return str(key)


def _step(path: Path, t: FloatArray, numbers: list[int]) -> float:
    """The file's step, or InfluentError naming the first row off it."""
    if len(t) < 2:
        raise InfluentError(f"{path}: {len(t)} row of data, need at least 2 for the step")
    steps = np.diff(t)
    back = np.flatnonzero(steps <= 0.0)
    if back.size:
        k = int(back[0])
        raise InfluentError(f"{path}:{numbers[k + 1]}: the time goes from {t[k]:.9g} to "
                            f"{t[k + 1]:.9g} d: it must increase from row to row")
    dt = round(float(np.median(steps)) * 86400.0) / 86400.0
    if dt <= 0.0:
        raise InfluentError(f"{path}: the time steps are shorter than a second")
    grid = t[0] + dt * np.arange(len(t))
    off = np.flatnonzero(np.abs(t - grid) > TOLERANCE_DAYS)
    if off.size:
        k = int(off[0])
        raise InfluentError(f"{path}:{numbers[k]}: the time {t[k]:.9g} d is off the file's "
                            f"grid of {dt * 1440.0:g} min steps from {t[0]:.9g} d (expected "
                            f"{grid[k]:.9g} d): rows must come at equal steps")
    return dt


@dataclass(frozen=True, eq=False)
class InfluentInlets:
    """An inlet source of :mod:`velmorad.sweep` made of an influent file:
    scenario ``s`` takes the file's inlet with every entry times
    ``scale[s]`` (``scale`` of shape (scenarios,), or (scenarios, 56) for a
    factor per entry; the flow is an entry too), each row held over
    ``substeps`` steps of the sweep (whose ``dt`` is then the file's step
    over ``substeps``).  A plan of more steps than the file holds, or of
    another step, is refused when it is made."""

    influent: Influent
    scale: FloatArray
    substeps: int = 1

    def __post_init__(self) -> None:
        scale = np.array(self.scale, dtype=np.float64)
        if scale.ndim not in (1, 2) or (scale.ndim == 2 and scale.shape[1] != STATE_LENGTH):
            raise ValueError(f"scale must have the shape (scenarios,) or (scenarios, "
                             f"{STATE_LENGTH}), got {scale.shape}")
        if not np.all(np.isfinite(scale)):
            raise ValueError("scale must hold finite numbers")
        if not isinstance(self.substeps, int) or self.substeps < 1:
            raise ValueError(f"substeps must be a whole number of at least 1, got "
                             f"{self.substeps!r}")
        object.__setattr__(self, "scale", scale)

    def check_plan(self, plan: Any) -> None:
        """Refuse, in one line, a plan this source cannot feed."""
        if len(self.scale) < plan.scenarios:
            raise ValueError(f"the inlets scale {len(self.scale)} scenarios, the plan has "
                             f"{plan.scenarios}")
        rows = len(self.influent.t)
        if plan.steps > rows * self.substeps:
            raise ValueError(f"the plan's {plan.steps} steps go beyond the file's {rows} rows "
                             f"of {self.substeps} step{'s' if self.substeps > 1 else ''} each")
        if abs(plan.dt * self.substeps - self.influent.dt) > 1e-9 * self.influent.dt:
            raise ValueError(f"the plan's dt of {plan.dt * 1440:g} min is not the file's step "
                             f"of {self.influent.dt * 1440:g} min over {self.substeps} "
                             f"substeps: take dt = {self.influent.dt / self.substeps!r}")

    def __call__(self, first: int, stop: int, start: int, end: int) -> Any:
        entries = list(self.influent.entries)
        rows = self.influent.values[start // self.substeps:(end - 1) // self.substeps + 1]
        scale = self.scale[first:stop]
        per_entry = scale[:, entries] if scale.ndim == 2 else scale[:, None]
        substeps, offset = self.substeps, start // self.substeps

        def window(a: int, b: int, out: FloatArray) -> FloatArray:
            k = (np.arange(start + a, start + b) // substeps) - offset
            out[..., entries] = rows[k][:, None, :] * per_entry[None, :, :]
            return out

        return window
