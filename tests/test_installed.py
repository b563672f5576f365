"""The suite runs against an installed distribution of velmorad, never the
source tree, and `make wheel-test` against the repaired wheel in its own venv."""
import importlib.metadata
import os
import sys
from pathlib import Path

import pytest

from velmorad import delay

ROOT = Path(__file__).resolve().parent.parent
MODULE = Path(delay.__file__).resolve()


def test_imported_from_an_installation_not_the_source_tree():
    assert ROOT / "src" not in MODULE.parents
    recorded = {str(f) for f in importlib.metadata.files("velmorad") or ()}
    assert f"velmorad/{MODULE.name}" in recorded
    assert "velmorad/delay.pyi" in recorded and "velmorad/py.typed" in recorded


def test_the_wheel_under_test_is_the_repaired_one():
    prefix = os.environ.get("VELMORAD_INSTALLED_FROM")
    if not prefix:
        pytest.skip("set by make wheel-test only")
    assert Path(sys.prefix).resolve() == Path(prefix).resolve()
    assert Path(prefix).resolve() in MODULE.parents
    tags = [line.split(":", 1)[1].strip()
            for line in (importlib.metadata.distribution("velmorad").read_text("WHEEL") or "")
            .splitlines() if line.startswith("Tag:")]
    assert tags and all("manylinux" in tag for tag in tags), tags


def test_the_numpy_floor_is_that_of_this_python():
    """The oldest NumPy with wheels for each Python, as the docs give it: a
    cp313 wheel that allowed 1.26 would let pip pick a NumPy that has none."""
    markers = pytest.importorskip("packaging.requirements", reason="packaging is not installed")
    floors = {str(r.specifier) for r in map(markers.Requirement,
                                            importlib.metadata.requires("velmorad") or ())
              if r.name == "numpy" and (r.marker is None or r.marker.evaluate())}
    assert floors == {">=1.26" if sys.version_info < (3, 13) else ">=2.1"}
