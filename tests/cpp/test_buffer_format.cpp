/*
 * Checks a buffer format parser against a table in which the only acceptable content is a single
 * float64 at offset 0. Each row pairs a format text and a long double size with the expected
 * verdict and the exact refusal text. The constants and small builders supply those texts, the
 * table function collects the rows, and googletest runs one parameterized test per row. A separate
 * test calls the function that names element characters directly. Messages are compared whole, so
 * a change of wording in the parser has to be repeated here.
 */
#include "boundary/buffer_format.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using velmorad::check_buffer_format;
using velmorad::describe_format_char;
using velmorad::FormatRefusal;

struct FormatCase {
    // A null pointer is a case of its own: the last row expects a missing format to be treated as
    // unsigned bytes.
    const char* format;  // may hold text after an embedded NUL that must never be read
    // Passed to the checker as an argument, so both sizes run on any machine: with 8, "g" is
    // accepted as the float64, with 16 it is refused as 'long double'.
    std::size_t long_double_size;
    bool accepted;
    std::string message;  // "" when accepted
};

// googletest prints a failing parameter through this operator. It has to stay in the namespace of
// FormatCase, because it is found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const FormatCase& c) {
    os << '"';
    if (c.format == nullptr) {
        os << "(null)";
    } else {
        // Stops at the first NUL, so "Z" and "Z\0d" print alike and only the row index in the test
        // name tells them apart.
        for (const char* p = c.format; *p; ++p) {
            // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and
            // count as control characters.
            if (static_cast<unsigned char>(*p) < 0x20) {
                // std::hex stays set on the stream. Without the return to std::dec, the size
                // printed below would come out as 10 instead of 16.
                os << "\\x" << std::hex << int(*p) << std::dec;
            } else {
                os << *p;
            }
        }
    }
    return os << "\" long double " << c.long_double_size;
}

// Expected when the text runs out before any element, including when it held only padding ("8x")
// or an empty struct ("T{}").
constexpr const char* WANT_END = "Buffer dtype mismatch, expected 'DTYPE_t' but got end";
// The float64 has been matched and another double follows, either as a second character ("dd") or
// through a count ("2d", "2T{d}").
constexpr const char* END_DOUBLE = "Buffer dtype mismatch, expected end but got 'double'";
constexpr const char* END_FLOAT = "Buffer dtype mismatch, expected end but got 'float'";
// The type test comes before the offset test: "2xf" gives this message although its float is not
// at offset 0 either.
constexpr const char* GOT_FLOAT = "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'";
constexpr const char* GOT_LONG_DOUBLE =
    "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long double'";
// The two dots at the end belong to the expected text.
constexpr const char* NO_STANDARD_G =
    "Python does not define a standard format string size for long double ('g')..";
// A '>' or '!' is refused wherever it stands, even after a complete match as in "d>".
constexpr const char* BIG_ENDIAN_REFUSED = "Big-endian buffer not supported on little-endian compiler";
constexpr const char* BAD_Z = "Unexpected format string character: 'Z'";
// With a count before the closing brace the outcome depends on parity: "3T{T{}0}1d" is accepted,
// while "4T{T{}0}1d" ends here.
constexpr const char* STRAY_BRACE = "Unexpected format string character: '}'";
constexpr const char* NO_BRACE = "Buffer acquisition: Expected '{' after 'T'";
// Covers a shape that ends before its first number. "(3" already has one and is refused for its
// dimension count instead.
constexpr const char* OPEN_SHAPE = "Unexpected end of format string, expected ')'";
constexpr const char* OPEN_NAME = "Unexpected end of format string, expected ':'";
constexpr const char* LATE_SHAPE = "Buffer dtype mismatch, expected end but got a shape";
// Depth alone does not trigger this: nine levels of "2T{" around a 'd' do, yet ten around a lone
// 'x' are still measured, giving offset 1024.
constexpr const char* TOO_DEEP =
    "Cannot handle repeated structs nested more than 8 deep in format string";

// The caller supplies any quotes, since "Python object" and "a string" appear in the message
// without them.
std::string got(const char* description) {
    return std::string("Buffer dtype mismatch, expected 'DTYPE_t' but got ") + description;
}

// This refusal can overtake a pending mismatch. In "ffP" the two floats merge and are still
// unchecked when 'P' is read, so 'P' is reported; in "()ffP" they do not merge, and the float is
// reported first.
std::string unknown(char c) {
    return std::string("Does not understand character buffer dtype format string ('") + c + "')";
}

// Offsets are the padding bytes multiplied through the nesting: "=3T{x2T{x}}d" has 1 + 2 = 3 bytes
// per copy, times 3 is 9. Native mode then aligns, so "xd" moves from 1 to 8 while "=xd" stays at
// 1. Four nested counts of 99999 exceed the signed 64-bit range, and the expected offset is its
// maximum, 9223372036854775807.
std::string at_offset(const char* offset) {
    return std::string("Buffer dtype mismatch; next field is at offset ") + offset +
           " but 0 expected";
}

const std::vector<FormatCase>& format_cases() {
    // Built on the first call, so the rows exist whenever googletest asks for them, whatever the
    // order of static initialization.
    static const std::vector<FormatCase> table = {
        // Accepted: one float64 at offset 0, with what may surround it.
        {"d", 16, true, ""},
        {"@d", 16, true, ""},
        {"^d", 16, true, ""},
        {"=d", 16, true, ""},
        {"<d", 16, true, ""},
        {" d", 16, true, ""},
        {"d\n", 16, true, ""},
        {"\r\nd \r\n", 16, true, ""},
        {"1d", 16, true, ""},
        {"()d", 16, true, ""},
        {"( \t\n\v\f\r)d", 16, true, ""},
        {"T{d}", 16, true, ""},
        {"T{d:value:}", 16, true, ""},
        {"d:value:", 16, true, ""},
        {"d:a}{(x:", 16, true, ""},
        {"T{d", 16, true, ""},
        {"T{T{d}}T{}", 16, true, ""},
        {"d4x", 16, true, ""},
        {"0xd", 16, true, ""},
        {"2T{}d", 16, true, ""},
        {"99999999999999999999999T{}d", 16, true, ""},
        {"2T{2T{2T{2T{2T{2T{2T{2T{}}}}}}}}d", 16, true, ""},
        {"2T{2T{2T{2T{2T{2T{2T{2T{2T{}}}}}}}}}d", 16, true, ""},
        {"2T{=2T{2T{:a}b:2T{2T{()2T{2T{^2T{2T{2T{ 0x}}}}}}}}}}@d", 16, true, ""},
        {"2T{0T{}d", 16, true, ""},
        {"2T{0}1d", 16, true, ""},
        {"2T{d0", 16, true, ""},
        {"0dd", 16, true, ""},
        {"g", 8, true, ""},
        {"@g", 8, true, ""},
        {"^g", 8, true, ""},
        {"T{^g}", 8, true, ""},

        // Native long double decides 'g'; the standard size does not exist.
        {"g", 16, false, GOT_LONG_DOUBLE},
        {"@g", 16, false, GOT_LONG_DOUBLE},
        {"^g", 16, false, GOT_LONG_DOUBLE},
        {"=g", 8, false, NO_STANDARD_G},
        {"<g", 8, false, NO_STANDARD_G},
        {"=g", 16, false, NO_STANDARD_G},
        {"=Zg", 8, false, NO_STANDARD_G},
        {">d", 16, false, BIG_ENDIAN_REFUSED},
        {"!d", 16, false, BIG_ENDIAN_REFUSED},
        {"d>", 16, false, BIG_ENDIAN_REFUSED},

        // Every element description, through the mismatch message.
        {"?", 16, false, got("'bool'")},
        {"c", 16, false, got("'char'")},
        {"b", 16, false, got("'signed char'")},
        {"B", 16, false, got("'unsigned char'")},
        {"h", 16, false, got("'short'")},
        {"H", 16, false, got("'unsigned short'")},
        {"i", 16, false, got("'int'")},
        {"I", 16, false, got("'unsigned int'")},
        {"l", 16, false, got("'long'")},
        {"L", 16, false, got("'unsigned long'")},
        {"q", 16, false, got("'long long'")},
        {"Q", 16, false, got("'unsigned long long'")},
        {"f", 16, false, GOT_FLOAT},
        {"Zf", 16, false, got("'complex float'")},
        {"Zd", 16, false, got("'complex double'")},
        {"Zg", 8, false, got("'complex long double'")},
        {"O", 16, false, got("Python object")},
        {"10s", 16, false, got("a string")},
        {"p", 16, false, got("a string")},
        {"", 16, false, WANT_END},
        {"8x", 16, false, WANT_END},
        {"T{}", 16, false, WANT_END},

        // Nothing may follow the float64; a chunk of two is two elements.
        {"2d", 16, false, END_DOUBLE},
        {"dd", 16, false, END_DOUBLE},
        {"0d", 16, false, END_DOUBLE},
        {"df", 16, false, END_FLOAT},
        {"T{d:a:f:b:}", 16, false, END_FLOAT},
        {"2T{d}", 16, false, END_DOUBLE},
        {"3T{d", 16, false, END_DOUBLE},

        // Offsets: '@' aligns before the offset test, '=' and '^' do not.
        {"xd", 16, false, at_offset("8")},
        {"=xd", 16, false, at_offset("1")},
        {"^4xd", 16, false, at_offset("4")},
        {"x2d", 16, false, at_offset("8")},
        {"2xf", 16, false, GOT_FLOAT},
        {"=3T{x}d", 16, false, at_offset("3")},
        {"=1000000000000T{x}d", 16, false, at_offset("1000000000000")},
        {"2T{=3T{x}}d", 16, false, at_offset("6")},
        {"=3T{x2T{x}}d", 16, false, at_offset("9")},
        {"=3T{x}2T{2x}d", 16, false, at_offset("7")},
        {"=2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{x}}}}}}}}}}d", 16, false, at_offset("1024")},
        {"=2T{3T{T{4T{0T{x}x}}}d", 16, false, at_offset("30")},
        {"=2T{T{3T{T{x}}x}x}d", 16, false, at_offset("10")},
        {"=2T{xd}", 16, false, at_offset("1")},
        {"=2T{x0}1d", 16, false, at_offset("1")},
        {"=2T{x0}2T{x}1d", 16, false, at_offset("3")},
        {"=99999T{99999T{99999T{99999T{x}}}}d", 16, false, at_offset("9223372036854775807")},
        // 66 levels: the weight saturates after 63 and stays exact outside.
        {"=2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T"
         "{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T"
         "{2T{2T{2T{2T{2T{2T{2T{2T{2T{2T{0x}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}"
         "}}}}}}}}}}}}}}}xd",
         16, false, at_offset("1")},

        // Characters refused outright, before the pending chunk is checked.
        {"Z", 16, false, BAD_Z},
        {"Zq", 16, false, BAD_Z},
        {"Z\0d", 16, false, BAD_Z},
        {"e", 16, false, unknown('e')},
        {"P", 16, false, unknown('P')},
        {"4w", 16, false, unknown('w')},
        {"\td", 16, false, unknown('\t')},
        {"fP", 16, false, unknown('P')},
        {"ffP", 16, false, unknown('P')},
        {"ppP", 16, false, unknown('P')},

        // Repeated element characters merge unless something tells them apart.
        {"()ffP", 16, false, GOT_FLOAT},
        {"ff=fP", 16, false, GOT_FLOAT},
        {"fZfP", 16, false, GOT_FLOAT},
        {"ssP", 16, false, got("a string")},

        // Structs.
        {"T", 16, false, NO_BRACE},
        {"Tx", 16, false, NO_BRACE},
        {"T\0{d}", 16, false, NO_BRACE},
        {"}", 16, false, STRAY_BRACE},
        {"d}", 16, false, STRAY_BRACE},
        {"T{d}}", 16, false, STRAY_BRACE},
        {"0T{d}", 16, false, STRAY_BRACE},
        {"2T{0T{}}d", 16, false, STRAY_BRACE},
        // A count standing before the '}' makes the readings alternate: the
        // next one meets "T{" with no copy and ends at the inner '}'.
        {"3T{T{}0}1d", 16, true, ""},
        {"4T{T{}0}1d", 16, false, STRAY_BRACE},
        {"9999999999999T{T{}0}", 16, false, WANT_END},
        {"9999999999998T{T{}0}", 16, false, STRAY_BRACE},
        {"=9999999999999T{T{x}0}1d", 16, false, at_offset("9999999999999")},
        {"=5T{T{x}0}1d", 16, false, at_offset("5")},
        {"f}", 16, false, GOT_FLOAT},
        {"2T{2T{2T{2T{2T{2T{2T{2T{2T{d}}}}}}}}}", 16, false, TOO_DEEP},
        {"2T{2T{2T{2T{2T{2T{2T{2T{2T{0}}}}}}}}}1d", 16, false, TOO_DEEP},

        // Field names.
        {"d:abc", 16, false, OPEN_NAME},
        {"f:abc", 16, false, OPEN_NAME},
        {"d:ab\0:", 16, false, OPEN_NAME},

        // Shapes.
        {"2(3)d", 16, false, "Cannot handle repeated arrays in format string"},
        {"(3)d", 16, false, "Expected 0 dimension(s), got 1"},
        {"(2,3)d", 16, false, "Expected 0 dimension(s), got 2"},
        {"( 2,\t3)d", 16, false, "Expected 0 dimension(s), got 2"},
        {"(3 )d", 16, false, "Expected a comma in format string, got ' '"},
        {"( 2 ,3)d", 16, false, "Expected a comma in format string, got ' '"},
        {"(2,\n3\t)d", 16, false, "Expected a comma in format string, got '\t'"},
        {"(3", 16, false, "Expected 0 dimension(s), got 1"},
        {"(3;)d", 16, false, "Expected a comma in format string, got ';'"},
        {"(3 ;)d", 16, false, "Expected a comma in format string, got ' '"},
        {"(a)d", 16, false, unknown('a')},
        {"(", 16, false, OPEN_SHAPE},
        {"( ", 16, false, OPEN_SHAPE},
        {"(\0)d", 16, false, OPEN_SHAPE},
        {"f()", 16, false, GOT_FLOAT},
        {"d()", 16, false, LATE_SHAPE},
        {"d(3)", 16, false, LATE_SHAPE},
        {"d2()", 16, false, "Cannot handle repeated arrays in format string"},

        // A missing format means unsigned bytes.
        {nullptr, 16, false, got("'unsigned char'")},
    };
    return table;
}

class FormatCheck : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatCheck, VerdictAndMessage) {
    const FormatCase& c = GetParam();
    FormatRefusal refusal;
    // The marker shows whether the checker writes the message at all: an accepted format must
    // replace "#" with an empty string, not leave the buffer untouched.
    refusal.message[0] = '#';
    refusal.message[1] = '\0';
    // EXPECT rather than ASSERT, so that a wrong verdict still lets the message be compared and
    // shown.
    EXPECT_EQ(check_buffer_format(c.format, c.long_double_size, &refusal), c.accepted);
    EXPECT_EQ(std::string(refusal.message), c.message);
    // The verdict does not depend on whether the text is wanted.
    EXPECT_EQ(check_buffer_format(c.format, c.long_double_size, nullptr), c.accepted);
}

// Tests are numbered by row position, so inserting a row renumbers the ones after it.
INSTANTIATE_TEST_SUITE_P(Formats, FormatCheck, ::testing::ValuesIn(format_cases()));

TEST(DescribeFormatChar, ComplexMarkerOnlyNamesFloatingPointElements) {
    EXPECT_STREQ(describe_format_char('\0', false), "end");
    EXPECT_STREQ(describe_format_char('g', true), "'complex long double'");
    // The complex flag is ignored for an integer element: 'q' keeps its plain name.
    EXPECT_STREQ(describe_format_char('q', true), "'long long'");
    // Compares the two results only with each other; the wording itself is fixed by the "10s" and
    // "p" rows of the table.
    EXPECT_STREQ(describe_format_char('s', false), describe_format_char('p', false));
}

}  // namespace
