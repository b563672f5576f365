// The exponential update of a delay block: the exact solution of
//     dx/dt = (g - x) / Te
// for an inlet held over the step, x <- g + (x - g) * exp(-dt / Te), with the
// cleaning rules of delay_kernel.  Stable for any dt.
//
// PLACEHOLDER until the fixed-operation exponential lands: same names and
// signatures, simple body.
#pragma once

namespace velmorad {

// exp(v) in fixed operations, the same bits on every machine.
double fixed_exp(double v) noexcept;

// delay_kernel's signature and cleaning rules with the exponential update.
void exponential_kernel(double* x, const double* u, double T, double dt, double* y) noexcept;

}  // namespace velmorad
