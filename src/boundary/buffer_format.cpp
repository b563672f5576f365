#include "boundary/buffer_format.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>

namespace velmorad {

namespace {

// Counts and offsets stop growing here, the largest size a buffer can state.
constexpr std::size_t COUNT_LIMIT = static_cast<std::size_t>(PTRDIFF_MAX);

constexpr std::size_t DTYPE_SIZE = 8;
const char* const DTYPE_NAME = "DTYPE_t";

std::size_t add_capped(std::size_t a, std::size_t b) noexcept {
    return a >= COUNT_LIMIT - b ? COUNT_LIMIT : a + b;
}

std::size_t multiply_capped(std::size_t a, std::size_t b) noexcept {
    if (a == 0 || b == 0) return 0;
    return a > COUNT_LIMIT / b ? COUNT_LIMIT : a * b;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// One row per element character, as the interpreter's struct module keeps
// its formats: the character, the native size and alignment of one element,
// and the names that mismatch messages give it.  Only the floating-point
// rows, the ones 'Z' may stand before, have a complex name; 'f' and 'd' keep
// their sizes in standard mode ('='), where 'g' has none.  The size of 'g'
// is the target's, where long double is double; the walk takes the size of
// the running platform's long double instead.  The other rows' sizes and
// alignments never decide an outcome: those elements are refused whatever
// their size.
struct Element {
    char character;
    std::size_t size;
    std::size_t alignment;
    const char* name;
    const char* complex_name;  // null: not a floating-point element
};

constexpr Element ELEMENTS[] = {
    {'?', sizeof(bool), alignof(bool), "'bool'", nullptr},
    {'c', sizeof(char), alignof(char), "'char'", nullptr},
    {'b', sizeof(signed char), alignof(signed char), "'signed char'", nullptr},
    {'B', sizeof(unsigned char), alignof(unsigned char), "'unsigned char'", nullptr},
    {'h', sizeof(short), alignof(short), "'short'", nullptr},
    {'H', sizeof(unsigned short), alignof(unsigned short), "'unsigned short'", nullptr},
    {'i', sizeof(int), alignof(int), "'int'", nullptr},
    {'I', sizeof(unsigned int), alignof(unsigned int), "'unsigned int'", nullptr},
    {'l', sizeof(long), alignof(long), "'long'", nullptr},
    {'L', sizeof(unsigned long), alignof(unsigned long), "'unsigned long'", nullptr},
    {'q', sizeof(long long), alignof(long long), "'long long'", nullptr},
    {'Q', sizeof(unsigned long long), alignof(unsigned long long), "'unsigned long long'",
     nullptr},
    {'f', 4, 4, "'float'", "'complex float'"},
    {'d', 8, 8, "'double'", "'complex double'"},
    {'g', 8, 8, "'long double'", "'complex long double'"},
    {'O', sizeof(void*), alignof(void*), "Python object", nullptr},
    {'p', 1, 1, "a string", nullptr},
    {'s', 1, 1, "a string", nullptr},
};

constexpr int ELEMENT_COUNT = static_cast<int>(sizeof ELEMENTS / sizeof ELEMENTS[0]);

// ELEMENTS by character: the row's index plus one, 0 for a character that is
// no element, so that a look-up costs one read.
struct ElementIndex {
    unsigned char row_plus_one[256];
};

constexpr ElementIndex make_element_index() {
    ElementIndex index{};
    for (int row = 0; row < ELEMENT_COUNT; ++row) {
        index.row_plus_one[static_cast<unsigned char>(ELEMENTS[row].character)] =
            static_cast<unsigned char>(row + 1);
    }
    return index;
}

constexpr ElementIndex ELEMENT_INDEX = make_element_index();

// The row of an element character, or null.
const Element* find_element(char c) noexcept {
    const int row = ELEMENT_INDEX.row_plus_one[static_cast<unsigned char>(c)];
    return row == 0 ? nullptr : &ELEMENTS[row - 1];
}

const char* element_name(const Element& element, bool complex_marker) noexcept {
    return complex_marker && element.complex_name != nullptr ? element.complex_name
                                                             : element.name;
}

bool is_shape_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The run of elements that one element character starts.
struct Chunk {
    bool pending;
    const Element* element;
    bool complex_marker;
    std::size_t count;
    char mode;  // packing mode in force when the chunk began
};

// Everything one reading of a struct body can change.
struct Progress {
    bool consumed;       // the float64 element has been matched
    std::size_t offset;  // bytes reached so far
    char mode;           // current packing mode
    std::size_t repeat;  // repeat count for the next item
    bool shape_read;     // an empty shape "()" has been read
    Chunk chunk;
};

// Two states that differ at most in the byte offset and the pending element
// count.  Readings between them completed no chunk (completing one either
// refuses or sets `consumed`, which never goes back), so the offset and the
// count decided nothing in them: from the later state the same readings
// follow again, adding the same offset and count again.
bool same_but_counts(const Progress& a, const Progress& b) noexcept {
    return a.consumed == b.consumed && a.mode == b.mode && a.repeat == b.repeat &&
           a.shape_read == b.shape_read && a.chunk.pending == b.chunk.pending &&
           (!a.chunk.pending ||
            (a.chunk.element == b.chunk.element &&
             a.chunk.complex_marker == b.chunk.complex_marker && a.chunk.mode == b.chunk.mode));
}

// A struct read once for all its alike copies: the weight outside it, and
// the levels of one copy that were open directly outside it.
struct WeightedLevel {
    std::size_t outer_weight;
    std::size_t single_levels;
};

// Enough for every weighted level opened before the weight saturates.
constexpr int WEIGHTED_LEVELS = 64;

// A struct whose body is read more than once.  The states between its
// readings repeat with some period (only finitely many differ but for their
// counts); the period is found by keeping one earlier state and moving it
// forward at readings 1, 2, 4, 8, ... (Brent's cycle search), and then whole
// periods are applied at once.  A body whose readings leave the state as
// they found it has period 1 and costs one reading; one that alternates
// between two states (a repeat count left before its '}' that changes the
// extent of the next reading, say) costs a few.
struct RepeatFrame {
    const char* body;       // first character after its '{'
    std::size_t level;      // struct depth while its body is read
    std::size_t remaining;  // readings still to come after the current one
    Progress marked;        // state at the start of an earlier reading
    std::size_t since;      // readings begun since `marked`
    std::size_t next_mark;  // `since` at which `marked` moves forward
};

std::size_t read_count(const char*& p) noexcept {
    std::size_t value = 0;
    for (; is_digit(*p); ++p) {
        const std::size_t digit = static_cast<std::size_t>(*p - '0');
        value = value > (COUNT_LIMIT - digit) / 10 ? COUNT_LIMIT : value * 10 + digit;
    }
    return value;
}

// Whether every reading of the struct body that starts at `p` (just after
// its '{') is bound to be like the first, so that its copies need no second
// reading.  That holds when the body, up to its closing '}', holds only
// padding, empty shapes, mode characters, skipped whitespace, field names and
// such structs, and no repeat count is left standing before a '}': nothing
// in it completes a chunk, and every reading starts with the repeat count 1.
// The nested structs' copy counts are then all written in the text, so the
// body's extent is known without walking it.  Anything else (an element, a
// refused character, a count carried to the next reading, a body closed by
// the end of the string) gets the exact walk, copy by copy.
bool alike_readings(const char* p) noexcept {
    std::size_t depth = 0;
    bool counted = false;  // a repeat count is standing
    std::size_t count = 1;
    for (;;) {
        const char c = *p;
        switch (c) {
        case ' ': case '\r': case '\n': case '@': case '=': case '^': case '<':
            ++p;
            break;
        case 'x':
            counted = false;
            ++p;
            break;
        case 'T':
            if (p[1] != '{') return false;
            if (!counted || count > 0) ++depth;
            counted = false;
            p += 2;
            break;
        case '}':
            if (counted) return false;
            if (depth == 0) return true;
            --depth;
            ++p;
            break;
        case ':':
            for (++p; *p != ':'; ++p) {
                if (*p == '\0') return false;
            }
            ++p;
            break;
        case '(':
            if (counted) return false;
            for (++p; is_shape_space(*p); ++p) {
            }
            if (*p != ')') return false;
            ++p;
            break;
        default:
            if (!is_digit(c)) return false;  // an element, the end, or a refusal
            count = read_count(p);
            counted = true;
            break;
        }
    }
}

class FormatWalk {
public:
    FormatWalk(std::size_t long_double_size, FormatRefusal* refusal) noexcept
        : long_double_size_(long_double_size), refusal_(refusal) {}

    bool run(const char* p) noexcept {
        for (;;) {
            if (*p != '\0') {
                if (!read_item(p)) return false;
            } else if (frame_count_ > 0) {
                // The innermost repeated reading, and every struct opened
                // inside it, ends with the string.
                depth_ = frames_[frame_count_ - 1].level;
                end_repeated_reading(p);
            } else {
                return finish();
            }
        }
    }

private:
    // Reads the item that starts at `p`, which is not the end of the string,
    // and moves `p` past it.  False when the item refuses the format.
    bool read_item(const char*& p) noexcept {
        const char c = *p;
        switch (c) {
        case ' ': case '\r': case '\n':
            ++p;
            return true;
        case '@': case '=': case '^':
            s_.mode = c;
            ++p;
            return true;
        case '<':
            s_.mode = '=';  // little-endian platform
            ++p;
            return true;
        case '>': case '!':
            return refuse("Big-endian buffer not supported on little-endian compiler");
        case 'Z':
            return complex_element(p);
        case 'x':
            return padding(p);
        case 'T':
            return struct_opening(p);
        case '}':
            return struct_closing(p);
        case ':':
            return field_name(p);
        case '(':
            return shape(p);
        default:
            break;
        }
        if (is_digit(c)) {
            s_.repeat = read_count(p);
            return true;
        }
        if (const Element* row = find_element(c)) {
            ++p;
            return element(row, false);
        }
        return refuse_char("Does not understand character buffer dtype format string ('%c')", c);
    }

    // 'Z' and the floating-point element it marks as complex.
    bool complex_element(const char*& p) noexcept {
        const Element* row = find_element(p[1]);
        if (row == nullptr || row->complex_name == nullptr) {
            return refuse_char("Unexpected format string character: '%c'", 'Z');
        }
        p += 2;
        return element(row, true);
    }

    // 'x': padding bytes, as many as the repeat count, in every copy being read.
    bool padding(const char*& p) noexcept {
        if (!complete()) return false;
        s_.offset = add_capped(s_.offset, multiply_capped(s_.repeat, weight_));
        s_.repeat = 1;
        ++p;
        return true;
    }

    // 'T{': a struct body, read as many times as the repeat count.
    bool struct_opening(const char*& p) noexcept {
        if (p[1] != '{') return refuse("Buffer acquisition: Expected '{' after 'T'");
        if (!complete()) return false;
        const std::size_t copies = s_.repeat;
        s_.repeat = 1;
        p += 2;
        return open_struct(p, copies);
    }

    // '}': the end of one reading of a struct body.
    bool struct_closing(const char*& p) noexcept {
        if (!complete()) return false;
        if (weighted_count_ > 0) {
            close_alike_struct();
            ++p;
            return true;
        }
        if (depth_ == 0) return refuse_char("Unexpected format string character: '%c'", '}');
        ++p;
        if (frame_count_ > 0 && frames_[frame_count_ - 1].level == depth_) {
            end_repeated_reading(p);
        } else {
            --depth_;
        }
        return true;
    }

    // A field name: skipped up to and including its closing ':'.
    bool field_name(const char*& p) noexcept {
        for (++p; *p != ':'; ++p) {
            if (*p == '\0') return refuse("Unexpected end of format string, expected ':'");
        }
        ++p;
        return true;
    }

    bool refuse(const char* text) noexcept {
        std::snprintf(refusal_->message, sizeof refusal_->message, "%s", text);
        return false;
    }

    bool refuse_char(const char* text, char c) noexcept {
        std::snprintf(refusal_->message, sizeof refusal_->message, text, c);
        return false;
    }

    bool mismatch(const char* open, const char* expected, const char* close,
                  const char* got) noexcept {
        std::snprintf(refusal_->message, sizeof refusal_->message,
                      "Buffer dtype mismatch, expected %s%s%s but got %s", open, expected, close,
                      got);
        return false;
    }

    bool expected_end(const char* got) noexcept { return mismatch("", "end", "", got); }

    bool finish() noexcept {
        if (!complete()) return false;
        if (!s_.consumed) return mismatch("'", DTYPE_NAME, "'", "end");
        refusal_->message[0] = '\0';
        return true;
    }

    bool element(const Element* e, bool complex_marker) noexcept {
        Chunk& chunk = s_.chunk;
        if (chunk.pending && e->character != 's' && chunk.element == e &&
            chunk.complex_marker == complex_marker && chunk.mode == s_.mode && !s_.shape_read) {
            chunk.count = add_capped(chunk.count, s_.repeat);
        } else {
            if (!complete()) return false;
            chunk = Chunk{true, e, complex_marker, s_.repeat, s_.mode};
        }
        s_.repeat = 1;
        return true;
    }

    // Checks the pending chunk, if any, against the float64 element.
    bool complete() noexcept {
        Chunk& chunk = s_.chunk;
        if (!chunk.pending) return true;
        chunk.pending = false;
        const Element& element = *chunk.element;
        const char* got = element_name(element, chunk.complex_marker);
        if (s_.consumed) return expected_end(got);

        const bool long_double = element.character == 'g';
        if (long_double && chunk.mode == '=') {
            return refuse(
                "Python does not define a standard format string size for long double ('g')..");
        }
        const std::size_t size = (long_double ? long_double_size_ : element.size) *
                                 (chunk.complex_marker ? 2 : 1);
        if (chunk.mode == '@' && s_.offset % element.alignment != 0) {
            s_.offset += element.alignment - s_.offset % element.alignment;
        }
        if (element.complex_name == nullptr || chunk.complex_marker || size != DTYPE_SIZE) {
            return mismatch("'", DTYPE_NAME, "'", got);
        }
        if (s_.offset != 0) {
            std::snprintf(refusal_->message, sizeof refusal_->message,
                          "Buffer dtype mismatch; next field is at offset %zu but %zu expected",
                          s_.offset, std::size_t{0});
            return false;
        }
        s_.consumed = true;
        s_.offset = DTYPE_SIZE;
        if (chunk.count != 1) return expected_end(got);
        return true;
    }

    // `p` is at the first character after the '{'.
    bool open_struct(const char* p, std::size_t copies) noexcept {
        if (copies == 0) return true;  // no copy: the walk goes on inside the braces
        ++depth_;
        if (weighted_count_ > 0) {
            // Inside a struct whose copies are alike, every struct is.
            if (weight_ == COUNT_LIMIT) {
                ++saturated_levels_;
            } else if (copies == 1) {
                ++single_levels_;
            } else {
                open_weighted(copies);
            }
            return true;
        }
        if (copies == 1) return true;
        if (alike_readings(p)) {
            open_weighted(copies);
            return true;
        }
        if (frame_count_ == MAX_REPEATED_STRUCT_NESTING) {
            std::snprintf(refusal_->message, sizeof refusal_->message,
                          "Cannot handle repeated structs nested more than %d deep in format "
                          "string",
                          MAX_REPEATED_STRUCT_NESTING);
            return false;
        }
        frames_[frame_count_++] = RepeatFrame{p, depth_, copies - 1, s_, 1, 1};
        return true;
    }

    // A struct whose copies are alike is read once, with its padding counted
    // `copies` times over.
    void open_weighted(std::size_t copies) noexcept {
        if (weighted_count_ == WEIGHTED_LEVELS) {  // not reached: the weight saturates first
            weight_ = COUNT_LIMIT;
            ++saturated_levels_;
            return;
        }
        weighted_[weighted_count_++] = WeightedLevel{weight_, single_levels_};
        single_levels_ = 0;
        weight_ = multiply_capped(weight_, copies);
    }

    // The '}' of a struct inside (or of) the outermost struct read once for
    // all its alike copies.
    void close_alike_struct() noexcept {
        --depth_;
        if (saturated_levels_ > 0) {
            --saturated_levels_;
        } else if (single_levels_ > 0) {
            --single_levels_;
        } else {
            const WeightedLevel& level = weighted_[--weighted_count_];
            weight_ = level.outer_weight;
            single_levels_ = level.single_levels;
        }
    }

    // One reading of the innermost repeated struct body has ended; `p` is
    // just after its '}' or at the end of the string.  Starts the next
    // reading, or closes the struct and leaves `p` where it is.
    void end_repeated_reading(const char*& p) noexcept {
        RepeatFrame& frame = frames_[frame_count_ - 1];
        if (frame.remaining > 0 && same_but_counts(frame.marked, s_)) {
            // The last `since` readings form a period: apply as many whole
            // periods as remain.  The last of them would end where the
            // current reading ended, so `p` stays.
            const std::size_t periods = frame.remaining / frame.since;
            s_.offset = add_capped(s_.offset,
                                   multiply_capped(periods, s_.offset - frame.marked.offset));
            if (s_.chunk.pending) {
                const std::size_t per_period = s_.chunk.count - frame.marked.chunk.count;
                s_.chunk.count = add_capped(s_.chunk.count, multiply_capped(periods, per_period));
            }
            frame.remaining -= periods * frame.since;
            frame.next_mark = 0;  // fewer readings than a period remain
        } else if (frame.since == frame.next_mark) {
            frame.marked = s_;
            frame.since = 0;
            frame.next_mark *= 2;
        }
        if (frame.remaining > 0) {
            --frame.remaining;
            ++frame.since;
            depth_ = frame.level;
            p = frame.body;
            return;
        }
        depth_ = frame.level - 1;
        --frame_count_;
    }

    // `p` is at the '('; on success it is left just after the ')'.
    bool shape(const char*& p) noexcept {
        if (s_.repeat != 1) return refuse("Cannot handle repeated arrays in format string");
        if (!complete()) return false;
        if (s_.consumed) return expected_end("a shape");
        ++p;
        int dimensions = 0;
        for (;;) {
            while (is_shape_space(*p)) ++p;
            if (*p == '\0' || *p == ')') break;
            if (!is_digit(*p)) {
                return refuse_char(
                    "Does not understand character buffer dtype format string ('%c')", *p);
            }
            while (is_digit(*p)) ++p;
            if (dimensions < INT_MAX) ++dimensions;
            // A number is followed by its comma or the closing parenthesis
            // at once: whitespace is skipped only before a number.
            if (*p == ',') {
                ++p;
            } else if (*p != ')' && *p != '\0') {
                return refuse_char("Expected a comma in format string, got '%c'", *p);
            }
        }
        if (dimensions != 0) {
            std::snprintf(refusal_->message, sizeof refusal_->message,
                          "Expected %d dimension(s), got %d", 0, dimensions);
            return false;
        }
        if (*p == '\0') return refuse("Unexpected end of format string, expected ')'");
        ++p;
        s_.shape_read = true;
        return true;
    }

    std::size_t long_double_size_;
    FormatRefusal* refusal_;
    Progress s_{false, 0, '@', 1, false, Chunk{false, nullptr, false, 0, '@'}};
    std::size_t depth_ = 0;  // struct bodies being read
    int frame_count_ = 0;
    RepeatFrame frames_[MAX_REPEATED_STRUCT_NESTING];

    // Structs being read once for all their alike copies.  Every level with
    // two or more copies at least doubles the weight, so at most 63 of them
    // are open before it saturates; deeper levels are only counted.
    std::size_t weight_ = 1;  // copies of the padding being read
    WeightedLevel weighted_[WEIGHTED_LEVELS];
    int weighted_count_ = 0;
    std::size_t single_levels_ = 0;     // levels of one copy above the innermost weighted one
    std::size_t saturated_levels_ = 0;  // levels opened while the weight is saturated
};

}  // namespace

bool check_buffer_format(const char* format, std::size_t long_double_size,
                         FormatRefusal* refusal) noexcept {
    FormatRefusal unused;
    FormatWalk walk(long_double_size, refusal != nullptr ? refusal : &unused);
    return walk.run(format != nullptr ? format : "B");
}

const char* describe_format_char(char element, bool complex_marker) noexcept {
    if (element == '\0') return "end";
    const Element* row = find_element(element);
    return row != nullptr ? element_name(*row, complex_marker) : "an unknown element";
}

}  // namespace velmorad
