"""The module's string table: packed at build time from src/module/strings.txt
by tools/pack_strings.py, unpacked once at import.

Import-time failures of the unpacking (no zlib, a failing decompress) are in
test_import.py, since they need a fresh process.
"""

import sys
import zlib
from pathlib import Path

import numpy as np
import pytest

from velmorad import delay
from velmorad.delay import DelayBlock

from helpers_strings import STRING_LIST, pack_strings


def test_identifiers_are_interned():
    # Identifiers are interned: an equal text built at run time interns to the
    # very object the function carries.
    step = DelayBlock.step
    assert sys.intern("".join(["DelayBlock", ".step"])) is step.__qualname__
    assert sys.intern("".join(["st", "ep"])) is step.__name__ is step.__code__.co_name
    assert sys.intern("".join(["velmorad", ".delay"])) is step.__module__


def test_texts_are_carried_compressed():
    # Messages appear nowhere else, not even in debugging information.
    binary = Path(delay.__file__).read_bytes()
    assert b"must have length 56" not in binary


def test_plain_texts_are_not_interned():
    with pytest.raises(ValueError) as caught:
        DelayBlock(np.ones(3), 1.0)
    message = caught.value.args[0]
    assert message == "XINITTIME must have length 56"
    assert sys.intern("".join(["XINITTIME must ", "have length 56"])) is not message


# --- the packing script ---------------------------------------------------------------

def test_packed_table_unpacks_to_the_listed_entries():
    entries = pack_strings.parse(STRING_LIST.read_text())
    blob, lengths = pack_strings.pack(entries)
    data = zlib.decompress(blob)
    assert len(data) == sum(lengths)
    pieces, offset = [], 0
    for n in lengths:
        pieces.append(data[offset:offset + n])
        offset += n
    assert pieces == [pack_strings.encoded(value) for _, _, value, _ in entries]
    groups = [group for group, *_ in entries]
    assert groups == sorted(groups, key=pack_strings.GROUPS.index)


@pytest.mark.parametrize("first, lines", [
    (1, [1]),
    (29, [29, 31, 48, 50, 52, 54]),
    (100, [100, 60, 61, 200, 5]),        # negative and multi-chunk deltas
    (3000, [3000, 3040, 1040, 1041]),
])
def test_line_tables_read_back_by_the_interpreter(first, lines):
    table = pack_strings.line_table(first, lines)
    units = pack_strings.code_units(len(table))
    code = (lambda: None).__code__.replace(
        co_code=bytes(2 * units), co_linetable=table, co_firstlineno=first,
        co_consts=(), co_names=(), co_exceptiontable=b"")
    assert [line for _, _, line in code.co_lines()] == lines
    assert max(end for _, end, _ in code.co_lines()) == 2 * units


@pytest.mark.parametrize("text, complaint", [
    ("[identifiers]\nx\n", "out of place"),
    ("[texts]\n[line tables]\n", "out of place"),
    ("[texts]\na one\na two\n[identifiers]\n[line tables]\n", "used twice"),
    ("[texts]\nnot-a-name x\n[identifiers]\n[line tables]\n", "not a C identifier"),
    ("[texts]\nempty\n[identifiers]\n[line tables]\n", "is empty"),
    ("[texts]\n[identifiers]\nnot an identifier\n[line tables]\n", "dotted identifier"),
    ("[texts]\n[identifiers]\n[line tables]\nt 5: 6 7\n", "starts at its first line"),
    ("[texts]\n[identifiers]\n[line tables]\nt 5 6 7\n", "expected"),
    ("[texts]\n[identifiers]\n", "all three groups"),
    ("x\n", "before the first group"),
])
def test_malformed_lists_are_refused(text, complaint):
    with pytest.raises(pack_strings.ListError, match=complaint):
        pack_strings.parse(text)
