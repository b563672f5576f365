#include "bank/storage.hpp"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velmorad::bank {

namespace {

// Aligned for the widest vector the kernel reads.
constexpr std::size_t STORAGE_ALIGNMENT = 64;

#if defined(__linux__) && defined(MADV_HUGEPAGE)
#define VELMORAD_HUGE_PAGES 1

// Filling fresh memory costs one page fault per 4 KiB page: 45 MB of states
// (10^5 blocks) took 33-35 ms to copy in, against 7 ms with transparent huge
// pages, which the kernel gives (in its `madvise` mode) only to ranges
// advised for them.  The figures below: allocate, fill by memcpy, free,
// median of 21, 15 CPUs, load average 2.3, from
//   cmake -S bench -B build/bench-kernel -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench-kernel -j 4 --target storage_bench
//   build/bench-kernel/storage_bench [--fresh]
//
// From HUGE_PAGES_FROM bytes the storage is advised for huge pages where it
// lies whole 4 KiB pages, as NumPy advises its arrays: on fresh memory 4 MiB
// fill in 2.6 ms instead of 4.6 ms, 16 MiB in 5.1 ms instead of 20 ms, and
// memory the allocator hands out again costs the same as without advice.
// Below 4 MiB the advised range may hold no whole 2 MiB page: at 2 MiB no
// gain, at 3 MiB a gain or none by where the array starts.
constexpr std::size_t HUGE_PAGES_FROM = std::size_t{4} << 20;

// From ALIGN_TO_HUGE_PAGES_FROM bytes the storage starts on a 2 MiB boundary
// and is a whole number of 2 MiB pages, so that all of it, not only its
// interior, comes in huge pages: 32 MiB fill in 7.3 ms aligned, 8.8 ms
// advised inside and 36 ms without advice; 45 MB in 11.0, 12.0 and 65 ms.
// Below this size the C library serves a plain allocation again from
// memory it has mapped before (no fault at all), whereas a 2 MiB-aligned
// one is a fresh mapping each time: at 8 MiB, 2.1 ms against 1.0 ms.  From
// 32 MiB the C library maps every allocation afresh anyway.
constexpr std::size_t ALIGN_TO_HUGE_PAGES_FROM = std::size_t{32} << 20;
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
constexpr std::size_t PAGE_BYTES = 4096;

// Advice only: if the kernel refuses it the storage stays in small pages.
void advise_huge_pages(void* p, std::size_t bytes) {
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (start + PAGE_BYTES - 1) & ~std::uintptr_t{PAGE_BYTES - 1};
    const std::uintptr_t end = (start + bytes) & ~std::uintptr_t{PAGE_BYTES - 1};
    if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}
#endif

}  // namespace

double* allocate_doubles(std::size_t count) noexcept {
    if (count == 0) count = 1;
    if (count > SIZE_MAX / sizeof(double)) return nullptr;
    std::size_t bytes = count * sizeof(double);
    std::size_t alignment = STORAGE_ALIGNMENT;
#ifdef VELMORAD_HUGE_PAGES
    if (bytes >= ALIGN_TO_HUGE_PAGES_FROM) alignment = HUGE_PAGE_BYTES;
#endif
    // aligned_alloc wants a whole number of alignments.
    if (bytes > SIZE_MAX - (alignment - 1)) return nullptr;
    bytes = (bytes + alignment - 1) / alignment * alignment;
    void* p = std::aligned_alloc(alignment, bytes);
#ifdef VELMORAD_HUGE_PAGES
    if (p != nullptr && bytes >= HUGE_PAGES_FROM) advise_huge_pages(p, bytes);
#endif
    return static_cast<double*>(p);
}

// Every size and alignment above comes from aligned_alloc, which free takes back.
void free_doubles(double* p) noexcept { std::free(p); }

}  // namespace velmorad::bank
