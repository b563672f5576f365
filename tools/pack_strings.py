"""Pack velmorad.delay's string table at build time.

Reads the readable list src/module/strings.txt and writes two files into an
output directory:

  string_table.hpp       the slot ids (enum StringId) with the group bounds,
                         and the first line of every line table
  string_table_data.inc  the zlib stream of all entries, the table of their
                         lengths in bytes, and the file names as literals for
                         compile-time checks (included by strings.cpp only)

Usage: pack_strings.py LIST OUTPUT_DIR

Only the standard library is used, so the build needs nothing but the
interpreter it builds for.  The functions are importable, so the tests check
the module's line tables against the same computation.
"""

import re
import sys
import zlib
from pathlib import Path

GROUPS = ("texts", "identifiers", "line tables")
C_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")

# Location-table entry kind "no column information": the entry byte is
# 0x80 | (kind << 3) | (units - 1), followed by the line delta as a signed
# variable-length integer.
NO_COLUMNS = 13
MAX_ENTRY_UNITS = 8


# Units (two-byte instruction words) of the zero-filled placeholder code of
# a code object whose line table has `table_length` bytes.
def code_units(table_length):
    return ((2 * table_length + 4) & ~3) // 2


class ListError(ValueError):
    pass


def signed_varint(value):
    """A signed delta as the location table writes it: the sign in the
    lowest bit, then 6-bit chunks from the low end, 0x40 marking that another
    chunk follows."""
    bits = (-value << 1) | 1 if value < 0 else value << 1
    out = bytearray()
    while True:
        chunk = bits & 0x3F
        bits >>= 6
        if bits:
            out.append(0x40 | chunk)
        else:
            out.append(chunk)
            return bytes(out)


def line_table(first_line, lines):
    """The location table for placeholder code whose instructions stand for
    `lines`, in order.

    Each listed line gets one entry without column information.  The code is
    as long as code_units() says for the table's length: every entry covers
    two units, and the first entry takes what remains (the function's
    prologue), so that the table covers the whole code."""
    if not lines:
        raise ListError("a line table needs at least one line")
    if lines[0] != first_line:
        raise ListError(f"a line table starts at its first line {first_line}, not {lines[0]}")
    deltas = []
    previous = first_line
    for line in lines:
        if line < 1:
            raise ListError(f"line {line} is not a source line")
        deltas.append(signed_varint(line - previous))
        previous = line
    length = sum(1 + len(d) for d in deltas)
    units = [2] * len(deltas)
    units[0] = code_units(length) - 2 * (len(deltas) - 1)
    if not 1 <= units[0] <= MAX_ENTRY_UNITS:
        raise ListError(f"lines {lines} give no table that covers its code")
    table = bytearray()
    for count, delta in zip(units, deltas):
        table.append(0x80 | (NO_COLUMNS << 3) | (count - 1))
        table += delta
    assert len(table) == length
    return bytes(table)


def parse(text):
    """Entries of the list: (group, slot name, value, first line or None),
    where value is str for texts and identifiers, bytes for line tables."""
    entries = []
    group = None
    names = set()
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        where = f"line {number}"
        if line.startswith("[") and line.endswith("]"):
            name = line[1:-1]
            position = 0 if group is None else GROUPS.index(group) + 1
            if position == len(GROUPS) or name != GROUPS[position]:
                raise ListError(f"{where}: group [{name}] out of place; the groups are "
                                + ", ".join(f"[{g}]" for g in GROUPS) + ", in this order")
            group = name
            continue
        if group is None:
            raise ListError(f"{where}: entry before the first group")
        first_line = None
        if group == "texts":
            slot, _, value = line.partition(" ")
            value = value.strip()
            if not value:
                raise ListError(f"{where}: text {slot} is empty")
        elif group == "identifiers":
            value = line
            slot = line.replace(".", "_")
            if not all(part.isidentifier() for part in value.split(".")):
                raise ListError(f"{where}: {value!r} is not a dotted identifier")
        else:
            head, colon, rest = line.partition(":")
            slot, _, first = head.strip().partition(" ")
            if not colon or not first.strip().isdigit():
                raise ListError(f"{where}: expected '<name> <first line>: <lines>'")
            first_line = int(first)
            try:
                lines = [int(word) for word in rest.split()]
            except ValueError:
                raise ListError(f"{where}: lines must be numbers") from None
            try:
                value = line_table(first_line, lines)
            except ListError as exc:
                raise ListError(f"{where}: {exc}") from None
        if not C_NAME.match(slot):
            raise ListError(f"{where}: slot name {slot!r} is not a C identifier")
        if slot in names:
            raise ListError(f"{where}: slot name {slot} is used twice")
        names.add(slot)
        entries.append((group, slot, value, first_line))
    if group != GROUPS[-1]:
        raise ListError("the list must have all three groups, in order")
    return entries


def encoded(value):
    return value if isinstance(value, bytes) else value.encode("utf-8")


def pack(entries):
    """(zlib stream, lengths) of the entries."""
    data = [encoded(value) for _, _, value, _ in entries]
    return zlib.compress(b"".join(data), 9), [len(d) for d in data]


def c_string(text):
    out = []
    for ch in text.encode("utf-8"):
        c = chr(ch)
        out.append(c if 0x20 <= ch < 0x7F and c not in '"\\?' else f"\\{ch:03o}")
    return '"' + "".join(out) + '"'


def header(entries):
    first = {g: next(i for i, e in enumerate(entries) if e[0] == g) for g in GROUPS}
    ids = "\n".join(f"    STR_{slot} = {i}," for i, (_, slot, _, _) in enumerate(entries))
    first_lines = ", ".join(str(e[3]) for e in entries if e[0] == GROUPS[2])
    return f"""\
// Generated by tools/pack_strings.py from src/module/strings.txt; do not edit.
#pragma once

namespace velmorad {{

// Slots of the string table: plain texts, then identifiers (interned), then
// the line tables of the code objects (bytes).
enum StringId : int {{
{ids}
    STRING_COUNT = {len(entries)}
}};

inline constexpr int STR_FIRST_IDENTIFIER = {first["identifiers"]};
inline constexpr int STR_FIRST_BYTES = {first["line tables"]};

// The first line of each line table, in slot order from STR_FIRST_BYTES.
inline constexpr int LINE_TABLE_FIRST_LINE[] = {{{first_lines}}};

}}  // namespace velmorad
"""


def data(entries):
    blob, lengths = pack(entries)
    rows = [", ".join(f"0x{b:02x}" for b in blob[i:i + 16]) for i in range(0, len(blob), 16)]
    blob_text = ",\n    ".join(rows)
    length_text = ", ".join(str(n) for n in lengths)
    texts = "\n".join(
        f"constexpr char TEXT_{slot}[] = {c_string(value)};"
        for group, slot, value, _ in entries if group == GROUPS[0] and slot.startswith("file_"))
    return f"""\
// Generated by tools/pack_strings.py from src/module/strings.txt; do not edit.

// All entries, concatenated in slot order, as one zlib stream.
alignas(8) const unsigned char string_table_blob[{len(blob)}] = {{
    {blob_text}
}};

// The length in bytes of every entry, in slot order.
const Py_ssize_t string_lengths[STRING_COUNT] = {{{length_text}}};
constexpr Py_ssize_t STRING_TABLE_SIZE = {sum(lengths)};

// The file names (texts named file_*), for compile-time checks against the
// constants that give the same names to traceback entries.
{texts}
"""


def write_if_changed(path, text):
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    source, out_dir = Path(argv[1]), Path(argv[2])
    try:
        entries = parse(source.read_text(encoding="utf-8"))
    except ListError as exc:
        sys.stderr.write(f"{source}: {exc}\n")
        return 1
    out_dir.mkdir(parents=True, exist_ok=True)
    write_if_changed(out_dir / "string_table.hpp", header(entries))
    write_if_changed(out_dir / "string_table_data.inc", data(entries))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
