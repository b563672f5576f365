// The format-string check of typed float64 buffer views, as plain data: a
// single left-to-right walk of a buffer's format string against one element,
// 'DTYPE_t' (8 bytes, real floating point, no member fields, no sub-array
// dimensions).  No interpreter is involved: the glue that acquires the view
// turns a refusal into a ValueError carrying the refusal's text.
//
// The walk allocates nothing; its whole state is a fixed-size record on the
// caller's stack.  It never reads past the string's terminating NUL.
//
// Decisions for formats that exporters should never produce:
//  - A null format pointer is read as "B" (unsigned bytes), the meaning the
//    buffer protocol gives to a missing format, so it is refused as
//    'unsigned char'.
//  - A field name without its closing ':' is refused with
//    "Unexpected end of format string, expected ':'" as soon as the skip
//    meets the end of the string.
//  - A shape met after the float64 was consumed, with no chunk pending, is
//    refused with "Buffer dtype mismatch, expected end but got a shape"
//    (checked after the repeat-count test and after completing the pending
//    chunk, before the shape's contents are read).
//  - A '}' that closes no struct first completes the pending chunk, as every
//    '}' does, and is then refused with
//    "Unexpected format string character: '}'".  Trailing text after a stray
//    brace is therefore never ignored, and "0T{d}" (no copy of the struct, so
//    the body is read at the top level) is refused.
//  - A repeated struct (a repeat count of 2 or more before 'T') whose body
//    holds only padding, empty shapes, mode characters, whitespace, field
//    names and such structs, with no repeat count standing before a '}', is
//    read once: all its copies read alike, so its padding is counted once
//    per copy.  Such structs nest without limit and without a stack.
//  - Any other repeated struct is read copy by copy; those nest at most
//    MAX_REPEATED_STRUCT_NESTING deep (deeper nesting is refused with
//    "Cannot handle repeated structs nested more than 8 deep in format
//    string").  Each of them holds an element, a standing repeat count or an
//    unclosed body, so the format is one that no exporter writes.  Structs
//    read once nest without limit.
//  - Repeat counts and offsets saturate at PTRDIFF_MAX.  The states between
//    the readings of a struct read copy by copy repeat, but for the byte
//    offset and the pending element count, with a short period (1 when a
//    reading leaves the state as it found it; 2 when a count standing before
//    the '}' changes the next reading's extent, as in "9T{T{}0}"); once the
//    period is found, the remaining whole periods are applied at once, so a
//    huge repeat count costs a handful of readings.
//  - In a shape, whitespace is skipped before a number only: a number must
//    be followed at once by ',' or ')' ("(3 )" is refused with "Expected a
//    comma in format string, got ' '").
#pragma once

#include <cstddef>

namespace velmorad {

// Refusal text of a format check; empty when the format was accepted.
struct FormatRefusal {
    char message[200];
};

// Repeated structs that are read copy by copy, nested deeper than this, are
// refused.
constexpr int MAX_REPEATED_STRUCT_NESTING = 8;

// Checks a buffer format string against one float64 element ('DTYPE_t').
// Returns true when accepted; false with *refusal filled otherwise.
// `long_double_size` is sizeof(long double) of the running platform (8 or 16);
// it decides whether native 'g' passes.  `refusal` may be null when the
// caller wants only the verdict.
bool check_buffer_format(const char* format, std::size_t long_double_size,
                         FormatRefusal* refusal) noexcept;

// The text naming an element in mismatch messages ("'double'",
// "'complex float'", "Python object", "a string", "end", ...).  The NUL
// character names the end of the format string.  The complex marker counts
// only for 'f', 'd' and 'g'.
const char* describe_format_char(char element, bool complex_marker) noexcept;

}  // namespace velmorad
