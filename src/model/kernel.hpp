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
// state, so aliased buffers give defined (if meaningless) results.
void delay_kernel(double* x, const double* u, double T, double dt, double* y) noexcept;

}  // namespace velmorad
