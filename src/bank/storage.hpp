// The bank's own storage: arrays of doubles, aligned for the kernel's
// vectors, that never move or change size.  Pure C++.
#pragma once

#include <cstddef>

namespace velmorad::bank {

// `count` doubles (at least one), or null when the system has no memory for
// them.  Large arrays are laid out for transparent huge pages (see
// storage.cpp).  Free with free_doubles.
double* allocate_doubles(std::size_t count) noexcept;
void free_doubles(double* p) noexcept;

}  // namespace velmorad::bank
