// The linear block and the stirred tanks of bank/plant_step.hpp against a
// scalar model written from that header's statement of the arithmetic, bit
// for bit, in every vector variant; and the weights of decay_weights at the
// points where their forms meet.
#include "bank/plant_step.hpp"

#include "bank/exponential.hpp"
#include "kernel_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace kernel_model;
using velmorad::DecayWeights;
using velmorad::KernelFunction;
using velmorad::KernelVariant;
using velmorad::PlantMode;
using velmorad::PlantStep;

// The gap from |v| up to the next double: 2^-52 for 1.0, and the smallest subnormal for 0, where a
// tolerance in ulps is then almost exact equality.
double ulp_of(double v) { return std::nextafter(std::fabs(v), INF) - std::fabs(v); }

// Too large a flow drops to the floor, not to the upper bound: 1e21 gives 1e-6. NaN fails both
// comparisons and gives 1e-6 too.
double floored(double q) { return (q >= 1e-6 && q <= 1e20) ? q : 1e-6; }

// An inlet entry cleaned: within [0, 1e20], else +0 (-0 stays -0).
double cleaned(double v) { return (v >= 0.0 && v <= 1e20) ? v : 0.0; }

// Only the upper end is tested, so a negative value passes unchanged, while NaN becomes +0.
double capped(double v) { return v <= 1e20 ? v : 0.0; }

struct Targets {
    Vec c, g;  // cleaned entries (1.0 at the flow), targets Q * c, cut
};

// The flow's entry becomes Q * 1 = Q, and the carried entry is not weighted. With Q = 2 an entry
// of 3 gives a target of 6; with Q = 1e15 an entry of 1e10 gives 1e25, which is cut to 0 in g
// while c keeps 1e10.
Targets targets(const Vec& u, double Q) {
    Targets t;
    for (std::size_t i = 0; i < N; ++i) {
        t.c[i] = i == FLOW ? 1.0 : cleaned(u[i]);
        const double weight = i == CARRY ? 1.0 : Q;
        t.g[i] = capped(weight * t.c[i]);
    }
    return t;
}

// Advances x in place, then derives y from the new x alone. The bracketing of each formula is part
// of the rule, since regrouping would change the rounding and the results are compared by their
// bits.
void model_plant(Vec& x, const PlantStep& s, double T, double dt, Vec& y) {
    double Te = T;
    if (!model_usable(T) || T == 0.0) Te = 1.0;
    const Vec& start = *reinterpret_cast<const Vec*>(s.start);
    const Vec& end = *reinterpret_cast<const Vec*>(s.end);
    const double Q1 = floored(end[FLOW]);
    const double Q0 = floored(start[FLOW]);
    const Targets t1 = targets(end, Q1);
    // With so short a time constant, or a negative one, the state takes the inlet's end value at
    // once. The product is not cut here as it is in t1.g; one above 1e20 stays in x and is dropped
    // only at the outlet.
    if (!(Te > 1e-6)) {
        for (std::size_t i = 0; i < N; ++i) x[i] = (i == CARRY ? 1.0 : Q1) * t1.c[i];
    } else if (s.mode == PlantMode::linear_block) {
        const Targets t0 = targets(start, Q0);
        for (std::size_t i = 0; i < N; ++i) {
            // The K term exists only where the target is a product of two changing factors, flow
            // and entry; the flow and the carried entry are not.
            const double dq = (i == FLOW || i == CARRY) ? 0.0 : Q1 - Q0;
            const double e = (x[i] - t0.g[i]) * s.E;
            const double w = (t1.g[i] - t0.g[i]) * s.W;
            const double k = (dq * (t1.c[i] - t0.c[i])) * s.K;
            // With E = 1, W = 1 and K = 0 the state stays put: x = 5, g0 = 2, g1 = 6 gives (6 + 3)
            // - 4 = 5.
            x[i] = ((t1.g[i] + e) - w) - k;
        }
    } else {
        // Rescales the stored products to the new flow: a stored flow of 2 and Q1 = 4 turn an
        // entry of 3 into 6. It is taken before the loop because the loop overwrites x[FLOW].
        const double rho = Q1 / floored(x[FLOW]);
        Vec f0;
        for (std::size_t i = 0; i < N; ++i) {
            const double c0 = i == FLOW ? 1.0 : cleaned(start[i]);
            // The start entries are weighted with the end flow Q1, unlike t0 in the linear block,
            // which uses Q0.
            f0[i] = capped((i == CARRY ? 1.0 : Q1) * c0);
        }
        for (std::size_t i = 0; i < N; ++i) {
            const double xs = x[i] * (i == CARRY ? 1.0 : rho);
            if (s.mode == PlantMode::tank_euler) {
                // Euler takes its fraction from dt and Te and ignores the step's weights: xs = 6,
                // target 10 and a = 0.25 give 7.
                const double a = dt / Te;
                x[i] = xs + (t1.g[i] - xs) * a;
            } else if (s.mode == PlantMode::tank_exponential) {
                x[i] = t1.g[i] + (xs - t1.g[i]) * s.E;
            } else {
                const double e = (xs - f0[i]) * s.E;
                x[i] = (t1.g[i] + e) - (t1.g[i] - f0[i]) * s.W;
            }
        }
        // Replaces what the loop left in the flow's entry, so that it is exactly Q1 even when the
        // old flow was NaN.
        x[FLOW] = Q1;
    }
    // A flow of 1e-8 passes the range test but is still raised to 1e-6, so the divisor below is
    // never smaller than that.
    const double Qo = floored(x[FLOW] >= 1e-10 && x[FLOW] <= 1e20 ? x[FLOW] : 0.0);
    for (std::size_t i = 0; i < N; ++i) {
        const double si = (x[i] >= 1e-10 && x[i] <= 1e20) ? x[i] : 0.0;
        y[i] = i == FLOW ? Qo : i == CARRY ? si : si / Qo;
    }
}

// A null function pointer marks a variant to leave out.
std::vector<KernelFunction> runnable_variants() {
    std::vector<KernelFunction> found;
    for (KernelVariant v : velmorad::KERNEL_VARIANTS)
        if (KernelFunction f = velmorad::plant_variant_function(v)) found.push_back(f);
    return found;
}

// The test below indexes this with block % 4, so a mode added here needs that 4 changed as well.
constexpr PlantMode MODES[] = {PlantMode::linear_block, PlantMode::tank_euler, PlantMode::tank_exponential,
                               PlantMode::tank_linear};

TEST(PlantStep, EveryVariantHasTheModelsBits) {
    const std::vector<KernelFunction> variants = runnable_variants();
    ASSERT_FALSE(variants.empty());
    Inputs in(0x91a47e5ULL);
    for (int block = 0; block < 20000; ++block) {
        const PlantMode mode = MODES[block % 4];
        const double T = in.time_constant();
        const double dt = in.step(T);
        const Vec start = in.vector(false), end = in.vector(false);
        const Vec x0 = in.vector(true);
        // The same replacement as in model_plant, so that the weights belong to the time constant
        // the step uses.
        double Te = T;
        if (!model_usable(T) || T == 0.0) Te = 1.0;
        // The weights of the step, or (one block in eight) any weights.
        DecayWeights w = velmorad::decay_weights(dt / Te);
        if (block % 8 == 7) w = {in.entry(), in.entry(), in.entry()};
        PlantStep step{start.data(), end.data(), mode, w.E, w.W, w.K};
        Vec xm = x0, ym;
        model_plant(xm, step, T, dt, ym);
        for (KernelFunction f : variants) {
            Vec x = x0, y;
            // The step travels through the inlet argument of the common kernel signature. Only
            // plant variants may be given this pointer, as other kernels would read the struct as
            // inlet values.
            f(x.data(), reinterpret_cast<const double*>(&step), T, dt, y.data());
            const auto state_ok = same_state(x, xm);
            const auto outlet_ok = same_bits(y, ym);
            const auto invariants_ok = outlet_invariants(y);
            if (!state_ok || !outlet_ok || !invariants_ok) {
                ADD_FAILURE() << "block " << block << " mode " << static_cast<int>(mode) << " T=" << show(T)
                              << " dt=" << show(dt) << "\n"
                              << state_ok.message() << outlet_ok.message() << invariants_ok.message();
                // ADD_FAILURE does not end the test, so this return limits the report to the first
                // mismatch.
                return;
            }
        }
    }
}

// A constant inlet through a linear block: the exponential update's bits.
TEST(PlantStep, AConstantInletGivesTheExponentialBits) {
    const KernelFunction exponential = velmorad::exponential_variant_function(velmorad::selected_kernel_variant());
    Inputs in(0x77ULL);
    for (int block = 0; block < 5000; ++block) {
        const double T = in.time_constant();
        const double dt = std::fabs(in.step(T));
        const Vec u = in.vector(false);
        Vec x = in.vector(true), xe = x, y, ye;
        double Te = T;
        if (!model_usable(T) || T == 0.0) Te = 1.0;
        const DecayWeights w = velmorad::decay_weights(dt / Te);
        // Equal start and end make the W and K differences zero, which leaves g + (x - g) * E.
        const PlantStep step{u.data(), u.data(), PlantMode::linear_block, w.E, w.W, w.K};
        velmorad::plant_kernel(x.data(), step, T, dt, y.data());
        exponential(xe.data(), u.data(), T, dt, ye.data());
        ASSERT_TRUE(same_state(x, xe)) << "block " << block << " T=" << show(T) << " dt=" << show(dt);
        ASSERT_TRUE(same_bits(y, ye)) << "block " << block;
    }
}

// Where the forms of W and K meet, both sides agree to a few ulps, and the
// special arguments give what the header states.
TEST(DecayWeights, FormsMeetAndSpecialArguments) {
    // The double just below each edge and the edge itself fall on different sides of a switch
    // between forms.
    for (double edge : {0x1p-6, 2.0, 0x1p54}) {
        const DecayWeights below = velmorad::decay_weights(std::nextafter(edge, 0.0));
        const DecayWeights at = velmorad::decay_weights(edge);
        EXPECT_NEAR(below.W, at.W, 8 * ulp_of(at.W)) << edge;
        EXPECT_NEAR(below.K, at.K, 8 * ulp_of(at.K)) << edge;
    }
    const DecayWeights zero = velmorad::decay_weights(0.0);
    // Compared by bits, because == would accept -0 for +0.
    EXPECT_EQ(bits(zero.E), bits(1.0));
    EXPECT_EQ(bits(zero.W), bits(1.0));
    EXPECT_EQ(bits(zero.K), bits(0.0));
    const DecayWeights inf = velmorad::decay_weights(INF);
    EXPECT_EQ(bits(inf.E), bits(0.0));
    EXPECT_EQ(bits(inf.W), bits(0.0));
    EXPECT_EQ(bits(inf.K), bits(0.0));
    const DecayWeights negative = velmorad::decay_weights(-3.0);
    EXPECT_EQ(bits(negative.W), bits(0.0));
    EXPECT_EQ(bits(negative.K), bits(0.0));
    EXPECT_TRUE(std::isnan(velmorad::decay_weights(NaN).W));
    // finite and not negative for every h but NaN
    Inputs in(0x3ULL);
    for (int n = 0; n < 100000; ++n) {
        const DecayWeights w = velmorad::decay_weights(in.entry());
        // A NaN h is recognised by its NaN E and skipped.
        if (std::isnan(w.E)) continue;
        ASSERT_TRUE(std::isfinite(w.W) && w.W >= 0.0 && std::isfinite(w.K) && w.K >= 0.0);
    }
}

}  // namespace
