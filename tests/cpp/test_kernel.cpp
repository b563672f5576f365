// Tests of the delay kernel against a plainly written scalar model of the
// flow-weighted first-order delay (kernel_model.hpp), compared bit for bit:
// through delay_kernel, then every variant called directly on the same cases.
#include "kernel_model.hpp"

#include "model/kernel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace kernel_model;

class KernelEdgeCase : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(KernelEdgeCase, MatchesRulesBitForBit) { check_edge_case(GetParam(), delay_kernel); }

INSTANTIATE_TEST_SUITE_P(Table, KernelEdgeCase, ::testing::ValuesIn(edge_cases()),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) {
                             return std::string(info.param.name);
                         });

class KernelTimeConstant : public ::testing::TestWithParam<TimeConstantCase> {};

TEST_P(KernelTimeConstant, SelectsBranch) { check_time_constant(GetParam(), delay_kernel); }

INSTANTIATE_TEST_SUITE_P(
    Table, KernelTimeConstant, ::testing::ValuesIn(time_constant_cases()),
    [](const ::testing::TestParamInfo<TimeConstantCase>& info) { return std::string(info.param.name); });

TEST(KernelAliasing, SharedBuffersGiveTheUnaliasedResult) { check_aliasing(delay_kernel); }

TEST(KernelRandom, MatchesModelOverChainedSteps) { check_random_blocks(delay_kernel); }

// ---------------------------------------------------------------------------
// Variants: each one called directly, on every case above.  The tests below
// run on every kernel instantiated with KernelVariantTest, with its update:
// the delay kernel's variants here, the exponential kernel's in
// test_exponential.cpp.

std::vector<KernelUnderTest> kernels_under_test() {
    std::vector<KernelUnderTest> all;
    for (KernelVariant v : velmorad::KERNEL_VARIANTS) {
        all.push_back({velmorad::kernel_variant_name(v), velmorad::kernel_variant_function(v), Update::Euler});
    }
    all.push_back({"one-lane", one_lane::run<one_lane::EulerUpdate>, Update::Euler});
    return all;
}

TEST_P(KernelVariantTest, EdgeCases) {
    for (const EdgeCase& c : edge_cases()) {
        SCOPED_TRACE(c.name);
        check_edge_case(c, kernel(), update());
    }
}

TEST_P(KernelVariantTest, TimeConstants) {
    for (const TimeConstantCase& c : time_constant_cases()) {
        SCOPED_TRACE(c.name);
        check_time_constant(c, kernel(), update());
    }
}

TEST_P(KernelVariantTest, Aliasing) { check_aliasing(kernel(), update()); }

TEST_P(KernelVariantTest, RandomChainedSteps) { check_random_blocks(kernel(), update()); }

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
            const Result want = run_model(x0, u0, T, 0.25, update());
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
            model_step(x, u, T, dt, y, update());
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

INSTANTIATE_TEST_SUITE_P(Variants, KernelVariantTest, ::testing::ValuesIn(kernels_under_test()), variant_test_name);

// ---------------------------------------------------------------------------
// The choice behind delay_kernel.

TEST(KernelDispatch, DelayKernelRunsTheEulerChoice) {
    using velmorad::kernel_variant_function;
    ASSERT_NE(kernel_variant_function(KernelVariant::baseline), nullptr);
    const KernelVariant chosen = velmorad::selected_kernel_variant();
    EXPECT_EQ(chosen, velmorad::euler_choice().variant);
    EXPECT_EQ(kernel_variant_function(chosen), velmorad::euler_choice().run);
    ASSERT_NE(kernel_variant_function(chosen), nullptr);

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