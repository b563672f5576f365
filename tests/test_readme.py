"""The README and the documentation's pages run as written: their Python
blocks execute, and the commands of their shell blocks name scripts, options
and make targets that exist.

The README keeps a short example and the set-up commands; the rest of what
it used to say lives on the pages under docs/, and is checked there."""
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = sorted((ROOT / "docs").rglob("*.md"))
# The targets of the documentation build, which the Makefile's docs section
# brings; checked wherever the Makefile has them.
DOCS_TARGETS = {"docs", "docs-check"}


def name(path):
    return str(path.relative_to(ROOT))


def blocks(path, language):
    return re.findall(rf"^```{language}\n(.*?)^```", path.read_text(), flags=re.M | re.S)


def command_lines(path):
    """The command lines of a file: every line of its sh blocks, and the
    lines after a `$ ` prompt in its console blocks (the rest is output)."""
    lines = [line for block in blocks(path, "sh") for line in block.splitlines()]
    for block in blocks(path, "console"):
        lines += [line[2:] for line in block.splitlines() if line.startswith("$ ")]
    return lines


def commands():
    """(program, arguments) of every command line of the README and the pages."""
    found = []
    for path in (README, *PAGES):
        for line in command_lines(path):
            line = line.split("#", 1)[0].strip()
            if line:
                found.append(shlex.split(line))
    return found


def make_targets():
    targets = {c[1] for c in commands() if c[0] == "make" and len(c) > 1}
    for path in (README, *PAGES):
        targets |= set(re.findall(r"`make ([a-z0-9-]+)", path.read_text()))
    return targets


def listed_targets():
    done = subprocess.run(["make", "-s", "help"], capture_output=True, text=True, cwd=ROOT,
                          timeout=60)
    return {line.split()[0] for line in done.stdout.splitlines()[1:] if line.strip()}


def test_there_is_something_to_check():
    assert blocks(README, "python") and any(c[:2] == ["make", "test"] for c in commands())
    pages = {name(p) for p in PAGES}
    assert {"docs/getting-started.md", "docs/guide/state-vector.md",
            "docs/guide/step-length.md", "docs/performance.md"} <= pages
    assert sum(len(blocks(p, "python")) for p in PAGES) >= 20 and len(commands()) >= 30


@pytest.mark.parametrize("source", blocks(README, "python"), ids=lambda s: s.splitlines()[0][:40])
def test_readme_python_block_runs(source, capsys):
    exec(compile(source, "README.md", "exec"), {"__name__": "readme"})


# Pages whose blocks are scripts of their own run as such in
# test_docs_samples.py, not in one namespace here.
AS_SCRIPTS = re.compile(r"^% Each python block of this page runs as a script", re.M)
PAGES_WITH_CODE = [p for p in PAGES
                   if blocks(p, "python") and not AS_SCRIPTS.search(p.read_text())]


@pytest.mark.parametrize("page", PAGES_WITH_CODE, ids=name)
def test_page_python_blocks_run(page, tmp_path, monkeypatch, capsys):
    """A page's blocks run top to bottom in one namespace, in a directory of
    their own (a sample may write files)."""
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "page"}
    for number, source in enumerate(blocks(page, "python"), 1):
        exec(compile(source, f"{name(page)}, block {number}", "exec"), namespace)


SCRIPTS = sorted({tuple(c[:2]) for c in commands() if c[0] == "python"})


@pytest.mark.parametrize("program, script", SCRIPTS)
def test_script_takes_the_options_the_pages_give(program, script):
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
    targets = make_targets() - DOCS_TARGETS
    listed = listed_targets()
    assert targets and targets <= listed, f"not in make help: {sorted(targets - listed)}"


@pytest.mark.not_under_tsan(reason="make runs its recipes in bash, which crashes with the runtime preloaded")
def test_docs_targets_exist():
    named = make_targets() & DOCS_TARGETS
    assert named, "the README names no docs target"
    listed = listed_targets()
    if not listed & DOCS_TARGETS:
        pytest.skip("this Makefile has no documentation targets yet")
    assert named <= listed, f"not in make help: {sorted(named - listed)}"


# Pages that the site's build writes (sphinx-gallery, from examples/), each
# with the file of the tree it is made from: before `make docs` a link to
# one stands for its source.
GENERATED_PAGES = {"docs/auto_examples/index.rst": "examples/GALLERY_HEADER.rst"}


def test_links_lead_to_files():
    """Relative links of the README and the pages name files of the tree
    (GitHub shows the README's links to pages as they are), or pages that
    the site's build makes from files of the tree."""
    broken = []
    for path in (README, *PAGES):
        text = re.sub(r"^```.*?^```", "", path.read_text(), flags=re.M | re.S)
        for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", text):
            if re.match(r"[a-z]+:", target):
                continue
            resolved = Path(os.path.normpath(path.parent / target))
            source = GENERATED_PAGES.get(name(resolved))
            if not resolved.exists() and not (source and (ROOT / source).exists()):
                broken.append(f"{name(path)}: {target}")
    assert not broken, broken
