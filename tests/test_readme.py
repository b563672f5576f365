"""The README's code runs as written: its Python blocks execute, and the
commands of its shell blocks name scripts, options and make targets that exist."""
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()


def blocks(language):
    return re.findall(rf"^```{language}\n(.*?)^```", README, flags=re.M | re.S)


def commands():
    """(program, arguments) of every command line in the sh blocks."""
    found = []
    for block in blocks("sh"):
        for line in block.splitlines():
            line = line.split("#", 1)[0].strip()
            if line:
                found.append(shlex.split(line))
    return found


def test_there_is_something_to_check():
    assert len(blocks("python")) >= 3 and len(commands()) >= 8


@pytest.mark.parametrize("source", blocks("python"), ids=lambda s: s.splitlines()[0][:40])
def test_python_block_runs(source, capsys):
    exec(compile(source, "README.md", "exec"), {"__name__": "readme"})


SCRIPTS = sorted({tuple(c[:2]) for c in commands() if c[0] == "python"})


@pytest.mark.parametrize("program, script", SCRIPTS)
def test_script_takes_the_options_the_readme_gives(program, script):
    pytest.importorskip("matplotlib", reason="the examples' plots need matplotlib")
    path = ROOT / script
    assert path.is_file(), script
    used = {arg.split("=", 1)[0] for c in commands() if c[:2] == [program, script]
            for arg in c[2:] if arg.startswith("--")}
    done = subprocess.run([sys.executable, str(path), "--help"], capture_output=True, text=True,
                          timeout=120, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    missing = [option for option in used if option not in done.stdout]
    assert not missing, f"{script} --help does not list {missing}"


def test_make_targets_exist():
    targets = {c[1] for c in commands() if c[0] == "make" and len(c) > 1}
    targets |= set(re.findall(r"`make ([a-z0-9-]+)", README))
    done = subprocess.run(["make", "-s", "help"], capture_output=True, text=True, cwd=ROOT,
                          timeout=60)
    listed = {line.split()[0] for line in done.stdout.splitlines()[1:] if line.strip()}
    assert targets and targets <= listed, f"not in make help: {sorted(targets - listed)}"
