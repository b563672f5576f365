"""Reads memcheck logs of the pytest suite and fails on any invalid read,
write or free, or on a "definitely lost" record allocated under the module's
own sources other than its cache of traceback code objects.

    python tests/sanitize/valgrind_report.py build/valgrind/memcheck.*.log
"""
import pathlib
import re
import sys

INVALID = re.compile(r"== (Invalid (read|write|free)|Mismatched free|Source and destination overlap)")
LOST = re.compile(r"== ([\d,]+) (\(.*\) )?bytes in ([\d,]+) blocks are definitely lost")
SOURCES = pathlib.Path(__file__).resolve().parents[2] / "src"
# Memcheck names a frame's source by its file name only.
MODULE = re.compile(r"velmorad::|velmorad/delay\.cpython|\((%s):\d+\)" % "|".join(
    re.escape(p.name) for d in ("model", "module", "boundary") for p in (SOURCES / d).glob("*.?pp")))
CODE_CACHE = ("add_traceback_entry", "new_entry_code")


def records(lines):
    """Blocks of lines: an error or leak headline and the stack under it."""
    block = []
    for line in lines:
        body = line.split("==", 2)[-1]
        if not body.strip():
            if block:
                yield block
            block = []
        else:
            block.append(line)
    if block:
        yield block


def main(paths):
    invalid, module_lost, cache_lost, other_lost = [], [], [0, 0], [0, 0]
    for path in paths:
        text = open(path, errors="replace").read().splitlines()
        for block in records(text):
            head = block[0]
            if INVALID.search(head):
                invalid.append((path, "\n".join(block[:25])))
                continue
            m = LOST.search(head)
            if not m:
                continue
            size, count = int(m.group(1).replace(",", "")), int(m.group(3).replace(",", ""))
            stack = "\n".join(block)
            if not MODULE.search(stack):
                other_lost[0] += size
                other_lost[1] += count
            elif any(name in stack for name in CODE_CACHE):
                cache_lost[0] += size
                cache_lost[1] += count
            else:
                module_lost.append((path, "\n".join(block[:30])))
    print(f"memcheck logs: {len(paths)}; {len(invalid)} invalid accesses")
    print(f"definitely lost, module (traceback code cache): {cache_lost[0]} bytes in {cache_lost[1]} blocks")
    print(f"definitely lost, module (anything else): {len(module_lost)} records")
    print(f"definitely lost, interpreter and libraries: {other_lost[0]} bytes in {other_lost[1]} blocks")
    for path, text in invalid + module_lost:
        print(f"--- {path}\n{text}")
    return 1 if invalid or module_lost or not paths else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
