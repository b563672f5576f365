"""What the gallery needs around the examples of examples/.

Sphinx-gallery runs each example as its __main__, in examples/, with the
command line that `reset_argv` gives; it also gives the example the
__file__ and __doc__ that a script run by python has, which sphinx-gallery
leaves out and the examples' option parsers use.  The examples write their plot to the
file named by --out and close the figure, so `written_figures` collects that
file as the example's image; the sweep gets options that make it small.
"""

from __future__ import annotations

import ast
import os
import shutil
import sys
from pathlib import Path
from typing import Any

from sphinx_gallery.scrapers import figure_rst  # type: ignore[import-untyped]

ROOT = Path(__file__).resolve().parents[2]
# Where the examples write their plots during a build, before the scraper
# moves each into the gallery's images.
FIGURES = ROOT / "build" / "docs" / "gallery-figures"
CHECKPOINTS = ROOT / "build" / "docs" / "gallery-checkpoints"

# The sweep as the gallery runs it: every engine, a few dozen scenarios
# over one day, checkpointed twice, in a few seconds.
SMALL_SWEEP = ["--scenarios", "24", "--blocks", "4", "--days", "1", "--chunk", "8",
               "--workers", "2", "--checkpoint-every", "720", "--no-progress"]


def figure_of(src_file: str | Path) -> Path:
    return FIGURES / f"{Path(src_file).stem}.png"


def reset_argv(gallery_conf: dict[str, Any], script_vars: dict[str, Any]) -> list[str]:
    """The example's command-line options (sys.argv[1:])."""
    src_file = Path(script_vars["src_file"])
    example_globals = script_vars.get("example_globals")
    if example_globals is None:
        raise RuntimeError("this sphinx-gallery gives reset_argv no example_globals: "
                           "the examples would run without __file__ and __doc__")
    example_globals["__file__"] = str(src_file)
    example_globals["__doc__"] = ast.get_docstring(ast.parse(src_file.read_text()), clean=False)
    FIGURES.mkdir(parents=True, exist_ok=True)
    figure = figure_of(src_file)
    figure.unlink(missing_ok=True)
    # Relative to examples/, where the example runs: what it prints of them
    # names no directory of the machine that built the site.
    argv = ["--out", os.path.relpath(figure, src_file.parent)]
    if src_file.stem == "scenario_sweep":
        shutil.rmtree(CHECKPOINTS, ignore_errors=True)
        argv += [*SMALL_SWEEP, "--checkpoint-dir", os.path.relpath(CHECKPOINTS, src_file.parent)]
    return argv


def written_figures(block: Any, block_vars: dict[str, Any], gallery_conf: dict[str, Any]) -> str:
    """Image scraper: the plot the example wrote to --out, if it wrote one."""
    figure = figure_of(block_vars["src_file"])
    if not figure.is_file():
        return ""
    image = Path(next(block_vars["image_path_iterator"]))
    shutil.move(figure, image)
    return str(figure_rst([str(image)], gallery_conf["src_dir"]))


def _exit(status: object = None) -> None:
    """sys.exit while an example runs: a script that ends with
    sys.exit(main()) has finished; a non-zero status is its failure."""
    if status not in (None, 0):
        raise RuntimeError(f"the example exited with status {status!r}")


_saved_exit = sys.exit


def gallery_exit(gallery_conf: dict[str, Any], fname: str, when: str) -> None:
    """Reset hook, before and after each example: sphinx-gallery catches the
    exceptions of an example but not SystemExit, which would end the build."""
    sys.exit = _exit if when == "before" else _saved_exit  # type: ignore[assignment]
