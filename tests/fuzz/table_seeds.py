"""Writes every format string of the C++ table of formats into a seed
directory for the fuzz target, one file per format (the text up to its
terminating NUL; bytes after an embedded NUL are kept, the check never
reads them).

    python tests/fuzz/table_seeds.py tests/cpp/test_buffer_format.cpp OUT_DIR
"""
import hashlib
import pathlib
import re
import sys

LITERAL = r'"(?:[^"\\\n]|\\.)*"'
ENTRY = re.compile(r"\{\s*((?:" + LITERAL + r"\s*)+),")
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "v": "\v", "f": "\f", "\\": "\\", '"': '"', "'": "'"}


def decode(literal):
    out, i, body = [], 0, literal[1:-1]
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        n = body[i + 1]
        if n == "x":
            digits = re.match(r"[0-9a-fA-F]+", body[i + 2:]).group(0)
            out.append(chr(int(digits, 16)))
            i += 2 + len(digits)
        elif n in "01234567":
            digits = re.match(r"[0-7]{1,3}", body[i + 1:]).group(0)
            out.append(chr(int(digits, 8)))
            i += 1 + len(digits)
        else:
            out.append(ESCAPES[n])
            i += 2
    return "".join(out)


def formats(source):
    table = source[source.index("format_cases()"):]
    table = table[:table.index("\n    };")]
    for match in ENTRY.finditer(table):
        yield "".join(decode(lit) for lit in re.findall(LITERAL, match.group(1)))


def main(table_path, out_dir):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    count = 0
    for text in formats(pathlib.Path(table_path).read_text()):
        data = text.encode("latin-1")
        (out / hashlib.sha1(data).hexdigest()).write_bytes(data)
        count += 1
    print(f"{count} formats from {table_path} -> {out}")


if __name__ == "__main__":
    main(*sys.argv[1:])
