"""Print every optional dependency named in pyproject.toml, one per line.

The Makefile installs these into .venv, so that the examples, the typing
checks and the sweep find what they need.
"""
import sys
import tomllib
from pathlib import Path

root = Path(__file__).resolve().parent.parent
with open(root / "pyproject.toml", "rb") as f:
    extras = tomllib.load(f)["project"].get("optional-dependencies", {})
names = sorted({dep for deps in extras.values() for dep in deps})
sys.stdout.write("".join(f"{name}\n" for name in names))
