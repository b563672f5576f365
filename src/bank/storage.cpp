#include "bank/storage.hpp"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velmorad::bank {

namespace {

// Aligned for the widest vector the kernel reads.
constexpr std::size_t STORAGE_ALIGNMENT = 64;

}  // namespace

double* allocate_doubles(std::size_t count) noexcept {
    if (count == 0) count = 1;
    if (count > SIZE_MAX / sizeof(double)) return nullptr;
    return static_cast<double*>(
        ::operator new(count * sizeof(double), std::align_val_t{STORAGE_ALIGNMENT}, std::nothrow));
}

void free_doubles(double* p) noexcept {
    if (p != nullptr) ::operator delete(p, std::align_val_t{STORAGE_ALIGNMENT});
}

}  // namespace velmorad::bank
