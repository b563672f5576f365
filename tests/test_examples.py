"""The examples refuse what cannot work with one clear line, warn where the
explicit step is unstable, and name the extra of a missing dependency."""
import importlib
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

pytest.importorskip("matplotlib", reason="the examples' plots need matplotlib")


def example(name):
    return importlib.import_module(name)


BAD = [
    ("diurnal_step", ["--dt-minutes", "0"], "--dt-minutes: must be above 0, got 0"),
    ("diurnal_step", ["--dt-minutes", "-5"], "must be above 0, got -5"),
    ("diurnal_step", ["--dt-minutes", "nan"], "must be a finite number, got nan"),
    ("diurnal_step", ["--dt-minutes", "ten"], "not a number: 'ten'"),
    ("diurnal_step", ["--dt-minutes", "10000"], "--days 4 holds no step of --dt-minutes 10000"),
    ("diurnal_step", ["--swing", "1.5"], "--swing: must be below 1, got 1.5"),
    ("diurnal_step", ["--step-day", "9"], "--step-day must fall within the 4 simulated days"),
    ("diurnal_step", ["--step-day", "-1"], "--step-day: must be 0 or above, got -1"),
    ("plant_section", ["--dt-minutes", "0"], "--dt-minutes: must be above 0, got 0"),
    ("plant_section", ["--days", "-1"], "--days: must be above 0, got -1"),
    ("plant_section", ["--days", "nan"], "--days: must be a finite number, got nan"),
    ("plant_section", ["--days", "inf"], "--days: must be a finite number, got inf"),
    ("plant_section", ["--days", "2"], "--days must go beyond the storm at day 2.6, got 2"),
    ("plant_section", ["--method", "implicit"], "invalid choice: 'implicit'"),
    ("scenario_sweep", ["--workers", "0"], "--workers: must be at least 1, got 0"),
    ("scenario_sweep", ["--scenarios", "0"], "--scenarios: must be at least 1, got 0"),
    ("scenario_sweep", ["--chunk", "2.5"], "--chunk: not a whole number: '2.5'"),
    ("scenario_sweep", ["--days", "nan"], "--days: must be a finite number, got nan"),
    ("scenario_sweep", ["--days", "-2"], "--days: must be above 0, got -2"),
    ("scenario_sweep", ["--dt-minutes", "0"], "--dt-minutes: must be above 0, got 0"),
    ("scenario_sweep", ["--days", "0.0001"], "--days 0.0001 holds no step of --dt-minutes 1"),
    ("scenario_sweep", ["--checkpoint-every", "0"], "--checkpoint-every: must be at least 1"),
    ("scenario_sweep", ["--connect-timeout", "0"], "--connect-timeout: must be above 0"),
    ("scenario_sweep", ["--engines", "gpu"], "unknown engine(s) ['gpu']"),
    ("scenario_sweep", ["--scaling", "0,2"], "--scaling: every worker count must be at least 1"),
    ("scenario_sweep", ["--scaling", "four"], "--scaling takes worker counts such as 1,2,4,8"),
    ("scenario_sweep", ["--kill-worker-at", "9999"], "--kill-worker-at 9999 is beyond the last"),
    ("scenario_sweep", ["--resume", "--halt-at-checkpoint"], "not allowed with argument"),
    ("influent_file", ["--substeps", "0"], "--substeps: must be at least 1, got 0"),
    ("influent_file", ["--substeps", "1"],
     "Euler steps of 15 min, more than twice the 5 min of the grit chamber: the explicit step "
     "diverges (dt <= 2 T); take --substeps 3"),
    ("influent_file", ["--csv", "no/such.csv"], "--csv no/such.csv: no such file"),
    ("scenario_sweep", ["--seed", "-1"], "--seed: must be at least 0, got -1"),
    # Sizes are checked before anything is allocated: one line of what the
    # run would need.
    ("scenario_sweep", ["--days", "100000"], "too large for this machine: the run needs about"),
    ("scenario_sweep", ["--blocks", "100000"], "too large for this machine: the run needs about"),
    ("scenario_sweep", ["--scenarios", "100000000"], "iB of memory ("),
    ("scenario_sweep", ["--scenarios", "10^8"], "--scenarios: not a whole number: '10^8'"),
    ("scenario_sweep", ["--scheduler", "foo"], "--scheduler: malformed scheduler address 'foo'"),
    ("scenario_sweep", ["--scheduler", "tcp://host:99999"], "malformed scheduler address"),
    ("scenario_sweep", ["--scheduler", "gopher://host:8786"], "malformed scheduler address"),
]


@pytest.mark.parametrize("name, argv, says", BAD, ids=[f"{n} {' '.join(a)}" for n, a, _ in BAD])
def test_bad_option_gets_one_line(name, argv, says, capsys, tmp_path):
    with pytest.raises(SystemExit) as exited:
        example(name).main([*argv, "--out", str(tmp_path / "plot.png")])
    assert exited.value.code == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    lines = captured.err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"{name}.py: error: "), captured.err
    assert says in lines[0]


UNSTABLE = [
    ("diurnal_step", ["--dt-minutes", "400"], "144 min time constant of the block",
     'DelayBank(..., method="exponential")'),
    ("diurnal_step", ["--dt-minutes", "200"], "step overshoots and oscillates",
     'method="exponential"'),
]


@pytest.mark.parametrize("name, argv, names, remedy", UNSTABLE)
def test_a_step_longer_than_T_is_warned_about(name, argv, names, remedy, capsys, tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)   # a DelayBlock never warns
        example(name).main([*argv, "--out", str(tmp_path / "plot.png")])
    captured = capsys.readouterr()
    (warning,) = captured.err.splitlines()
    assert warning.startswith("warning: ") and names in warning and remedy in warning
    assert "explicit (Euler) step" in warning and "examples/stability.py" in warning
    # Nothing said about times before the step, or times that never came.
    assert "never" not in captured.out and "after -" not in captured.out


@pytest.mark.parametrize("name, argv, block", [
    ("plant_section", ["--dt-minutes", "15"], "[0, 1]"),      # dt = 1.5 T of the grit chamber
    ("plant_section", ["--dt-minutes", "30"], "[0, 1]"),      # dt = 3 T
    ("influent_file", ["--substeps", "2", "--no-plot"], "[0, 1]"),
])
def test_beyond_T_the_bank_warns_in_place_of_the_example(name, argv, block, capsys, tmp_path):
    """Where a bank steps the blocks, its own RuntimeWarning for a step
    longer than a block's T is the one warning; the example adds none."""
    with pytest.warns(RuntimeWarning, match=r"under method=\"euler\"") as caught:
        example(name).main([*argv, "--out", str(tmp_path / "plot.png")])
    (warning,) = caught
    assert f"block {block}" in str(warning.message) and "Keep dt ≤ T" in str(warning.message)
    assert capsys.readouterr().err == ""


def test_exponential_method_needs_no_warning_and_stays_bounded(capsys, tmp_path):
    plant = example("plant_section")
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        plant.main(["--dt-minutes", "30", "--method", "exponential",
                    "--out", str(tmp_path / "plot.png")])
    captured = capsys.readouterr()
    assert captured.err == ""
    t, u, y = plant.simulate(4.0, 30.0, "exponential")
    assert y[..., inlet_flow()].max() <= u[:, inlet_flow()].max()


def inlet_flow():
    return example("inlet").FLOW


def test_sweep_warns_for_its_fastest_block(capsys):
    sweep = example("scenario_sweep")
    args, config = sweep.parse_arguments(["--dt-minutes", "15", "--engines", "serial"])
    assert "10 min time constant of the fastest block" in capsys.readouterr().err
    assert not args.progress   # stderr is no terminal here: no progress bar
    sweep.parse_arguments(["--dt-minutes", "15", "--method", "exponential", "--engines", "serial"])
    assert capsys.readouterr().err == ""


MISSING = [
    ("diurnal_step", [], "matplotlib", "this example's plot needs matplotlib", "plot"),
    ("plant_section", [], "matplotlib", "this example's plot needs matplotlib", "plot"),
    ("stability", [], "matplotlib", "this example's plot needs matplotlib", "plot"),
    ("influent_file", [], "matplotlib", "this example's plot needs matplotlib", "plot"),
    ("scenario_sweep", ["--engines", "dask"], "distributed", "the dask engine needs distributed",
     "sweep"),
    ("scenario_sweep", ["--engines", "serial"], "matplotlib",
     "the sweep's plot (or give --no-plot) needs matplotlib", "plot"),
]


@pytest.mark.parametrize("name, argv, module, says, extra", MISSING)
def test_missing_dependency_names_its_extra(name, argv, module, says, extra, monkeypatch,
                                            tmp_path):
    monkeypatch.setitem(sys.modules, module, None)   # import fails as if not installed
    with pytest.raises(SystemExit) as exited:
        example(name).main([*argv, "--out", str(tmp_path / "plot.png")])
    assert exited.value.code == (f"{says}, which is not installed here: "
                                 f"pip install 'velmorad[{extra}]'")


def balance_rows(text):
    """The rows of the printed balance: {component: (residual share, outflow
    errors of linear and exponential at 15 min, Euler at 5 and 0.5 min)}."""
    rows, inside = {}, False
    for line in text.splitlines():
        if line.startswith("mass balance of the reference"):
            inside = True
        elif inside and line.startswith("  ") and line.split()[0] in BALANCED:
            fields = line.split()
            rows[fields[0]] = tuple(float(f) for f in fields[-5:])
    return rows


BALANCED = ["S_F", "S_A", "S_I", "S_NH4", "S_PO4", "S_ALK", "X_I", "X_S", "X_H", "X_TSS", "water"]


@pytest.mark.parametrize("plotted", [False, True], ids=["--no-plot", "with plot"])
def test_influent_file_prints_the_reference_balance_closed(plotted, capsys, tmp_path):
    out = tmp_path / "plot.png"
    example("influent_file").main(["--out", str(out)] + ([] if plotted else ["--no-plot"]))
    captured = capsys.readouterr()
    assert captured.err == ""
    rows = balance_rows(captured.out)
    assert sorted(rows) == sorted(BALANCED)
    # The reference's balance closes to its quadrature's error, booked
    # independently of the steps; each method's outflow is off by its own
    # error: second order for linear, first for the held inlet.
    for residual, linear, exponential, euler_T, euler in rows.values():
        assert residual < 1e-6 and abs(linear) < 1e-4 < abs(exponential) < 1e-3
        assert residual < abs(euler) < abs(euler_T) / 5
    assert "euler, dt = 0.5 min" in captured.out and "differ by up to 0.77 degC" in captured.out
    assert out.is_file() == plotted
    assert ("wrote " in captured.out) == plotted
    if plotted:
        assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_influent_reference_against_solve_ivp():
    """The influent example's reference (linear in 1-minute sub-steps) and
    its run at the file's step against the line's equations solved with
    solve_ivp, the file read linearly, over the first day: the reference
    within 1e-6, second order (below 1/200 of the coarse run's error)."""
    integrate = pytest.importorskip("scipy.integrate")
    ex = example("influent_file")
    full = ex.read_influent(ex.DATA)
    rows = 97
    influent = ex.Influent(t=full.t[:rows], dt=full.dt, entries=full.entries, values=full.values[:rows])
    T = ex.T_LINE
    t, u = influent.dt * np.arange(rows), influent.u       # the file's times, unrounded

    def rhs(s, x):
        k = min(int(s / influent.dt), rows - 2)
        w = (s - t[k]) / influent.dt
        q, c = (1 - w) * u[k, 37] + w * u[k + 1, 37], (1 - w) * u[k, 9] + w * u[k + 1, 9]
        inlet = np.concatenate([[q, q * c], x[:-2]])     # each block takes the one before it
        return (inlet - x) / np.repeat(T, 2)

    x0 = np.tile([u[0, 37], u[0, 37] * u[0, 9]], 4)
    solved = integrate.solve_ivp(rhs, (t[0], t[-1]), x0, method="DOP853", rtol=1e-12,
                                 atol=1e-9, t_eval=t[1:], max_step=influent.dt / 4).y
    exact = solved[-1] / solved[-2]                      # the last block's S_NH4
    errors = [np.max(np.abs(ex.run_section(influent, "linear", n).outlets[:, 9] - exact))
              for n in (1, ex.REFERENCE_SUBSTEPS)]
    assert errors[1] < 1e-6 * exact.max() and errors[1] < errors[0] / 200


def test_step_length_page_gives_what_the_accuracy_example_prints(capsys):
    """The table of docs/guide/step-length.md is the example's, and the
    example's references agree with solve_ivp for both readings."""
    sa = example("step_accuracy")
    influent = example("influent_file").read_influent(example("influent_file").DATA)
    table = sa.measure(influent.u, influent.dt)
    page = (EXAMPLES.parent / "docs" / "guide" / "step-length.md").read_text()
    for i, T in enumerate(table.T):
        cells = [sa.shown(float(table.errors[m, r][i])) for r in sa.READINGS for m in sa.METHODS]
        assert f"| {sa.duration(float(T))} | {influent.dt / T:.3g} | " + " | ".join(cells) + " |" \
            in page, (T, cells)
    integrate = pytest.importorskip("scipy.integrate")
    interpolate = pytest.importorskip("scipy.interpolate")
    rows, T = 193, np.array([5.0, 144.0]) / 1440            # two days, two time constants
    grid = influent.dt * np.arange(len(influent.u))          # the file's times, unrounded
    t, u = grid[:rows], influent.u[:rows]
    for reading in sa.READINGS:
        ref = sa.exact(influent.u, influent.dt, T, reading)[:rows - 1]
        if reading == "linear":
            q, c = (lambda s, i=i: np.interp(s, t, u[:, i]) for i in (37, 9))
        else:
            q, c = (interpolate.CubicSpline(grid, influent.u[:, i], bc_type="natural")
                    for i in (37, 9))
        x = np.concatenate([np.full(2, u[0, 37]), np.full(2, u[0, 37] * u[0, 9])])
        for k in range(rows - 1):
            x = integrate.solve_ivp(lambda s, x: (np.repeat([q(s), q(s) * c(s)], 2) - x)
                                    / np.tile(T, 2), (t[k], t[k + 1]), x, method="DOP853",
                                    rtol=1e-12, atol=1e-9).y[:, -1]
            assert np.allclose(x[2:] / x[:2], ref[k, :, 1], rtol=1e-10, atol=0), (reading, k)


def replace_field(line_number, column, value):
    """Set one field of one line (1 is the header) of the file's text."""
    def edit(lines):
        fields = lines[line_number - 1].split(",")
        fields[column] = value
        lines[line_number - 1] = ",".join(fields)
        return lines
    return edit


MALFORMED = [
    # (what is done to the file's lines, what the one line says after the file's name)
    (replace_field(1, 11, "flow"), ":1: no column Q in the header"),
    (replace_field(5, 4, "n/a"), ":5: column 'S_NH4' is 'n/a', not a finite number"),
    (replace_field(7, 4, "nan"), ":7: column 'S_NH4' is 'nan', not a finite number"),
    (replace_field(9, 11, "-inf"), ":9: column 'Q' is '-inf', not a finite number"),
    (lambda lines: lines[:9] + lines[10:],
     ":10: the time 0.09375 d is off the file's grid of 15 min steps from 0 d (expected "
     "0.0833333333 d)"),
    (lambda lines: lines[:19] + [lines[19].rsplit(",", 1)[0]] + lines[20:],
     ":20: 12 fields, the header has 13"),
    (lambda lines: [], ": no rows (the file is empty or all comments)"),
    (lambda lines: lines[:2], ": 1 row of data, need at least 2 for the step"),
]


@pytest.mark.parametrize("edit, says", MALFORMED, ids=[says for _, says in MALFORMED])
def test_influent_file_refuses_a_malformed_file_with_one_line(edit, says, capsys, tmp_path):
    ex = example("influent_file")
    lines = ex.DATA.read_text().splitlines()
    path = tmp_path / "influent.csv"
    path.write_text("".join(line + "\n" for line in edit(lines)))
    with pytest.raises(SystemExit) as exited:
        ex.main(["--csv", str(path), "--no-plot"])
    assert exited.value.code == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    (line,) = captured.err.splitlines()
    assert line.startswith(f"influent_file.py: error: {path}{says}"), line
