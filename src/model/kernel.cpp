// The delay kernel.  One call is one explicit Euler step of
//     dx/dt = (g - x) / Te
// on the flow-weighted state x, where g is the flow-weighted inlet, followed by
// the conversion of the state back to per-unit-of-flow outlet values.
//
// Every per-entry loop below runs over all 56 entries with branch-free selects
// and no early exit, so the compiler may vectorise it; the flow and carried
// entries, which follow other rules, are fixed up after each loop.  Each
// arithmetic operation is a single IEEE double operation, rounded on its own
// (the build turns off contraction into fused multiply-add), so a vectorised
// loop gives every entry exactly the scalar result.
#include "model/kernel.hpp"

namespace velmorad {

namespace {

// A value is usable when it is not NaN and lies within [-1e20, 1e20].  Both
// comparisons are false for NaN.
inline bool is_usable(double v) noexcept {
    return (v >= -VALUE_LIMIT) & (v <= VALUE_LIMIT);
}

// Usable values pass unchanged (-0.0 included); anything else becomes +0.0.
inline double clean(double v) noexcept {
    return is_usable(v) ? v : 0.0;
}

// Values below zero become +0.0; -0.0 is not below zero and passes unchanged.
inline double floor_negative(double v) noexcept {
    return v < 0.0 ? 0.0 : v;
}

// A flow below the floor, or NaN, is replaced by the floor.
inline double floor_flow(double q) noexcept {
    return q >= FLOW_FLOOR ? q : FLOW_FLOOR;
}

// A state entry counts in the outlet only within [1e-10, 1e20]; negative,
// tiny and NaN entries count as zero.
inline double clean_state(double v) noexcept {
    return ((v >= STATE_FLOOR) & (v <= VALUE_LIMIT)) ? v : 0.0;
}

}  // namespace

void delay_kernel(double* x, const double* u, double T, double dt, double* y) noexcept {
    constexpr std::size_t n = STATE_LENGTH;

    // Effective time constant: an unusable or zero (either sign) T falls back
    // to the default.  The block's own T is left alone.
    const double Te = (is_usable(T) & (T != 0.0)) ? T : DEFAULT_TIME_CONSTANT;

    // Cleaned inlet, read in full before anything is written.  Negative
    // values are floored everywhere except at the flow, whose sign survives
    // until the flow floor below.
    double c[n];
    for (std::size_t i = 0; i < n; ++i) {
        c[i] = floor_negative(clean(u[i]));
    }
    c[FLOW_INDEX] = clean(u[FLOW_INDEX]);

    // Inlet flow.
    const double Q = floor_flow(c[FLOW_INDEX]);

    // Rates first, then the cleaned state copy.
    double w[n];

    if (Te > MIN_TIME_CONSTANT) {
        // First-order update.  The flow-weighted target Q * c[i] is cleaned,
        // so a product beyond the value limit pulls the state towards zero.
        // All rates are taken from the current state before any entry moves.
        for (std::size_t i = 0; i < n; ++i) {
            const double g = clean(Q * c[i]);
            w[i] = (g - x[i]) / Te;
        }
        w[FLOW_INDEX] = (Q - x[FLOW_INDEX]) / Te;
        w[CARRY_INDEX] = (c[CARRY_INDEX] - x[CARRY_INDEX]) / Te;

        // Neither dt nor the state is checked: NaN, negative or large steps
        // enter the arithmetic as they are.
        for (std::size_t i = 0; i < n; ++i) {
            const double step = dt * w[i];
            x[i] = x[i] + step;
        }
    } else {
        // Immediate update: the state becomes the target.  The products are
        // stored uncleaned.
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = Q * c[i];
        }
        x[FLOW_INDEX] = Q;
        x[CARRY_INDEX] = c[CARRY_INDEX];
    }

    // Cleaned copy of the state; the state itself keeps what the update left.
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = clean_state(x[i]);
    }

    // Outlet flow, then the outlet: flow-weighted entries divided by the
    // delayed flow, the carried entry as it is.  y is written last.
    const double Qo = floor_flow(w[FLOW_INDEX]);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = w[i] / Qo;
    }
    y[FLOW_INDEX] = Qo;
    y[CARRY_INDEX] = w[CARRY_INDEX];
}

}  // namespace velmorad
