// Fuzz target for the buffer format check.  Every input is checked as a
// NUL-terminated format string (the buffer ends right after the NUL, so a
// read past it is caught by AddressSanitizer) for both sizes of long double,
// and the verdict and message are compared with a plain reading of the same
// rules that reads every copy of a repeated struct again from its first
// character.  That reading is slow (it stops after a fixed number of steps,
// and then nothing is compared) but has no shortcuts, so it checks the fast
// paths of the real check: repeated readings applied at once, and struct
// copies that are read once for all.
//
// Built by `make fuzz` with clang's libFuzzer, and by `make cpp-test` with a
// small driver (corpus_replay.cpp) that feeds it every file of the corpus.
#include "boundary/buffer_format.hpp"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Ceiling at which offsets, counts and repeat numbers stick instead of wrapping round.
constexpr std::size_t LIMIT = static_cast<std::size_t>(PTRDIFF_MAX);
// Counts passes of the loop in walk, summed over all nested readings: in "300000T{}" each copy
// costs one pass for its '}', so the walk gives up.
constexpr long STEP_BUDGET = 200000;
constexpr int DEPTH_BUDGET = 400;
// Compared with the real check's message character for character, so the two texts must stay
// identical.
constexpr const char* TOO_DEEP =
    "Cannot handle repeated structs nested more than 8 deep in format string";

// Needs b <= LIMIT, or LIMIT - b would wrap; the parsed repeat numbers passed here are capped to
// that.
std::size_t add(std::size_t a, std::size_t b) { return a >= LIMIT - b ? LIMIT : a + b; }

bool digit(char c) { return c >= '0' && c <= '9'; }

// strchr also finds the terminating NUL of its list, hence the separate test for '\0'.
bool element_char(char c) { return c != '\0' && std::strchr("?cbBhHiIlLqQfdgOps", c) != nullptr; }

bool shape_space(char c) { return c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr; }

// The rules read straight: a struct's body is walked once per copy.
class PlainWalk {
public:
    enum Outcome { ACCEPTED, REFUSED, GAVE_UP };

    explicit PlainWalk(std::size_t long_double_size) : long_double_size_(long_double_size) {}

    // Good for one call per object, since nothing resets the offset, the pending chunk or the step
    // count. A false from walk means either a refusal or an exhausted budget, and gave_up_ tells
    // them apart.
    Outcome run(const char* format) {
        const char* p = format;
        if (walk(p, 0)) return ACCEPTED;
        return gave_up_ ? GAVE_UP : REFUSED;
    }
    const std::string& message() const { return message_; }

private:
    bool refuse(const std::string& text) {
        message_ = text;
        return false;
    }
    bool mismatch_end(const char* got) {
        return refuse(std::string("Buffer dtype mismatch, expected end but got ") + got);
    }
    bool give_up() {
        gave_up_ = true;
        return false;
    }

    // Walks until the '}' that ends the current reading (consumed), or the
    // end of the string; at depth 0 the end of the string finishes the check.
    bool walk(const char*& p, int depth) {
        for (;;) {
            if (++steps_ > STEP_BUDGET) return give_up();
            const char c = *p;
            if (c == '\0') {
                // An unclosed struct simply ends here with its last element still pending; the
                // depth 0 reading completes it, so "T{d" is accepted.
                if (depth > 0) return true;
                // The last element is judged here, so this has to come before the test of
                // consumed_.
                if (!complete()) return false;
                if (!consumed_)
                    return refuse("Buffer dtype mismatch, expected 'DTYPE_t' but got end");
                return true;
            }
            if (c == ' ' || c == '\r' || c == '\n') {
                ++p;
            } else if (c == '@' || c == '=' || c == '^') {
                // A mode change leaves the pending chunk open; element() compares modes to decide
                // whether the next character still joins it.
                mode_ = c;
                ++p;
            } else if (c == '<') {
                mode_ = '=';
                ++p;
            } else if (c == '>' || c == '!') {
                return refuse("Big-endian buffer not supported on little-endian compiler");
            } else if (c == 'Z') {
                if (p[1] != 'f' && p[1] != 'd' && p[1] != 'g')
                    return refuse("Unexpected format string character: 'Z'");
                if (!element(p[1], true)) return false;
                p += 2;
            } else if (c == 'x') {
                // The pending element must be placed before the padding moves the offset. The
                // repeat number is the count of bytes: "=4xd" puts the double at offset 4, which
                // is refused.
                if (!complete()) return false;
                offset_ = add(offset_, repeat_);
                repeat_ = 1;
                ++p;
            } else if (c == 'T') {
                if (p[1] != '{') return refuse("Buffer acquisition: Expected '{' after 'T'");
                if (!complete()) return false;
                // Saved before the reset, because the body has to start with a repeat of 1.
                const std::size_t copies = repeat_;
                repeat_ = 1;
                p += 2;
                // With zero copies the body is read on at the current depth, so in "0T{d}" the 'd'
                // is matched and the '}' is then refused as unexpected.
                if (copies == 0) continue;
                if (depth + 1 > DEPTH_BUDGET) return give_up();
                const char* after = p;
                for (std::size_t i = 0; i < copies; ++i) {
                    // Each copy starts again at the body's first character while offset, mode and
                    // consumed_ carry over; the end position of the last copy is where the outer
                    // reading resumes.
                    after = p;
                    if (!walk(after, depth + 1)) return false;
                }
                p = after;
            } else if (c == '}') {
                // Closing the chunk here keeps elements of successive copies from merging.
                if (!complete()) return false;
                if (depth == 0) return refuse("Unexpected format string character: '}'");
                ++p;
                return true;
            } else if (c == ':') {
                // Names are skipped without completing the chunk, so "d:a:d" still counts as two
                // doubles in one chunk.
                for (++p; *p != ':'; ++p)
                    if (*p == '\0') return refuse("Unexpected end of format string, expected ':'");
                ++p;
            } else if (c == '(') {
                if (!shape(p)) return false;
            } else if (digit(c)) {
                std::size_t value = 0;
                for (; digit(*p); ++p) {
                    const std::size_t d = static_cast<std::size_t>(*p - '0');
                    // The test is value * 10 + d > LIMIT, rearranged so that it cannot overflow;
                    // once at LIMIT the value stays there.
                    value = value > (LIMIT - d) / 10 ? LIMIT : value * 10 + d;
                }
                // Replaces an earlier number rather than multiplying it: "2 3d" means three
                // doubles.
                repeat_ = value;
            } else if (element_char(c)) {
                if (!element(c, false)) return false;
                ++p;
            } else {
                return refuse(std::string("Does not understand character buffer dtype format "
                                          "string ('") + c + "')");
            }
        }
    }

    // Opens a chunk or extends the pending one, so "dd" and "2d" both reach complete() as one
    // chunk with count 2. Strings do not merge, nor does anything after a shape, as shape_read_
    // stays set.
    bool element(char c, bool complex_marker) {
        if (pending_ && c != 's' && element_ == c && complex_ == complex_marker &&
            chunk_mode_ == mode_ && !shape_read_) {
            count_ = add(count_, repeat_);
        } else {
            // Judges the previous chunk while its fields are still intact; they are overwritten
            // just below.
            if (!complete()) return false;
            pending_ = true;
            element_ = c;
            complex_ = complex_marker;
            count_ = repeat_;
            chunk_mode_ = mode_;
        }
        repeat_ = 1;
        return true;
    }

    // Judges the pending chunk against the one expected field, a real 8-byte number at offset 0.
    // The order of the tests decides which message is reported, so it must match that of the real
    // check.
    bool complete() {
        if (!pending_) return true;
        pending_ = false;
        const char* got = velmorad::describe_format_char(element_, complex_);
        if (consumed_) return mismatch_end(got);
        std::size_t size = 0, alignment = 0;
        const std::size_t n = complex_ ? 2 : 1;
        if (element_ == 'd') {
            size = 8 * n;
            alignment = 8;
        } else if (element_ == 'f') {
            size = 4 * n;
            alignment = 4;
        } else if (element_ == 'g') {
            // Uses the mode in force when the chunk was opened, as mode_ may have changed since.
            if (chunk_mode_ == '=')
                return refuse("Python does not define a standard format string size for long "
                              "double ('g')..");
            size = long_double_size_ * n;
            alignment = 8;
        }
        // Native mode alone pads: offset 3 becomes 8 for a 'd'.
        if (chunk_mode_ == '@' && alignment != 0 && offset_ % alignment != 0)
            offset_ += alignment - offset_ % alignment;
        // Characters without a size above keep alignment 0 and are refused here. The complex_ test
        // is needed because "Zf" is also 8 bytes (2 * 4).
        if (alignment == 0 || complex_ || size != 8)
            return refuse(std::string("Buffer dtype mismatch, expected 'DTYPE_t' but got ") + got);
        if (offset_ != 0) {
            return refuse("Buffer dtype mismatch; next field is at offset " +
                          std::to_string(offset_) + " but 0 expected");
        }
        consumed_ = true;
        offset_ = 8;
        // The first element has filled the field, so "2d" fails for its second one; "0d" is
        // refused here too.
        if (count_ != 1) return mismatch_end(got);
        return true;
    }

    // Reads a parenthesised shape, for which the expected field allows no dimensions: "()" passes,
    // "(3)" is refused.
    bool shape(const char*& p) {
        if (repeat_ != 1) return refuse("Cannot handle repeated arrays in format string");
        // An element before the shape must be judged first, so that "d()" is reported as a shape
        // after the end.
        if (!complete()) return false;
        if (consumed_) return mismatch_end("a shape");
        ++p;
        int numbers = 0;
        for (;;) {
            while (shape_space(*p)) ++p;
            // A trailing comma is allowed, since "(3,)" gets back here after the comma and stops
            // at ')'.
            if (*p == '\0' || *p == ')') break;
            if (!digit(*p))
                return refuse(std::string("Does not understand character buffer dtype format "
                                          "string ('") + *p + "')");
            while (digit(*p)) ++p;
            if (numbers < INT_MAX) ++numbers;
            if (*p == ',') {
                ++p;
            } else if (*p != ')' && *p != '\0') {
                return refuse(std::string("Expected a comma in format string, got '") + *p + "'");
            }
        }
        // Comes before the test for a missing ')', so "(3" is reported for its dimension and "("
        // for its end.
        if (numbers != 0)
            return refuse("Expected 0 dimension(s), got " + std::to_string(numbers));
        if (*p == '\0') return refuse("Unexpected end of format string, expected ')'");
        ++p;
        shape_read_ = true;
        return true;
    }

    std::size_t long_double_size_;
    std::string message_;
    bool gave_up_ = false;
    long steps_ = 0;
    // Set once the expected field has been matched; any later element or shape is then a mismatch.
    bool consumed_ = false;
    std::size_t offset_ = 0;
    char mode_ = '@';
    // Number waiting for the next element, padding or struct, each of which sets it back to 1.
    std::size_t repeat_ = 1;
    bool shape_read_ = false;
    bool pending_ = false;
    char element_ = '\0';
    bool complex_ = false;
    std::size_t count_ = 0;
    // Copy of mode_ taken when the chunk was opened.
    char chunk_mode_ = '@';
};

// Aborting is what makes the fuzzer or the replay driver stop on this input.
[[noreturn]] void fail(const char* format, std::size_t long_double_size, const char* what,
                       const std::string& got, const std::string& expected) {
    std::fprintf(stderr,
                 "format check: %s for \"%s\" (long double %zu)\n  check: %s\n  plain: %s\n", what,
                 format, long_double_size, got.c_str(), expected.c_str());
    std::abort();
}

void check_one(const char* format, std::size_t long_double_size) {
    velmorad::FormatRefusal refusal;
    // Filled with a non-zero byte so that a message left unwritten or without its NUL shows up as
    // unterminated.
    std::memset(refusal.message, 0x7f, sizeof refusal.message);
    const bool accepted = velmorad::check_buffer_format(format, long_double_size, &refusal);
    const std::size_t length = strnlen(refusal.message, sizeof refusal.message);
    if (length == sizeof refusal.message)
        fail(format, long_double_size, "unterminated message", "", "");
    const std::string message(refusal.message, length);
    if (accepted != message.empty())
        fail(format, long_double_size, "verdict and message disagree", message, "");
    // Passing no record must not change the verdict.
    if (velmorad::check_buffer_format(format, long_double_size, nullptr) != accepted)
        fail(format, long_double_size, "verdict depends on the refusal record", message, "");

    if (message == TOO_DEEP) return;  // the plain walk has no such limit
    PlainWalk plain(long_double_size);
    const PlainWalk::Outcome outcome = plain.run(format);
    if (outcome == PlainWalk::GAVE_UP) return;
    const std::string expected = outcome == PlainWalk::ACCEPTED ? "" : plain.message();
    // Comparing messages also compares verdicts, as an empty message was shown above to go with
    // acceptance.
    if (message != expected) fail(format, long_double_size, "outcomes differ", message, expected);
}

}  // namespace

// A NUL inside the input ends the format early, and the bytes after it are not interpreted.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the input and its terminating NUL: nothing beyond is readable.
    std::vector<char> format(data, data + size);
    format.push_back('\0');
    // The size matters for 'g': a plain "g" is accepted as an 8-byte field here and refused with
    // 16.
    check_one(format.data(), 8);
    check_one(format.data(), 16);
    return 0;
}
