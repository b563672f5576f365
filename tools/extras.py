"""Print optional dependencies named in pyproject.toml, one per line.

With no arguments, those of every extra but `docs`: the Makefile installs
these into .venv and the other development environments, so that the
examples, the typing checks and the sweep find what they need.  With names,
those of the extras named (`tools/extras.py docs` for the documentation
tools, which only `make docs` and `make docs-check` use).
"""
import sys
import tomllib
from pathlib import Path

# Installed only where asked for: the sanitizer and memcheck environments do
# not need Sphinx and a browser driver.
ON_REQUEST = {"docs"}

root = Path(__file__).resolve().parent.parent
with open(root / "pyproject.toml", "rb") as f:
    extras = tomllib.load(f)["project"].get("optional-dependencies", {})
wanted = sys.argv[1:] or [name for name in extras if name not in ON_REQUEST]
unknown = [name for name in wanted if name not in extras]
if unknown:
    sys.exit(f"tools/extras.py: no extra {', '.join(unknown)} in pyproject.toml")
names = sorted({dep for name in wanted for dep in extras[name]})
sys.stdout.write("".join(f"{name}\n" for name in names))
