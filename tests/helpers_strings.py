"""The string-table packing script, loaded from tools/, and its list."""

import functools
import importlib.util
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
STRING_LIST = ROOT / "src" / "module" / "strings.txt"

_spec = importlib.util.spec_from_file_location("pack_strings", ROOT / "tools" / "pack_strings.py")
pack_strings = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pack_strings)


@functools.cache
def listed_line_tables():
    """{slot name: (first line, lines)} of the line tables in the list."""
    text = STRING_LIST.read_text()
    tables = {}
    for group, slot, _, first in pack_strings.parse(text):
        if group == "line tables":
            line = next(l for l in text.splitlines() if l.startswith(slot + " "))
            tables[slot] = (first, [int(w) for w in line.split(":")[1].split()])
    return tables
