// Tests of the delay kernel against a plainly written scalar model of the
// flow-weighted first-order delay, compared bit for bit: through delay_kernel,
// then every variant called directly on the same cases.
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
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using velmorad::delay_kernel;
using velmorad::KernelFunction;
using velmorad::KernelVariant;
using Vec = std::array<double, 56>;

constexpr std::size_t N = 56;
constexpr std::size_t FLOW = 37;
constexpr std::size_t CARRY = 38;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();
const double DENORM = std::numeric_limits<double>::denorm_min();
const double ABOVE_LIMIT = std::nextafter(1e20, INF);
const double BELOW_NEG_LIMIT = std::nextafter(-1e20, -INF);
const double JUST_UNDER_FLOW_FLOOR = std::nextafter(1e-6, 0.0);
const double JUST_OVER_FLOW_FLOOR = std::nextafter(1e-6, 1.0);
const double JUST_UNDER_STATE_FLOOR = std::nextafter(1e-10, 0.0);

std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

double from_bits(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

std::string show(double v) {
    std::ostringstream os;
    os.precision(17);
    os << v << " (0x" << std::hex << bits(v) << ")";
    return os.str();
}

// ---------------------------------------------------------------------------
// Scalar model, one rule at a time.

bool model_usable(double v) {
    if (std::isnan(v)) return false;
    return -1e20 <= v && v <= 1e20;
}

double model_clean(double v) {
    if (model_usable(v)) return v;
    return 0.0;
}

void model_step(Vec& x, const Vec& u, double T, double dt, Vec& y) {
    double Te = T;
    if (!model_usable(T) || T == 0.0) Te = 1.0;

    Vec c;
    for (std::size_t i = 0; i < N; ++i) {
        c[i] = model_clean(u[i]);
        if (i != FLOW && c[i] < 0.0) c[i] = 0.0;
    }

    double Q = 1e-6;
    if (c[FLOW] >= 1e-6) Q = c[FLOW];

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

    if (Te > 1e-6) {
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
        for (std::size_t i = 0; i < N; ++i) x[i] = g[i];
    }

    Vec s;
    for (std::size_t i = 0; i < N; ++i) {
        if (x[i] >= 1e-10 && x[i] <= 1e20) {
            s[i] = x[i];
        } else {
            s[i] = 0.0;
        }
    }

    double Qo = 1e-6;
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
bool same_state_entry(double a, double b) {
    return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

::testing::AssertionResult same_state(const Vec& got, const Vec& want) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!same_state_entry(got[i], want[i])) {
            return ::testing::AssertionFailure()
                   << "state entry " << i << ": got " << show(got[i]) << ", want " << show(want[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_bits(const Vec& got, const Vec& want) {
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
::testing::AssertionResult outlet_invariants(const Vec& y) {
    for (std::size_t i = 0; i < N; ++i) {
        const double v = y[i];
        if (!std::isfinite(v) || std::signbit(v) || v > 1e26) {
            return ::testing::AssertionFailure() << "outlet entry " << i << " is " << show(v);
        }
    }
    if (!(y[FLOW] >= 1e-6)) {
        return ::testing::AssertionFailure() << "outlet flow is " << show(y[FLOW]);
    }
    return ::testing::AssertionSuccess();
}

struct Result {
    Vec x;
    Vec y;
};

Result run_kernel(Vec x, const Vec& u, double T, double dt, KernelFunction kernel = delay_kernel) {
    Vec y;
    y.fill(from_bits(0x7ff4dead0000beefULL));  // signalling NaN: every entry must be written
    kernel(x.data(), u.data(), T, dt, y.data());
    return {x, y};
}

Result run_model(Vec x, const Vec& u, double T, double dt) {
    Vec y;
    model_step(x, u, T, dt, y);
    return {x, y};
}

// Ordinary inputs: inlet flow 2, carried value 7.25, quantities 0.5 + i/8;
// state flow 4, carried 6.5, flow-weighted quantities 3 + i/4.  All exact.
double base_u(std::size_t i) { return 0.5 + 0.125 * static_cast<double>(i); }
double base_x(std::size_t i) { return 3.0 + 0.25 * static_cast<double>(i); }

Vec base_inlet() {
    Vec u;
    for (std::size_t i = 0; i < N; ++i) u[i] = base_u(i);
    u[FLOW] = 2.0;
    u[CARRY] = 7.25;
    return u;
}

Vec base_state() {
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

struct Expect {
    Which which;
    std::size_t index;
    double value;  // NaN means "any NaN"
};

struct EdgeCase {
    const char* name;
    double T;
    double dt;
    std::vector<Entry> state;
    std::vector<Entry> inlet;
    std::vector<Expect> expect;
};

constexpr double IMMEDIATE = 1e-6;

const std::vector<EdgeCase>& edge_cases() {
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

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class KernelEdgeCase : public ::testing::TestWithParam<EdgeCase> {};

void check_edge_case(const EdgeCase& c, KernelFunction kernel) {
    Vec x = base_state();
    Vec u = base_inlet();
    for (const Entry& e : c.state) x[e.index] = e.value;
    for (const Entry& e : c.inlet) u[e.index] = e.value;

    const Result got = run_kernel(x, u, c.T, c.dt, kernel);
    const Result want = run_model(x, u, c.T, c.dt);
    EXPECT_TRUE(same_state(got.x, want.x));
    EXPECT_TRUE(same_bits(got.y, want.y));
    EXPECT_TRUE(outlet_invariants(got.y));

    for (const Expect& e : c.expect) {
        const double v = (e.which == Which::X ? got.x : got.y)[e.index];
        const char* vec = e.which == Which::X ? "x" : "y";
        if (std::isnan(e.value)) {
            EXPECT_TRUE(std::isnan(v)) << vec << "[" << e.index << "] = " << show(v);
        } else {
            EXPECT_EQ(bits(v), bits(e.value))
                << vec << "[" << e.index << "] = " << show(v) << ", want " << show(e.value);
        }
    }
}

TEST_P(KernelEdgeCase, MatchesRulesBitForBit) { check_edge_case(GetParam(), delay_kernel); }

INSTANTIATE_TEST_SUITE_P(Table, KernelEdgeCase, ::testing::ValuesIn(edge_cases()),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Time constants: which branch each T selects.

enum class Branch { Default, FirstOrder, Immediate };

struct TimeConstantCase {
    const char* name;
    double T;
    Branch branch;
};

void PrintTo(const TimeConstantCase& c, std::ostream* os) { *os << c.name << " T=" << show(c.T); }

class KernelTimeConstant : public ::testing::TestWithParam<TimeConstantCase> {};

const std::vector<TimeConstantCase>& time_constant_cases() {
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

void check_time_constant(const TimeConstantCase& c, KernelFunction kernel) {
    const Vec x = base_state();
    const Vec u = base_inlet();
    for (double dt : {0.0, 0.3, 5.0}) {
        SCOPED_TRACE(dt);
        const Result got = run_kernel(x, u, c.T, dt, kernel);
        const Result want = run_model(x, u, c.T, dt);
        EXPECT_TRUE(same_state(got.x, want.x));
        EXPECT_TRUE(same_bits(got.y, want.y));
        switch (c.branch) {
            case Branch::Default: {
                const Result one = run_kernel(x, u, 1.0, dt, kernel);
                EXPECT_TRUE(same_bits(got.x, one.x));
                EXPECT_TRUE(same_bits(got.y, one.y));
                break;
            }
            case Branch::FirstOrder:
                if (dt == 0.0) {
                    EXPECT_TRUE(same_bits(got.x, x));
                }
                break;
            case Branch::Immediate:
                // The state becomes the target whatever dt is.
                EXPECT_EQ(bits(got.x[FLOW]), bits(2.0));
                EXPECT_EQ(bits(got.x[CARRY]), bits(7.25));
                EXPECT_EQ(bits(got.x[5]), bits(2.0 * base_u(5)));
                EXPECT_EQ(bits(got.y[5]), bits(base_u(5)));
                break;
        }
    }
}

TEST_P(KernelTimeConstant, SelectsBranch) { check_time_constant(GetParam(), delay_kernel); }

INSTANTIATE_TEST_SUITE_P(
    Table, KernelTimeConstant, ::testing::ValuesIn(time_constant_cases()),
    [](const ::testing::TestParamInfo<TimeConstantCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Aliased buffers: the inlet is read in full first, the outlet written last.

void check_aliasing(KernelFunction kernel) {
    const Vec x0 = base_state();
    Vec u0 = base_inlet();
    u0[3] = NaN;
    u0[4] = -1.0;
    for (double T : {0.5, 1e-7}) {
        SCOPED_TRACE(T);
        {  // inlet and state are one buffer
            Vec xu = x0;
            Vec y;
            kernel(xu.data(), xu.data(), T, 0.25, y.data());
            const Result want = run_model(x0, x0, T, 0.25);
            EXPECT_TRUE(same_bits(xu, want.x));
            EXPECT_TRUE(same_bits(y, want.y));
        }
        {  // outlet written over the inlet
            Vec x = x0;
            Vec uy = u0;
            kernel(x.data(), uy.data(), T, 0.25, uy.data());
            const Result want = run_model(x0, u0, T, 0.25);
            EXPECT_TRUE(same_bits(x, want.x));
            EXPECT_TRUE(same_bits(uy, want.y));
        }
        {  // outlet written over the state
            Vec xy = x0;
            kernel(xy.data(), u0.data(), T, 0.25, xy.data());
            const Result want = run_model(x0, u0, T, 0.25);
            EXPECT_TRUE(same_bits(xy, want.y));
        }
        {  // all three at once
            Vec all = x0;
            kernel(all.data(), all.data(), T, 0.25, all.data());
            const Result want = run_model(x0, x0, T, 0.25);
            EXPECT_TRUE(same_bits(all, want.y));
        }
    }
}

TEST(KernelAliasing, SharedBuffersGiveTheUnaliasedResult) { check_aliasing(delay_kernel); }

// ---------------------------------------------------------------------------
// Random sweep: seeded vectors mixing ordinary values with every kind of
// awkward double, several chained steps per block.

class Inputs {
public:
    explicit Inputs(std::uint64_t seed) : rng_(seed) {}

    double entry() {
        switch (pick(10)) {
            case 0:
            case 1:
            case 2:
                return log_uniform(-3.0, 3.0);
            case 3:
                return -log_uniform(-3.0, 3.0);
            case 4:
                return (pick(2) ? 1.0 : -1.0) * log_uniform(-15.0, 25.0);
            case 5:
                return from_bits(rng_());  // any pattern: NaN payloads, denormals, infinities
            default:
                return one_of(awkward_values());
        }
    }

    double flow() {
        if (pick(3) == 0) return log_uniform(-2.0, 4.0);
        if (pick(4) == 0) return log_uniform(-12.0, 22.0);
        return one_of(flows());
    }

    double time_constant() {
        if (pick(3) == 0) return log_uniform(-7.0, 2.0);
        return one_of(time_constants());
    }

    double step(double T) {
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
        v[FLOW] = flow();
        if (state && pick(3) == 0) v[FLOW] = one_of({NaN, 5e-7, 1e-10, -2.0, 3e21});
        return v;
    }

private:
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

    double one_of(const std::vector<double>& pool) { return pool[pick(pool.size())]; }

    double log_uniform(double lo, double hi) {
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

void check_random_blocks(KernelFunction kernel) {
    Inputs in(0x5eed0fde1a7ULL);
    for (int block = 0; block < 20000; ++block) {
        const double T = in.time_constant();
        Vec x = in.vector(true);
        Vec xm = x;
        for (int n = 0; n < 3; ++n) {
            const Vec u = in.vector(false);
            const double dt = in.step(T);
            Vec y;
            Vec ym;
            kernel(x.data(), u.data(), T, dt, y.data());
            model_step(xm, u, T, dt, ym);
            const auto state_ok = same_state(x, xm);
            const auto outlet_ok = same_bits(y, ym);
            const auto invariants_ok = outlet_invariants(y);
            if (!state_ok || !outlet_ok || !invariants_ok) {
                ADD_FAILURE() << "block " << block << " step " << n << " T=" << show(T)
                              << " dt=" << show(dt) << "\n"
                              << state_ok.message() << outlet_ok.message() << invariants_ok.message();
                return;
            }
            // Continue both from the kernel's state so NaN payloads cannot
            // make the two drift apart.
            xm = x;
        }
    }
}

TEST(KernelRandom, MatchesModelOverChainedSteps) { check_random_blocks(delay_kernel); }

// ---------------------------------------------------------------------------
// Variants: each one called directly, on every case above.  Variants that this
// build lacks or this processor cannot run are skipped.

// The body as compilers without vector types build it, one double per pack,
// built here too so that it is tested.
namespace one_lane {
using namespace velmorad;
typedef double Pack;
constexpr std::size_t LANES = 1;
#define VARIANT_TARGET
#define VELMORAD_INLINE inline
#define VELMORAD_NOINLINE
#include "model/kernel_lanes.inc"
#undef VELMORAD_NOINLINE
#undef VELMORAD_INLINE
#undef VARIANT_TARGET
}  // namespace one_lane

struct KernelUnderTest {
    std::string name;
    KernelFunction kernel;  // null when not runnable here
};

void PrintTo(const KernelUnderTest& k, std::ostream* os) { *os << k.name; }

std::vector<KernelUnderTest> kernels_under_test() {
    std::vector<KernelUnderTest> all;
    for (KernelVariant v : velmorad::KERNEL_VARIANTS) {
        all.push_back({velmorad::kernel_variant_name(v), velmorad::kernel_variant_function(v)});
    }
    all.push_back({"one-lane", one_lane::run});
    return all;
}

class KernelVariantTest : public ::testing::TestWithParam<KernelUnderTest> {
protected:
    void SetUp() override {
        if (GetParam().kernel == nullptr) {
            GTEST_SKIP() << GetParam().name << ": not in this build, or this processor cannot run it";
        }
    }
    KernelFunction kernel() const { return GetParam().kernel; }
};

TEST_P(KernelVariantTest, EdgeCases) {
    for (const EdgeCase& c : edge_cases()) {
        SCOPED_TRACE(c.name);
        check_edge_case(c, kernel());
    }
}

TEST_P(KernelVariantTest, TimeConstants) {
    for (const TimeConstantCase& c : time_constant_cases()) {
        SCOPED_TRACE(c.name);
        check_time_constant(c, kernel());
    }
}

TEST_P(KernelVariantTest, Aliasing) { check_aliasing(kernel()); }

TEST_P(KernelVariantTest, RandomChainedSteps) { check_random_blocks(kernel()); }

// NumPy's arrays may be aligned to one double only (a contiguous slice of a
// larger array, for one), so no variant may assume more.
TEST_P(KernelVariantTest, BuffersAlignedToOneDoubleOnly) {
    Vec x0 = base_state();
    Vec u0 = base_inlet();
    x0[20] = NaN;
    u0[21] = -INF;
    u0[CARRY] = -2.0;
    constexpr std::size_t SLOTS = 8;  // offsets in doubles, 0 to 7 past a 64-byte boundary
    for (double T : {0.5, 1e-7}) {
        for (std::size_t offset = 0; offset < SLOTS; ++offset) {
            SCOPED_TRACE(::testing::Message() << "T=" << T << " offset=" << offset);
            alignas(64) double storage[3][N + SLOTS];
            double* x = storage[0] + offset;
            double* u = storage[1] + (offset + 3) % SLOTS;
            double* y = storage[2] + (offset + 5) % SLOTS;
            std::memcpy(x, x0.data(), sizeof x0);
            std::memcpy(u, u0.data(), sizeof u0);
            kernel()(x, u, T, 0.25, y);
            const Result want = run_model(x0, u0, T, 0.25);
            Vec got_x;
            Vec got_y;
            std::memcpy(got_x.data(), x, sizeof got_x);
            std::memcpy(got_y.data(), y, sizeof got_y);
            EXPECT_TRUE(same_state(got_x, want.x));
            EXPECT_TRUE(same_bits(got_y, want.y));
        }
    }
}

// Buffers that overlap in part, as a state restored from a pickle can make
// them: a block's x may be a view into a larger array that the inlet is also
// taken from.  The rules' order fixes the result: the whole inlet and state
// are read first, then the state is written, then the outlet.
struct Overlap {
    const char* name;
    std::size_t x;  // offsets into one shared buffer, in doubles
    std::size_t u;
    std::size_t y;
};

TEST_P(KernelVariantTest, OverlappingBuffers) {
    constexpr std::size_t FAR = 2 * N;  // clear of the other two
    const Overlap overlaps[] = {
        {"u one past x", 0, 1, FAR},       {"x one past u", 1, 0, FAR},      {"u a pack past x", 0, 4, FAR},
        {"x at u's flow", FLOW, 0, FAR},   {"u at x's flow", 0, FLOW, FAR},  {"u at x's last", 0, N - 1, FAR},
        {"y one past x", 0, FAR, 1},       {"x one past y", 1, FAR, 0},      {"y at x's carried", 0, FAR, CARRY},
        {"y one past u", FAR, 0, 1},       {"u one past y", FAR, 1, 0},      {"u, x, y in a row", 0, 1, 2},
        {"y, u, x in a row", 2, 1, 0},     {"x is u", 0, 0, FAR},            {"y is x", 0, FAR, 0},
        {"y is u", FAR, 0, 0},             {"all one", 0, 0, 0},
    };
    Inputs in(0x0fe11a9ULL);
    for (const Overlap& o : overlaps) {
        for (double T : {0.5, 1e-7, NaN}) {
            SCOPED_TRACE(::testing::Message() << o.name << ", T=" << T);
            std::array<double, 3 * N> buffer;
            for (double& e : buffer) e = in.entry();
            buffer[o.u + FLOW] = 2.5;  // a usable inlet flow, so that most targets are products
            const double dt = 0.25;

            std::array<double, 3 * N> want = buffer;
            Vec x;
            Vec u;
            Vec y;
            std::memcpy(u.data(), want.data() + o.u, sizeof u);
            std::memcpy(x.data(), want.data() + o.x, sizeof x);
            model_step(x, u, T, dt, y);
            std::memcpy(want.data() + o.x, x.data(), sizeof x);
            std::memcpy(want.data() + o.y, y.data(), sizeof y);

            kernel()(buffer.data() + o.x, buffer.data() + o.u, T, dt, buffer.data() + o.y);
            for (std::size_t i = 0; i < buffer.size(); ++i) {
                ASSERT_TRUE(same_state_entry(buffer[i], want[i]))
                    << "buffer entry " << i << ": got " << show(buffer[i]) << ", want " << show(want[i]);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, KernelVariantTest, ::testing::ValuesIn(kernels_under_test()),
                         [](const ::testing::TestParamInfo<KernelUnderTest>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (ch == '-') ch = '_';
                             }
                             return name;
                         });

// ---------------------------------------------------------------------------
// The choice behind delay_kernel.

TEST(KernelDispatch, ChoosesTheBestVariantThisProcessorRuns) {
    using velmorad::kernel_variant_function;
    using velmorad::kernel_variant_name;
    ASSERT_NE(kernel_variant_function(KernelVariant::baseline), nullptr);

    // AVX-512 in 256-bit packs, else AVX2, else the baseline.
    KernelVariant want = KernelVariant::baseline;
    if (kernel_variant_function(KernelVariant::avx2) != nullptr) want = KernelVariant::avx2;
    if (kernel_variant_function(KernelVariant::avx512_256) != nullptr) want = KernelVariant::avx512_256;

    const KernelVariant chosen = velmorad::selected_kernel_variant();
    EXPECT_STREQ(kernel_variant_name(chosen), kernel_variant_name(want));
    EXPECT_NE(kernel_variant_function(chosen), nullptr);

    // The choice is kept, and calls through delay_kernel agree with it.
    Vec x = base_state();
    Vec y;
    delay_kernel(x.data(), base_inlet().data(), 0.5, 0.25, y.data());
    EXPECT_EQ(velmorad::selected_kernel_variant(), chosen);
    const Result direct = run_kernel(base_state(), base_inlet(), 0.5, 0.25, kernel_variant_function(chosen));
    EXPECT_TRUE(same_bits(x, direct.x));
    EXPECT_TRUE(same_bits(y, direct.y));
}

TEST(KernelDispatch, VariantNamesAreDistinct) {
    std::set<std::string> names;
    for (KernelVariant v : velmorad::KERNEL_VARIANTS) {
        const std::string name = velmorad::kernel_variant_name(v);
        EXPECT_FALSE(name.empty());
        EXPECT_TRUE(names.insert(name).second) << name;
    }
}

}  // namespace
