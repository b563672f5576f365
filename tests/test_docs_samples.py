"""The code samples of the documentation run as written.

The ```python blocks of each page of docs/ (Markdown) run top to bottom in
one fresh namespace, in a temporary working directory, in a child
interpreter of their own, so that a page can neither disturb the suite nor
another page.  Shell sessions (```console) and outputs (```text) are not
run.  A page whose samples need an optional dependency that is not installed
(the plots' matplotlib, the sweep's Dask) is skipped, as the examples' tests
are.
"""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
# Written by the build, not by hand.
GENERATED = {"auto_examples"}

# The top-level modules of the optional extras: a sample that imports one
# where it is missing is skipped, any other import error fails.
OPTIONAL = {"matplotlib", "dask", "distributed", "tqdm", "numba"}
SKIPPED = 3

FENCE = re.compile(r"^(?P<indent>[ \t]*)(?P<fence>`{3,}|~{3,})\s*(?P<info>[^`]*)$")


def python_blocks(text):
    """[(line, source)] of the ```python blocks of a Markdown text, with the
    line of the block's first line of code (1-based)."""
    return [(line, source) for line, source, _ in named_blocks(text)]


def named_blocks(text):
    """[(line, source, name)] of the ```python blocks: name is the file name
    after the language (```python storms.py), or None."""
    blocks = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        opened = FENCE.match(lines[i])
        if not opened:
            i += 1
            continue
        indent, fence = len(opened["indent"]), opened["fence"]
        words = opened["info"].split() or [""]
        language = words[0]
        name = next((w for w in words[1:] if w.endswith(".py")), None)
        close = re.compile(rf"^[ \t]*{re.escape(fence[0])}{{{len(fence)},}}\s*$")
        start, i = i + 1, i + 1
        while i < len(lines) and not close.match(lines[i]):
            i += 1
        if language == "python":
            body = [line[indent:] if line[:indent].strip() == "" else line.lstrip()
                    for line in lines[start:i]]
            blocks.append((start + 1, "".join(f"{line}\n" for line in body), name))
        i += 1
    return blocks


# The child: the blocks arrive as JSON on its standard input.
RUNNER = """
import json, sys
page, blocks, optional = json.load(sys.stdin)
namespace = {"__name__": "__main__"}
try:
    for line, source in blocks:
        exec(compile("\\n" * (line - 1) + source, page, "exec"), namespace)
except ModuleNotFoundError as e:
    if (e.name or "").partition(".")[0] in optional:
        print(f"needs {e.name}, which is not installed here")
        sys.exit(%d)
    raise
""" % SKIPPED


def run_page(page, blocks, cwd):
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, "-c", RUNNER], cwd=cwd, env=env,
                          input=json.dumps([str(page), blocks, sorted(OPTIONAL)]),
                          capture_output=True, text=True, timeout=120)


# A page with this comment line runs each python block as a script of its
# own, `python block.py`, in one working directory, in the page's order; a
# block named after its language (```python storms.py) is written there
# under that name, for the scripts to import, and not run.
AS_SCRIPTS = re.compile(r"^% Each python block of this page runs as a script", re.M)


def pages(scripts):
    if not DOCS.is_dir():
        return []
    found = []
    for page in sorted(DOCS.rglob("*.md")):
        relative = page.relative_to(DOCS)
        text = page.read_text()
        if relative.parts[0] not in GENERATED and bool(AS_SCRIPTS.search(text)) == scripts:
            blocks = named_blocks(text)
            if blocks:
                found.append(pytest.param(page, blocks, id=str(relative)))
    return found


PAGES = pages(scripts=False)
SCRIPT_PAGES = pages(scripts=True)


@pytest.mark.skipif(not DOCS.is_dir(), reason="no docs/ beside the tests")
def test_there_are_samples():
    assert PAGES, "no page of docs/ has a python block"


@pytest.mark.skipif(not DOCS.is_dir(), reason="no docs/ beside the tests")
@pytest.mark.parametrize("page, blocks", PAGES)
def test_page_samples_run(page, blocks, tmp_path):
    done = run_page(page, [(line, source) for line, source, _ in blocks], tmp_path)
    if done.returncode == SKIPPED:
        pytest.skip(done.stdout.strip())
    assert done.returncode == 0, f"{page.relative_to(ROOT)}:\n{done.stdout}{done.stderr}"


MISSING = re.compile(r"^ModuleNotFoundError: No module named '([^'.]+)", re.M)


@pytest.mark.skipif(not DOCS.is_dir(), reason="no docs/ beside the tests")
@pytest.mark.parametrize("page, blocks", SCRIPT_PAGES)
def test_page_blocks_run_as_scripts(page, blocks, tmp_path):
    """As a user pastes them into files: each block alone, with what it
    imports, under python; an error's line is the page's."""
    env = dict(os.environ, MPLBACKEND="Agg")
    for number, (line, source, name) in enumerate(blocks):
        script = tmp_path / (name or f"block-{number}.py")
        script.write_text("\n" * (line - 1) + source)
        if name:
            continue
        done = subprocess.run([sys.executable, script.name], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=300)
        missing = MISSING.search(done.stderr)
        if done.returncode and missing and missing[1] in OPTIONAL:
            pytest.skip(f"needs {missing[1]}, which is not installed here")
        assert done.returncode == 0, (f"{page.relative_to(ROOT)}, the block at line "
                                      f"{line}:\n{done.stdout}{done.stderr}")


@pytest.mark.skipif(not DOCS.is_dir(), reason="no docs/ beside the tests")
def test_there_are_pages_of_scripts():
    assert SCRIPT_PAGES, "no page of docs/ runs its blocks as scripts"


FENCES = [
    # Plain, and nothing else run.
    ("text\n```python\nx = 1\n```\n```console\n$ make\n```\n", [(3, "x = 1\n")]),
    # Longer fences, tildes, and a fence of three inside one of four.
    ("````python\na = '''\n```\n'''\n````\n~~~python\nb = 2\n~~~\n",
     [(2, "a = '''\n```\n'''\n"), (7, "b = 2\n")]),
    # Inside a list item: the fence's indentation is taken off.
    ("- item\n\n  ```python\n  if True:\n      y = 3\n  ```\n", [(4, "if True:\n    y = 3\n")]),
    # A Markdown sample that shows a python block is not run.
    ("`````markdown\n```python\nboom()\n```\n`````\n", []),
    # Info after the language; a directive is not a fenced python block.
    ("```python title\nz = 4\n```\n```{code-block} python\nboom()\n```\n", [(2, "z = 4\n")]),
]


def test_a_block_named_after_its_language_is_a_file():
    text = "```python storms.py\nA = 1\n```\n```python\nimport storms\n```\n"
    assert named_blocks(text) == [(2, "A = 1\n", "storms.py"), (5, "import storms\n", None)]


@pytest.mark.parametrize("text, expected", FENCES)
def test_python_blocks_are_found(text, expected):
    assert python_blocks(text) == expected


def test_a_failing_sample_fails_with_its_line(tmp_path):
    """The blocks share one namespace; an error names the page and the line."""
    page = tmp_path / "page.md"
    page.write_text("# A page\n\n```python\nx = 2\n```\n\nProse.\n\n```python\n\nassert x == 3\n```\n")
    done = run_page(page, python_blocks(page.read_text()), tmp_path)
    assert done.returncode == 1
    assert f'File "{page}", line 11' in done.stderr and "AssertionError" in done.stderr


@pytest.mark.parametrize("module, code", [("matplotlib", SKIPPED), ("velmorad.nothing", 1)])
def test_only_a_missing_optional_dependency_skips(module, code, tmp_path):
    blocks = [(1, f"import sys\nsys.modules[{module!r}] = None\nimport {module}\n")]
    done = run_page(tmp_path / "page.md", blocks, tmp_path)
    assert done.returncode == code, done.stderr


def console_commands():
    """Every command of the pages' ```console blocks, as a list of words."""
    commands = []
    for page in sorted(DOCS.rglob("*.md")) if DOCS.is_dir() else []:
        if page.relative_to(DOCS).parts[0] in GENERATED:
            continue
        for block in re.findall(r"^[ \t]*```console\n(.*?)^[ \t]*```", page.read_text(),
                                flags=re.M | re.S):
            for line in block.splitlines():
                line = line.strip()
                if line.startswith("$ "):
                    commands.append(line[2:].split("#", 1)[0].split())
    return commands


@pytest.mark.skipif(not DOCS.is_dir(), reason="no docs/ beside the tests")
def test_make_targets_of_the_pages_exist():
    targets = {word for command in console_commands() if command[:1] == ["make"]
               for word in command[1:] if "=" not in word and not word.startswith("-")}
    done = subprocess.run(["make", "-s", "help"], capture_output=True, text=True, cwd=ROOT,
                          timeout=60)
    listed = {line.split()[0] for line in done.stdout.splitlines()[1:] if line.strip()}
    assert targets and targets <= listed, f"not in make help: {sorted(targets - listed)}"
