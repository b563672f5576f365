// The delay kernel.  One call is one explicit Euler step of
//     dx/dt = (g - x) / Te
// on the flow-weighted state x, where g is the flow-weighted inlet, followed by
// the conversion of the state back to per-unit-of-flow outlet values.
//
// The body lives in kernel_lanes.inc, written over packs of doubles, with
// the update as a policy (EulerUpdate here; the bank's exponential step is
// another); model/kernel_variants.hpp compiles it once per instruction set,
// and this file picks one at run time, for both updates.  Each operation of
// the body is a single IEEE double operation, correctly rounded at every
// width, so every variant gives every entry exactly the scalar result.  What
// a call costs is its divisions: 56 by Te and 54 by Qo in the first-order
// update, 54 in the immediate one.  The rest (compares, masks, loads and
// stores, one pass, no working arrays) fits in beside them, in full with
// AVX-512 and in part with narrower sets (see the preference order below).
// The AVX2 variant with FMA forms the first-order updates' 54 outlet
// quotients from one reciprocal of Qo instead, by an exact quotient that
// gives the division's bits (kernel_lanes.inc proves it); the AVX2 variant
// without FMA keeps the divisions, for processors without FMA and as the
// oracle the tests hold the other against.
#include "model/kernel.hpp"

#include <cstdint>
#include <cstring>

#include <atomic>

#define VELMORAD_VARIANT_BODY "model/kernel_lanes.inc"
#define VELMORAD_VARIANT_UPDATE EulerUpdate
#include "model/kernel_variants.hpp"

#if VELMORAD_KERNEL_X86
#include <cpuid.h>
#endif

namespace velmorad {

namespace {

#if VELMORAD_KERNEL_X86

// What this processor and its operating system offer, read with CPUID and
// XGETBV directly.  The compilers' own helpers (__builtin_cpu_supports) need
// their run-time library's feature table, and not every toolchain fills it
// in: one that answers "no" to everything would leave every processor on the
// baseline.  This code is the same under every compiler.
struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;         // the fused multiply-add of 256-bit packs
    bool avx512_256 = false;  // AVX-512 F, VL and DQ
};

// XCR0, the register of the state components the operating system saves on a
// context switch.  Only to be read when CPUID says OSXSAVE.
std::uint64_t extended_control_register_0() noexcept {
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t{high} << 32) | low;
}

CpuFeatures read_cpu_features() noexcept {
    CpuFeatures features;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return features;
    const unsigned highest_leaf = eax;
    if (highest_leaf < 7) return features;

    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    constexpr unsigned FMA = 1u << 12, OSXSAVE = 1u << 27, AVX = 1u << 28;
    if ((ecx & (OSXSAVE | AVX)) != (OSXSAVE | AVX)) return features;
    const bool fma = (ecx & FMA) != 0;
    const std::uint64_t xcr0 = extended_control_register_0();
    // SSE and AVX state (XMM and the upper halves of YMM); for AVX-512 also
    // the mask registers, the upper halves of ZMM0-15 and ZMM16-31.
    constexpr std::uint64_t YMM_STATE = 0x6, ZMM_STATE = 0xe0;
    if ((xcr0 & YMM_STATE) != YMM_STATE) return features;

    __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx);
    constexpr unsigned AVX2 = 1u << 5, AVX512F = 1u << 16, AVX512DQ = 1u << 17, AVX512VL = 1u << 31;
    features.avx2 = (ebx & AVX2) != 0;
    features.fma = fma;
    features.avx512_256 = (xcr0 & ZMM_STATE) == ZMM_STATE &&
                          (ebx & (AVX512F | AVX512DQ | AVX512VL)) == (AVX512F | AVX512DQ | AVX512VL);
    return features;
}

const CpuFeatures& cpu_features() noexcept {
    static const CpuFeatures features = read_cpu_features();
    return features;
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
            return cpu_features().avx2;
        case KernelVariant::avx512_256:
            return cpu_features().avx512_256;
        case KernelVariant::avx2_fma:
            return cpu_features().avx2 && cpu_features().fma;
#else
        case KernelVariant::avx2:
        case KernelVariant::avx512_256:
        case KernelVariant::avx2_fma:
            return false;
#endif
    }
    return false;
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
// down, and AVX2 with FMA is the choice where AVX2 and FMA meet and no
// AVX-512 does: best per call of three `make bench-kernel --repeats 40`
// runs on a 15-CPU AMD EPYC (Zen 3), load average 0.8-2.4, pinned to one
// CPU (first-order / immediate):
//     AVX2 with FMA   41.7-43.7 / 21.8-22.4 ns   325 / 201 instructions
//     AVX2            49.7-60.7 / 25.3-34.0 ns   351 / 263 instructions
// (instructions per call counted by callgrind).  Since then the immediate
// update shares its outlets between the divider and the reciprocal: 218
// instructions, 0.80-0.90 of the AVX2 time within each repeat (five runs,
// against 0.85-0.95 before).  The reciprocal spares 13
// of the 28 divisions of a first-order call; what made that pay is the
// selects on bit patterns, which moved the compares off the pipes that
// multiply and divide, and the one test of the whole inlet that lets a
// clean one skip its cleaning and, mostly, its cut.  AVX-512 keeps the
// divisions.
constexpr KernelVariant PREFERENCE[] = {
    KernelVariant::avx512_256,
    KernelVariant::avx2_fma,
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
        return Selection{variant, built_variant(variant)};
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
        case KernelVariant::avx2_fma:
            return "avx2-fma";
    }
    return "?";
}

KernelFunction kernel_variant_function(KernelVariant variant) noexcept {
    return runs_here(variant) ? built_variant(variant) : nullptr;
}

KernelVariant selected_kernel_variant() noexcept {
    const Selection& chosen = selection();
    active_kernel.store(chosen.run, std::memory_order_relaxed);
    return chosen.variant;
}

// Out of line, so that the ordinary calls carry no copies in their frames
// (DelayBlock.step: 382 against 393 ns a step with the copies inlined;
// bench/step.py, best of 5 interleaved runs).
[[gnu::noinline]] void run_kernel_on_copies(KernelFunction kernel, void* x, const void* u, double T,
                                            double dt, void* y) noexcept {
    double state[STATE_LENGTH], inlet[STATE_LENGTH], outlet[STATE_LENGTH];
    std::memcpy(inlet, u, sizeof inlet);
    std::memcpy(state, x, sizeof state);
    kernel(state, inlet, T, dt, outlet);
    std::memcpy(x, state, sizeof state);
    std::memcpy(y, outlet, sizeof outlet);
}

}  // namespace velmorad
