"""The examples refuse what cannot work with one clear line, warn where the
explicit step is unstable, and name the extra of a missing dependency."""
import importlib
import sys
from pathlib import Path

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
    ("plant_section", ["--dt-minutes", "30"], "10 min time constant of the grit chamber",
     "--method exponential"),
]


@pytest.mark.parametrize("name, argv, names, remedy", UNSTABLE)
def test_a_step_longer_than_T_is_warned_about(name, argv, names, remedy, capsys, tmp_path):
    example(name).main([*argv, "--out", str(tmp_path / "plot.png")])
    captured = capsys.readouterr()
    (warning,) = captured.err.splitlines()
    assert warning.startswith("warning: ") and names in warning and remedy in warning
    assert "explicit (Euler) step" in warning and "examples/stability.py" in warning
    # Nothing said about times before the step, or times that never came.
    assert "never" not in captured.out and "after -" not in captured.out


def test_exponential_method_needs_no_warning_and_stays_bounded(capsys, tmp_path):
    plant = example("plant_section")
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
