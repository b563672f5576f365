// Tests of the code-object cache of traceback entries: sorted storage,
// the bisection's landing index, matching on line and both names by content,
// growth in steps of 64 and replacement, plus a randomized cross-check
// against a std::map model.
#include "boundary/code_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using velmorad::CodeCache;
using Insertion = CodeCache::Insertion;

// Opaque handles; the cache never dereferences them.
void* handle(std::uintptr_t k) { return reinterpret_cast<void*>(k); }

// Hands out fresh, long-lived copies of a text, so every call passes a
// pointer the cache has never seen before.
class Copies {
public:
    const char* operator()(const std::string& text) {
        store_.push_back(text);
        return store_.back().c_str();
    }

private:
    std::deque<std::string> store_;
};

// Inserts, expecting a new entry.
void add(CodeCache& cache, Copies& copy, int line, const std::string& fn, const std::string& file,
         void* code) {
    void* displaced = nullptr;
    ASSERT_EQ(cache.insert(line, copy(fn), copy(file), code, &displaced), Insertion::inserted)
        << "line " << line << " " << fn << " " << file;
}

std::vector<int> lines_of(const CodeCache& cache) {
    std::vector<int> lines;
    for (int i = 0; i < cache.count(); ++i) lines.push_back(cache.entry(i).line);
    return lines;
}

// The landing rule, written from its description over a sorted list of lines.
int expected_position(const std::vector<int>& lines, int line) {
    const int count = static_cast<int>(lines.size());
    if (count == 0 || line > lines.back()) return count;
    int lo = 0, hi = count - 1, mid = 0;
    while (lo < hi) {
        mid = lo + (hi - lo) / 2;
        if (lines[mid] == line) return mid;
        if (lines[mid] < line) lo = mid + 1;
        else hi = mid;
    }
    return lines[mid] < line ? mid + 1 : mid;
}

int expected_capacity(int count) {
    return count == 0 ? 0 : (count + CodeCache::GROWTH - 1) / CodeCache::GROWTH * CodeCache::GROWTH;
}

TEST(CodeCache, EmptyCacheFindsNothing) {
    CodeCache cache;
    EXPECT_EQ(cache.count(), 0);
    EXPECT_EQ(cache.capacity(), 0);
    for (int line : {0, 1, 17, 1000000}) {
        EXPECT_EQ(cache.find_position(line), 0) << line;
        EXPECT_EQ(cache.lookup(line, "f", "file.pyx"), nullptr) << line;
    }
}

TEST(CodeCache, FirstInsertionAllocates64) {
    CodeCache cache;
    Copies copy;
    add(cache, copy, 9, "f", "m.pyx", handle(1));
    EXPECT_EQ(cache.count(), 1);
    EXPECT_EQ(cache.capacity(), 64);
    EXPECT_EQ(cache.lookup(9, "f", "m.pyx"), handle(1));
    EXPECT_EQ(cache.entry(0).line, 9);
    EXPECT_EQ(cache.entry(0).code, handle(1));
}

TEST(CodeCache, FindPositionLandingRule) {
    CodeCache cache;
    Copies copy;
    // Inserted out of order; sorted they read 10 20 20 20 30 40.
    const int inserted[] = {30, 20, 40, 10, 20, 20};
    for (std::uintptr_t i = 0; i < std::size(inserted); ++i)
        add(cache, copy, inserted[i], "f" + std::to_string(i), "m.pyx", handle(i + 1));
    ASSERT_EQ(lines_of(cache), (std::vector<int>{10, 20, 20, 20, 30, 40}));

    const struct {
        int line;
        int position;
    } table[] = {
        {41, 6}, {1000, 6},        // past the last line: append
        {40, 5},                   // equal to the last line
        {10, 0},                   // equal to the first line
        {20, 2},                   // equal line, found at the first middle
        {30, 4},                   // equal line, found after narrowing
        {15, 1}, {25, 4}, {35, 5}, // between lines: the first greater one
        {9, 0}, {-5, 0},           // before the first line
    };
    for (const auto& row : table) {
        EXPECT_EQ(cache.find_position(row.line), row.position) << "line " << row.line;
        EXPECT_EQ(cache.find_position(row.line), expected_position(lines_of(cache), row.line));
    }
}

TEST(CodeCache, StaysSortedUnderShuffledInsertion) {
    std::vector<int> lines(300);
    for (int i = 0; i < 300; ++i) lines[i] = 1 + i % 120;  // repeats on purpose
    std::mt19937 rng(12345);
    for (int round = 0; round < 4; ++round) {
        std::shuffle(lines.begin(), lines.end(), rng);
        CodeCache cache;
        Copies copy;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Repeated lines differ by function name so every insert is new.
            add(cache, copy, lines[i], "f" + std::to_string(i), "m.pyx", handle(i + 1));
            const std::vector<int> now = lines_of(cache);
            ASSERT_TRUE(std::is_sorted(now.begin(), now.end())) << "after insert " << i;
            ASSERT_EQ(cache.count(), static_cast<int>(i + 1));
        }
        for (std::size_t i = 0; i < lines.size(); ++i)
            ASSERT_EQ(cache.lookup(lines[i], copy("f" + std::to_string(i)), copy("m.pyx")),
                      handle(i + 1))
                << "round " << round << " line " << lines[i];
    }
}

TEST(CodeCache, SameLineKeptApartByBothNames) {
    // Pairs that differ by function name, by file name, by a suffix, or by
    // having the two names swapped.
    const std::pair<std::string, std::string> names[] = {
        {"f", "a.pyx"}, {"g", "a.pyx"}, {"f", "b.pyx"}, {"f2", "a.pyx"},
        {"f", "a.pyx2"}, {"a.pyx", "f"}, {"", "a.pyx"}, {"f", ""},
    };
    const int n = static_cast<int>(std::size(names));
    CodeCache cache;
    Copies copy;
    // A run of equal lines at 7 between single neighbours at 6 and 8 that
    // use the first pair; the run is long enough that the landing index sits
    // inside it, so both scan directions are needed.
    add(cache, copy, 6, names[0].first, names[0].second, handle(600));
    add(cache, copy, 8, names[0].first, names[0].second, handle(800));
    for (int i = 0; i < n; ++i)
        add(cache, copy, 7, names[i].first, names[i].second, handle(700 + i));
    ASSERT_EQ(cache.count(), n + 2);
    ASSERT_EQ(lines_of(cache).front(), 6);
    ASSERT_EQ(lines_of(cache).back(), 8);

    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(cache.lookup(7, copy(names[i].first), copy(names[i].second)), handle(700 + i))
            << "'" << names[i].first << "' / '" << names[i].second << "'";
        if (i > 0) {  // present only on line 7
            EXPECT_EQ(cache.lookup(6, names[i].first.c_str(), names[i].second.c_str()), nullptr);
            EXPECT_EQ(cache.lookup(8, names[i].first.c_str(), names[i].second.c_str()), nullptr);
        }
    }
    EXPECT_EQ(cache.lookup(6, "f", "a.pyx"), handle(600));
    EXPECT_EQ(cache.lookup(8, "f", "a.pyx"), handle(800));
    EXPECT_EQ(cache.lookup(7, "h", "a.pyx"), nullptr);
    EXPECT_EQ(cache.lookup(7, "f", "c.pyx"), nullptr);
    EXPECT_EQ(cache.lookup(5, "f", "a.pyx"), nullptr);
    EXPECT_EQ(cache.lookup(9, "f", "a.pyx"), nullptr);
}

TEST(CodeCache, NamesComparedByContent) {
    CodeCache cache;
    char fn[] = "velmorad.delay.DelayBlock.step";
    char file[] = "velmorad/delay.pyx";
    void* displaced = nullptr;
    ASSERT_EQ(cache.insert(12, fn, file, handle(1), &displaced), Insertion::inserted);

    // Equal text behind different pointers matches ...
    const std::string fn_copy = fn, file_copy = file;
    ASSERT_NE(static_cast<const void*>(fn_copy.c_str()), static_cast<const void*>(fn));
    EXPECT_EQ(cache.lookup(12, fn_copy.c_str(), file_copy.c_str()), handle(1));
    EXPECT_EQ(cache.lookup(12, "velmorad.delay.DelayBlock.step", "velmorad/delay.pyx"), handle(1));

    // ... and an insert through them replaces rather than adds.
    ASSERT_EQ(cache.insert(12, fn_copy.c_str(), file_copy.c_str(), handle(2), &displaced),
              Insertion::replaced);
    EXPECT_EQ(displaced, handle(1));
    EXPECT_EQ(cache.count(), 1);

    // Text that differs by one character does not match.
    const std::string near_fn = "velmorad.delay.DelayBlock.stop";
    const std::string near_file = "velmorad/delay.pyy";
    EXPECT_EQ(cache.lookup(12, near_fn.c_str(), file_copy.c_str()), nullptr);
    EXPECT_EQ(cache.lookup(12, fn_copy.c_str(), near_file.c_str()), nullptr);
}

TEST(CodeCache, GrowsBy64AndKeepsEverything) {
    CodeCache cache;
    Copies copy;
    std::vector<int> lines(200);
    std::iota(lines.begin(), lines.end(), 1);
    std::shuffle(lines.begin(), lines.end(), std::mt19937(7));
    for (int i = 0; i < 200; ++i) {
        add(cache, copy, lines[i], "f", "m.pyx", handle(1000 + lines[i]));
        const int n = i + 1;
        ASSERT_EQ(cache.count(), n);
        ASSERT_EQ(cache.capacity(), expected_capacity(n)) << "after " << n << " entries";
        if (n == 64 || n == 65 || n == 128 || n == 129 || n == 200) {
            for (int j = 0; j < n; ++j)
                ASSERT_EQ(cache.lookup(lines[j], "f", "m.pyx"), handle(1000 + lines[j]))
                    << "with " << n << " entries, line " << lines[j];
        }
    }
    EXPECT_EQ(cache.capacity(), 256);
}

TEST(CodeCache, ReplacementWhenFullDoesNotGrow) {
    CodeCache cache;
    Copies copy;
    for (int i = 0; i < 64; ++i) add(cache, copy, 100 - i, "f", "m.pyx", handle(i + 1));
    ASSERT_EQ(cache.count(), 64);
    ASSERT_EQ(cache.capacity(), 64);
    for (int i = 0; i < 64; i += 9) {
        void* displaced = nullptr;
        ASSERT_EQ(cache.insert(100 - i, copy("f"), copy("m.pyx"), handle(500 + i), &displaced),
                  Insertion::replaced);
        EXPECT_EQ(displaced, handle(i + 1));
        EXPECT_EQ(cache.count(), 64);
        EXPECT_EQ(cache.capacity(), 64);
        EXPECT_EQ(cache.lookup(100 - i, "f", "m.pyx"), handle(500 + i));
    }
}

TEST(CodeCache, ReplacementInsideARunOfEqualLines) {
    CodeCache cache;
    Copies copy;
    const char* fns[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 5; ++i) add(cache, copy, 3, fns[i], "m.pyx", handle(10 + i));
    add(cache, copy, 2, "a", "m.pyx", handle(20));
    add(cache, copy, 4, "a", "m.pyx", handle(40));
    for (int i = 0; i < 5; ++i) {
        void* displaced = nullptr;
        ASSERT_EQ(cache.insert(3, copy(fns[i]), copy("m.pyx"), handle(100 + i), &displaced),
                  Insertion::replaced)
            << fns[i];
        EXPECT_EQ(displaced, handle(10 + i));
        EXPECT_EQ(cache.count(), 7);
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.lookup(3, fns[i], "m.pyx"), handle(100 + i));
    EXPECT_EQ(cache.lookup(2, "a", "m.pyx"), handle(20));
    EXPECT_EQ(cache.lookup(4, "a", "m.pyx"), handle(40));
    EXPECT_EQ(lines_of(cache), (std::vector<int>{2, 3, 3, 3, 3, 3, 4}));
}

TEST(CodeCache, RandomizedAgainstMapModel) {
    using Key = std::tuple<int, std::string, std::string>;
    const std::string fns[] = {"velmorad.delay.DelayBlock.__init__", "velmorad.delay.DelayBlock.step",
                               "init velmorad.delay"};
    const std::string files[] = {"velmorad/delay.pyx", "<stringsource>"};

    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> pick_line(1, 150);
    std::uniform_int_distribution<int> pick_fn(0, 2), pick_file(0, 1), pick_op(0, 2);

    CodeCache cache;
    Copies copy;
    std::map<Key, void*> model;
    std::uintptr_t next = 1;

    auto model_lines = [&model] {
        std::vector<int> lines;
        for (const auto& kv : model) lines.push_back(std::get<0>(kv.first));
        return lines;  // the map's key order sorts by line first
    };
    auto check_all = [&](int op) {
        const std::vector<int> lines = lines_of(cache);
        ASSERT_EQ(lines, model_lines()) << "op " << op;
        for (const auto& [key, code] : model)
            ASSERT_EQ(cache.lookup(std::get<0>(key), copy(std::get<1>(key)), copy(std::get<2>(key))),
                      code)
                << "op " << op;
        for (int line = 0; line <= 152; ++line)
            ASSERT_EQ(cache.find_position(line), expected_position(lines, line))
                << "op " << op << " line " << line;
    };

    for (int op = 0; op < 4000; ++op) {
        const int line = pick_line(rng);
        const std::string& fn = fns[pick_fn(rng)];
        const std::string& file = files[pick_file(rng)];
        const Key key{line, fn, file};
        const auto found = model.find(key);
        if (pick_op(rng) == 0) {
            ASSERT_EQ(cache.lookup(line, copy(fn), copy(file)),
                      found == model.end() ? nullptr : found->second)
                << "op " << op;
        } else {
            void* const code = handle(next++);
            void* displaced = nullptr;
            const Insertion got = cache.insert(line, copy(fn), copy(file), code, &displaced);
            if (found == model.end()) {
                ASSERT_EQ(got, Insertion::inserted) << "op " << op;
                model.emplace(key, code);
            } else {
                ASSERT_EQ(got, Insertion::replaced) << "op " << op;
                ASSERT_EQ(displaced, found->second) << "op " << op;
                found->second = code;
            }
        }
        ASSERT_EQ(cache.count(), static_cast<int>(model.size())) << "op " << op;
        ASSERT_EQ(cache.capacity(), expected_capacity(cache.count())) << "op " << op;
        if (op % 250 == 249) {
            check_all(op);
            if (HasFatalFailure()) return;
        }
    }
    check_all(4000);
    EXPECT_GT(cache.count(), 128);  // the run went through several growth steps
}

}  // namespace
