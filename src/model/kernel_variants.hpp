// The vector variants of the delay kernel's body, in one place for every
// translation unit that compiles the body: the per-instruction-set
// namespaces, their packs and target attributes, the inlining macros and the
// table of the instances.  Pure C++, no interpreter headers.
//
// The body (model/kernel_lanes.inc, or a file that includes it and adds an
// update) is written over packs of LANES doubles.  This header compiles it
// once per instruction set, each time inside a namespace of its own
// (baseline, avx2, avx512_256, avx2_fma, avx512, all within velmorad's
// anonymous namespace, so every translation unit has its own instances), and
// lists the instances of the body's run<Update> in the order of
// KernelVariant.  Which of them this processor runs is kernel.cpp's choice
// (choose_kernel), made once per update.
//
// Include it once per translation unit, outside any namespace, after
// defining
//     VELMORAD_VARIANT_BODY    the body file, as a quoted include name
//     VELMORAD_VARIANT_UPDATE  the first-order update policy the body's
//                              run<> is instantiated with, a name the body
//                              defines in every variant's namespace
// The unit then has, in velmorad's anonymous namespace,
//     built_variant(variant)   this build's instance for the variant, or
//                              null where the build lacks it
//     built_update(name)       the KernelUpdate of these instances, for
//                              choose_kernel.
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
// variants that use FMA, avx2_fma and avx512, call it by name, only inside
// the exact quotient of the body (VARIANT_FUSED), which gives the division's
// bits; every operation that the rules name keeps its own rounding there too.
// A variant with VARIANT_FUSED also defines
//     fused_multiply_add(a, b, c)            a * b + c, rounded once
//     fused_multiply_subtract_from(a, b, c)  c - a * b, rounded once
//     widest_high_word(u)      the largest high 32 bits of the patterns of
//                              the STATE_LENGTH doubles at u, read unsigned
//     RECIPROCAL_EVERY         in the passes that share their outlets
//                              between the divider and the reciprocal, every
//                              RECIPROCAL_EVERY-th pack goes by reciprocal.
// Which processor chose each variant, with figures: the table in kernel.cpp.

// A fused variant's multiply-adds, by the intrinsics of its width.
#define VELMORAD_FUSED_OPERATIONS(FMADD, FNMADD)                                                           \
    VARIANT_TARGET VELMORAD_INLINE Pack fused_multiply_add(const Pack& a, const Pack& b, const Pack& c) noexcept { \
        return FMADD(a, b, c);                                                                             \
    }                                                                                                      \
    VARIANT_TARGET VELMORAD_INLINE Pack fused_multiply_subtract_from(const Pack& a, const Pack& b,          \
                                                                     const Pack& c) noexcept {             \
        return FNMADD(a, b, c);                                                                            \
    }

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
constexpr std::size_t RECIPROCAL_EVERY = 4;
VELMORAD_FUSED_OPERATIONS(_mm256_fmadd_pd, _mm256_fnmadd_pd)
// One unsigned 32-bit maximum per pack, lane by lane, so the high words
// stay in the odd lanes; then the odd lanes' maximum.
VARIANT_TARGET VELMORAD_INLINE std::uint32_t widest_high_word(const double* u) noexcept {
    __m256i top = _mm256_setzero_si256();
    for (std::size_t i = 0; i < STATE_LENGTH; i += LANES) {
        top = _mm256_max_epu32(top, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + i)));
    }
    const __m256i high = _mm256_srli_epi64(top, 32);
    __m128i h = _mm_max_epu32(_mm256_castsi256_si128(high), _mm256_extracti128_si256(high, 1));
    h = _mm_max_epu32(h, _mm_unpackhi_epi64(h, h));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(h));
}
#include VELMORAD_VARIANT_BODY
#undef VARIANT_FUSED
#undef VARIANT_TARGET
}  // namespace avx2_fma

// AVX-512 in 8 lanes, with FMA: the body of avx2_fma in packs of 8, the
// selects on bit patterns and the outlets by the exact quotient.  STATE_LENGTH
// is 7 packs; the flow and the carried entry share the fifth.
namespace avx512 {
VELMORAD_PACKS_OF(8)
#define VARIANT_TARGET __attribute__((target("avx512f,avx512vl,avx512dq,avx2,fma")))
#define VARIANT_FUSED 1
// Measured with 1, 2, 3 and 4 (two interleaved runs, load average 6.6,
// pinned to one CPU of the Zen 5): 4, one ordinary pack of six by
// reciprocal, was the fastest in both, exponential 19.9-20.1 ns against
// 21.2-29.5, immediate 6.7 against 7.3-11.2.
constexpr std::size_t RECIPROCAL_EVERY = 4;
VELMORAD_FUSED_OPERATIONS(_mm512_fmadd_pd, _mm512_fnmadd_pd)
// Written on GCC's vectors rather than the 512-bit intrinsics, whose
// undefined pass-through operand GCC 12 warns about.
VARIANT_TARGET VELMORAD_INLINE std::uint32_t widest_high_word(const double* u) noexcept {
    typedef std::uint32_t Words __attribute__((vector_size(64)));
    typedef std::uint64_t Quads __attribute__((vector_size(64)));
    Words top{};
    for (std::size_t i = 0; i < STATE_LENGTH; i += LANES) {
        Words w;
        std::memcpy(&w, u + i, sizeof w);
        top = top > w ? top : w;
    }
    const Quads high = (Quads)top >> 32;
    __m256i halves[2];
    std::memcpy(halves, &high, sizeof halves);
    const __m256i h4 = _mm256_max_epu32(halves[0], halves[1]);
    __m128i h = _mm_max_epu32(_mm256_castsi256_si128(h4), _mm256_extracti128_si256(h4, 1));
    h = _mm_max_epu32(h, _mm_unpackhi_epi64(h, h));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(h));
}
#include VELMORAD_VARIANT_BODY
#undef VARIANT_FUSED
#undef VARIANT_TARGET
}  // namespace avx512

#undef VELMORAD_FUSED_OPERATIONS

#endif  // VELMORAD_KERNEL_X86

// This build's instances, in the order of KernelVariant.
constexpr KernelFunction BUILT_VARIANTS[] = {
    &baseline::run<baseline::VELMORAD_VARIANT_UPDATE>,
#if VELMORAD_KERNEL_X86
    &avx2::run<avx2::VELMORAD_VARIANT_UPDATE>,
    &avx512_256::run<avx512_256::VELMORAD_VARIANT_UPDATE>,
    &avx2_fma::run<avx2_fma::VELMORAD_VARIANT_UPDATE>,
    &avx512::run<avx512::VELMORAD_VARIANT_UPDATE>,
#else
    nullptr,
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
                  static_cast<std::size_t>(KernelVariant::avx512) == 4 &&
                  sizeof BUILT_VARIANTS / sizeof BUILT_VARIANTS[0] == VARIANT_COUNT,
              "one function per variant, in the order of KernelVariant");

// This build's instance for the variant, or null; whether the processor runs
// it is for the caller to know.
inline KernelFunction built_variant(KernelVariant variant) noexcept {
    return BUILT_VARIANTS[static_cast<std::size_t>(variant)];
}

// The update of these instances under its name, for choose_kernel.
inline KernelUpdate built_update(const char* name) noexcept { return KernelUpdate{name, BUILT_VARIANTS}; }

}  // namespace

}  // namespace velmorad
