// The outlets' exact quotient of the variants with FMA, reached from the
// tests: this file compiles the kernel's body for the variants as kernel.cpp
// does (model/kernel_variants.hpp), in this translation unit's own
// instances, and offers each variant's reciprocal quotient over arrays next
// to the plain division.
#pragma once

#define VELMORAD_VARIANT_BODY "model/kernel_lanes.inc"
#define VELMORAD_VARIANT_UPDATE EulerUpdate
#include "model/kernel_variants.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace exact_quotient {

// q[i] = a[i] / b by a variant's exact quotient, n a multiple of its lanes;
// and the same for one pack through the carried entry's lane, which
// divides by 1.0.  Only for divisors and numerators of the outlets' ranges
// (kernel_lanes.inc).
using Quotients = void (*)(const double* a, double b, double* q, std::size_t n);
using UnitLaneQuotient = void (*)(const double* a, double b, std::size_t unit, double* q);

#if VELMORAD_KERNEL_X86

#define VELMORAD_EXACT_QUOTIENT_OF(NAMESPACE, TARGET)                                                   \
    __attribute__((target(TARGET), noinline)) inline void NAMESPACE##_by_reciprocal(                     \
        const double* a, double b, double* q, std::size_t n) {                                          \
        namespace v = velmorad::NAMESPACE;                                                              \
        const v::ReciprocalOutlet divisor(b);                                                           \
        for (std::size_t i = 0; i < n; i += v::LANES) v::store(q + i, divisor.quotient(v::load(a + i))); \
    }                                                                                                   \
    __attribute__((target(TARGET), noinline)) inline void NAMESPACE##_with_unit_lane(                    \
        const double* a, double b, std::size_t unit, double* q) {                                       \
        namespace v = velmorad::NAMESPACE;                                                              \
        v::ReciprocalOutlet divisor(b);                                                                 \
        divisor.divide_by_one(unit);                                                                    \
        v::store(q, divisor.quotient(v::load(a)));                                                      \
    }

VELMORAD_EXACT_QUOTIENT_OF(avx2_fma, "avx2,fma")
VELMORAD_EXACT_QUOTIENT_OF(avx512, "avx512f,avx512vl,avx512dq,avx2,fma")
#undef VELMORAD_EXACT_QUOTIENT_OF

#endif

// A variant with the exact quotient, and the division variant its whole
// block-steps are held against.
struct FusedVariant {
    velmorad::KernelVariant variant;
    velmorad::KernelVariant divider;
    std::size_t lanes;
    Quotients by_reciprocal;
    UnitLaneQuotient with_unit_lane;

    const char* name() const { return velmorad::kernel_variant_name(variant); }
    bool runs_here() const { return velmorad::kernel_variant_function(variant) != nullptr; }
};

inline const std::vector<FusedVariant>& fused_variants() {
    static const std::vector<FusedVariant> all = {
#if VELMORAD_KERNEL_X86
        {velmorad::KernelVariant::avx2_fma, velmorad::KernelVariant::avx2, velmorad::avx2_fma::LANES,
         &avx2_fma_by_reciprocal, &avx2_fma_with_unit_lane},
        {velmorad::KernelVariant::avx512, velmorad::KernelVariant::avx2, velmorad::avx512::LANES,
         &avx512_by_reciprocal, &avx512_with_unit_lane},
#endif
    };
    return all;
}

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
