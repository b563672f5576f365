// The kernel's scalar rules, as the bank applies them outside the kernel:
// the flow-weighted state an inlet gives, the outlet a state gives, the
// effective time constant, and the time constant of a tank of fixed volume.
// Pure C++: no interpreter calls, no allocation, no failure path.
//
// Each rule is the one of model/kernel_lanes.inc written for one entry,
// every operation rounded on its own, so its results have the kernel's bits.
#pragma once

#include <cstddef>

#include "model/kernel.hpp"

namespace velmorad::bank {

// Not NaN and within [-1e20, 1e20]; both comparisons are false for NaN.
inline bool is_usable(double v) noexcept { return (v >= -VALUE_LIMIT) & (v <= VALUE_LIMIT); }

// The T the kernel steps with: an unusable or zero T gives the default.
inline double effective_time_constant(double T) noexcept {
    return (is_usable(T) & (T != 0.0)) ? T : DEFAULT_TIME_CONSTANT;
}

// A flow kept within [1e-6, 1e20], else the floor: the inlet flow Q the
// kernel weights with, and the outlet flow Qo it divides by.
inline double floored_flow(double q) noexcept {
    return ((q >= FLOW_FLOOR) & (q <= VALUE_LIMIT)) ? q : FLOW_FLOOR;
}

// An inlet entry as the kernel weights it: within [0, 1e20], else +0.0.
inline double cleaned_inlet(double v) noexcept { return ((v >= 0.0) & (v <= VALUE_LIMIT)) ? v : 0.0; }

// A state entry as the outlet divides it: within [1e-10, 1e20], else +0.0.
inline double cleaned_state(double v) noexcept {
    return ((v >= STATE_FLOOR) & (v <= VALUE_LIMIT)) ? v : 0.0;
}

// The time constant of a tank of volume V for the inlet u: V / Q.
inline double volume_time_constant(double V, const double* u) noexcept {
    return V / floored_flow(u[FLOW_INDEX]);
}

// Whether the explicit Euler step with time constant T over dt leaves its
// range where it follows its target without overshoot, dt > Te (beyond 2 Te
// it grows).  An immediate update (Te <= 1e-6) cannot overshoot,
// and NaN compares false.
inline bool euler_step_too_long(double T, double dt) noexcept {
    const double Te = effective_time_constant(T);
    return (Te > MIN_TIME_CONSTANT) & (dt > Te);
}

// The state a block takes by an immediate update with the inlet u, which is
// the target of every update: Q * c[i], with Q at FLOW_INDEX and the cleaned
// carried value at CARRY_INDEX.  Products above 1e20 stay as they are, as
// the immediate update stores them.  x and u may be the same vector.
void flow_weighted(const double* u, double* x) noexcept;

// The outlet the kernel writes for the state x: Qo = the floored flow of x,
// every other entry cleaned and divided by Qo, the carried value cleaned
// only.  x and y may be the same vector.
void concentrations(const double* x, double* y) noexcept;

}  // namespace velmorad::bank
