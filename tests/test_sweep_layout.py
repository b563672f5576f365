"""The sweep's house: one file per concern, each importing only the files
below it, and every public name velmorad.sweep's, in the docs and in
pickles (so that a checkpoint does not name a file of the package)."""
import ast
import pickle
from pathlib import Path

import numpy as np

from velmorad import sweep

# Bottom first: each file may import the files before it only.
FLOORS = ["errors", "buffers", "source", "plan", "task", "state", "checkpoint", "sizes",
          "engine", "serial", "pool", "cluster", "running"]


def imported(path):
    """The velmorad.sweep files a file imports."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and (node.module or "").startswith("velmorad.sweep."):
            found.add(node.module.split(".")[2])
        elif isinstance(node, ast.Import):
            found |= {a.name.split(".")[2] for a in node.names
                      if a.name.startswith("velmorad.sweep.")}
    return found


def test_every_file_imports_only_those_below_it():
    package = Path(sweep.__file__).parent
    files = {p.stem for p in package.glob("*.py")} - {"__init__"}
    assert files == set(FLOORS)
    for floor, name in enumerate(FLOORS):
        above = imported(package / f"{name}.py") - set(FLOORS[:floor])
        assert not above, f"{name}.py imports {sorted(above)}, which are not below it"


def test_public_names_are_the_packages_in_pickles_too():
    for name in sweep.__all__:
        value = getattr(sweep, name)
        if isinstance(value, type) or callable(value) and hasattr(value, "__code__"):
            assert value.__module__ == "velmorad.sweep", name
    plan = sweep.Plan(scenarios=2, steps=3, dt=0.001, volume=np.ones((2, 1)),
                      inlets=sweep.ConstantInlets(flow=(1.0, 2.0)))
    done = sweep.run("serial", plan)
    data = pickle.dumps(done)
    named = [floor for floor in FLOORS if f"velmorad.sweep.{floor}".encode() in data]
    assert not named and b"velmorad.sweep" in data, named
    again = pickle.loads(data)
    assert again.plan == plan and sweep.same_bits(sweep.results(again), sweep.results(done))
