// The bank's steps beyond delay_kernel's held inlet: a delay block whose
// inlet goes linearly over the step, and the continuously stirred tank of
// fixed volume, under a held or a linear inlet.  Pure C++: no interpreter
// calls, no allocation, no failure path.
//
// Everything but the move of the state is delay_kernel's (model/kernel.hpp):
// the cleaned inlet, the inlet flow floor, the targets and the cut of their
// products to 1e20, the immediate update when Te <= 1e-6, the cleaned state
// copy, the outlet flow floor, the outlet.  Each operation below is a single
// IEEE double operation rounded on its own; every vector variant gives the
// bits of the scalar sequence.
//
// Notation for one entry i: c0, c1 the cleaned inlet entries at the start
// and at the end of the step, Q0, Q1 the floored inlet flows, g0 = Q0 * c0
// and g1 = Q1 * c1 the targets (at the flow entry Q itself, at the carried
// entry c itself: the weight 1.0, as in delay_kernel), each cut to 0 above
// 1e20; x the old state.
//
// Linear block (a delay of time constant Te whose inlet flow and entries go
// linearly from the start to the end of the step; the exact solution of
// dx/dt = (g - x) / Te with g = Q c quadratic over the step), with h = dt /
// Te and E, W, K = decay_weights(h) (bank/exponential.hpp):
//     d = x - g0;  e = d * E;  s = g1 - g0;  w = s * W;
//     q = c1 - c0;  b = dq * q;  k = b * K;
//     x = ((g1 + e) - w) - k
// with dq = Q1 - Q0, except at the flow and carried entries, which are
// linear in themselves: there dq = +0.  A constant inlet (c0 = c1, Q0 = Q1)
// gives s = b = +0 and so the exponential update's bits exactly.
//
// Tanks (V dc/dt = Q (C - c), c the tank's concentration, C the inlet's;
// the outflow is the inflow): the state stays flow-weighted at the latest
// inlet flow, so first the old state is weighted anew: with Qs the floored
// flow of the old state and rho = Q1 / Qs (one division), x' = x * rho at
// every entry but the carried one (x' = x there: it is not flow-weighted).
// Then, with Te the tank's time constant V / Q1 (the caller's T):
//     Euler:        a = dt / Te (once per call);  x = x' + (g1 - x') * a
//     exponential:  x = g1 + (x' - g1) * E,  E = fixed_exp(-(dt / Te))
//     linear:       f0 = Q1 * c0 (cut as a target);  e = (x' - f0) * E;
//                   x = (g1 + e) - (g1 - f0) * W
// where for the linear tank E and W are made by the caller from the mean
// flow of the step (see bank_loops.cpp).  In every tank method the flow
// entry of the new state is then Q1 itself: the outflow is the inflow, bit
// for bit.
#pragma once

#include "model/kernel.hpp"

namespace velmorad {

enum class PlantMode : int {
    linear_block,
    tank_euler,
    tank_exponential,
    tank_linear,
};

struct PlantStep {
    const double* start;  // the inlet at the start of the step (linear modes)
    const double* end;    // the inlet at the end of the step
    PlantMode mode;
    double E, W, K;  // the step's weights (linear modes, tank_exponential)
};

// One step of one block or tank.  T is the time constant (V / Q1 for a
// tank), used for the immediate update's choice and by the Euler tank; x,
// y, step.start and step.end are separate buffers of 56 doubles.
void plant_kernel(double* x, const PlantStep& step, double T, double dt, double* y) noexcept;

// The variant's function (its `u` is a PlantStep, cast), or null, as
// kernel_variant_function: for tests and benchmarks.
KernelFunction plant_variant_function(KernelVariant variant) noexcept;

// The update, named "linear" in kernel_info(), and its choice: the variant
// the exponential update chose, as plant_step.cpp says why.
const KernelUpdate& plant_update() noexcept;
const KernelChoice& plant_choice() noexcept;

}  // namespace velmorad
