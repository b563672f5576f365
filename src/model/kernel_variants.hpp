// The vector variants of the delay kernel's body, in one place for every
// translation unit that compiles the body: the per-instruction-set
// namespaces, their packs and target attributes, the inlining macros and the
// table of the instances.  Pure C++, no interpreter headers.
//
// The body (model/kernel_lanes.inc, or a file that includes it and adds an
// update) is written over packs of LANES doubles.  This header compiles it
// once per instruction set, each time inside a namespace of its own
// (baseline, avx2, avx512_256, all within velmorad's anonymous namespace, so
// every translation unit has its own instances), and lists the instances of
// the body's run<Update> in the order of KernelVariant.  Which of them this
// processor runs is kernel.cpp's choice (kernel_variant_function), made once
// for both updates.
//
// Include it once per translation unit, outside any namespace, after
// defining
//     VELMORAD_VARIANT_BODY    the body file, as a quoted include name
//     VELMORAD_VARIANT_UPDATE  the first-order update policy the body's
//                              run<> is instantiated with, a name the body
//                              defines in every variant's namespace
// The unit then has, in velmorad's anonymous namespace,
//     built_variant(variant)   this build's instance for the variant, or
//                              null where the build lacks it.
#pragma once

#include "model/kernel.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#if !defined(VELMORAD_VARIANT_BODY) || !defined(VELMORAD_VARIANT_UPDATE)
#error "define VELMORAD_VARIANT_BODY and VELMORAD_VARIANT_UPDATE before including model/kernel_variants.hpp"
#endif

#if defined(__FAST_MATH__)
#error "the kernel's variants give the scalar bits only with IEEE arithmetic: build without -ffast-math"
#endif

#if defined(__GNUC__)
#define VELMORAD_INLINE __attribute__((always_inline)) inline
#define VELMORAD_NOINLINE __attribute__((noinline))
#else
#define VELMORAD_INLINE inline
#define VELMORAD_NOINLINE
#endif

// The wider variants need GCC's (or Clang's) target attribute and vector
// types; every other build has the baseline alone.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VELMORAD_KERNEL_X86 1
#else
#define VELMORAD_KERNEL_X86 0
#endif

#if VELMORAD_KERNEL_X86
#include <immintrin.h>
#endif

// A variant's packs: GCC vectors of WIDTH doubles, or plain doubles with
// compilers that lack GCC's vector types.
#if defined(__GNUC__)
#define VELMORAD_PACKS_OF(WIDTH)                                   \
    typedef double Pack __attribute__((vector_size(8 * (WIDTH)))); \
    constexpr std::size_t LANES = (WIDTH);
#else
#define VELMORAD_PACKS_OF(WIDTH) \
    typedef double Pack;         \
    constexpr std::size_t LANES = 1;
#endif

namespace velmorad {

namespace {

// The build's default target: SSE2 on x86-64, NEON on arm64.
namespace baseline {
VELMORAD_PACKS_OF(2)
#define VARIANT_TARGET
#include VELMORAD_VARIANT_BODY
#undef VARIANT_TARGET
}  // namespace baseline

#if VELMORAD_KERNEL_X86

// The build keeps multiply and add apart (-ffp-contract=off): a fused
// multiply-add would round once where the rules round twice, and the FMA and
// AVX-512 target attributes would otherwise let the compiler fuse them.  The
// one variant that uses FMA, avx2_fma, calls it by name, only inside the
// exact quotient of the body (VARIANT_FUSED), which gives the division's
// bits; every operation that the rules name keeps its own rounding there too.
// Why 4 lanes for AVX-512 and not 8: see the preference order in kernel.cpp.

namespace avx2 {
VELMORAD_PACKS_OF(4)
#define VARIANT_TARGET __attribute__((target("avx2")))
#include VELMORAD_VARIANT_BODY
#undef VARIANT_TARGET
}  // namespace avx2

namespace avx512_256 {
VELMORAD_PACKS_OF(4)
#define VARIANT_TARGET __attribute__((target("avx512f,avx512vl,avx512dq")))
#include VELMORAD_VARIANT_BODY
#undef VARIANT_TARGET
}  // namespace avx512_256

// AVX2 with FMA: the outlets' quotients by a reciprocal and fused
// multiply-adds (kernel_lanes.inc proves them equal to the quotients).
namespace avx2_fma {
VELMORAD_PACKS_OF(4)
#define VARIANT_TARGET __attribute__((target("avx2,fma")))
#define VARIANT_FUSED 1
// a * b + c and c - a * b, each rounded once.
VARIANT_TARGET VELMORAD_INLINE Pack fused_multiply_add(const Pack& a, const Pack& b, const Pack& c) noexcept {
    return _mm256_fmadd_pd(a, b, c);
}
VARIANT_TARGET VELMORAD_INLINE Pack fused_multiply_subtract_from(const Pack& a, const Pack& b,
                                                                 const Pack& c) noexcept {
    return _mm256_fnmadd_pd(a, b, c);
}
#include VELMORAD_VARIANT_BODY
#undef VARIANT_FUSED
#undef VARIANT_TARGET
}  // namespace avx2_fma

#endif  // VELMORAD_KERNEL_X86

// This build's instances, in the order of KernelVariant.
constexpr KernelFunction BUILT_VARIANTS[] = {
    &baseline::run<baseline::VELMORAD_VARIANT_UPDATE>,
#if VELMORAD_KERNEL_X86
    &avx2::run<avx2::VELMORAD_VARIANT_UPDATE>,
    &avx512_256::run<avx512_256::VELMORAD_VARIANT_UPDATE>,
    &avx2_fma::run<avx2_fma::VELMORAD_VARIANT_UPDATE>,
#else
    nullptr,
    nullptr,
    nullptr,
#endif
};

// The enumerators index the table.
static_assert(static_cast<std::size_t>(KernelVariant::baseline) == 0 &&
                  static_cast<std::size_t>(KernelVariant::avx2) == 1 &&
                  static_cast<std::size_t>(KernelVariant::avx512_256) == 2 &&
                  static_cast<std::size_t>(KernelVariant::avx2_fma) == 3 &&
                  sizeof BUILT_VARIANTS / sizeof BUILT_VARIANTS[0] ==
                      sizeof KERNEL_VARIANTS / sizeof KERNEL_VARIANTS[0],
              "one function per variant, in the order of KernelVariant");

// This build's instance for the variant, or null; whether the processor runs
// it is for the caller to know.
inline KernelFunction built_variant(KernelVariant variant) noexcept {
    return BUILT_VARIANTS[static_cast<std::size_t>(variant)];
}

}  // namespace

}  // namespace velmorad
