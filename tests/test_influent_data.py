"""The influent file shipped with the examples: its generator makes it byte
for byte, it reads into the series it claims to hold, and the documentation's
excerpt of it is its first lines."""
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
DATA = EXAMPLES / "data"
sys.path.insert(0, str(EXAMPLES))

import influent_file  # noqa: E402  (examples/influent_file.py)
import inlet  # noqa: E402


@pytest.fixture(scope="module")
def influent():
    return influent_file.read_influent(DATA / "influent.csv")


def test_generator_reproduces_the_file_byte_for_byte(tmp_path):
    out = tmp_path / "influent.csv"
    done = subprocess.run([sys.executable, str(DATA / "make_influent.py"), "--out", str(out)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    shipped = (DATA / "influent.csv").read_bytes()
    assert out.read_bytes() == shipped
    assert len(shipped) < 150_000


def test_file_reads_into_fourteen_days_of_inlet_vectors(influent):
    assert influent.u.shape == (1344, 56) and influent.u.dtype == np.float64
    assert influent.dt == 15 / 1440                          # the bits of 1/96
    assert np.max(np.abs(influent.t - np.arange(1344) / 96)) <= 5e-7
    mapped = sorted(influent_file.COLUMNS.values())
    others = np.setdiff1d(np.arange(56), mapped)
    assert not influent.u[:, others].any()
    assert np.all(influent.u[:, mapped] > 0)
    # The first row, as the file writes it.
    first = (DATA / "influent.csv").read_text().splitlines()[1].split(",")
    assert influent.u[0, 9] == float(first[4]) and influent.u[0, 37] == float(first[11])


def test_series_holds_the_pattern_its_readme_describes(influent):
    t, q = influent.t, influent.u[:, influent_file.FLOW_INDEX]
    day = np.floor(t).astype(int)
    working = (day % 7 < 5) & (day != 9)                     # day 9 has the storm
    weekend = day % 7 >= 5
    assert 17_000 < q[working].mean() < 20_000
    assert q[weekend].mean() < 0.95 * q[working].mean()
    hour = (t - day) * 24
    assert q[working & (hour < 6)].mean() < 0.8 * q[working & (hour >= 8) & (hour < 14)].mean()
    storm = int(np.argmax(q))
    assert 9.3 < t[storm] < 9.5 and q[storm] > 3 * q[working].mean()
    nh4, tss = influent.u[:, inlet.INDEX["S_NH4"]], influent.u[:, inlet.INDEX["X_TSS"]]
    temperature = influent.u[:, influent_file.CARRY_INDEX]
    assert nh4[storm] < 0.7 * nh4[working].mean()           # diluted
    assert t[np.argmax(tss)] < t[storm]                      # the first flush comes first
    assert temperature[storm] < temperature[working].min()  # rain water


def test_mapping_uses_the_indices_of_the_other_examples():
    shared = {name: index for name, index in influent_file.COLUMNS.items() if name in inlet.INDEX}
    assert shared == {name: inlet.INDEX[name] for name in shared} and len(shared) == 10
    assert influent_file.COLUMNS["Q"] == inlet.FLOW == 37
    assert influent_file.COLUMNS["temperature"] == inlet.CARRY == 38


def test_documentation_quotes_the_first_lines_of_the_file():
    page = (ROOT / "docs" / "guide" / "influent.md").read_text()
    (quoted,) = re.findall(r'^HEAD = """\\\n(.*?)"""', page, flags=re.M | re.S)
    lines = (DATA / "influent.csv").read_text().splitlines(keepends=True)
    assert quoted == "".join(lines[:quoted.count("\n")]) and quoted.count("\n") >= 4
