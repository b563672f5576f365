"""velmorad.influent: files of the benchmark plants' layout and of named
columns read into inlet vectors, every malformed file refused in one line,
and a sweep fed from a file with the bits of a bank stepped by hand."""
import doctest
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import bits

from velmorad import influent, sweep
from velmorad.bank import CARRY_INDEX, FLOW_INDEX, DelayBank, flow_weighted

ROOT = Path(__file__).resolve().parent.parent
ROWS = 192                                   # two days at 15 minutes


def benchmark_values(rows=ROWS):
    """(rows, 17) values of the benchmark layout: the time, then columns that
    each move in their own way."""
    k = np.arange(rows)[:, None]
    v = 1.0 + (np.arange(17) + 1.0) * (1.0 + 0.25 * np.sin(k * 0.07 + np.arange(17)))
    v[:, 0] = k[:, 0] / 96.0
    v[:, 15] = 18000.0 + 4000.0 * np.sin(k[:, 0] * 0.065)    # Q
    v[:, 16] = 15.0 + 0.5 * np.cos(k[:, 0] * 0.065)           # T
    return v


def write_benchmark(path, values, separator="\t"):
    """As the benchmark plants' files come: no header, exponent notation."""
    path.write_text("".join(separator.join(f"{x:.7e}" for x in row) + "\n" for row in values))
    return path


def test_the_benchmark_layout_goes_to_its_entries(tmp_path):
    values = benchmark_values()
    found = influent.read(write_benchmark(tmp_path / "inf.txt", values), "benchmark")
    written = np.array([[float(f"{x:.7e}") for x in row] for row in values])
    assert found.dt == 15 / 1440 and np.array_equal(found.t, written[:, 0])
    u = found.u
    assert u.shape == (ROWS, 56)
    for position, name, entry, _ in influent.BENCHMARK_COLUMNS[1:]:
        assert np.array_equal(u[:, entry], written[:, position]), name
    others = np.setdiff1d(np.arange(56), [e for *_, e, _ in influent.BENCHMARK_COLUMNS[1:]])
    assert not u[:, others].any()
    assert u[0, FLOW_INDEX] == written[0, 15] and u[0, CARRY_INDEX] == written[0, 16]
    # Spaces instead of tabs, and commas, read the same.
    for separator in ("  ", ","):
        again = influent.read(write_benchmark(tmp_path / "b.txt", values, separator), "benchmark")
        assert np.array_equal(again.u, u) and np.array_equal(again.t, found.t)


def test_the_state_vector_page_has_the_presets_table():
    page = (ROOT / "docs" / "guide" / "state-vector.md").read_text()
    for position, name, entry, _ in influent.BENCHMARK_COLUMNS:
        shown = "—" if entry is None else str(entry)
        assert re.search(rf"^\| {position} \| `{name}` \| {shown} \|", page, flags=re.M), name


def test_a_column_map_of_names_with_factors(tmp_path):
    path = tmp_path / "plant.csv"
    path.write_text("# made by hand\nhours,NH4 mg/l,flow m3/h,other\n0,25000,750,x\n"
                    "0.25,26000,800,y\n\n0.5,27000,820,z\n")
    columns = influent.ColumnMap({"NH4 mg/l": (9, 1e-3), "flow m3/h": (FLOW_INDEX, 24.0)},
                                 time="hours", time_scale=1 / 24)
    found = influent.read(path, columns)
    assert found.dt == round(0.25 / 24 * 86400) / 86400
    assert np.array_equal(found.u[:, 9], np.array([25000.0, 26000.0, 27000.0]) * 1e-3)
    assert np.array_equal(found.u[:, FLOW_INDEX], np.array([750.0, 800.0, 820.0]) * 24.0)


def good_rows(rows=4):
    return [[f"{k / 96:.7e}", *["1.0"] * 14, "18000", "15"] for k in range(rows)]


def lines(rows):
    return "".join(" ".join(row) + "\n" for row in rows)


def edited(k, column, value):
    rows = good_rows()
    rows[k][column] = value
    return lines(rows)


MALFORMED = [
    ("", "no rows (the file is empty or all comments)"),
    ("# nothing\n% here\n\n", "no rows (the file is empty or all comments)"),
    ("time S_I S_S\n" + lines(good_rows()), ":1: 3 fields, the column map reads 17; it looks "
                                            "like a header line"),
    (lines([*good_rows()[:3], good_rows()[3][:-1]]), ":4: 16 fields, the first row has 17"),
    (edited(2, 10, "abc"), ":3: column 10 (S_NH) is 'abc', not a finite number"),
    (edited(1, 15, "nan"), ":2: column 15 (Q) is 'nan', not a finite number"),
    (edited(3, 0, f"{1 / 96:.7e}"), ":4: the time goes from 0.020833333 to 0.010416667 d: it must "
                                    "increase"),
    (lines([r for i, r in enumerate(good_rows(6)) if i != 3]),
     ":4: the time 0.041666667 d is off the file's grid of 15 min steps from 0 d (expected "
     "0.03125 d)"),
    (lines(good_rows(1)), "1 row of data, need at least 2 for the step"),
]


@pytest.mark.parametrize("text, says", MALFORMED)
def test_a_malformed_file_is_refused_in_one_line(text, says, tmp_path):
    path = tmp_path / "influent.txt"
    path.write_text(text)
    with pytest.raises(influent.InfluentError) as refused:
        influent.read(path, "benchmark")
    message = str(refused.value)
    assert message.startswith(str(path)) and says in message and "\n" not in message


@pytest.mark.parametrize("data, columns, says", [
    (b"\x89PNG\r\n\x1a\n\x00\x00", "benchmark", "not a text file (byte 0 is not UTF-8)"),
    (None, "benchmark", "no such file"),
    (lines(good_rows()).encode(), influent.ColumnMap({"Q": 37}, time="time"),
     ":1: the first row is numbers, not a header"),
    (b"time,Q\n0,1\n", influent.ColumnMap({"Q": 37, "S_NH": 9}, time="time"),
     ":1: no column S_NH in the header"),
    (b"time,Q\n0,1\n0.1,2,3\n", influent.ColumnMap({"Q": 37}, time="time"),
     ":3: 3 fields, the header has 2"),
])
def test_other_malformed_files(data, columns, says, tmp_path):
    path = tmp_path / "influent.txt"
    if data is not None:
        path.write_bytes(data)
    with pytest.raises(influent.InfluentError) as refused:
        influent.read(path, columns)
    assert says in str(refused.value) and "\n" not in str(refused.value)


@pytest.mark.parametrize("arguments, says", [
    (dict(columns={}), "at least one column besides the time"),
    (dict(columns={1: 3, "Q": 37}), "all by header name or all by position"),
    (dict(columns={1: 56}), "column 1 goes to entry 56: entries are 0 to 55"),
    (dict(columns={1: 3, 2: (3, 2.0)}), "two columns go to entry 3"),
    (dict(columns={0: 3}), "the time column 0 cannot go to an entry too"),
    (dict(columns={1: (3, float("nan"))}), "column 1 has the factor nan"),
])
def test_a_bad_column_map_is_refused_in_one_line(arguments, says):
    with pytest.raises(ValueError, match=re.escape(says)):
        influent.ColumnMap(**arguments)


def test_the_module_examples_run():
    failed, tried = doctest.testmod(influent)
    assert tried >= 4 and failed == 0


def test_a_sweep_fed_from_a_file_has_the_bits_of_a_bank_by_hand(tmp_path):
    """Each scenario the file scaled by its own factor (every entry, the flow
    too), each row held over 3 steps, in tanks of fixed volume; checkpointed
    and resumed in other chunks."""
    read = influent.read(write_benchmark(tmp_path / "inf.txt", benchmark_values()), "benchmark")
    scale = np.random.default_rng(3).uniform(0.5, 2.0, 7)
    steps = 3 * ROWS - 5
    plan = sweep.Plan(scenarios=7, steps=steps, dt=read.dt / 3, volume=(300.0, 1200.0),
                      method="exponential", inlets=influent.InfluentInlets(read, scale, 3),
                      sample_every=9, sampled=(9, FLOW_INDEX))
    path = tmp_path / "sweep.ckpt"
    sweep.run("serial", plan, chunk=3, checkpoint=path, checkpoint_every=100,
              halt_at_checkpoint=True)
    done = sweep.results(sweep.run("serial", plan, chunk=4, checkpoint=path,
                                   checkpoint_every=77, resume=True))
    U = np.repeat(read.u, 3, axis=0)[:steps, None, :] * scale[None, :, None]
    bank = DelayBank(np.repeat(flow_weighted(U[0])[:, None], 2, axis=1), volume=(300.0, 1200.0),
                     method="exponential")
    y = np.array([bank.step(U[k], plan.dt) for k in range(steps)])
    np.testing.assert_array_equal(bits(done["samples"]),
                                  bits(y[8::9][..., [9, FLOW_INDEX]].transpose(1, 0, 2)))
    np.testing.assert_array_equal(bits(done["states"]), bits(bank.x))


@pytest.mark.parametrize("changes, says", [
    (dict(steps=3 * ROWS + 1), "the plan's 577 steps go beyond the file's 192 rows of 3 steps"),
    (dict(dt=15 / 1440), "the plan's dt of 15 min is not the file's step of 15 min over 3"),
    (dict(scenarios=8), "the inlets scale 7 scenarios, the plan has 8"),
])
def test_a_plan_the_file_cannot_feed_is_refused_when_made(changes, says, tmp_path):
    read = influent.read(write_benchmark(tmp_path / "inf.txt", benchmark_values()), "benchmark")
    fields = dict(scenarios=7, steps=10, dt=read.dt / 3, volume=(300.0,),
                  inlets=influent.InfluentInlets(read, np.ones(7), 3))
    with pytest.raises(ValueError, match=re.escape(says)):
        sweep.Plan(**{**fields, **changes})


def test_the_example_reads_a_benchmark_file(tmp_path):
    path = write_benchmark(tmp_path / "inf.txt", benchmark_values())
    script = ROOT / "examples" / "influent_file.py"
    done = subprocess.run([sys.executable, str(script), "--csv", str(path), "--layout",
                           "benchmark", "--no-plot"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert f"inf.txt: {ROWS} rows of 15 min, days 0 to " in done.stdout
    assert "; 16 columns into the 56-entry inlet (benchmark layout)" in done.stdout
    assert "mass balance of the reference" in done.stdout
    refused = subprocess.run([sys.executable, str(script), "--csv", str(path), "--no-plot"],
                             capture_output=True, text=True, timeout=120)
    last = refused.stderr.strip().splitlines()[-1]
    assert refused.returncode == 2 and last.endswith(
        "give --layout benchmark (see --help)"), refused.stderr
