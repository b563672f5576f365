"""Write the table of 2^(j/128), j = 0 ... 127, that fixed_exp scales by.

Each entry is a pair of doubles (high, low): high is 2^(j/128) rounded to the
nearest double, low is the remainder 2^(j/128) - high rounded to the nearest
double, so the pair carries about 107 bits.  The values come from Python's
decimal module at 60 significant digits; float() of a Decimal rounds
correctly.  The output is C++ source, written to the path given or to
standard output:

    python tools/exp2_table.py src/bank/exp2_table.inc
"""
import sys
from decimal import Decimal, getcontext

STEPS = 128

HEADER = """\
// 2^(j/128) for j = 0 ... 127 as pairs {high, low}: high rounded to the
// nearest double, low the rounded remainder.  Written by
// tools/exp2_table.py; do not edit by hand.
"""


def entries() -> list[tuple[float, float]]:
    getcontext().prec = 60
    pairs = []
    for j in range(STEPS):
        exact = Decimal(2) ** (Decimal(j) / STEPS)
        high = float(exact)
        low = float(exact - Decimal(high))
        pairs.append((high, low))
    return pairs


def source() -> str:
    lines = [HEADER]
    for j, (high, low) in enumerate(entries()):
        lines.append(f"    {{{high.hex()}, {low.hex()}}},  // {j}\n")
    return "".join(lines)


if __name__ == "__main__":
    text = source()
    if len(sys.argv) > 1:
        with open(sys.argv[1], "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
