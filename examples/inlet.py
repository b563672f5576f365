"""Municipal wastewater at a plant inlet: dry-weather days and storm events.

Shared by plant_section.py and scenario_sweep.py.  An inlet is described by
four time series on the simulation's step grid (`Profiles`): the flow, the
temperature, and one concentration factor each for dissolved and particulate
components.  `inlet_matrix` expands them into the (..., 56) inlet vectors the
blocks are stepped with, and velmorad.bank.flow_weighted (re-exported here)
gives the state of a block at rest with such an inlet.

Every series is made from additions, subtractions, multiplications,
divisions and `floor` alone, each rounded once as IEEE 754 prescribes: the
daily cycle comes from a cosine of our own (a fixed polynomial), the storm
pulses are rational functions.  Library `cos` and `exp`, whose vector
variants differ between CPUs and NumPy versions, are not used, so every
machine that makes the same inlet gets the same bits, whichever NumPy it has.
The fields of `Inlet` and `Storm` may be arrays of one value per scenario:
with `t` of shape (n, 1) the series then have shape (n, scenarios).

The dry-weather flow has a night minimum and a morning and an evening peak;
the concentrations follow the daily load pattern.  A storm adds runoff with a
fast rise and a slower recession: dissolved components are diluted, while
particulate ones first rise (sediments flushed out of the sewer) and are then
diluted as well, and the rain water cools the inlet.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

from velmorad.bank import CARRY_INDEX, FLOW_INDEX
from velmorad.bank import STATE_LENGTH as STATE_LENGTH
from velmorad.bank import flow_weighted as flow_weighted

FloatArray = npt.NDArray[np.float64]

FLOW = FLOW_INDEX     # flow, m3/d
CARRY = CARRY_INDEX   # carried as is, not weighted by flow: here the temperature, degC

# Which model state sits at which index is the plant model's convention; the
# block treats every index alike except 37 and 38.  These examples use:
#   name: (index, dry-weather mean concentration [g/m3; S_ALK in mol/m3])
DISSOLVED: dict[str, tuple[int, float]] = {
    "S_F": (1, 60.0),      # fermentable, readily biodegradable COD
    "S_A": (2, 25.0),      # fermentation products (acetate)
    "S_I": (3, 30.0),      # inert soluble COD
    "S_NH4": (9, 30.0),    # ammonium nitrogen
    "S_PO4": (11, 6.0),    # phosphate phosphorus
    "S_ALK": (14, 7.0),    # alkalinity
}
PARTICULATE: dict[str, tuple[int, float]] = {
    "X_I": (18, 50.0),     # inert particulate COD
    "X_S": (19, 130.0),    # slowly biodegradable COD
    "X_H": (20, 30.0),     # heterotrophic biomass
    "X_TSS": (30, 220.0),  # total suspended solids
}
INDEX: dict[str, int] = {name: index for name, (index, _) in {**DISSOLVED, **PARTICULATE}.items()}
# The indices an inlet of this file sets; every other one stays 0 throughout.
LIVE: list[int] = sorted([*INDEX.values(), FLOW, CARRY])

_DISSOLVED_INDEX = np.array([index for index, _ in DISSOLVED.values()])
_DISSOLVED_MEAN = np.array([mean for _, mean in DISSOLVED.values()])
_PARTICULATE_INDEX = np.array([index for index, _ in PARTICULATE.values()])
_PARTICULATE_MEAN = np.array([mean for _, mean in PARTICULATE.values()])

RAIN_TEMPERATURE = 9.0       # degC
RUNOFF_DISSOLVED = 0.05      # runoff concentration / dry-weather mean, dissolved
RUNOFF_PARTICULATE = 0.3     # the same for particulates (street solids)


@dataclass(frozen=True)
class Storm:
    """One rain event.

    start          when the runoff begins, d
    peak           peak runoff, as a multiple of the mean dry-weather flow
    time_to_peak   from the start to the runoff peak, h
    flush          peak of the extra particulate load flushed out of the
                   sewer, as a multiple of the mean dry-weather load
    """

    start: FloatArray | float
    peak: FloatArray | float = 2.5
    time_to_peak: FloatArray | float = 2.0
    flush: FloatArray | float = 2.0


@dataclass(frozen=True)
class Inlet:
    """A plant inlet: dry-weather pattern around a mean flow, and storms."""

    mean_flow: FloatArray | float = 20_000.0   # m3/d
    temperature: FloatArray | float = 17.0     # daily mean wastewater temperature, degC
    storms: tuple[Storm, ...] = field(default_factory=tuple)


@dataclass(frozen=True)
class Profiles:
    """The inlet as four series on the step grid (one value per step)."""

    flow: FloatArray          # m3/d
    temperature: FloatArray   # degC
    dissolved: FloatArray     # factor on the dissolved dry-weather means
    particulate: FloatArray   # factor on the particulate dry-weather means

    def __len__(self) -> int:
        return len(self.flow)

    def window(self, start: int, stop: int) -> Profiles:
        """Steps start to stop - 1, as copies (so a pickle carries only these)."""
        return Profiles(*(a[start:stop].copy() for a in
                          (self.flow, self.temperature, self.dissolved, self.particulate)))


# cos(2 pi r) for |r| <= 1/4: the Taylor polynomial in r^2 to the 18th power
# of 2 pi r, whose error there is below 1e-13; its coefficients made by
# multiplications and divisions (no pow), and evaluated by Horner's rule.
def _cos_coefficients(terms: int) -> list[float]:
    coefficients = [1.0]
    w2 = (2.0 * math.pi) * (2.0 * math.pi)
    for k in range(1, terms):
        coefficients.append(-coefficients[-1] * w2 / float((2 * k - 1) * (2 * k)))
    return coefficients


_COS_COEFFICIENTS = _cos_coefficients(10)


def cos_cycles(phase: FloatArray | float) -> FloatArray:
    """cos(2 pi phase), phase in cycles, from basic operations only."""
    p = np.asarray(phase, dtype=np.float64)
    r = p - np.floor(p + 0.5)              # in [-1/2, 1/2]: the same cosine
    a = np.abs(r)
    far = a > 0.25                         # cos(2 pi a) = -cos(2 pi (1/2 - a))
    a = np.where(far, 0.5 - a, a)
    a2 = a * a
    c = np.full_like(a2, _COS_COEFFICIENTS[-1])
    for coefficient in reversed(_COS_COEFFICIENTS[:-1]):
        c = c * a2 + coefficient
    result: FloatArray = np.where(far, -c, c)
    return result


def dry_weather_flow_factor(hours: FloatArray) -> FloatArray:
    """Dry-weather flow / daily mean at the given hours of the day.

    Lowest (about 0.6) around 02:30, highest (about 1.27) at 10:30, a lower
    plateau in the evening; the daily mean is 1.
    """
    day = hours / 24.0
    factor: FloatArray = (1.0 + 0.28 * cos_cycles(day - 14.0 / 24.0)
                          + 0.14 * cos_cycles(2.0 * day - 9.0 / 12.0))
    return factor


def _pulse(tau_hours: FloatArray, time_to_peak: FloatArray | float, power: int) -> FloatArray:
    """A rise-and-recession pulse with peak 1 at time_to_peak (0 before 0):
    (2s / (1 + s^2))^power of s = tau / time_to_peak, rising as s^power and
    falling off as s^-power."""
    s = np.maximum(tau_hours, 0.0) / time_to_peak
    base = (2.0 * s) / (1.0 + s * s)
    pulse: FloatArray = base
    for _ in range(power - 1):
        pulse = pulse * base
    return pulse


@dataclass(frozen=True)
class Daily:
    """The dry-weather patterns at the times t: what depends on the time of
    day alone, the same for every inlet (so made once for many)."""

    flow: FloatArray          # flow / daily mean
    dissolved: FloatArray     # concentration factors
    particulate: FloatArray
    temperature: FloatArray   # deviation from the daily mean, degC

    def window(self, start: int, stop: int) -> Daily:
        return Daily(self.flow[start:stop], self.dissolved[start:stop],
                     self.particulate[start:stop], self.temperature[start:stop])


def daily(t: FloatArray) -> Daily:
    """The dry-weather patterns at the times t (days)."""
    hours = (t - np.floor(t)) * 24.0
    # Daily load pattern: concentrations highest in the late morning.
    return Daily(flow=dry_weather_flow_factor(hours),
                 dissolved=1.0 + 0.20 * cos_cycles((hours - 11.0) / 24.0),
                 particulate=1.0 + 0.25 * cos_cycles((hours - 12.0) / 24.0),
                 temperature=0.8 * cos_cycles((hours - 16.0) / 24.0))


def profiles(inlet: Inlet, t: FloatArray, pattern: Daily | None = None) -> Profiles:
    """The inlet's series at the times t (days); `pattern` is daily(t) when
    the caller has it already."""
    pattern = daily(t) if pattern is None else pattern
    q_dry = inlet.mean_flow * pattern.flow
    temperature_dry = inlet.temperature + pattern.temperature

    q_runoff = np.zeros_like(q_dry)
    flush_load = np.zeros_like(q_dry)   # extra particulate load / mean dry-weather flow
    for storm in inlet.storms:
        tau = (t - storm.start) * 24.0
        q_runoff = q_runoff + storm.peak * inlet.mean_flow * _pulse(tau, storm.time_to_peak, 3)
        # The sediments go early: the flush peaks before the runoff does.
        flush_load = flush_load + (storm.flush * inlet.mean_flow
                                   * _pulse(tau, 0.5 * storm.time_to_peak, 4))

    q = q_dry + q_runoff
    return Profiles(
        flow=q,
        temperature=(temperature_dry * q_dry + RAIN_TEMPERATURE * q_runoff) / q,
        dissolved=(pattern.dissolved * q_dry + RUNOFF_DISSOLVED * q_runoff) / q,
        particulate=(pattern.particulate * q_dry + RUNOFF_PARTICULATE * q_runoff + flush_load) / q,
    )


def inlet_matrix(p: Profiles, u: FloatArray | None = None) -> FloatArray:
    """The (..., 56) inlet vectors, per unit of flow, of the series p; written
    into u when given (whose other entries are left as they are)."""
    if u is None:
        u = np.zeros(p.flow.shape + (STATE_LENGTH,), dtype=np.float64)
    for index, mean in DISSOLVED.values():
        np.multiply(p.dissolved, mean, out=u[..., index])
    for index, mean in PARTICULATE.values():
        np.multiply(p.particulate, mean, out=u[..., index])
    u[..., FLOW] = p.flow
    u[..., CARRY] = p.temperature
    return u


def step_grid(days: float, dt_minutes: float) -> tuple[FloatArray, float]:
    """Start times of the steps over `days`, and the step length in days."""
    dt = dt_minutes / 1440.0
    n = int(round(days / dt))
    if n < 1 or not math.isfinite(dt):
        raise ValueError("need at least one step of finite length")
    t: FloatArray = np.arange(n, dtype=np.float64) * dt
    return t, dt
