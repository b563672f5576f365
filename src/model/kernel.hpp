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
};

constexpr KernelVariant KERNEL_VARIANTS[] = {
    KernelVariant::baseline,
    KernelVariant::avx2,
    KernelVariant::avx512_256,
    KernelVariant::avx2_fma,
};

// A short name for reports, such as "avx2".
const char* kernel_variant_name(KernelVariant variant) noexcept;

// The variant's function if this build contains it and this processor can run
// it, else null.  Any such function may be called directly in place of
// delay_kernel.
KernelFunction kernel_variant_function(KernelVariant variant) noexcept;

// The variant that delay_kernel calls.  Makes the choice if no call has made
// it yet, so it may also serve to choose up front.
KernelVariant selected_kernel_variant() noexcept;

}  // namespace velmorad
