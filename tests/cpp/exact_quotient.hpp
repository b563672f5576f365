// The outlets' exact quotient of the FMA variant, reached from the tests:
// this file compiles the kernel's body for the variants as kernel.cpp does
// (model/kernel_variants.hpp), in this translation unit's own instances, and
// offers its reciprocal quotient over arrays next to the plain division.
#pragma once

#define VELMORAD_VARIANT_BODY "model/kernel_lanes.inc"
#define VELMORAD_VARIANT_UPDATE EulerUpdate
#include "model/kernel_variants.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace exact_quotient {

// Whether this processor runs the FMA variant (and so the functions below).
inline bool runs_here() {
    return velmorad::kernel_variant_function(velmorad::KernelVariant::avx2_fma) != nullptr;
}

#if VELMORAD_KERNEL_X86

// q[i] = a[i] / b by the FMA variant's exact quotient, n a multiple of 4.
// Only for divisors and numerators of the outlets' ranges (kernel_lanes.inc).
__attribute__((target("avx2,fma"), noinline)) inline void by_reciprocal(const double* a, double b, double* q,
                                                                        std::size_t n) {
    namespace v = velmorad::avx2_fma;
    const v::ReciprocalOutlet divisor(b);
    for (std::size_t i = 0; i < n; i += v::LANES) v::store(q + i, divisor.quotient(v::load(a + i)));
}

// The same through the carried entry's lane, which divides by 1.0.
__attribute__((target("avx2,fma"), noinline)) inline void by_reciprocal_with_unit_lane(const double* a, double b,
                                                                                   std::size_t unit, double* q) {
    namespace v = velmorad::avx2_fma;
    v::ReciprocalOutlet divisor(b);
    divisor.divide_by_one(unit);
    v::store(q, divisor.quotient(v::load(a)));
}

#endif

inline std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline double from_bits(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// The outlets' operands: the numerator is a cleaned state entry, the divisor
// a floored outlet flow.
inline bool outlet_numerator(double a) { return bits_of(a) == 0 || (a >= 1e-10 && a <= 1e20); }
inline bool outlet_divisor(double b) { return b >= 1e-6 && b <= 1e20; }

}  // namespace exact_quotient
