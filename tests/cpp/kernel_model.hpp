// The scalar model of the delay kernel and the cases that both kernels are
// tested on, shared by test_kernel.cpp and test_exponential.cpp: a plainly
// written model of the flow-weighted first-order delay with either update,
// bit comparisons, the table of edge cases, the time constants, aliasing,
// seeded random blocks and the fixture that runs each vector variant.
#pragma once

#include "bank/exponential.hpp"
#include "model/kernel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kernel_model {

using velmorad::delay_kernel;
using velmorad::KernelFunction;
using velmorad::KernelVariant;
using Vec = std::array<double, 56>;

// Layout of the vectors: slot 37 is the flow, slot 38 a carried value that is neither multiplied
// nor divided by the flow, and the other 54 are quantities weighted by the flow. N has to match
// the length of Vec.
constexpr std::size_t N = 56;
constexpr std::size_t FLOW = 37;
constexpr std::size_t CARRY = 38;

inline const double NaN = std::numeric_limits<double>::quiet_NaN();
inline const double INF = std::numeric_limits<double>::infinity();
inline const double DENORM = std::numeric_limits<double>::denorm_min();
// This and the constants below are the representable neighbours of the limits. They tell an
// inclusive comparison from a strict one, which a rounder number near the limit would not.
inline const double ABOVE_LIMIT = std::nextafter(1e20, INF);
inline const double BELOW_NEG_LIMIT = std::nextafter(-1e20, -INF);
// The value 1e-6 is both the flow floor and the time constant's threshold, so this neighbour and
// the next serve the time-constant cases too.
inline const double JUST_UNDER_FLOW_FLOOR = std::nextafter(1e-6, 0.0);
inline const double JUST_OVER_FLOW_FLOOR = std::nextafter(1e-6, 1.0);
inline const double JUST_UNDER_STATE_FLOOR = std::nextafter(1e-10, 0.0);

// Comparing these integers separates -0.0 from 0.0 and lets a NaN equal itself, neither of which
// == on doubles does.
inline std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline double from_bits(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Seventeen significant digits identify a finite double; the bit pattern adds what decimal text
// loses, such as a NaN's payload.
inline std::string show(double v) {
    std::ostringstream os;
    os.precision(17);
    os << v << " (0x" << std::hex << bits(v) << ")";
    return os.str();
}
// ---------------------------------------------------------------------------
// Scalar model, one rule at a time.

inline bool model_usable(double v) {
    if (std::isnan(v)) return false;
    // Both limits are inclusive, so exactly 1e20 and -1e20 are usable while the infinities are
    // not.
    return -1e20 <= v && v <= 1e20;
}

// A usable value comes back unchanged, including -0.0 with its sign, which the negative-zero cases
// depend on.
inline double model_clean(double v) {
    if (model_usable(v)) return v;
    return 0.0;
}

// The first-order update: delay_kernel's explicit Euler step, or the
// exponential update of exponential_kernel, x = g + (x - g) * E with
// E = fixed_exp(-(dt / Te)).
enum class Update { Euler, Exponential };

// Cleans the inlet, forms the target g, moves x towards it in place, then derives y from a cleaned
// copy of x. Results are compared by bits, so the order of the operations is part of the model: an
// algebraically equal rearrangement may round differently.
inline void model_step(Vec& x, const Vec& u, double T, double dt, Vec& y, Update update = Update::Euler) {
    double Te = T;
    // Zero of either sign, NaN and values beyond the limits become 1.0. A negative T within the
    // limits is kept and later takes the immediate branch, because it is not above 1e-6: 2e20
    // becomes 1.0, but -3.0 stays.
    if (!model_usable(T) || T == 0.0) Te = 1.0;

    Vec c;
    for (std::size_t i = 0; i < N; ++i) {
        c[i] = model_clean(u[i]);
        // The flow needs no floor at zero, since a negative flow fails the next comparison and
        // gives 1e-6. The test is false for -0.0, so that value keeps its sign.
        if (i != FLOW && c[i] < 0.0) c[i] = 0.0;
    }

    // A NaN or infinite inlet flow was cleaned to 0.0 above and so ends up at the floor as well.
    double Q = 1e-6;
    if (c[FLOW] >= 1e-6) Q = c[FLOW];

    // The target in state units: quantities are multiplied by the flow. For the base inlet, entry
    // 5 is 1.125 and the flow 2, so g[5] is 2.25.
    Vec g;
    for (std::size_t i = 0; i < N; ++i) {
        if (i == FLOW) {
            g[i] = Q;
        } else if (i == CARRY) {
            g[i] = c[i];
        } else {
            g[i] = Q * c[i];
        }
    }

    // Te is tested in both first-order branches, so a Te of 1e-6 or less reaches the same
    // immediate assignment whichever update is asked for.
    if (Te > 1e-6 && update == Update::Exponential) {
        const double E = velmorad::fixed_exp(-(dt / Te));
        for (std::size_t i = 0; i < N; ++i) {
            double target = g[i];
            // Two usable factors can have an unusable product: 3e10 * 1e11 = 3e21 turns into a
            // target of zero. Flow and carried value are skipped because they come straight from
            // cleaned inputs.
            if (i != FLOW && i != CARRY) target = model_clean(target);
            double gap = x[i] - target;
            double left = gap * E;
            x[i] = target + left;
        }
    } else if (Te > 1e-6) {
        // The difference is divided by Te first and multiplied by dt afterwards; forming dt / Te
        // first could round differently. With x[5] = 4.25, g[5] = 2.25, Te = 0.5 and dt = 1, the
        // rate is -4 and the new state 0.25.
        Vec r;
        for (std::size_t i = 0; i < N; ++i) {
            double target = g[i];
            if (i != FLOW && i != CARRY) target = model_clean(target);
            double difference = target - x[i];
            r[i] = difference / Te;
        }
        for (std::size_t i = 0; i < N; ++i) {
            double change = dt * r[i];
            x[i] = x[i] + change;
        }
    } else {
        // The old state is not read, so a NaN in it disappears. The target is stored without
        // cleaning, so a product of 3e21 stays in the state and is hidden only at the outlet.
        for (std::size_t i = 0; i < N; ++i) x[i] = g[i];
    }

    Vec s;
    for (std::size_t i = 0; i < N; ++i) {
        // NaN fails both comparisons and becomes 0.0, as do negative values and -0.0. Only the
        // copy s is cleaned; x carries the raw value into the next step.
        if (x[i] >= 1e-10 && x[i] <= 1e20) {
            s[i] = x[i];
        } else {
            s[i] = 0.0;
        }
    }

    double Qo = 1e-6;
    // A state flow between the two floors passes the cleaning but is still raised here: 5e-7
    // divides as 1e-6.
    if (s[FLOW] >= 1e-6) Qo = s[FLOW];

    for (std::size_t i = 0; i < N; ++i) {
        if (i == FLOW) {
            y[i] = Qo;
        } else if (i == CARRY) {
            y[i] = s[i];
        } else {
            y[i] = s[i] / Qo;
        }
    }
}

// ---------------------------------------------------------------------------
// Comparisons.

// The state is compared by bits.  The one exception is NaN against NaN: the
// sign and payload of a NaN produced from two different NaN operands are not
// fixed by IEEE arithmetic, so any NaN matches any NaN in the state.
inline bool same_state_entry(double a, double b) {
    // Zeros of opposite sign have different bits and therefore count as a mismatch.
    return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

// Returns at the first differing entry. The AssertionResult carries the index and both values into
// the message of EXPECT_TRUE.
inline ::testing::AssertionResult same_state(const Vec& got, const Vec& want) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!same_state_entry(got[i], want[i])) {
            return ::testing::AssertionFailure()
                   << "state entry " << i << ": got " << show(got[i]) << ", want " << show(want[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// Strict comparison without the NaN exception, used where neither side should hold a NaN: outlets,
// and states reached from ordinary inputs.
inline ::testing::AssertionResult same_bits(const Vec& got, const Vec& want) {
    for (std::size_t i = 0; i < N; ++i) {
        if (bits(got[i]) != bits(want[i])) {
            return ::testing::AssertionFailure()
                   << "entry " << i << ": got " << show(got[i]) << ", want " << show(want[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// Whatever the inputs, every outlet entry is finite, not negative (and not
// -0.0), at most 1e26, and the outlet flow is at least the flow floor.
inline ::testing::AssertionResult outlet_invariants(const Vec& y) {
    for (std::size_t i = 0; i < N; ++i) {
        const double v = y[i];
        // The sign bit is tested because -0.0 < 0.0 is false. The bound 1e26 is the largest
        // cleaned state entry over the smallest divisor, 1e20 / 1e-6.
        if (!std::isfinite(v) || std::signbit(v) || v > 1e26) {
            return ::testing::AssertionFailure() << "outlet entry " << i << " is " << show(v);
        }
    }
    // The negated form also rejects a NaN flow, which a plain < test would let through.
    if (!(y[FLOW] >= 1e-6)) {
        return ::testing::AssertionFailure() << "outlet flow is " << show(y[FLOW]);
    }
    return ::testing::AssertionSuccess();
}

struct Result {
    Vec x;
    Vec y;
};

// The state is taken by value, so a caller can start the kernel and the model from the same
// vector. The new state is returned next to the outlet.
inline Result run_kernel(Vec x, const Vec& u, double T, double dt, KernelFunction kernel = delay_kernel) {
    Vec y;
    y.fill(from_bits(0x7ff4dead0000beefULL));  // signalling NaN: every entry must be written
    kernel(x.data(), u.data(), T, dt, y.data());
    return {x, y};
}

// The outlet needs no fill here because model_step assigns each of its entries.
inline Result run_model(Vec x, const Vec& u, double T, double dt, Update update = Update::Euler) {
    Vec y;
    model_step(x, u, T, dt, y, update);
    return {x, y};
}

// Ordinary inputs: inlet flow 2, carried value 7.25, quantities 0.5 + i/8;
// state flow 4, carried 6.5, flow-weighted quantities 3 + i/4.  All exact.
inline double base_u(std::size_t i) { return 0.5 + 0.125 * static_cast<double>(i); }
inline double base_x(std::size_t i) { return 3.0 + 0.25 * static_cast<double>(i); }

// The two special slots are overwritten after the loop, which has already given them ordinary
// quantities.
inline Vec base_inlet() {
    Vec u;
    for (std::size_t i = 0; i < N; ++i) u[i] = base_u(i);
    u[FLOW] = 2.0;
    u[CARRY] = 7.25;
    return u;
}

// With the flow at 4, outlet divisions of this state are exact: entry 5 holds 4.25 and shows
// 1.0625.
inline Vec base_state() {
    Vec x;
    for (std::size_t i = 0; i < N; ++i) x[i] = base_x(i);
    x[FLOW] = 4.0;
    x[CARRY] = 6.5;
    return x;
}

// ---------------------------------------------------------------------------
// Edge cases: modified base inputs, a few stated outcomes, plus the whole
// result against the model.

struct Entry {
    std::size_t index;
    double value;
};

enum class Which { X, Y };

// One outcome worth stating by itself. Entries not listed are still covered by the comparison with
// the model.
struct Expect {
    Which which;
    std::size_t index;
    double value;  // NaN means "any NaN"
};

// The state and inlet lists replace single entries of base_state and base_inlet, so an empty list
// means the unmodified vector.
struct EdgeCase {
    const char* name;
    double T;
    double dt;
    std::vector<Entry> state;
    std::vector<Entry> inlet;
    std::vector<Expect> expect;
};

// The largest time constant that still takes the immediate branch, as the test is Te > 1e-6.
// check_edge_case compares T with it for equality, so a case written with another small T would
// lose its stated outcomes under the exponential update.
constexpr double IMMEDIATE = 1e-6;

// Expected values are hand-derived and do not come from the model, so they check it as well. In
// dt_negative_moves_away, entry 5 starts at 4.25 with target 2.25: the rate is -2, times dt = -1
// is +2, giving 6.25. The table is built on the first call and the returned reference stays valid
// until the program ends.
inline const std::vector<EdgeCase>& edge_cases() {
    static const std::vector<EdgeCase> cases = {
        // Unusable inlet entries count as zero.
        {"inlet_nan", IMMEDIATE, 1.0, {}, {{5, NaN}}, {{Which::X, 5, 0.0}, {Which::Y, 5, 0.0}}},
        {"inlet_negative_nan", IMMEDIATE, 1.0, {}, {{5, -NaN}}, {{Which::X, 5, 0.0}}},
        {"inlet_inf", IMMEDIATE, 1.0, {}, {{6, INF}}, {{Which::X, 6, 0.0}}},
        {"inlet_minus_inf", IMMEDIATE, 1.0, {}, {{7, -INF}}, {{Which::X, 7, 0.0}}},
        {"inlet_above_limit", IMMEDIATE, 1.0, {}, {{8, ABOVE_LIMIT}}, {{Which::X, 8, 0.0}}},
        {"inlet_below_negative_limit", IMMEDIATE, 1.0, {}, {{9, BELOW_NEG_LIMIT}}, {{Which::X, 9, 0.0}}},
        {"inlet_exact_limit_kept", IMMEDIATE, 1.0, {}, {{FLOW, 1.0}, {10, 1e20}},
         {{Which::X, 10, 1e20}, {Which::Y, 10, 1e20}, {Which::Y, FLOW, 1.0}}},
        {"inlet_negative_limit_floored", IMMEDIATE, 1.0, {}, {{11, -1e20}}, {{Which::X, 11, 0.0}}},
        {"inlet_negative_floored", IMMEDIATE, 1.0, {}, {{12, -3.0}}, {{Which::X, 12, 0.0}}},
        {"inlet_negative_zero_kept", IMMEDIATE, 1.0, {}, {{13, -0.0}},
         {{Which::X, 13, -0.0}, {Which::Y, 13, 0.0}}},
        {"inlet_denormal_kept", IMMEDIATE, 1.0, {}, {{FLOW, 1.0}, {14, DENORM}}, {{Which::X, 14, DENORM}}},
        {"carry_exact_limit", IMMEDIATE, 1.0, {}, {{CARRY, 1e20}},
         {{Which::X, CARRY, 1e20}, {Which::Y, CARRY, 1e20}}},
        {"carry_negative_floored", IMMEDIATE, 1.0, {}, {{CARRY, -2.0}},
         {{Which::X, CARRY, 0.0}, {Which::Y, CARRY, 0.0}}},
        {"carry_negative_zero_kept", IMMEDIATE, 1.0, {}, {{CARRY, -0.0}},
         {{Which::X, CARRY, -0.0}, {Which::Y, CARRY, 0.0}}},

        // Inlet flows below the floor, or unusable, give the floor.
        {"inlet_flow_negative", IMMEDIATE, 1.0, {}, {{FLOW, -5.0}},
         {{Which::X, FLOW, 1e-6}, {Which::X, 5, 1e-6 * base_u(5)}, {Which::Y, FLOW, 1e-6},
          {Which::Y, 5, (1e-6 * base_u(5)) / 1e-6}}},
        {"inlet_flow_zero", IMMEDIATE, 1.0, {}, {{FLOW, 0.0}},
         {{Which::X, FLOW, 1e-6}, {Which::X, 5, 1e-6 * base_u(5)}}},
        {"inlet_flow_negative_zero", IMMEDIATE, 1.0, {}, {{FLOW, -0.0}}, {{Which::X, FLOW, 1e-6}}},
        {"inlet_flow_nan", IMMEDIATE, 1.0, {}, {{FLOW, NaN}}, {{Which::X, FLOW, 1e-6}}},
        {"inlet_flow_inf", IMMEDIATE, 1.0, {}, {{FLOW, INF}}, {{Which::X, FLOW, 1e-6}}},
        {"inlet_flow_tiny", IMMEDIATE, 1.0, {}, {{FLOW, 1e-7}}, {{Which::X, FLOW, 1e-6}}},
        {"inlet_flow_just_under_floor", IMMEDIATE, 1.0, {}, {{FLOW, JUST_UNDER_FLOW_FLOOR}},
         {{Which::X, FLOW, 1e-6}}},
        {"inlet_flow_at_floor", IMMEDIATE, 1.0, {}, {{FLOW, 1e-6}}, {{Which::X, FLOW, 1e-6}}},
        {"inlet_flow_just_over_floor", IMMEDIATE, 1.0, {}, {{FLOW, JUST_OVER_FLOW_FLOOR}},
         {{Which::X, FLOW, JUST_OVER_FLOW_FLOOR}}},
        {"inlet_flow_floor_first_order", 1.0, 1.0, {}, {{FLOW, -1.0}},
         {{Which::X, FLOW, 4.0 + (1e-6 - 4.0)}, {Which::X, 5, base_x(5) + (1e-6 * base_u(5) - base_x(5))}}},

        // A product beyond the limit: stored by the immediate update, a target
        // of zero for the first-order update.
        {"huge_product_immediate", IMMEDIATE, 1.0, {}, {{FLOW, 3e10}, {14, 1e11}},
         {{Which::X, 14, 3e21}, {Which::Y, 14, 0.0}, {Which::Y, FLOW, 3e10}}},
        {"huge_product_first_order", 1.0, 0.5, {{14, 10.0}}, {{FLOW, 3e10}, {14, 1e11}},
         {{Which::X, 14, 5.0}}},

        // NaN in the state.
        {"state_nan_first_order", 1.0, 0.1, {{15, NaN}}, {},
         {{Which::X, 15, NaN}, {Which::Y, 15, 0.0}}},
        {"state_nan_immediate", IMMEDIATE, 0.1, {{15, NaN}}, {},
         {{Which::X, 15, 2.0 * base_u(15)}, {Which::Y, 15, base_u(15)}}},
        {"state_flow_nan_first_order", 1.0, 0.1, {{FLOW, NaN}}, {},
         {{Which::X, FLOW, NaN}, {Which::Y, FLOW, 1e-6}}},

        // The outlet cleaning never writes the state.
        {"state_tiny_hidden", 1.0, 0.0, {{16, 5e-11}}, {}, {{Which::X, 16, 5e-11}, {Which::Y, 16, 0.0}}},
        {"state_negative_hidden", 1.0, 0.0, {{17, -1.0}}, {}, {{Which::X, 17, -1.0}, {Which::Y, 17, 0.0}}},
        {"state_at_floor_shown", 1.0, 0.0, {{18, 1e-10}}, {},
         {{Which::X, 18, 1e-10}, {Which::Y, 18, 1e-10 / 4.0}}},
        {"state_just_under_floor_hidden", 1.0, 0.0, {{18, JUST_UNDER_STATE_FLOOR}}, {},
         {{Which::Y, 18, 0.0}}},
        {"state_at_limit_shown", 1.0, 0.0, {{19, 1e20}}, {}, {{Which::Y, 19, 1e20 / 4.0}}},
        {"state_above_limit_hidden", 1.0, 0.0, {{19, ABOVE_LIMIT}}, {},
         {{Which::X, 19, ABOVE_LIMIT}, {Which::Y, 19, 0.0}}},
        {"state_inf_becomes_nan", 1.0, 0.0, {{20, INF}}, {}, {{Which::X, 20, NaN}, {Which::Y, 20, 0.0}}},
        {"state_carry_not_divided", 1.0, 0.0, {{CARRY, 1e-10}}, {}, {{Which::Y, CARRY, 1e-10}}},
        {"state_carry_negative_hidden", 1.0, 0.0, {{CARRY, -1.0}}, {}, {{Which::Y, CARRY, 0.0}}},

        // State flows below the floor divide by the floor.
        {"state_flow_below_floor", 1.0, 0.0, {{FLOW, 5e-7}}, {},
         {{Which::X, FLOW, 5e-7}, {Which::Y, FLOW, 1e-6}, {Which::Y, 5, base_x(5) / 1e-6}}},
        {"state_flow_at_state_floor", 1.0, 0.0, {{FLOW, 1e-10}}, {},
         {{Which::Y, FLOW, 1e-6}, {Which::Y, 5, base_x(5) / 1e-6}}},
        {"state_flow_negative", 1.0, 0.0, {{FLOW, -1.0}}, {}, {{Which::Y, FLOW, 1e-6}}},
        {"state_flow_at_floor", 1.0, 0.0, {{FLOW, 1e-6}}, {},
         {{Which::Y, FLOW, 1e-6}, {Which::Y, 5, base_x(5) / 1e-6}}},

        // Step lengths.
        {"dt_zero_keeps_state", 1.0, 0.0, {}, {},
         {{Which::X, 5, base_x(5)}, {Which::X, FLOW, 4.0}, {Which::X, CARRY, 6.5}}},
        {"dt_twice_te_mirrors", 0.5, 1.0, {}, {},
         {{Which::X, 5, 2.0 * (2.0 * base_u(5)) - base_x(5)}, {Which::X, FLOW, 0.0},
          {Which::X, CARRY, 8.0}, {Which::Y, FLOW, 1e-6}}},
        {"dt_negative_moves_away", 1.0, -1.0, {}, {}, {{Which::X, 5, 6.25}}},
        {"dt_nan", 1.0, NaN, {}, {},
         {{Which::X, 5, NaN}, {Which::X, FLOW, NaN}, {Which::Y, 5, 0.0}, {Which::Y, FLOW, 1e-6}}},
        {"dt_inf", 1.0, INF, {}, {}, {{Which::X, 5, -INF}, {Which::Y, 5, 0.0}}},
        {"dt_inf_at_target_is_nan", 1.0, INF, {{5, 2.0 * base_u(5)}}, {}, {{Which::X, 5, NaN}}},

        // Everything unusable at once.
        {"all_unusable", NaN, NaN,
         {{0, NaN}, {FLOW, -INF}, {CARRY, INF}, {40, -0.0}},
         {{0, NaN}, {FLOW, NaN}, {CARRY, -INF}, {40, ABOVE_LIMIT}},
         {{Which::Y, FLOW, 1e-6}, {Which::Y, 0, 0.0}, {Which::Y, CARRY, 0.0}}},
    };
    return cases;
}

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the object's bytes.
inline void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

inline void check_expectations(const Result& got, const std::vector<Expect>& expect) {
    for (const Expect& e : expect) {
        const double v = (e.which == Which::X ? got.x : got.y)[e.index];
        const char* vec = e.which == Which::X ? "x" : "y";
        // A NaN expectation accepts any NaN, since its sign and payload are not fixed; other
        // values must match to the bit, including the sign of zero.
        if (std::isnan(e.value)) {
            EXPECT_TRUE(std::isnan(v)) << vec << "[" << e.index << "] = " << show(v);
        } else {
            EXPECT_EQ(bits(v), bits(e.value))
                << vec << "[" << e.index << "] = " << show(v) << ", want " << show(e.value);
        }
    }
}

// The stated outcomes are those of delay_kernel; for the exponential update
// only those of the immediate update, which the two kernels share, apply.
inline void check_edge_case(const EdgeCase& c, KernelFunction kernel, Update update = Update::Euler) {
    Vec x = base_state();
    Vec u = base_inlet();
    // Overrides go on top of the base values in list order, so the last entry for an index wins.
    for (const Entry& e : c.state) x[e.index] = e.value;
    for (const Entry& e : c.inlet) u[e.index] = e.value;

    const Result got = run_kernel(x, u, c.T, c.dt, kernel);
    const Result want = run_model(x, u, c.T, c.dt, update);
    // The state is compared leniently because the case may put NaNs into it; the outlet is
    // compared strictly because its cleaning removes them.
    EXPECT_TRUE(same_state(got.x, want.x));
    EXPECT_TRUE(same_bits(got.y, want.y));
    EXPECT_TRUE(outlet_invariants(got.y));

    if (update == Update::Euler || c.T == IMMEDIATE) check_expectations(got, c.expect);
}

// ---------------------------------------------------------------------------
// Time constants: which branch each T selects.

enum class Branch { Default, FirstOrder, Immediate };

// The branch is stated by hand, so a threshold that is wrong in the kernel and the model alike
// would still be noticed.
struct TimeConstantCase {
    const char* name;
    double T;
    Branch branch;
};

inline void PrintTo(const TimeConstantCase& c, std::ostream* os) { *os << c.name << " T=" << show(c.T); }

// Both ends of each range are listed. 1e20 is still usable and gives a first-order step; -1e20 is
// usable too, but not above 1e-6, and so is immediate.
inline const std::vector<TimeConstantCase>& time_constant_cases() {
    static const std::vector<TimeConstantCase> cases = {
        {"zero", 0.0, Branch::Default},
        {"negative_zero", -0.0, Branch::Default},
        {"nan", NaN, Branch::Default},
        {"negative_nan", -NaN, Branch::Default},
        {"inf", INF, Branch::Default},
        {"minus_inf", -INF, Branch::Default},
        {"two_e20", 2e20, Branch::Default},
        {"minus_two_e20", -2e20, Branch::Default},
        {"just_above_limit", ABOVE_LIMIT, Branch::Default},
        {"just_below_negative_limit", BELOW_NEG_LIMIT, Branch::Default},
        {"limit", 1e20, Branch::FirstOrder},
        {"two_e_minus6", 2e-6, Branch::FirstOrder},
        {"just_above_min", JUST_OVER_FLOW_FLOOR, Branch::FirstOrder},
        {"one", 1.0, Branch::FirstOrder},
        {"one_hour", 1.0 / 24.0, Branch::FirstOrder},
        {"min", 1e-6, Branch::Immediate},
        {"just_below_min", JUST_UNDER_FLOW_FLOOR, Branch::Immediate},
        {"denormal", DENORM, Branch::Immediate},
        {"minus_three", -3.0, Branch::Immediate},
        {"negative_limit", -1e20, Branch::Immediate},
        {"negative_denormal", -DENORM, Branch::Immediate},
    };
    return cases;
}

inline void check_time_constant(const TimeConstantCase& c, KernelFunction kernel, Update update = Update::Euler) {
    const Vec x = base_state();
    const Vec u = base_inlet();
    // The zero step exposes a branch that should leave the state alone, and 5.0 is longer than
    // most of the time constants, so the Euler step overshoots there.
    for (double dt : {0.0, 0.3, 5.0}) {
        SCOPED_TRACE(dt);
        const Result got = run_kernel(x, u, c.T, dt, kernel);
        const Result want = run_model(x, u, c.T, dt, update);
        EXPECT_TRUE(same_state(got.x, want.x));
        EXPECT_TRUE(same_bits(got.y, want.y));
        switch (c.branch) {
            case Branch::Default: {
                // A replaced T must be indistinguishable from T = 1.0. Bitwise equality can be
                // asked for because the base vectors hold no NaN.
                const Result one = run_kernel(x, u, 1.0, dt, kernel);
                EXPECT_TRUE(same_bits(got.x, one.x));
                EXPECT_TRUE(same_bits(got.y, one.y));
                break;
            }
            case Branch::FirstOrder:
                // The Euler step keeps the state at dt = 0; the exponential
                // update makes it g + (x - g), not always x.
                if (dt == 0.0 && update == Update::Euler) {
                    EXPECT_TRUE(same_bits(got.x, x));
                }
                break;
            case Branch::Immediate:
                // The state becomes the target whatever dt is.
                EXPECT_EQ(bits(got.x[FLOW]), bits(2.0));
                EXPECT_EQ(bits(got.x[CARRY]), bits(7.25));
                // Entry 5 becomes 2 * 1.125 = 2.25, and the outlet divides the flow out again to
                // give exactly 1.125.
                EXPECT_EQ(bits(got.x[5]), bits(2.0 * base_u(5)));
                EXPECT_EQ(bits(got.y[5]), bits(base_u(5)));
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// Aliased buffers: the inlet is read in full first, the outlet written last.

inline void check_aliasing(KernelFunction kernel, Update update = Update::Euler) {
    const Vec x0 = base_state();
    Vec u0 = base_inlet();
    // One NaN and one negative entry make the cleaning change the inlet, so reading the raw buffer
    // again later would show up.
    u0[3] = NaN;
    u0[4] = -1.0;
    // Covers both paths: 0.5 takes the first-order step, and 1e-7 the immediate one, which ignores
    // the old state.
    for (double T : {0.5, 1e-7}) {
        SCOPED_TRACE(T);
        {  // inlet and state are one buffer
            Vec xu = x0;
            Vec y;
            kernel(xu.data(), xu.data(), T, 0.25, y.data());
            const Result want = run_model(x0, x0, T, 0.25, update);
            // The strict comparison holds for the state here because the NaN inlet entry is
            // cleaned before it can reach it.
            EXPECT_TRUE(same_bits(xu, want.x));
            EXPECT_TRUE(same_bits(y, want.y));
        }
        {  // outlet written over the inlet
            Vec x = x0;
            Vec uy = u0;
            kernel(x.data(), uy.data(), T, 0.25, uy.data());
            const Result want = run_model(x0, u0, T, 0.25, update);
            EXPECT_TRUE(same_bits(x, want.x));
            EXPECT_TRUE(same_bits(uy, want.y));
        }
        {  // outlet written over the state
            Vec xy = x0;
            kernel(xy.data(), u0.data(), T, 0.25, xy.data());
            const Result want = run_model(x0, u0, T, 0.25, update);
            // The outlet has replaced the new state in this buffer, so only y is left to compare.
            EXPECT_TRUE(same_bits(xy, want.y));
        }
        {  // all three at once
            Vec all = x0;
            kernel(all.data(), all.data(), T, 0.25, all.data());
            const Result want = run_model(x0, x0, T, 0.25, update);
            EXPECT_TRUE(same_bits(all, want.y));
        }
    }
}

// ---------------------------------------------------------------------------
// Random sweep: seeded vectors mixing ordinary values with every kind of
// awkward double, several chained steps per block.

class Inputs {
public:
    // The seed fixes the generator, and each method draws from it. Adding, removing or reordering
    // a draw changes the values that follow.
    explicit Inputs(std::uint64_t seed) : rng_(seed) {}

    double entry() {
        // Of ten draws, on average three are ordinary positive values, one is negative, one spans
        // a wide range, one is a raw bit pattern and four come from the awkward list.
        switch (pick(10)) {
            case 0:
            case 1:
            case 2:
                return log_uniform(-3.0, 3.0);
            case 3:
                return -log_uniform(-3.0, 3.0);
            case 4:
                // Exponents from -15 to 25 run past both the 1e-10 state floor and the 1e20 limit.
                return (pick(2) ? 1.0 : -1.0) * log_uniform(-15.0, 25.0);
            case 5:
                return from_bits(rng_());  // any pattern: NaN payloads, denormals, infinities
            default:
                return one_of(awkward_values());
        }
    }

    // About a third of the flows are ordinary, a sixth (2/3 * 1/4) span the wide range, and the
    // remaining half come from the list of special flows.
    double flow() {
        if (pick(3) == 0) return log_uniform(-2.0, 4.0);
        if (pick(4) == 0) return log_uniform(-12.0, 22.0);
        return one_of(flows());
    }

    double time_constant() {
        // The range 1e-7 to 1e2 lies on both sides of the 1e-6 threshold, so random values reach
        // both branches.
        if (pick(3) == 0) return log_uniform(-7.0, 2.0);
        return one_of(time_constants());
    }

    double step(double T) {
        // Repeats the replacement rule of model_step, so that the 2.0 * Te case below is twice the
        // time constant actually used. An Euler step of that length mirrors the state about its
        // target.
        const double Te = (model_usable(T) && T != 0.0) ? T : 1.0;
        switch (pick(8)) {
            case 0: return 0.0;
            case 1: return -0.0;
            case 2: return -log_uniform(-4.0, 0.0);
            case 3: return one_of({NaN, INF, -INF, 1e30});
            case 4: return 2.0 * Te;
            default: return log_uniform(-4.0, 1.0);
        }
    }

    Vec vector(bool state) {
        Vec v;
        for (double& e : v) e = entry();
        // Replaces what the loop drew for this slot. The carried value keeps its draw from
        // entry(), like the quantities.
        v[FLOW] = flow();
        // A third of the states get a flow that a cleaned inlet flow could not have: NaN,
        // negative, below the floor or beyond the limit.
        if (state && pick(3) == 0) v[FLOW] = one_of({NaN, 5e-7, 1e-10, -2.0, 3e21});
        return v;
    }

private:
    // n must not be zero. The modulo favours small results slightly, which is negligible for the
    // small n used here.
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

    // The pool must not be empty, because its size is the divisor in pick.
    double one_of(const std::vector<double>& pool) { return pool[pick(pool.size())]; }

    double log_uniform(double lo, double hi) {
        // The standard fixes the output of mt19937_64 but not that of this distribution, so
        // another standard library may produce other values from the same seed.
        std::uniform_real_distribution<double> d(lo, hi);
        return std::pow(10.0, d(rng_));
    }

    static const std::vector<double>& awkward_values() {
        static const std::vector<double> v = {
            NaN, -NaN, INF, -INF, 1e20, -1e20, ABOVE_LIMIT, BELOW_NEG_LIMIT,
            std::nextafter(1e20, 0.0), std::nextafter(-1e20, 0.0), 0.0, -0.0,
            1e-10, JUST_UNDER_STATE_FLOOR, 5e-11, 1e-6, JUST_UNDER_FLOW_FLOOR, DENORM, -DENORM,
            -1.0, 1e11, 3e21, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
        };
        return v;
    }

    static const std::vector<double>& flows() {
        static const std::vector<double> v = {
            0.0, -0.0, -1.0, -3e10, 1e-7, 1e-6, JUST_UNDER_FLOW_FLOOR, JUST_OVER_FLOW_FLOOR, 3e10,
            1e20, ABOVE_LIMIT, NaN, INF, -INF, 1e-10, 1.0, 18446.0,
        };
        return v;
    }

    static const std::vector<double>& time_constants() {
        static const std::vector<double> v = {
            0.0, -0.0, NaN, -NaN, INF, -INF, 2e20, -2e20, 1e20, -1e20, ABOVE_LIMIT,
            1e-6, JUST_UNDER_FLOW_FLOOR, JUST_OVER_FLOW_FLOOR, 2e-6, -3.0, 1.0, 0.5, 1.0 / 24.0,
        };
        return v;
    }

    std::mt19937_64 rng_;
};

inline void check_random_blocks(KernelFunction kernel, Update update = Update::Euler) {
    // The seed is constant, so a reported block number can be reached again, and the kernels
    // tested in one build get the same inputs.
    Inputs in(0x5eed0fde1a7ULL);
    for (int block = 0; block < 20000; ++block) {
        // One time constant holds for the three chained steps of a block, while inlet and dt are
        // drawn anew for each step.
        const double T = in.time_constant();
        Vec x = in.vector(true);
        // The model advances its own copy of the state, so an error in the kernel's state cannot
        // carry over into the expected values of that step.
        Vec xm = x;
        for (int n = 0; n < 3; ++n) {
            const Vec u = in.vector(false);
            const double dt = in.step(T);
            Vec y;
            Vec ym;
            kernel(x.data(), u.data(), T, dt, y.data());
            model_step(xm, u, T, dt, ym, update);
            // The results are kept as objects so that one failure can report the messages of the
            // three checks together.
            const auto state_ok = same_state(x, xm);
            const auto outlet_ok = same_bits(y, ym);
            const auto invariants_ok = outlet_invariants(y);
            if (!state_ok || !outlet_ok || !invariants_ok) {
                ADD_FAILURE() << "block " << block << " step " << n << " T=" << show(T)
                              << " dt=" << show(dt) << "\n"
                              << state_ok.message() << outlet_ok.message() << invariants_ok.message();
                // Stops at the first bad step; later ones would mostly repeat the same cause and
                // flood the output.
                return;
            }
            // Continue both from the kernel's state so NaN payloads cannot
            // make the two drift apart.
            xm = x;
        }
    }
}

// ---------------------------------------------------------------------------
// Both kernels as compilers without vector types build them, one double per
// pack, built here too so that they are tested.

namespace {
namespace one_lane {
using namespace velmorad;
// These names and the macros below are set before the include because its text is compiled in
// terms of them. With a plain double as Pack, LANES has to be 1. The unnamed namespace gives each
// test file its own copy.
typedef double Pack;
constexpr std::size_t LANES = 1;
// The exponential update's name for fixed_exp's arithmetic, which
// exponential.cpp inlines into its variants; here the function itself.
inline double exp_in_line(double a) noexcept { return fixed_exp(a); }
#define VARIANT_TARGET
#define VELMORAD_INLINE inline
#define VELMORAD_NOINLINE
#include "bank/exponential_lanes.inc"
#undef VELMORAD_NOINLINE
#undef VELMORAD_INLINE
#undef VARIANT_TARGET
}  // namespace one_lane
}  // namespace

// ---------------------------------------------------------------------------
// Vector variants, each called directly.  Each test file instantiates the
// fixture with its kernel's variants; the tests are in test_kernel.cpp.
// Variants that this build lacks or this processor cannot run are skipped.

struct KernelUnderTest {
    std::string name;
    KernelFunction kernel;  // null when not runnable here
    // Selects the model that the kernel is compared with, so it must name the update that the
    // kernel really performs.
    Update update;
};

inline void PrintTo(const KernelUnderTest& k, std::ostream* os) { *os << k.name; }

class KernelVariantTest : public ::testing::TestWithParam<KernelUnderTest> {
protected:
    // Runs before each test body, and skipping here keeps the body from calling a null kernel. The
    // test is then reported as skipped, not as passed.
    void SetUp() override {
        if (GetParam().kernel == nullptr) {
            GTEST_SKIP() << GetParam().name << ": not in this build, or this processor cannot run it";
        }
    }
    KernelFunction kernel() const { return GetParam().kernel; }
    Update update() const { return GetParam().update; }
};

// GoogleTest accepts only letters, digits and underscores in parameter names, so a-b becomes a_b.
// Names must still differ after the replacement, since duplicates are rejected.
inline std::string variant_test_name(const ::testing::TestParamInfo<KernelUnderTest>& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (ch == '-') ch = '_';
    }
    return name;
}

}  // namespace kernel_model
