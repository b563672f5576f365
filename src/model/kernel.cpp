// The delay kernel.  One call is one explicit Euler step of
//     dx/dt = (g - x) / Te
// on the flow-weighted state x, where g is the flow-weighted inlet, followed by
// the conversion of the state back to per-unit-of-flow outlet values.
//
// The body lives in kernel_lanes.inc, written over packs of doubles, with
// the update as a policy (EulerUpdate here; the bank's exponential step is
// another); model/kernel_variants.hpp compiles it once per instruction set,
// and this file picks one at run time, per update: by VELMORAD_KERNEL, else
// by this processor's row of the table below, else by a short calibration.
// Each operation of the body is a single IEEE double operation, correctly
// rounded at every width, so every variant gives every entry exactly the
// scalar result.  What a call costs is its divisions: 56 by Te and 54 by Qo
// in the first-order update, 54 in the immediate one.  The rest (compares,
// masks, loads and stores, one pass, no working arrays) fits in beside them.
// The variants with FMA form the outlets' quotients from one reciprocal of
// Qo instead, by an exact quotient that gives the division's bits
// (kernel_lanes.inc proves it); the AVX2 variant without FMA keeps the
// divisions, for processors without FMA and as the oracle the tests hold
// the others against.
#include "model/kernel.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    Processor processor{};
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
    std::memcpy(features.processor.vendor, &ebx, 4);
    std::memcpy(features.processor.vendor + 4, &edx, 4);
    std::memcpy(features.processor.vendor + 8, &ecx, 4);
    features.processor.vendor[12] = '\0';
    if (highest_leaf < 1) return features;

    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    // Family and model as the manuals of both vendors combine them: the
    // extended family added to a base family of 15, the extended model put
    // above the base model for families 6 and 15 up.
    const unsigned base_family = (eax >> 8) & 0xf, base_model = (eax >> 4) & 0xf;
    features.processor.family = base_family == 0xf ? base_family + ((eax >> 20) & 0xff) : base_family;
    features.processor.model =
        base_family == 0x6 || base_family == 0xf ? (((eax >> 16) & 0xf) << 4) | base_model : base_model;
    if (highest_leaf < 7) return features;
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
        case KernelVariant::avx512:
            return cpu_features().avx512_256 && cpu_features().avx2 && cpu_features().fma;
#else
        case KernelVariant::avx2:
        case KernelVariant::avx512_256:
        case KernelVariant::avx2_fma:
        case KernelVariant::avx512:
            return false;
#endif
    }
    return false;
}

// The variants by processor and update.  Each variant kept is the fastest
// on some processor, for some update, and faster there than the next one
// down; where a processor is in no row, calibrate_kernel times the variants
// it runs.  A row holds for its vendor, its family and the models from
// model_low to model_high.
//
// avx512 (8 lanes, exact quotient): AMD family 0x1A (Zen 5), full-width
//   AVX-512, where vdivpd takes 4 cycles at every width, so that 8 lanes
//   halve the divisions' cost, for both updates.  One `make bench-kernel`
//   on a 15-CPU AMD EPYC, family 0x1A model 0x02, pinned to one CPU, load
//   average 0.5; median of 15 repeats x 8 stack placements, ns per call
//   (first-order / immediate; exponential first-order / immediate):
//     avx512        15.4 / 6.6    20.0 / 6.7
//     avx2-fma      22.2 / 10.5   30.6 / 10.5
//     avx2          26.5 / 12.7   28.5 / 12.7
//     avx512-256    27.0 / 16.9   31.7 / 16.7   (the old preference's choice)
//     sse2          52.0 / 25.2   47.6 / 25.2
//   avx512 / avx512-256 within each repeat: first-order 0.57 (quartiles
//   0.56-0.58), exponential 0.63 (0.62-0.64).  The immediate update's
//   median moves from 6.5 to 11.9 ns with the stack's placement alone.
//   The row holds for models 0x00-0x1F, the server parts of the measured
//   one's kind; the others of the family (some with narrower AVX-512
//   units) are not measured and calibrate.
// avx2_fma (4 lanes, exact quotient): AMD family 0x19 models 0x00-0x0F
//   (Zen 3, no AVX-512).  Best per call of three `make bench-kernel
//   --repeats 40` runs on a 15-CPU AMD EPYC (Zen 3), load average 0.8-2.4,
//   pinned to one CPU (first-order / immediate):
//     AVX2 with FMA   41.7-43.7 / 21.8-22.4 ns   325 / 201 instructions
//     AVX2            49.7-60.7 / 25.3-34.0 ns   351 / 263 instructions
//   (instructions per call counted by callgrind).  Since then the immediate
//   update shares its outlets between the divider and the reciprocal: 218
//   instructions, 0.80-0.90 of the AVX2 time within each repeat.  The
//   reciprocal spares 13 of the 28 divisions of a first-order call; what
//   made that pay is the selects on bit patterns, which moved the compares
//   off the pipes that multiply and divide, and the one test of the whole
//   inlet that lets a clean one skip its cleaning and, mostly, its cut.
// avx512_256 (4 lanes, mask registers, divisions): chosen by a 2.0 GHz
//   Xeon with AVX-512, whose row is not known (its family and model were
//   not kept; there calibrate_kernel decides).  Best per call of `make
//   bench-kernel`, five runs (first-order / immediate):
//     AVX-512 in 4 lanes  95-96 / 47-48 ns   selects in mask registers
//     AVX2                106-108 / 52-53 ns
//     SSE2 (baseline)     153-159 / 76-77 ns
//   Packs of 8 lanes by division took 128 / 64 ns there.  On Zen 5 it is
//   the slowest vector variant (the figures: 27.7-28.1 / 17.9-19.2
//   ns against avx2's 25.9-26.0 / 12.5-12.8): a select through a mask
//   register has 7 cycles of latency there against 5 for compare-and-AND.
//   A 4-lane AVX-512 variant with FMA measured no faster than avx2_fma on
//   Zen 5 and was not kept.
// avx2 (4 lanes, divisions): AVX2 without FMA, and the tests' oracle.
// baseline (SSE2): every x86-64 processor.
struct TableRow {
    const char* vendor;
    unsigned family;
    unsigned model_low, model_high;
    const char* update;
    KernelVariant variant;
};

constexpr TableRow TABLE[] = {
    {"AuthenticAMD", 0x1a, 0x00, 0x1f, "euler", KernelVariant::avx512},
    {"AuthenticAMD", 0x1a, 0x00, 0x1f, "exponential", KernelVariant::avx512},
    {"AuthenticAMD", 0x19, 0x00, 0x0f, "euler", KernelVariant::avx2_fma},
    {"AuthenticAMD", 0x19, 0x00, 0x0f, "exponential", KernelVariant::avx2_fma},
};

// A plant inlet and its state for the calibration: a handful of
// concentrations, the flow, a carried value; two of them alternate, so that
// the state keeps moving as in a simulation.
struct CalibrationVectors {
    alignas(64) double x[STATE_LENGTH];
    alignas(64) double u[2][STATE_LENGTH];
    alignas(64) double y[STATE_LENGTH];
};

void fill_calibration(CalibrationVectors& v) noexcept {
    for (std::size_t k = 0; k < 2; ++k) {
        for (std::size_t i = 0; i < STATE_LENGTH; ++i) v.u[k][i] = (i % 7 == 0) ? (3.0 + i) * (1.0 + 0.3 * k) : 0.0;
        v.u[k][FLOW_INDEX] = 20000.0 - 3000.0 * k;
        v.u[k][CARRY_INDEX] = 15.0;
    }
    for (std::size_t i = 0; i < STATE_LENGTH; ++i) v.x[i] = v.u[0][i] * v.u[0][FLOW_INDEX];
    v.x[FLOW_INDEX] = v.u[0][FLOW_INDEX];
    v.x[CARRY_INDEX] = v.u[0][CARRY_INDEX];
}

// Nanoseconds of `calls` chained calls of run (T = 0.1 d, dt = 1 min).
double time_chained(KernelFunction run, CalibrationVectors& v, int calls) noexcept {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < calls; ++n) run(v.x, v.u[n & 1], 0.1, 1.0 / 1440.0, v.y);
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(stop - start).count();
}

// VELMORAD_KERNEL's value, null when unset or empty.
const char* environment_value() noexcept {
    const char* value = std::getenv("VELMORAD_KERNEL");
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool variant_named(const char* name, KernelVariant* variant) noexcept {
    for (KernelVariant v : KERNEL_VARIANTS) {
        if (std::strcmp(kernel_variant_name(v), name) == 0) {
            *variant = v;
            return true;
        }
    }
    return false;
}

// delay_kernel calls through this pointer.  It starts at a stub that makes
// the choice, installs the chosen variant and runs it, so from the second call
// on a call costs one indirect jump.  Relaxed order is enough: every thread
// that sees the stub makes the same choice.
void choose_and_run(double* x, const double* u, double T, double dt, double* y) noexcept;

std::atomic<KernelFunction> active_kernel{&choose_and_run};

void choose_and_run(double* x, const double* u, double T, double dt, double* y) noexcept {
    const KernelFunction run = euler_choice().run;
    active_kernel.store(run, std::memory_order_relaxed);
    run(x, u, T, dt, y);
}

}  // namespace

bool kernel_variant_runs_here(KernelVariant variant) noexcept {
    return runs_here(variant) && built_variant(variant) != nullptr;
}

KernelFunction kernel_variant_function(KernelVariant variant) noexcept {
    return runs_here(variant) ? built_variant(variant) : nullptr;
}

const Processor& this_processor() noexcept {
#if VELMORAD_KERNEL_X86
    return cpu_features().processor;
#else
    static const Processor none{};
    return none;
#endif
}

bool table_variant(const Processor& processor, const char* update, KernelVariant* variant) noexcept {
    for (const TableRow& row : TABLE) {
        if (std::strcmp(row.vendor, processor.vendor) == 0 && row.family == processor.family &&
            row.model_low <= processor.model && processor.model <= row.model_high &&
            std::strcmp(row.update, update) == 0) {
            *variant = row.variant;
            return true;
        }
    }
    return false;
}

// Three rounds of 16 chained calls per variant, in a rotating order, after
// one call each to warm its code; the least time of each variant's rounds
// decides.  A prototype of this picked the fastest variant in 120 of 120
// fresh processes, idle and beside a busy loop, for about 14 us beyond the
// first call.
KernelVariant calibrate_kernel(const KernelUpdate& update) noexcept {
    KernelVariant candidates[VARIANT_COUNT];
    std::size_t count = 0;
    for (KernelVariant v : KERNEL_VARIANTS) {
        if (runs_here(v) && update.built[static_cast<std::size_t>(v)] != nullptr) candidates[count++] = v;
    }
    if (count == 0) return KernelVariant::baseline;
    CalibrationVectors vectors;
    fill_calibration(vectors);
    double best[VARIANT_COUNT];
    for (std::size_t k = 0; k < count; ++k) {
        time_chained(update.built[static_cast<std::size_t>(candidates[k])], vectors, 1);
        best[k] = 1e300;
    }
    constexpr int ROUNDS = 3, CALLS = 16;
    for (int round = 0; round < ROUNDS; ++round) {
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t k = (j + static_cast<std::size_t>(round)) % count;
            const double t = time_chained(update.built[static_cast<std::size_t>(candidates[k])], vectors, CALLS);
            if (t < best[k]) best[k] = t;
        }
    }
    std::size_t fastest = 0;
    for (std::size_t k = 1; k < count; ++k) {
        if (best[k] < best[fastest]) fastest = k;
    }
    return candidates[fastest];
}

KernelChoice choose_kernel(const KernelUpdate& update) noexcept {
    const auto function_of = [&update](KernelVariant v) { return update.built[static_cast<std::size_t>(v)]; };
    KernelVariant variant = KernelVariant::baseline;
    if (const char* value = environment_value()) {
        if (variant_named(value, &variant) && runs_here(variant) && function_of(variant) != nullptr)
            return {variant, function_of(variant), ChoiceHow::environment};
    }
    if (table_variant(this_processor(), update.name, &variant) && runs_here(variant) &&
        function_of(variant) != nullptr)
        return {variant, function_of(variant), ChoiceHow::table};
    variant = calibrate_kernel(update);
    return {variant, function_of(variant), ChoiceHow::calibration};
}

bool kernel_environment_problem(char* message, std::size_t size) noexcept {
    const char* value = environment_value();
    if (value == nullptr) return false;
    KernelVariant variant = KernelVariant::baseline;
    if (variant_named(value, &variant) && kernel_variant_runs_here(variant)) return false;
    if (size == 0) return true;
    int used = std::snprintf(message, size, "VELMORAD_KERNEL=%s: %s; the variants this processor runs:", value,
                             variant_named(value, &variant) ? "this processor cannot run that kernel variant"
                                                            : "no kernel variant has that name");
    for (KernelVariant v : KERNEL_VARIANTS) {
        if (used < 0 || static_cast<std::size_t>(used) >= size) break;
        if (kernel_variant_runs_here(v))
            used += std::snprintf(message + used, size - static_cast<std::size_t>(used), " %s",
                                  kernel_variant_name(v));
    }
    return true;
}

const char* choice_how_name(ChoiceHow how) noexcept {
    switch (how) {
        case ChoiceHow::table:
            return "table";
        case ChoiceHow::calibration:
            return "calibration";
        case ChoiceHow::environment:
            return "environment";
    }
    return "?";
}

const KernelUpdate& euler_update() noexcept {
    static const KernelUpdate update = built_update("euler");
    return update;
}

const KernelChoice& euler_choice() noexcept {
    static const KernelChoice chosen = choose_kernel(euler_update());
    return chosen;
}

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
        case KernelVariant::avx512:
            return "avx512";
    }
    return "?";
}

KernelVariant selected_kernel_variant() noexcept {
    const KernelChoice& chosen = euler_choice();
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
