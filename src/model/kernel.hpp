// The delay kernel: one explicit Euler step of a first-order, flow-weighted
// delay over the 56-entry ASM2d state vector.  Pure C++: no interpreter calls,
// no allocation, no failure path.
#pragma once

#include <cstddef>

namespace velmorad {

constexpr std::size_t STATE_LENGTH = 56;
constexpr std::size_t FLOW_INDEX = 37;   // flow; every other quantity is weighted by it
constexpr std::size_t CARRY_INDEX = 38;  // carried through without flow weighting

constexpr double VALUE_LIMIT = 1e20;
constexpr double FLOW_FLOOR = 1e-6;
constexpr double MIN_TIME_CONSTANT = 1e-6;
constexpr double DEFAULT_TIME_CONSTANT = 1.0;
constexpr double STATE_FLOOR = 1e-10;

// Advances the block state x (flow-weighted, read and written) towards the
// flow-weighted inlet u (per unit of flow, read only) with time constant T over
// a step dt, both in days, and writes all 56 entries of the outlet y.
// Every pointer addresses STATE_LENGTH contiguous doubles.  The inlet is read in
// full before anything is written and y is written last, from a copy of the
// state, so buffers that overlap, in full or in part, give defined (if
// meaningless) results.
//
// The call goes to the fastest variant below that this processor runs, chosen
// on the first call and kept; every variant gives the same bits.
void delay_kernel(double* x, const double* u, double T, double dt, double* y) noexcept;

using KernelFunction = void (*)(double* x, const double* u, double T, double dt, double* y) noexcept;

// One step of `kernel` on copies of x, u and y, which may then lie anywhere
// (misaligned, or overlapping each other): the kernel sees three separate,
// aligned vectors, and x and y are written back last.  The arithmetic, and
// so every bit, is that of the kernel on separate vectors.
void run_kernel_on_copies(KernelFunction kernel, void* x, const void* u, double T, double dt,
                          void* y) noexcept;

// The kernel is one source compiled for several instruction sets.  Only the
// baseline exists on every build; the others exist on x86 builds with GCC or
// Clang.
enum class KernelVariant {
    baseline,    // the build's default target, 2 lanes: SSE2 on x86-64, NEON on arm64
                 // (1 lane with compilers that lack GCC's vector types)
    avx2,        // AVX2, 4 lanes
    avx512_256,  // AVX-512 F/VL/DQ, 4 lanes with mask registers
    avx2_fma,    // AVX2 and FMA, 4 lanes, the outlets' quotients by reciprocal
    avx512,      // AVX-512 F/VL/DQ with FMA, 8 lanes, the outlets' quotients by reciprocal
};

constexpr KernelVariant KERNEL_VARIANTS[] = {
    KernelVariant::baseline,
    KernelVariant::avx2,
    KernelVariant::avx512_256,
    KernelVariant::avx2_fma,
    KernelVariant::avx512,
};

constexpr std::size_t VARIANT_COUNT = sizeof KERNEL_VARIANTS / sizeof KERNEL_VARIANTS[0];

// A short name for reports and for VELMORAD_KERNEL, such as "avx2".
const char* kernel_variant_name(KernelVariant variant) noexcept;

// Whether this build contains the variant and this processor (and its
// operating system) runs it.
bool kernel_variant_runs_here(KernelVariant variant) noexcept;

// The Euler update's function of the variant if it runs here, else null.
// Any such function may be called directly in place of delay_kernel.
KernelFunction kernel_variant_function(KernelVariant variant) noexcept;

// An update policy compiled for every variant (model/kernel_variants.hpp):
// its name, as the bank's method names it, and this build's instance per
// variant, in the order of KernelVariant (null where the build lacks it).
struct KernelUpdate {
    const char* name;
    const KernelFunction* built;  // VARIANT_COUNT entries
};

// How a variant was chosen for an update.
enum class ChoiceHow {
    table,        // this processor's row of the table in kernel.cpp
    calibration,  // timed at first use, the processor being in no row
    environment,  // VELMORAD_KERNEL named it
};

const char* choice_how_name(ChoiceHow how) noexcept;

struct KernelChoice {
    KernelVariant variant;
    KernelFunction run;
    ChoiceHow how;
};

// The variant an update runs on this processor: the one VELMORAD_KERNEL
// names, if it names one that runs here; else the one the table gives this
// processor for the update, if it runs here; else the fastest of a short
// timing of every variant that runs here.  Not cached: each update keeps
// its own choice (euler_choice() below, exponential_choice() ...).
// Choosing never changes a bit, only the time.
KernelChoice choose_kernel(const KernelUpdate& update) noexcept;

// The calibration alone: the variant of the update that ran fastest over a
// few rounds of chained calls, among those that run here.
KernelVariant calibrate_kernel(const KernelUpdate& update) noexcept;

// The processor as CPUID names it: vendor string (12 characters), family
// and model as the manuals combine them (base plus extended).  Zeros and
// an empty vendor off x86.
struct Processor {
    char vendor[13];
    unsigned family;
    unsigned model;
};

const Processor& this_processor() noexcept;

// The table's variant for the update on such a processor, or false when no
// row holds it.  Whether it runs here is for the caller to check.
bool table_variant(const Processor& processor, const char* update, KernelVariant* variant) noexcept;

// VELMORAD_KERNEL, when set and not empty.  Then, unless it names a variant
// that runs here, writes one line saying so (the variable, its value, the
// variants that run here) into message and returns true, for the modules
// to refuse their import with; else returns false.  With such a value the
// choice above ignores the variable.
bool kernel_environment_problem(char* message, std::size_t size) noexcept;

// The Euler update (delay_kernel's) and its choice, made on first use.
const KernelUpdate& euler_update() noexcept;
const KernelChoice& euler_choice() noexcept;

// The variant that delay_kernel calls: euler_choice().variant.  Makes the
// choice if no call has made it yet, so it may also serve to choose up front.
KernelVariant selected_kernel_variant() noexcept;

}  // namespace velmorad
