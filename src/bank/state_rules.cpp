#include "bank/state_rules.hpp"

namespace velmorad::bank {

void flow_weighted(const double* u, double* x) noexcept {
    // The inlet is read in full first, so that x may be u.
    double c[STATE_LENGTH];
    for (std::size_t i = 0; i < STATE_LENGTH; ++i) c[i] = cleaned_inlet(u[i]);
    const double Q = floored_flow(u[FLOW_INDEX]);
    for (std::size_t i = 0; i < STATE_LENGTH; ++i) x[i] = Q * c[i];
    x[FLOW_INDEX] = Q;
    x[CARRY_INDEX] = c[CARRY_INDEX];
}

void concentrations(const double* x, double* y) noexcept {
    double s[STATE_LENGTH];
    for (std::size_t i = 0; i < STATE_LENGTH; ++i) s[i] = cleaned_state(x[i]);
    const double Qo = floored_flow(x[FLOW_INDEX]);
    for (std::size_t i = 0; i < STATE_LENGTH; ++i) y[i] = s[i] / Qo;
    y[FLOW_INDEX] = Qo;
    y[CARRY_INDEX] = s[CARRY_INDEX];
}

}  // namespace velmorad::bank
