// What the bank's storage costs to fill, by size: allocate, copy the states
// in (as DelayBank's constructor does), free.  Four ways side by side,
// interleaved, the median of the repeats:
//   plain     64-byte aligned, no advice (the storage before huge pages);
//   interior  the same, its whole 4 KiB pages advised for huge pages;
//   aligned   2 MiB aligned and a whole number of 2 MiB, all of it advised;
//   storage   allocate_doubles itself, whichever of these it picks.
// Two regimes: by default the C library's own choices (it serves memory it
// has mapped before again when it can, so no page is faulted twice);
// with --fresh every allocation of 128 KiB or more is a new mapping, whose
// pages fault in one by one as the copy first touches them.
//
// Build and run:
//   cmake -S bench -B build/bench-kernel -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench-kernel -j 4 --target storage_bench
//   build/bench-kernel/storage_bench [--fresh] [--repeats R]
#include "bank/storage.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <malloc.h>
#include <sys/mman.h>
#endif

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t PAGE = 4096;

enum Way { plain, interior, aligned, storage, ways };
const char* const names[ways] = {"plain", "interior", "aligned", "storage"};

void advise(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(p) + PAGE - 1) & ~std::uintptr_t{PAGE - 1};
    const std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~std::uintptr_t{PAGE - 1};
    if (e > a) (void)madvise(reinterpret_cast<void*>(a), e - a, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void* get(Way way, std::size_t bytes) {
    switch (way) {
        case plain:
            return std::aligned_alloc(64, (bytes + 63) / 64 * 64);
        case interior: {
            void* p = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
            if (p) advise(p, bytes);
            return p;
        }
        case aligned: {
            const std::size_t whole = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
            void* p = std::aligned_alloc(HUGE_PAGE, whole);
            if (p) advise(p, whole);
            return p;
        }
        default:
            return velmorad::bank::allocate_doubles(bytes / sizeof(double));
    }
}

void put(Way way, void* p) {
    if (way == storage)
        velmorad::bank::free_doubles(static_cast<double*>(p));
    else
        std::free(p);
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    bool fresh = false;
    int repeats = 21;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fresh") fresh = true;
        else if (a == "--repeats" && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--fresh] [--repeats R]\n", argv[0]);
            return 2;
        }
    }
#if defined(__linux__)
    if (fresh) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    const std::size_t sizes_kib[] = {512, 1024, 2048, 3072, 4096, 6144, 8192, 16384, 24576, 32768, 45000};
    std::vector<char> source(std::size_t{48} << 20, 1);
    std::printf("allocate, fill by memcpy, free (%s memory), median of %d, us\n",
                fresh ? "fresh" : "reused", repeats);
    std::printf("%10s", "KiB");
    for (const char* n : names) std::printf("%11s", n);
    std::printf("\n");
    for (std::size_t kib : sizes_kib) {
        const std::size_t bytes = kib * 1024;
        std::vector<double> times[ways];
        for (int r = 0; r < repeats; ++r)
            for (int w = 0; w < ways; ++w) {
                const double t0 = now();
                void* p = get(Way(w), bytes);
                if (p == nullptr) return 1;
                std::memcpy(p, source.data(), bytes);
                asm volatile("" : : "r"(p) : "memory");  // the copy is used
                put(Way(w), p);
                times[w].push_back(now() - t0);
            }
        std::printf("%10zu", kib);
        for (auto& t : times) {
            std::sort(t.begin(), t.end());
            std::printf("%11.1f", t[t.size() / 2] * 1e6);
        }
        std::printf("\n");
    }
    return 0;
}
