// Alignment tests for data handed to the kernel, which reads whole doubles.
// Pure C++.
//
// Part of the base layer: includes nothing of the project.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmorad {

inline bool is_double_aligned(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0;
}

inline bool is_double_aligned_stride(std::ptrdiff_t stride) {
    return stride % static_cast<std::ptrdiff_t>(alignof(double)) == 0;
}

}  // namespace velmorad
