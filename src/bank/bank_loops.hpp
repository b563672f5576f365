// The stepping loops of a bank of delay blocks: S independent lines, each of
// B blocks in series, stepped over K steps of an inlet series.  Pure C++:
// no interpreter calls, no allocation, no failure path.
//
// Within one step the outlet of block b is the inlet of block b + 1 of the
// same line, exactly as if each block's step were called in turn by hand:
// the loops only move data between the same kernel calls, so every state
// and outlet has the bits of those calls.
#pragma once

#include <atomic>
#include <cstddef>

#include "bank/plant_step.hpp"
#include "model/kernel.hpp"

namespace velmorad::bank {

// The bank's own storage: states x[S][B][56] and time constants T[S][B],
// both contiguous and aligned for doubles.
//
// A bank of stirred tanks of fixed volume has volumes V[S][B] as well: each
// step of each tank then goes with T = V / Q, Q the floored flow of that
// tank's inlet at the end of the step, and that T is written to step_T (the
// bank's T) for the tank, so T always holds the time constants of the latest
// step.  Tanks and linear blocks step through plant_kernel (plant_step.hpp)
// in `mode`, the others through the kernel given to the loops.
struct BankData {
    double* x = nullptr;
    const double* T = nullptr;
    std::size_t lines = 0;   // S
    std::size_t blocks = 0;  // B
    const double* V = nullptr;  // null: the time constants T are fixed
    double* step_T = nullptr;   // with V: where each block's T of its step goes
    bool plant = false;         // steps go through plant_kernel, in `mode`
    PlantMode mode = PlantMode::linear_block;
    // Linear modes: each line's inlet of the step before the call's first
    // (when known; else that step holds its inlet), [S][56]; the loops
    // leave there each line's inlet of its last step.
    double* last_inlet = nullptr;
    bool last_inlet_known = false;
};

inline bool is_linear(PlantMode m) { return m == PlantMode::linear_block || m == PlantMode::tank_linear; }

// Where a call reads its inlets and step lengths and writes its outlets.
// Strides are in bytes and may be zero (an inlet or a dt shared by every
// line or step) or negative.  Inlet entries may lie anywhere (any stride,
// any alignment); an outlet vector's 56 entries are contiguous, but need not
// be aligned.
struct SeriesData {
    std::size_t steps = 0;  // K
    const char* inlet = nullptr;
    std::ptrdiff_t inlet_step = 0, inlet_line = 0, inlet_entry = 0;
    const char* dt = nullptr;
    std::ptrdiff_t dt_step = 0, dt_line = 0;
    char* out = nullptr;
    std::ptrdiff_t out_step = 0, out_line = 0, out_block = 0;
    bool every_block = false;  // write every block's outlet, not only the last one's
    // Only every `every`-th step's outlets are written: the outlets of step
    // k of the series (counted from 0, the series starting at step
    // first_step of the call) go to row k / every of out when
    // (k + 1) % every == 0, and the others to a buffer here.
    std::size_t every = 1;
    std::size_t first_step = 0;
    // When not null, an outlet row holds only the entries entries[0 ...
    // entry_count), in that order; else all 56.
    const std::size_t* entries = nullptr;
    std::size_t entry_count = STATE_LENGTH;
    // When not null (tanks of fixed volume under the Euler method), set when a
    // block's T = V / Q of some step gives dt > 2 Te: the step is outside
    // the explicit update's stable range.
    std::atomic<bool>* euler_too_long = nullptr;
};

// Steps lines [first, end) through the whole series, in runs of a few
// dozen steps over all those lines, so that inlets and outlets are read and
// written in the order they lie in memory, and a run's states stay in the
// cache when they fit.
// The caller guarantees that the outlets overlap neither each other, nor the
// inlets, the step lengths or the bank's storage.
void run_lines(const BankData& bank, const SeriesData& series, KernelFunction kernel,
               std::size_t first, std::size_t end) noexcept;

// Below this many block-steps per thread a thread costs more than it gains.
// Measured by
//   python bench/constants.py threads
// (µs per call of W block-steps on 1, 2, 4, 8 and 15 threads; 15 CPUs, load
// average 6): the fastest count gave each thread 500 to 1100 block-steps
// for W up to 16000 (at W = 4000, 2 threads 167 µs, 4 threads 146 µs), so
// 1000 would be 5 to 25 % faster at those sizes on this machine; on a busy
// machine fewer threads wait less.  Kept at 2000 until measured idle.
constexpr std::size_t BLOCK_STEPS_PER_THREAD = 2000;

// Threads worth using for a call: one per BLOCK_STEPS_PER_THREAD block-steps,
// at most one per line and at most `available`, at least one.
std::size_t threads_for(std::size_t lines, std::size_t blocks, std::size_t steps,
                        std::size_t available) noexcept;

// Steps every line, split over `threads` threads of the shared worker pool
// (the calling thread is one of them).  Lines go out in chunks, taken in
// turn by whichever thread is free, so a thread the machine holds back
// delays the call by one chunk at most.  The split never changes a bit.
void run_bank(const BankData& bank, const SeriesData& series, KernelFunction kernel,
              std::size_t threads) noexcept;

}  // namespace velmorad::bank
