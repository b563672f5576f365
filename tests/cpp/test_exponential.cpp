// Tests of fixed_exp against an exponential of our own in double-double
// arithmetic (about 100 bits), and of exponential_kernel against the scalar
// model of kernel_model.hpp with the exponential update, bit for bit.
#include "bank/exponential.hpp"

#include "kernel_model.hpp"
#include "model/kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kernel_model;
using velmorad::exponential_kernel;
using velmorad::fixed_exp;

// ---------------------------------------------------------------------------
// Double-double reference: e^a = 2^k * e^r, r = a - k ln 2 to about 2^-106,
// e^r = (e^(r / 1024))^1024 with a Taylor series for the small argument.
// Products are split by Dekker's method, so no FMA is needed here either.

struct DD {
    double hi;
    double lo;
};

DD quick_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

DD two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

void split(double a, double& hi, double& lo) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    hi = t - (t - a);
    lo = a - hi;
}

DD two_prod(double a, double b) {
    const double p = a * b;
    double ah;
    double al;
    double bh;
    double bl;
    split(a, ah, al);
    split(b, bh, bl);
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

DD add(DD a, DD b) {
    DD s = two_sum(a.hi, b.hi);
    const DD t = two_sum(a.lo, b.lo);
    s.lo += t.hi;
    s = quick_two_sum(s.hi, s.lo);
    s.lo += t.lo;
    return quick_two_sum(s.hi, s.lo);
}

DD mul(DD a, DD b) {
    DD p = two_prod(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return quick_two_sum(p.hi, p.lo);
}

DD divide(DD a, double n) {
    const double q1 = a.hi / n;
    const DD p = two_prod(q1, n);
    const double q2 = (((a.hi - p.hi) - p.lo) + a.lo) / n;
    return quick_two_sum(q1, q2);
}

// ln 2 in three parts.
constexpr double LN2_A = 0x1.62e42fefa39efp-1;
constexpr double LN2_B = 0x1.abc9e3b39803fp-56;
constexpr double LN2_C = 0x1.7b57a079a1934p-111;

struct Reference {
    int k;     // e^a = 2^k * m
    DD m;      // within [0.7, 1.42]
};

Reference reference_exp(double a) {
    const double k = std::nearbyint(a / LN2_A);
    DD r = two_prod(-k, LN2_A);
    r = add(two_sum(a, 0.0), r);  // a - k ln2_a is exact in the pair
    r = add(r, two_prod(-k, LN2_B));
    r = add(r, DD{-k * LN2_C, 0.0});
    const DD small{r.hi / 1024.0, r.lo / 1024.0};  // exact scaling
    DD sum{1.0, 0.0};
    DD term{1.0, 0.0};
    for (int n = 1; n <= 12; ++n) {
        term = divide(mul(term, small), static_cast<double>(n));
        sum = add(sum, term);
    }
    for (int i = 0; i < 10; ++i) sum = mul(sum, sum);
    return {static_cast<int>(k), sum};
}

// |f - e^a| in units in the last place of e^a, where the unit is that of the
// binade of e^a (2^-1074 below the normal range).  Within the top binade +inf
// counts as 2^1024; above 2^1024 only +inf is right.
double ulp_error(double f, const Reference& ref) {
    const int binade = ref.k + (ref.m.hi < 1.0 ? -1 : 0);  // e^a in [2^binade, 2^(binade+1))
    if (binade >= 1024) return std::isinf(f) && f > 0 ? 0.0 : INFINITY;  // beyond every double
    const int unit = std::max(binade - 52, -1074);
    // Everything scaled by 2^-k, exactly.
    const double scaled = std::isinf(f) ? std::ldexp(1.0, 1024 - ref.k) : std::ldexp(f, -ref.k);
    const double diff = (scaled - ref.m.hi) - ref.m.lo;
    return std::fabs(diff) / std::ldexp(1.0, unit - ref.k);
}

// ---------------------------------------------------------------------------
// The arguments: 10^6 of them, the edges included.

constexpr double OVERFLOW_EDGE = 709.782712893384;    // ln of the largest double
constexpr double NORMAL_EDGE = -708.3964185322641;    // ln 2^-1022
constexpr double UNDERFLOW_EDGE = -745.1332191019411; // ln 2^-1075
constexpr double LOWEST = -745.2;
constexpr double HIGHEST = 709.8;

std::vector<double> sweep_arguments() {
    std::mt19937_64 rng(0xe4b0a7c1ULL);
    std::uniform_real_distribution<double> anywhere(LOWEST, HIGHEST);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> args;
    args.reserve(1000000);
    const auto walk = [&](double centre, int steps) {  // every double within +-steps ulps
        double up = centre;
        double down = centre;
        args.push_back(centre);
        for (int i = 0; i < steps; ++i) {
            up = std::nextafter(up, INFINITY);
            down = std::nextafter(down, -INFINITY);
            args.push_back(up);
            args.push_back(down);
        }
    };
    // The edges of the range, walked ulp by ulp, and the binades around them.
    walk(OVERFLOW_EDGE, 20000);
    walk(NORMAL_EDGE, 10000);
    walk(UNDERFLOW_EDGE, 20000);
    walk(0.0, 2000);  // subnormal arguments of both signs
    for (int i = 0; i < 60000; ++i) args.push_back(HIGHEST - 10.0 * unit(rng));
    for (int i = 0; i < 100000; ++i) args.push_back(LOWEST + 40.0 * unit(rng));
    // Around zero: |a| from 2^-80 to 1, both signs.
    for (int i = 0; i < 100000; ++i) {
        const double a = std::ldexp(1.0 + unit(rng), -static_cast<int>(rng() % 80));
        args.push_back(i % 2 ? a : -a);
    }
    // Integers and their neighbours.
    for (int n = -745; n <= 709; ++n) walk(static_cast<double>(n), 5);
    // Multiples of ln 2 / 128 (the steps of the table) and the odd multiples
    // of ln 2 / 256 (where the reduced argument is largest), rounded.
    for (long n = -275000; n <= 262000; ++n) {
        const double a = static_cast<double>(n) * (LN2_A / 256.0);
        if (a >= LOWEST && a <= HIGHEST && (n % 4 == 0 || n % 2 != 0)) args.push_back(a);
    }
    while (args.size() < 1000000) args.push_back(anywhere(rng));
    args.resize(1000000);
    return args;
}

TEST(FixedExp, WithinOneUlpOverAMillionArguments) {
    const std::vector<double> args = sweep_arguments();
    double worst = 0.0;
    double worst_at = 0.0;
    long failures = 0;
    for (double a : args) {
        const Reference ref = reference_exp(a);
        const double err = ulp_error(fixed_exp(a), ref);
        if (err > worst) {
            worst = err;
            worst_at = a;
        }
        if (!(err <= 1.0) && ++failures <= 10) {
            ADD_FAILURE() << "e^" << show(a) << ": got " << show(fixed_exp(a)) << ", " << err << " ulp off";
        }
    }
    std::printf("fixed_exp: largest error %.4f ulp at a = %a over %zu arguments\n", worst, worst_at, args.size());
    EXPECT_EQ(failures, 0);
    // One rounding dominates, that of s or, below the normal range, that to
    // the subnormal grid: anything near a whole ulp means that something
    // else went wrong.
    EXPECT_LT(worst, 0.52);
}

// The double-double reference against the C library's 64-bit-mantissa expl,
// whose own error is within an ulp of long double (2^-63 relative): the two
// must agree to 2^-61, which they cannot if the reference is wrong.
TEST(FixedExp, ReferenceAgreesWithLongDoubleExp) {
    if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "long double is no wider than double here";
    const std::vector<double> args = sweep_arguments();
    long disagreements = 0;
    for (std::size_t i = 0; i < args.size(); i += 7) {
        const double a = args[i];
        const Reference ref = reference_exp(a);
        const long double scaled = std::ldexp(std::exp(static_cast<long double>(a)), -ref.k);
        const long double diff = (scaled - static_cast<long double>(ref.m.hi)) - static_cast<long double>(ref.m.lo);
        if (!(std::fabs(diff) <= std::ldexp(1.0L, -61)) && ++disagreements <= 10) {
            ADD_FAILURE() << "a = " << show(a) << ": double-double and expl differ by "
                          << static_cast<double>(diff);
        }
    }
    EXPECT_EQ(disagreements, 0);
}

// ---------------------------------------------------------------------------
// Special arguments, by their bits.

struct Special {
    const char* name;
    double a;
    double want;  // NaN means any NaN
};

TEST(FixedExp, SpecialArguments) {
    const double MAX = std::numeric_limits<double>::max();
    const Special cases[] = {
        {"zero", 0.0, 1.0},
        {"negative zero", -0.0, 1.0},
        {"smallest subnormal", DENORM, 1.0},
        {"negative smallest subnormal", -DENORM, 1.0},
        {"2^-54", 0x1p-54, 1.0},
        {"-2^-56", -0x1p-56, 1.0},
        {"+inf", INF, INF},
        {"-inf", -INF, 0.0},
        {"NaN", NaN, NaN},
        {"negative NaN", -NaN, NaN},
        {"largest double", MAX, INF},
        {"lowest double", -MAX, 0.0},
        {"710", 710.0, INF},
        {"709.8", 709.8, INF},
        {"just above the overflow edge", 709.78271289338403, INF},
        {"-745.2", -745.2, 0.0},
        {"-746", -746.0, 0.0},
        {"just below ln 2^-1075", -745.13321910194122, 0.0},
        {"just above ln 2^-1075", -745.13321910194110, DENORM},
        {"ln 2^-1074", -744.44007192138122, DENORM},
    };
    for (const Special& c : cases) {
        const double got = fixed_exp(c.a);
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(got)) << c.name << ": " << show(got);
        } else {
            EXPECT_EQ(bits(got), bits(c.want)) << c.name << ": got " << show(got) << ", want " << show(c.want);
        }
    }
    EXPECT_TRUE(std::isfinite(fixed_exp(709.78271289338397)));  // just below ln of the largest double
    EXPECT_EQ(fixed_exp(1.0), 0x1.5bf0a8b145769p+1);             // e, correctly rounded
}

// Results below the normal range are subnormal and keep decreasing, down to
// the smallest; the function rises with its argument across the whole range.
TEST(FixedExp, MonotoneAcrossTheRange) {
    double previous = 0.0;
    double a = -746.0;
    for (int i = 0; i < 400000; ++i) {
        a += (HIGHEST + 746.5) / 400000.0;
        const double e = fixed_exp(a);
        ASSERT_GE(e, previous) << "at a = " << show(a);
        previous = e;
    }
    EXPECT_TRUE(std::isinf(previous));
}

// ---------------------------------------------------------------------------
// Golden values: the bits of this algorithm at fixed arguments, so that a
// change of its arithmetic (an operation reordered, a constant, a fused
// multiply-add from a compiler flag) shows.  Each is within 1 ulp of e^a.

struct Golden {
    double a;
    std::uint64_t bits;
};

TEST(FixedExp, GoldenBits) {
    const Golden golden[] = {
#include "exponential_golden.inc"
    };
    for (const Golden& g : golden) {
        EXPECT_EQ(bits(fixed_exp(g.a)), g.bits) << "e^" << show(g.a) << " = " << show(fixed_exp(g.a));
    }
}

// ---------------------------------------------------------------------------
// exponential_kernel: the edge cases and the time constants of delay_kernel,
// with the exponential update in the model.

class ExponentialEdgeCase : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ExponentialEdgeCase, MatchesModelBitForBit) {
    check_edge_case(GetParam(), exponential_kernel, Update::Exponential);
}

INSTANTIATE_TEST_SUITE_P(Table, ExponentialEdgeCase, ::testing::ValuesIn(edge_cases()),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) {
                             return std::string(info.param.name);
                         });

class ExponentialTimeConstant : public ::testing::TestWithParam<TimeConstantCase> {};

TEST_P(ExponentialTimeConstant, SelectsBranch) {
    check_time_constant(GetParam(), exponential_kernel, Update::Exponential);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExponentialTimeConstant, ::testing::ValuesIn(time_constant_cases()),
    [](const ::testing::TestParamInfo<TimeConstantCase>& info) { return std::string(info.param.name); });

// Outcomes of the exponential update itself, over steps of every kind.  The
// base inlet has flow 2 and the base state entries are exact, so the targets
// are exact: 2 * base_u(i).
const std::vector<EdgeCase>& step_cases() {
    static const std::vector<EdgeCase> cases = {
        // A step far beyond T lands on the target: the outlet is the inlet.
        {"dt_far_above_T", 1e-3, 1e3, {}, {},
         {{Which::X, 5, 2.0 * base_u(5)}, {Which::X, FLOW, 2.0}, {Which::X, CARRY, 7.25},
          {Which::Y, 5, base_u(5)}, {Which::Y, FLOW, 2.0}, {Which::Y, CARRY, 7.25}}},
        {"dt_inf", 1.0, INF, {}, {}, {{Which::X, 5, 2.0 * base_u(5)}, {Which::Y, 5, base_u(5)}}},
        {"dt_inf_state_inf", 1.0, INF, {{5, INF}}, {}, {{Which::X, 5, NaN}, {Which::Y, 5, 0.0}}},
        // Backwards steps move away from the target; far enough, to infinity,
        // and where state and target agree, 0 * inf = NaN.
        {"dt_negative", 1.0, -1.0, {}, {}, {{Which::X, 5, 2.25 + 2.0 * fixed_exp(1.0)}}},
        {"dt_far_negative", 1.0, -1e3, {{6, 2.0 * base_u(6)}}, {},
         {{Which::X, 5, INF}, {Which::X, 6, NaN}, {Which::X, FLOW, INF}, {Which::Y, 5, 0.0},
          {Which::Y, FLOW, 1e-6}}},
        {"dt_minus_inf", 1.0, -INF, {}, {}, {{Which::X, 5, INF}, {Which::Y, 5, 0.0}}},
        {"dt_nan", 1.0, NaN, {}, {}, {{Which::X, 5, NaN}, {Which::Y, 5, 0.0}, {Which::Y, FLOW, 1e-6}}},
        // dt = 0 gives E = 1 and a state of g + (x - g): a small entry under
        // a large target is lost to the rounding of the subtraction.
        {"dt_zero_exact_entries_kept", 1.0, 0.0, {}, {}, {{Which::X, 5, base_x(5)}, {Which::X, FLOW, 4.0}}},
        {"dt_zero_small_under_large_target", 1.0, 0.0, {{6, 1e-3}}, {{6, 1e19}}, {{Which::X, 6, 0.0}}},
        // A product above the limit is a target of zero, as in delay_kernel.
        {"huge_product", 1.0, 1e3, {{14, 10.0}}, {{FLOW, 3e10}, {14, 1e11}}, {{Which::X, 14, 0.0}}},
    };
    return cases;
}

class ExponentialStep : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ExponentialStep, Outcome) {
    const EdgeCase& c = GetParam();
    Vec x = base_state();
    Vec u = base_inlet();
    for (const Entry& e : c.state) x[e.index] = e.value;
    for (const Entry& e : c.inlet) u[e.index] = e.value;
    const Result want = run_model(x, u, c.T, c.dt, Update::Exponential);
    for (const KernelVariant v : velmorad::KERNEL_VARIANTS) {
        const KernelFunction kernel = velmorad::exponential_variant_function(v);
        if (kernel == nullptr) continue;
        SCOPED_TRACE(velmorad::kernel_variant_name(v));
        const Result got = run_kernel(x, u, c.T, c.dt, kernel);
        EXPECT_TRUE(same_state(got.x, want.x));
        EXPECT_TRUE(same_bits(got.y, want.y));
        EXPECT_TRUE(outlet_invariants(got.y));
        check_expectations(got, c.expect);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ExponentialStep, ::testing::ValuesIn(step_cases()),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) {
                             return std::string(info.param.name);
                         });

// Chained steps at dt far above T never oscillate: every state entry stays
// between its old value and the target, and after one step it is the target.
TEST(ExponentialKernel, LargeStepsSettleWithoutOscillation) {
    Vec x = base_state();
    const Vec u = base_inlet();
    Vec y;
    for (double ratio : {0.5, 2.0, 10.0, 1e3}) {
        for (int n = 0; n < 5; ++n) {
            const Vec old = x;
            exponential_kernel(x.data(), u.data(), 1.0, ratio, y.data());
            for (std::size_t i = 0; i < N; ++i) {
                const double target = i == FLOW ? 2.0 : i == CARRY ? 7.25 : 2.0 * u[i];
                EXPECT_GE(x[i], std::min(old[i], target)) << i;
                EXPECT_LE(x[i], std::max(old[i], target)) << i;
            }
            EXPECT_TRUE(outlet_invariants(y));
        }
    }
    for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(bits(y[i]), bits(u[i])) << i;
}

// The immediate update is delay_kernel's, bit for bit.
TEST(ExponentialKernel, ImmediateUpdateIsTheDelayKernels) {
    for (const TimeConstantCase& c : time_constant_cases()) {
        if (c.branch != Branch::Immediate) continue;
        SCOPED_TRACE(c.name);
        const Result e = run_kernel(base_state(), base_inlet(), c.T, 0.3, exponential_kernel);
        const Result d = run_kernel(base_state(), base_inlet(), c.T, 0.3, delay_kernel);
        EXPECT_TRUE(same_bits(e.x, d.x));
        EXPECT_TRUE(same_bits(e.y, d.y));
    }
}

TEST(ExponentialKernel, AliasingAndRandomBlocks) {
    check_aliasing(exponential_kernel, Update::Exponential);
    check_random_blocks(exponential_kernel, Update::Exponential);
}

// The bits of chained steps over ordinary plant-like inputs, folded into one
// hash and recorded, for every variant: a change of the update's arithmetic
// (a fused multiply-add from a compiler flag, an operation reordered) shows
// here even where the model in this file would change with it.
TEST(ExponentialKernel, GoldenBitsOfChainedSteps) {
    constexpr std::uint64_t RECORDED = 0xb878271b7abcbe6cULL;
    for (KernelVariant v : velmorad::KERNEL_VARIANTS) {
        const KernelFunction kernel = velmorad::exponential_variant_function(v);
        if (kernel == nullptr) continue;
        std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a over the bits
        const auto fold = [&hash](const Vec& vec) {
            for (double e : vec) {
                hash ^= bits(e);
                hash *= 0x100000001b3ULL;
            }
        };
        for (double T : {0.37, 1.0 / 24.0, 3.0}) {
            for (double dt : {1.0 / 1440.0, 0.11, 5.0}) {
                Vec x = base_state();
                Vec u = base_inlet();
                Vec y;
                for (int n = 0; n < 20; ++n) {
                    u[FLOW] = 2.0 + 0.37 * n;
                    u[n % 37] *= 1.7;
                    kernel(x.data(), u.data(), T, dt, y.data());
                    fold(x);
                    fold(y);
                }
            }
        }
        EXPECT_EQ(hash, RECORDED) << velmorad::kernel_variant_name(v) << std::hex << " 0x" << hash;
    }
}

// exponential_kernel runs the variant that delay_kernel runs.
TEST(ExponentialKernel, RunsTheDelayKernelsVariant) {
    const KernelFunction chosen = velmorad::exponential_variant_function(velmorad::selected_kernel_variant());
    ASSERT_NE(chosen, nullptr);
    Vec x = base_state();
    Vec y;
    exponential_kernel(x.data(), base_inlet().data(), 0.5, 0.25, y.data());
    const Result direct = run_kernel(base_state(), base_inlet(), 0.5, 0.25, chosen);
    EXPECT_TRUE(same_bits(x, direct.x));
    EXPECT_TRUE(same_bits(y, direct.y));
    for (KernelVariant v : velmorad::KERNEL_VARIANTS) {
        EXPECT_EQ(velmorad::exponential_variant_function(v) == nullptr,
                  velmorad::kernel_variant_function(v) == nullptr)
            << velmorad::kernel_variant_name(v);
    }
}

// ---------------------------------------------------------------------------
// Every variant on every case of the delay kernel's variant tests.

std::vector<KernelUnderTest> exponential_kernels_under_test() {
    std::vector<KernelUnderTest> all;
    for (KernelVariant v : velmorad::KERNEL_VARIANTS) {
        all.push_back({velmorad::kernel_variant_name(v), velmorad::exponential_variant_function(v),
                       Update::Exponential});
    }
    all.push_back({"one-lane", one_lane::run<one_lane::ExponentialUpdate>, Update::Exponential});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Exponential, KernelVariantTest, ::testing::ValuesIn(exponential_kernels_under_test()),
                         variant_test_name);

}  // namespace
