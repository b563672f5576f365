"""Sphinx configuration of the velmorad documentation site.

Built by `make docs` against the package installed in .venv (never the
source tree), with every warning an error and nitpicky cross-references.
Nothing is fetched from the network, at build time or when a page is read:
no intersphinx inventories, no web fonts, no scripts or styles from
elsewhere (the theme ships its own icons and fonts).
"""

import importlib.util
import re
import sys
from pathlib import Path

from sphinx.util import logging

import velmorad

logger = logging.getLogger("velmorad.docs")

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(DOCS / "sphinxext"))

project = "velmorad"
author = "the velmorad developers"
copyright = "the velmorad developers"
release = velmorad.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "myst_parser",
    "sphinx_copybutton",
    "sphinx_gallery.gen_gallery",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["sphinxext"]

# Every cross-reference must resolve.  Python's built-in names do so without
# an inventory; names of other packages (NumPy's among them) are written as
# plain text, since no inventory is downloaded.
nitpicky = True
# Standard-library types of the sweep's signatures: with no inventory
# fetched, nothing can link them.
nitpick_ignore = [("py:class", "collections.abc.Callable"), ("py:class", "pathlib.Path")]

# MyST: ::: fences, definition lists, anchors for the headings of every page
# down to ### so that [text](page.md#heading) links resolve.  No dollar
# math: it would need MathJax, which is not shipped here.
myst_enable_extensions = ["colon_fence", "deflist", "fieldlist"]
myst_heading_anchors = 3

# The modules are compiled: autodoc reads their docstrings and any text
# signature, and numpydoc turns sections into the reference's layout.
autodoc_default_options = {"member-order": "groupwise"}
autodoc_typehints = "none"
autosummary_generate = False
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
numpydoc_validation_checks: set[str] = set()

# The gallery: every example of examples/ is run at build time, its printout
# and its figure shown.  The examples write their plot to --out and close
# the figure, so a scraper of our own collects the file; the sweep runs at a
# small size.  See sphinxext/velmorad_gallery.py.
sphinx_gallery_conf = {
    "examples_dirs": str(ROOT / "examples"),
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"\.py$",
    "ignore_pattern": r"(/|^)(cli|inlet|__init__)\.py$",
    "reset_argv": "velmorad_gallery.reset_argv",
    "image_scrapers": ("velmorad_gallery.written_figures",),
    "reset_modules": ("matplotlib", "velmorad_gallery.gallery_exit"),
    "reset_modules_order": "both",
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "write_computation_times": False,
    # Every build runs every example: they import inlet.py, cli.py and the
    # installed modules, whose changes a check of the script alone misses.
    "run_stale_examples": True,
    "show_memory": False,
    "show_signature": False,
    "remove_config_comments": True,
    # An example that fails shows its traceback on its page, and fails the
    # build once every example has run.
    "abort_on_example_error": False,
    "only_warn_on_example_error": False,
}

html_theme = "pydata_sphinx_theme"
html_title = f"velmorad {release}"
html_static_path = ["_static"]
html_css_files = ["velmorad.css"]
html_last_updated_fmt = None
html_show_sourcelink = False
html_copy_source = False
html_theme_options = {
    "navbar_align": "left",
    "header_links_before_dropdown": 8,
    "show_toc_level": 2,
    "navigation_with_keys": False,
    "show_prev_next": True,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
    "icon_links": [],
}
# The colour mode of a first visit; without one the theme logs a console
# error on every page until a mode is chosen.
html_context = {"default_mode": "auto"}
# Pages of the top bar without pages below them need no section navigation.
html_sidebars = {page: [] for page in ("index", "getting-started", "performance", "reliability",
                                       "changelog", "development")}

# Shell sessions and interpreter sessions (the docstrings' examples): the
# button copies the commands without their prompts, and not the outputs.
copybutton_prompt_text = r"\$ |>>> |\.\.\. "
copybutton_prompt_is_regexp = True
copybutton_only_copy_prompt_lines = True
copybutton_exclude = ".linenos, .gp, .go"


def _refuse_remote_assets(app, pagename, templatename, context, doctree):
    """Fail the build on a page that would load a script or a style sheet
    from another host when it is read: math, for one, would bring MathJax
    from a CDN.  Runs after the handlers that add such files."""
    for asset in [*context.get("script_files", []), *context.get("css_files", [])]:
        url = str(getattr(asset, "filename", asset))
        if re.match(r"^(https?:)?//", url):
            logger.warning("%s would load %s from another host when read "
                           "(math needs MathJax: write formulas as text or code)", pagename, url,
                           type="velmorad", subtype="remote-asset")


def setup(app):
    app.connect("html-page-context", _refuse_remote_assets, priority=900)
