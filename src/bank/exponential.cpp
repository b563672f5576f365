// PLACEHOLDER: a plain version of the exponential update, to be replaced by
// the fixed-operation one.  It keeps delay_kernel's cleaning rules.
#include "bank/exponential.hpp"

#include <cmath>

#include "model/kernel.hpp"

namespace velmorad {

namespace {

bool usable(double v) { return v >= -VALUE_LIMIT && v <= VALUE_LIMIT; }
double cleaned(double v) { return usable(v) ? v : 0.0; }

}  // namespace

double fixed_exp(double v) noexcept { return std::exp(v); }

void exponential_kernel(double* x, const double* u, double T, double dt, double* y) noexcept {
    const double Te = (!usable(T) || T == 0.0) ? DEFAULT_TIME_CONSTANT : T;
    double c[STATE_LENGTH];
    for (std::size_t i = 0; i < STATE_LENGTH; ++i) {
        c[i] = cleaned(u[i]);
        if (i != FLOW_INDEX && c[i] < 0.0) c[i] = 0.0;
    }
    const double Q = c[FLOW_INDEX] >= FLOW_FLOOR ? c[FLOW_INDEX] : FLOW_FLOOR;
    double g[STATE_LENGTH];
    for (std::size_t i = 0; i < STATE_LENGTH; ++i) g[i] = Q * c[i];
    g[FLOW_INDEX] = Q;
    g[CARRY_INDEX] = c[CARRY_INDEX];
    if (Te > MIN_TIME_CONSTANT) {
        const double decay = fixed_exp(-(dt / Te));
        for (std::size_t i = 0; i < STATE_LENGTH; ++i) {
            const double target = (i == FLOW_INDEX || i == CARRY_INDEX) ? g[i] : cleaned(g[i]);
            x[i] = target + (x[i] - target) * decay;
        }
    } else {
        for (std::size_t i = 0; i < STATE_LENGTH; ++i) x[i] = g[i];
    }
    double s[STATE_LENGTH];
    for (std::size_t i = 0; i < STATE_LENGTH; ++i)
        s[i] = (x[i] >= STATE_FLOOR && x[i] <= VALUE_LIMIT) ? x[i] : 0.0;
    const double Qo = s[FLOW_INDEX] >= FLOW_FLOOR ? s[FLOW_INDEX] : FLOW_FLOOR;
    for (std::size_t i = 0; i < STATE_LENGTH; ++i) y[i] = s[i] / Qo;
    y[FLOW_INDEX] = Qo;
    y[CARRY_INDEX] = s[CARRY_INDEX];
}

}  // namespace velmorad
