/*
 * Keeps an array of code handles sorted by line, with function and file names telling entries on
 * the same line apart. Look-up and insertion share one path: a bisection finds a landing index,
 * then a scan over the neighbouring equal lines settles the exact match. An insertion without a
 * match opens a gap at that same index, which keeps the order the bisection relies on.
 */
#include "boundary/code_cache.hpp"

#include <cstdlib>
#include <cstring>

namespace velmorad {

namespace {

bool same_names(const CodeCacheEntry& e, const char* function_name, const char* file_name) {
    return std::strcmp(e.function_name, function_name) == 0 &&
           std::strcmp(e.file_name, file_name) == 0;
}

}  // namespace

// Frees the array alone; the code handles in it are not released.
CodeCache::~CodeCache() { std::free(entries_); }

int CodeCache::find_position(int line) const noexcept {
    if (count_ == 0 || line > entries_[count_ - 1].line) return count_;
    int start = 0;
    int end = count_ - 1;
    int mid = 0;
    while (start < end) {
        mid = start + (end - start) / 2;
        if (line < entries_[mid].line) {
            end = mid;
        } else if (line > entries_[mid].line) {
            start = mid + 1;
        } else {
            return mid;
        }
    }
    // The range is exhausted: land on the last middle, or just past it when
    // its line is still smaller than the one sought.
    return (entries_[mid].line < line) ? mid + 1 : mid;
}

int CodeCache::find_exact(int position, int line, const char* function_name,
                          const char* file_name) const noexcept {
    // The bisection may land anywhere inside a run of equal lines, so the run is walked forwards
    // and then backwards.
    for (int i = position; i < count_ && entries_[i].line == line; ++i)
        if (same_names(entries_[i], function_name, file_name)) return i;
    for (int i = position - 1; i >= 0 && entries_[i].line == line; --i)
        if (same_names(entries_[i], function_name, file_name)) return i;
    return -1;
}

void* CodeCache::lookup(int line, const char* function_name, const char* file_name) const noexcept {
    if (entries_ == nullptr) return nullptr;
    const int i = find_exact(find_position(line), line, function_name, file_name);
    return i < 0 ? nullptr : entries_[i].code;
}

CodeCache::Insertion CodeCache::insert(int line, const char* function_name,
                                       const char* file_name, void* code,
                                       void** displaced) noexcept {
    // The name pointers are stored without copying the text, so both strings must outlive the
    // entry.
    const CodeCacheEntry fresh{line, function_name, file_name, code};
    if (entries_ == nullptr) {
        auto* first = static_cast<CodeCacheEntry*>(std::malloc(GROWTH * sizeof(CodeCacheEntry)));
        if (first == nullptr) return Insertion::not_cached;
        entries_ = first;
        entries_[0] = fresh;
        count_ = 1;
        capacity_ = GROWTH;
        return Insertion::inserted;
    }
    const int position = find_position(line);
    const int existing = find_exact(position, line, function_name, file_name);
    if (existing >= 0) {
        *displaced = entries_[existing].code;
        entries_[existing] = fresh;
        return Insertion::replaced;
    }
    if (count_ == capacity_) {
        const std::size_t grown = static_cast<std::size_t>(capacity_) + GROWTH;
        auto* bigger = static_cast<CodeCacheEntry*>(
            std::realloc(entries_, grown * sizeof(CodeCacheEntry)));
        // A failed realloc leaves the old block intact, so entries_ is overwritten only after this
        // test.
        if (bigger == nullptr) return Insertion::not_cached;
        entries_ = bigger;
        capacity_ = static_cast<int>(grown);
    }
    // With 5 entries and position 2, entries 2 to 4 move to 3 to 5; the ranges overlap, hence
    // memmove.
    std::memmove(entries_ + position + 1, entries_ + position,
                 static_cast<std::size_t>(count_ - position) * sizeof(CodeCacheEntry));
    entries_[position] = fresh;
    ++count_;
    return Insertion::inserted;
}

}  // namespace velmorad
