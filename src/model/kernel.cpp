// The delay kernel.  One call is one explicit Euler step of
//     dx/dt = (g - x) / Te
// on the flow-weighted state x, where g is the flow-weighted inlet, followed by
// the conversion of the state back to per-unit-of-flow outlet values.
//
// The body lives in kernel_lanes.inc, written over packs of doubles; this
// file compiles it once per instruction set and picks one at run time.  Each
// operation of the body is a single IEEE double operation, correctly rounded
// at every width, so every variant gives every entry exactly the scalar
// result.  What a call costs is its divisions: 56 by Te and 54 by Qo in the
// first-order update, 54 in the immediate one.  The rest (compares, masks,
// loads and stores, one pass, no working arrays) fits in beside them, in
// full with AVX-512 and in part with narrower sets (see the preference order
// below).
#include "model/kernel.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__GNUC__)
#define VELMORAD_INLINE __attribute__((always_inline)) inline
#define VELMORAD_NOINLINE __attribute__((noinline))
#else
#define VELMORAD_INLINE inline
#define VELMORAD_NOINLINE
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VELMORAD_KERNEL_X86 1
#else
#define VELMORAD_KERNEL_X86 0
#endif

namespace velmorad {

namespace {

namespace baseline {
#if defined(__GNUC__)
typedef double Pack __attribute__((vector_size(16)));
constexpr std::size_t LANES = 2;
#else
typedef double Pack;
constexpr std::size_t LANES = 1;
#endif
#define VARIANT_TARGET
#include "model/kernel_lanes.inc"
#undef VARIANT_TARGET
}  // namespace baseline

#if VELMORAD_KERNEL_X86

// No variant enables FMA: a fused multiply-add would round once where the
// rules round twice.

namespace avx2 {
typedef double Pack __attribute__((vector_size(32)));
constexpr std::size_t LANES = 4;
#define VARIANT_TARGET __attribute__((target("avx2")))
#include "model/kernel_lanes.inc"
#undef VARIANT_TARGET
}  // namespace avx2

namespace avx512_256 {
typedef double Pack __attribute__((vector_size(32)));
constexpr std::size_t LANES = 4;
#define VARIANT_TARGET __attribute__((target("avx512f,avx512vl,avx512dq")))
#include "model/kernel_lanes.inc"
#undef VARIANT_TARGET
}  // namespace avx512_256

bool has_avx512() noexcept {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq");
}

#endif  // VELMORAD_KERNEL_X86

// Whether this build contains the variant and this processor runs it.  The
// feature tests also check that the operating system saves the vector
// registers.
bool runs_here(KernelVariant variant) noexcept {
    switch (variant) {
        case KernelVariant::baseline:
            return true;
#if VELMORAD_KERNEL_X86
        case KernelVariant::avx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
        case KernelVariant::avx512_256:
            __builtin_cpu_init();
            return has_avx512();
#else
        case KernelVariant::avx2:
        case KernelVariant::avx512_256:
            return false;
#endif
    }
    return false;
}

KernelFunction variant_function(KernelVariant variant) noexcept {
    switch (variant) {
        case KernelVariant::baseline:
            return baseline::run;
#if VELMORAD_KERNEL_X86
        case KernelVariant::avx2:
            return avx2::run;
        case KernelVariant::avx512_256:
            return avx512_256::run;
#else
        case KernelVariant::avx2:
        case KernelVariant::avx512_256:
            return nullptr;
#endif
    }
    return nullptr;
}

// Preference order.  Divisions are what this kernel spends its time on, and a
// divider delivers about as many quotients per cycle at every width; what the
// wider instruction sets win is room beside the divisions for the cleaning
// and the selects.  Best per call of `make bench-kernel`, five runs on a
// 2.0 GHz Xeon with AVX-512 (first-order / immediate update):
//     AVX-512 in 4 lanes  95-96 / 47-48 ns   selects in mask registers
//     AVX2                106-108 / 52-53 ns
//     SSE2 (baseline)     153-159 / 76-77 ns
//     the divisions alone 93-94 / 46 ns
// Packs of 8 lanes took 128 / 64 ns there, slower than 4, so the kernel has
// no 512-bit variant.  Each variant kept is the one chosen on some x86-64
// processor (AVX2 on those without AVX-512) and faster than the next one
// down.
constexpr KernelVariant PREFERENCE[] = {
    KernelVariant::avx512_256,
    KernelVariant::avx2,
    KernelVariant::baseline,
};

KernelVariant choose_variant() noexcept {
    for (KernelVariant variant : PREFERENCE) {
        if (runs_here(variant)) return variant;
    }
    return KernelVariant::baseline;
}

struct Selection {
    KernelVariant variant;
    KernelFunction run;
};

const Selection& selection() noexcept {
    static const Selection chosen = [] {
        const KernelVariant variant = choose_variant();
        return Selection{variant, variant_function(variant)};
    }();
    return chosen;
}

// delay_kernel calls through this pointer.  It starts at a stub that makes
// the choice, installs the chosen variant and runs it, so from the second call
// on a call costs one indirect jump.  Relaxed order is enough: every thread
// that sees the stub makes the same choice.
void choose_and_run(double* x, const double* u, double T, double dt, double* y) noexcept;

std::atomic<KernelFunction> active_kernel{&choose_and_run};

void choose_and_run(double* x, const double* u, double T, double dt, double* y) noexcept {
    const KernelFunction run = selection().run;
    active_kernel.store(run, std::memory_order_relaxed);
    run(x, u, T, dt, y);
}

}  // namespace

void delay_kernel(double* x, const double* u, double T, double dt, double* y) noexcept {
    active_kernel.load(std::memory_order_relaxed)(x, u, T, dt, y);
}

const char* kernel_variant_name(KernelVariant variant) noexcept {
    switch (variant) {
        case KernelVariant::baseline:
#if VELMORAD_KERNEL_X86
            return "sse2";
#else
            return "generic";
#endif
        case KernelVariant::avx2:
            return "avx2";
        case KernelVariant::avx512_256:
            return "avx512-256";
    }
    return "?";
}

KernelFunction kernel_variant_function(KernelVariant variant) noexcept {
    return runs_here(variant) ? variant_function(variant) : nullptr;
}

KernelVariant selected_kernel_variant() noexcept {
    const Selection& chosen = selection();
    active_kernel.store(chosen.run, std::memory_order_relaxed);
    return chosen.variant;
}

}  // namespace velmorad
