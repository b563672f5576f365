// The exact quotient of each variant with FMA (avx2-fma in 4 lanes, avx512
// in 8) against the division, bit for bit: the quotient alone over a table
// of edge values and a bounded share of random pairs (exact_quotient_check
// runs the full count), then whole block-steps of both kernels, each
// against the AVX2 division kernel, NaN payloads included.
#include "kernel_model.hpp"
// After kernel_model.hpp, whose one-lane body defines and then drops the
// inlining macros that kernel_variants.hpp keeps.
#include "exact_quotient.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kernel_model;
using exact_quotient::outlet_divisor;
using exact_quotient::outlet_numerator;

using exact_quotient::FusedVariant;

class ExactQuotient : public ::testing::TestWithParam<FusedVariant> {
protected:
    void SetUp() override {
        if (!GetParam().runs_here()) {
            GTEST_SKIP() << (GetParam().lanes == 8 ? "this processor lacks AVX-512 (F, VL, DQ) or FMA"
                                                   : "this processor lacks AVX2 or FMA");
        }
    }
};

// Doubles that stress a reciprocal or the ranges' ends: significands of all
// ones and powers of two at every exponent of the ranges, with their
// neighbours; the floors, the limit and theirs; and the values no outlet
// sees (subnormals, zeros, infinities, NaN), which the ranges filter out.
std::vector<double> edge_values() {
    std::vector<double> v = {0.0, -0.0, INF, -INF, NaN, -NaN, DENORM, 2.5e-310,
                             std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                             1.0, 3.0, 0.1, 1.0 / 3.0, 7.0 / 1440.0, 18446.0};
    for (double anchor : {1e-10, 1e-6, 1e20, 1.0}) {
        v.push_back(anchor);
        v.push_back(std::nextafter(anchor, 0.0));
        v.push_back(std::nextafter(anchor, INF));
    }
    for (int e = -36; e <= 68; ++e) {
        const double power = std::ldexp(1.0, e);
        const double all_ones = std::ldexp(0x1.fffffffffffffp0, e);
        for (double d : {power, all_ones}) {
            v.push_back(d);
            v.push_back(std::nextafter(d, 0.0));
            v.push_back(std::nextafter(d, INF));
        }
    }
    return v;
}

TEST_P(ExactQuotient, EdgeTableGivesTheDivisionsBits) {
    const std::vector<double> table = edge_values();
    std::vector<double> numerators;
    for (double a : table) {
        if (outlet_numerator(a)) numerators.push_back(a);
    }
    std::mt19937_64 rng(0xe9ac7);
    for (int i = 0; i < 256; ++i) {  // and random ones over the whole range
        for (;;) {
            const double a = std::pow(10.0, std::uniform_real_distribution<double>(-10.0, 20.0)(rng));
            if (outlet_numerator(a)) {
                numerators.push_back(a);
                break;
            }
        }
    }
    while (numerators.size() % GetParam().lanes != 0) numerators.push_back(1e-10);
    std::size_t divisors = 0;
    std::vector<double> q(numerators.size());
    for (double b : table) {
        if (!outlet_divisor(b)) continue;
        ++divisors;
        GetParam().by_reciprocal(numerators.data(), b, q.data(), numerators.size());
        for (std::size_t i = 0; i < numerators.size(); ++i) {
            const double want = numerators[i] / b;
            ASSERT_EQ(bits(q[i]), bits(want)) << show(numerators[i]) << " / " << show(b) << ": got " << show(q[i]);
        }
    }
    // Every exponent of the divisors' range, three significands each.
    EXPECT_GT(divisors, 3u * 86u);
}

// The carried entry's lane divides by 1.0: its numerator comes back as it is.
TEST_P(ExactQuotient, UnitLaneGivesTheNumerator) {
    const double a[8] = {0.0, 1e-10, 0x1.fffffffffffffp+66, 3.0, 1e20, 7.0 / 1440.0, 0x1p-33, 18446.0};
    const std::size_t lanes = GetParam().lanes;
    for (double b : {1e-6, 0x1.fffffffffffffp-1, 7.0, 1e20}) {
        for (std::size_t unit = 0; unit < lanes; ++unit) {
            double q[8];
            GetParam().with_unit_lane(a, b, unit, q);
            for (std::size_t k = 0; k < lanes; ++k) {
                const double want = k == unit ? a[k] : a[k] / b;
                EXPECT_EQ(bits(q[k]), bits(want)) << "lane " << k << ", unit lane " << unit << ", b " << show(b);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Whole block-steps.  Each kernel and its oracle go their own way from the
// same start, so a NaN payload that differs once stays and shows: the state
// is compared by its bits, NaNs too, where the model's checks let any NaN
// match any other.

struct KernelPair {
    const char* what;
    KernelFunction under_test;
    KernelFunction oracle;
};

std::vector<KernelPair> pairs_against_the_divider(const FusedVariant& fused) {
    using velmorad::exponential_variant_function;
    using velmorad::kernel_variant_function;
    return {
        {"first-order and immediate", kernel_variant_function(fused.variant), kernel_variant_function(fused.divider)},
        {"exponential and immediate", exponential_variant_function(fused.variant),
         exponential_variant_function(fused.divider)},
    };
}

::testing::AssertionResult same_bits_everywhere(const Vec& got, const Vec& want, const char* which) {
    for (std::size_t i = 0; i < N; ++i) {
        if (bits(got[i]) != bits(want[i])) {
            return ::testing::AssertionFailure()
                   << which << " entry " << i << ": got " << show(got[i]) << ", division kernel " << show(want[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// One step of the kernel under test and of its oracle, each on its own
// state, their new states and outlets compared by bits.
::testing::AssertionResult step_both(const KernelPair& k, Vec& x, Vec& xo, const Vec& u, double T, double dt) {
    Vec y, yo;
    k.under_test(x.data(), u.data(), T, dt, y.data());
    k.oracle(xo.data(), u.data(), T, dt, yo.data());
    const auto state_ok = same_bits_everywhere(x, xo, "state");
    const auto outlet_ok = same_bits_everywhere(y, yo, "outlet");
    if (state_ok && outlet_ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "T=" << show(T) << " dt=" << show(dt) << "\n"
                                         << state_ok.message() << outlet_ok.message();
}

TEST_P(ExactQuotient, RandomBlockStepsGiveTheDivisionKernelsBits) {
    for (const KernelPair& k : pairs_against_the_divider(GetParam())) {
        SCOPED_TRACE(k.what);
        ASSERT_NE(k.under_test, nullptr);
        ASSERT_NE(k.oracle, nullptr);
        Inputs in(0xb17b17ULL);
        long nan_entries = 0;
        for (int block = 0; block < 40000; ++block) {
            const double T = in.time_constant();
            Vec x = in.vector(true);
            Vec xo = x;
            for (int n = 0; n < 4; ++n) {
                const Vec u = in.vector(false);
                const double dt = in.step(T);
                ASSERT_TRUE(step_both(k, x, xo, u, T, dt)) << "block " << block << " step " << n;
                for (double e : x) nan_entries += std::isnan(e);
            }
        }
        // The sweep does reach NaN states, whose payloads are what is compared.
        EXPECT_GT(nan_entries, 10000);
    }
}

// Inlets with every entry within [+0, 1e20] take the passes that skip their
// cleaning, and when Q times their largest entry is within the limit, the
// cut of the targets too; the random vectors above almost never do.  Each
// block draws a ceiling for its inlets' entries and a flow that puts Q times
// the ceiling below, near or above 1e20.  The entries sit on the selects'
// edges: zeros, the limit and its neighbour, denormals, the floors; the
// states are any patterns, so the outlets' select meets its floor and limit.
TEST_P(ExactQuotient, CleanInletsGiveTheDivisionKernelsBits) {
    const std::vector<double> clean = {0.0, 1e20, std::nextafter(1e20, 0.0), DENORM, 2.5e-310,
                                       std::numeric_limits<double>::min(), 1e-300, 1e-10,
                                       JUST_UNDER_STATE_FLOOR, 1e10, std::nextafter(1e10, INF), 1.0};
    for (const KernelPair& k : pairs_against_the_divider(GetParam())) {
        SCOPED_TRACE(k.what);
        Inputs in(0xc1ea4ULL);
        std::mt19937_64 rng(0x5e1ec7ULL);
        auto log_uniform = [&rng](double lo, double hi) {
            return std::pow(10.0, std::uniform_real_distribution<double>(lo, hi)(rng));
        };
        long within = 0;  // calls whose targets all lie within the limit
        long capped = 0;  // targets above it
        for (int block = 0; block < 20000; ++block) {
            const double T = in.time_constant();
            const double ceiling = rng() % 4 == 0 ? 1e20 : log_uniform(-5.0, 20.0);
            Vec x = in.vector(true);
            Vec xo = x;
            for (int n = 0; n < 4; ++n) {
                Vec u;
                for (double& e : u) {
                    const double c = clean[rng() % clean.size()];
                    e = rng() % 3 == 0 && c <= ceiling ? c : log_uniform(-12.0, std::log10(ceiling));
                }
                const double near = 1e20 / ceiling;
                u[FLOW] = rng() % 8 == 0 ? 1e10 : std::min(1e20, near * log_uniform(-0.5, 0.5));
                double largest = 0.0;
                for (std::size_t i = 0; i < N; ++i)
                    if (i != FLOW) largest = std::max(largest, u[FLOW] * u[i]);
                within += largest <= 1e20;
                capped += largest > 1e20;
                const double dt = in.step(T);
                ASSERT_TRUE(step_both(k, x, xo, u, T, dt)) << "block " << block << " step " << n;
            }
        }
        EXPECT_GT(within, 10000);
        EXPECT_GT(capped, 10000);
    }
}

TEST_P(ExactQuotient, EdgeCasesGiveTheDivisionKernelsBits) {
    for (const KernelPair& k : pairs_against_the_divider(GetParam())) {
        for (const EdgeCase& c : edge_cases()) {
            SCOPED_TRACE(::testing::Message() << k.what << ": " << c.name);
            Vec x = base_state();
            Vec u = base_inlet();
            for (const Entry& e : c.state) x[e.index] = e.value;
            for (const Entry& e : c.inlet) u[e.index] = e.value;
            const Result got = run_kernel(x, u, c.T, c.dt, k.under_test);
            const Result want = run_kernel(x, u, c.T, c.dt, k.oracle);
            EXPECT_TRUE(same_bits_everywhere(got.x, want.x, "state"));
            EXPECT_TRUE(same_bits_everywhere(got.y, want.y, "outlet"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fused, ExactQuotient, ::testing::ValuesIn(exact_quotient::fused_variants()),
                         [](const ::testing::TestParamInfo<FusedVariant>& info) {
                             std::string name = info.param.name();
                             for (char& c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

}  // namespace
