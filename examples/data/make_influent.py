"""Write influent.csv: a synthetic plant influent of 14 days at 15-minute steps.

The series is made up, not measured: a dry-weather diurnal pattern around a
mean flow of 18,000 m3/d (night minimum, late-morning peak, evening
shoulder), lower and later at the weekends (days 5-6 and 12-13; day 0 is a
Monday), slow noise on every column, and one storm on day 9 with runoff,
dilution of the dissolved components, a first flush of the particulate ones
and cooling by rain water.

The output is the same bytes on every machine and Python: the noise comes
from Python's Mersenne Twister with a fixed seed (whose random() sequence
Python keeps stable), and every value is made from additions,
multiplications, divisions and floor alone (a cosine of our own, rational
storm pulses), each rounded once as IEEE 754 prescribes, then formatted with
a fixed number of decimals.  The standard library is all it needs.

Run:  python examples/data/make_influent.py [--out PATH]
"""

from __future__ import annotations

import argparse
import math
import random
from pathlib import Path

SEED = 20_140_601
DAYS = 14
STEPS_PER_DAY = 96               # 15-minute steps
MEAN_FLOW = 18_000.0             # m3/d, dry weather
WEEKEND = (5.0, 7.0)             # from Saturday 00:00 to Monday 00:00, day 0 a Monday
WEEKEND_RAMP = 0.125             # d: the change to and from the weekend pattern

# Column, dry-weather mean concentration [g/m3; S_ALK in mol/m3], whether
# dissolved (diluted by runoff) or particulate (flushed, then diluted), and
# its concentration in the runoff as a share of that mean.
COMPONENTS: list[tuple[str, float, bool, float]] = [
    ("S_F", 60.0, True, 0.05),       # fermentable, readily biodegradable COD
    ("S_A", 20.0, True, 0.02),       # fermentation products (acetate)
    ("S_I", 30.0, True, 0.10),       # inert soluble COD
    ("S_NH4", 31.0, True, 0.04),     # ammonium nitrogen
    ("S_PO4", 5.5, True, 0.03),      # phosphate phosphorus
    ("S_ALK", 7.0, True, 0.30),      # alkalinity, mol HCO3/m3
    ("X_I", 55.0, False, 0.40),      # inert particulate COD
    ("X_S", 150.0, False, 0.20),     # slowly biodegradable COD
    ("X_H", 30.0, False, 0.05),      # heterotrophic biomass
    ("X_TSS", 230.0, False, 0.50),   # total suspended solids
]
HEADER = ["time", *(name for name, _, _, _ in COMPONENTS), "Q", "temperature"]

# The storm: start [d], runoff peak [x MEAN_FLOW] and when [h after the
# start], first flush peak [x the mean particulate load] and when [h].
STORM_START = 9.3
STORM_PEAK, STORM_TIME_TO_PEAK = 2.2, 2.5
FLUSH_PEAK, FLUSH_TIME_TO_PEAK = 1.8, 1.0
RAIN_TEMPERATURE = 9.5           # degC


# cos(2 pi a) for |a| <= 1/4: the Taylor polynomial in a^2 to the 18th power
# of 2 pi a (its error there is below 1e-13), by Horner's rule.
_COS = [1.0]
for _k in range(1, 10):
    _COS.append(-_COS[-1] * (2.0 * math.pi) * (2.0 * math.pi) / float((2 * _k - 1) * (2 * _k)))


def cos_cycles(phase: float) -> float:
    """cos(2 pi phase), phase in cycles, from basic operations only."""
    a = abs(phase - math.floor(phase + 0.5))      # in [0, 1/2]
    far = a > 0.25
    if far:                                       # cos(2 pi a) = -cos(2 pi (1/2 - a))
        a = 0.5 - a
    a2 = a * a
    c = _COS[-1]
    for coefficient in reversed(_COS[:-1]):
        c = c * a2 + coefficient
    return -c if far else c


def weekend_weight(t: float) -> float:
    """0 on working days, 1 at the weekend, with linear ramps of WEEKEND_RAMP
    centred on its midnights."""
    in_week = t - 7.0 * math.floor(t / 7.0)
    rise = (in_week - WEEKEND[0]) / WEEKEND_RAMP + 0.5
    fall = (WEEKEND[1] - in_week) / WEEKEND_RAMP + 0.5
    return max(0.0, min(1.0, rise, fall))


def pulse(hours: float, time_to_peak: float, power: int) -> float:
    """A rise and a slower recession with peak 1 at time_to_peak, 0 before
    hours = 0: (2s / (1 + s^2))^power of s = hours / time_to_peak."""
    if hours <= 0.0:
        return 0.0
    s = hours / time_to_peak
    base = (2.0 * s) / (1.0 + s * s)
    value = base
    for _ in range(power - 1):
        value = value * base
    return value


class Noise:
    """Slow multiplicative noise, 1 + e with e an AR(1) series driven by
    uniform draws: e <- 0.96 e + amplitude (2 r - 1)."""

    def __init__(self, rng: random.Random, amplitude: float) -> None:
        self.rng, self.amplitude, self.e = rng, amplitude, 0.0

    def __call__(self) -> float:
        self.e = 0.96 * self.e + self.amplitude * (2.0 * self.rng.random() - 1.0)
        return 1.0 + self.e


def rows() -> list[list[str]]:
    rng = random.Random(SEED)
    flow_noise = Noise(rng, 0.012)
    noises = [Noise(rng, 0.015) for _ in COMPONENTS]
    temperature_noise = Noise(rng, 0.002)
    out = []
    for k in range(DAYS * STEPS_PER_DAY):
        t = k / STEPS_PER_DAY
        weekend = weekend_weight(t)
        # Hour of the day; at the weekend the day starts later and is quieter.
        hour = (t - math.floor(t)) * 24.0 - 1.5 * weekend
        flow_factor = (1.0 + 0.30 * cos_cycles((hour - 11.0) / 24.0)
                       + 0.10 * cos_cycles((hour - 8.0) / 12.0))
        q_dry = MEAN_FLOW * flow_factor * (1.0 - 0.1 * weekend) * flow_noise()
        load = 1.0 - 0.15 * weekend
        dissolved = load * (1.0 + 0.18 * cos_cycles((hour - 12.0) / 24.0))
        particulate = load * (1.0 + 0.25 * cos_cycles((hour - 12.5) / 24.0))

        storm_hours = (t - STORM_START) * 24.0
        q_runoff = STORM_PEAK * MEAN_FLOW * pulse(storm_hours, STORM_TIME_TO_PEAK, 3)
        flush = FLUSH_PEAK * MEAN_FLOW * pulse(storm_hours, FLUSH_TIME_TO_PEAK, 4)
        q = q_dry + q_runoff

        values = [f"{t:.6f}"]
        for (name, mean, is_dissolved, runoff_share), noise in zip(COMPONENTS, noises):
            dry = mean * (dissolved if is_dissolved else particulate) * noise()
            mass = dry * q_dry + runoff_share * mean * q_runoff
            if not is_dissolved:
                mass = mass + mean * flush
            values.append(f"{mass / q:.2f}")
        temperature_dry = ((15.4 - 0.04 * t + 0.6 * cos_cycles((hour - 16.0) / 24.0))
                           * temperature_noise())
        temperature = (temperature_dry * q_dry + RAIN_TEMPERATURE * q_runoff) / q
        values += [f"{q:.1f}", f"{temperature:.2f}"]
        out.append(values)
    return out


def text() -> str:
    """The whole file: a header line, then one line per step."""
    return "".join(",".join(line) + "\n" for line in [HEADER, *rows()])


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "influent.csv",
                        help="where to write the CSV (default: %(default)s)")
    args = parser.parse_args(argv)
    args.out.write_bytes(text().encode("ascii"))


if __name__ == "__main__":
    main()
