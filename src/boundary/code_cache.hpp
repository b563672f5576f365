// The process-wide cache of code objects behind traceback entries, as plain
// data: entries sorted by line, searched by bisection, grown 64 entries at a
// time, never shrunk.  Code objects are opaque handles here; the glue in
// errors.cpp owns their reference counts.
#pragma once

#include <cstddef>

namespace velmorad {

struct CodeCacheEntry {
    int line;
    // The names the code object was made for.  They are compared by content,
    // so two failure sites on the same line of different functions or files
    // stay apart.
    const char* function_name;
    const char* file_name;
    void* code;
};

class CodeCache {
public:
    static constexpr int GROWTH = 64;

    enum class Insertion {
        inserted,    // a new entry holds `code`; the caller keeps a reference for it
        replaced,    // `code` took the place of `*displaced`; the caller releases that one
        not_cached,  // no memory: nothing changed
    };

    CodeCache() noexcept = default;
    CodeCache(const CodeCache&) = delete;
    CodeCache& operator=(const CodeCache&) = delete;
    ~CodeCache();

    // Position of `line` in the sorted entries: `count()` to append, else the
    // bisection's landing index (an entry with that line, or the first one
    // with a greater line).
    int find_position(int line) const noexcept;

    // The code stored for (line, function, file), or null.
    void* lookup(int line, const char* function_name, const char* file_name) const noexcept;

    Insertion insert(int line, const char* function_name, const char* file_name, void* code,
                     void** displaced) noexcept;

    int count() const noexcept { return count_; }
    int capacity() const noexcept { return capacity_; }
    const CodeCacheEntry& entry(int i) const noexcept { return entries_[i]; }

private:
    // Index of the entry matching all three keys among the run of equal lines
    // around `position`, or -1.
    int find_exact(int position, int line, const char* function_name,
                   const char* file_name) const noexcept;

    CodeCacheEntry* entries_ = nullptr;
    int count_ = 0;
    int capacity_ = 0;
};

}  // namespace velmorad
