"""The source folders are floors: every include points down."""
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
FLOORS = {"common": 0, "generated": 0, "boundary": 1, "model": 2, "module": 3, "bank": 4}
# The bank reaches into the delay module's floors only for the kernel.
BANK_MAY_USE = re.compile(r"model/kernel[^/]*$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

SOURCES = sorted(p for p in SRC.rglob("*") if p.suffix in {".cpp", ".hpp", ".inc"})


def includes(path):
    return INCLUDE.findall(path.read_text())


@pytest.mark.skipif(not SOURCES, reason="the sources are not beside these tests")
def test_every_include_points_down():
    upward = []
    for path in SOURCES:
        floor = path.relative_to(SRC).parts[0]
        for target in includes(path):
            to = target.split("/")[0]
            if to not in FLOORS:
                continue  # a header of the same folder by its own name
            if FLOORS[to] > FLOORS[floor] or (floor == "bank" and to in {"boundary", "module"}) or (
                    floor == "bank" and to == "model" and not BANK_MAY_USE.search(target)):
                upward.append(f"{path.relative_to(SRC)} includes {target}")
    assert upward == []


@pytest.mark.skipif(not SOURCES, reason="the sources are not beside these tests")
def test_the_bottom_floor_includes_only_itself():
    for path in SOURCES:
        if path.relative_to(SRC).parts[0] == "common":
            assert [t for t in includes(path) if not t.startswith(("common/", "generated/"))] == [], path
