// The bank's loops for tanks of fixed volume and for chosen outputs, and the
// state rules outside the kernel, against the kernels called by hand.
#include "bank/bank_loops.hpp"
#include "bank/exponential.hpp"
#include "bank/state_rules.hpp"
#include "model/kernel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using velmorad::KernelFunction;
using velmorad::FLOW_INDEX;
using velmorad::STATE_LENGTH;
namespace bank = velmorad::bank;

constexpr std::size_t N = STATE_LENGTH;

// Comparing bit patterns makes the checks exact: a NaN matches a NaN with the same payload, which
// == would refuse, and 0.0 differs from -0.0, which == would accept.
std::vector<std::uint64_t> bits_of(const double* p, std::size_t n) {
    std::vector<std::uint64_t> b(n);
    std::memcpy(b.data(), p, n * sizeof(double));
    return b;
}

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf_ = std::numeric_limits<double>::infinity();
// The values 1e-6 and 9e-7 lie on and just under the lower flow bound, 1e20 and 2e20 on and over
// the upper one, as tanks_by_hand applies them.
const double EDGES[] = {nan_, inf_, -inf_, 1e20, -1e20, 2e20, 0.0, -0.0, 5e-324, 1e-10, 1e-6, 9e-7, -3.0, 3e10};

// Returns count vectors of N entries back to back, so vector i starts at i * N. About a quarter of
// the entries, flows included, are replaced by an edge value.
std::vector<double> vectors(std::size_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> value(0.0, 40.0), flow(100.0, 2000.0), coin(0.0, 1.0);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(EDGES) - 1);
    std::vector<double> v(count * N);
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = i % N == FLOW_INDEX ? flow(rng) : value(rng);
        if (coin(rng) < 0.25) v[i] = EDGES[pick(rng)];
    }
    return v;
}

TEST(StateRules, FlowWeightedIsTheStateOfAnImmediateUpdate) {
    const std::vector<double> u = vectors(500, 1);
    for (std::size_t i = 0; i < 500; ++i) {
        double x[N], y[N], fw[N];
        // The old state must leave no trace after an immediate update, so an entry the kernel
        // failed to overwrite would still read 7.
        std::fill(x, x + N, 7.0);
        velmorad::delay_kernel(x, &u[i * N], 1e-7, 0.01, y);
        bank::flow_weighted(&u[i * N], fw);
        ASSERT_EQ(bits_of(fw, N), bits_of(x, N)) << i;
        // In place as well.
        double same[N];
        std::memcpy(same, &u[i * N], sizeof same);
        // Input and output are one array here, so an entry overwritten before its last use would
        // change the bits.
        bank::flow_weighted(same, same);
        ASSERT_EQ(bits_of(same, N), bits_of(x, N)) << i;
    }
}

TEST(StateRules, ConcentrationsIsTheOutletOfTheState) {
    // An Euler step of dt = 0 keeps a finite state; where it is not finite
    // the step makes it NaN, which the outlet cleans as it cleans the value.
    const std::vector<double> states = vectors(500, 2), u = vectors(1, 3);
    for (std::size_t i = 0; i < 500; ++i) {
        double x[N], y[N], c[N];
        std::memcpy(x, &states[i * N], sizeof x);
        velmorad::delay_kernel(x, u.data(), 1.0, 0.0, y);
        // The kernel has updated x in place, so the rule is given the untouched state from states.
        bank::concentrations(&states[i * N], c);
        ASSERT_EQ(bits_of(c, N), bits_of(y, N)) << i;
    }
}

TEST(StateRules, TheEulerRule) {
    // The arguments are T, then dt. The limit is strict: dt equal to T passes, and the next double
    // above it does not.
    EXPECT_FALSE(bank::euler_step_too_long(0.1, 0.1));
    EXPECT_TRUE(bank::euler_step_too_long(0.1, std::nextafter(0.1, 1.0)));
    EXPECT_TRUE(bank::euler_step_too_long(nan_, 1.5));  // the default T, 1
    EXPECT_FALSE(bank::euler_step_too_long(1e-6, 1e9));  // immediate
    EXPECT_FALSE(bank::euler_step_too_long(0.1, nan_));
}

// Tanks stepped by hand, one plant_kernel call at a time: T = V / floored Q
// of each tank's inlet, and for the exponential tank E = fixed_exp(-(dt /
// Te)); outlets [K][S][B][N].
std::vector<double> tanks_by_hand(velmorad::PlantMode mode, std::vector<double>& x, const std::vector<double>& V,
                                  const std::vector<double>& U, const std::vector<double>& dt, std::size_t S,
                                  std::size_t B, std::size_t K, std::vector<double>& T) {
    std::vector<double> out(K * S * B * N);
    // Each step overwrites T, so on return it holds the values of the last step only.
    T.assign(S * B, 0.0);
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t s = 0; s < S; ++s) {
            double u[N];
            std::memcpy(u, &U[(k * S + s) * N], sizeof u);
            for (std::size_t b = 0; b < B; ++b) {
                const std::size_t i = s * B + b;
                const double q = u[FLOW_INDEX];
                // A NaN flow fails both comparisons and takes the floor, and so does a flow above
                // 1e20, which is not clamped to that bound. A volume of 100 gives T = 2 at flow
                // 50, but 1e8 at flow 9e-7.
                T[i] = V[i] / ((q >= 1e-6 && q <= 1e20) ? q : 1e-6);
                // Te is used only for the decay weight; the kernel call and the recorded T keep
                // the raw quotient, which may be 0 or NaN.
                const double Te = bank::effective_time_constant(T[i]);
                velmorad::PlantStep step{u, u, mode, 1.0, 0.0, 0.0};
                if (mode == velmorad::PlantMode::tank_exponential)
                    step.E = velmorad::decay_weights(dt[k * S + s] / Te).E;
                double y[N];
                velmorad::plant_kernel(&x[i * N], step, T[i], dt[k * S + s], y);
                std::memcpy(&out[((k * S + s) * B + b) * N], y, sizeof y);
                // The outlet becomes the inlet of the next tank within the same step, so that
                // tank's T follows from this outlet's flow. The copy has to wait until the kernel
                // has read u.
                std::memcpy(u, y, sizeof u);
            }
        }
    return out;
}

// The parameters are the thread count, whether the tanks are exponential, and how many steps go to
// one kept row.
class TankLoops : public ::testing::TestWithParam<std::tuple<std::size_t, bool, std::size_t>> {};

TEST_P(TankLoops, KeptRowsAndEntriesOfTanksHaveTheBitsByHand) {
    const auto [threads, exponential, every] = GetParam();
    const KernelFunction kernel = exponential ? &velmorad::exponential_kernel : &velmorad::delay_kernel;
    const velmorad::PlantMode mode =
        exponential ? velmorad::PlantMode::tank_exponential : velmorad::PlantMode::tank_euler;
    const std::size_t S = 13, B = 3, K = 11;
    const std::vector<double> x0 = vectors(S * B, 4), U = vectors(K * S, 5);
    std::mt19937_64 rng(6);
    std::uniform_real_distribution<double> volume(1.0, 300.0), step(1e-4, 0.05);
    std::vector<double> V(S * B), dt(K * S), T_wanted;
    for (double& v : V) v = volume(rng);
    // Tank i is tank i % B of line i / B. Volume 0 gives T = 0 and a NaN volume gives T = NaN,
    // both of which must reach the recorded T bit for bit.
    V[4] = 0.0;
    V[7] = nan_;
    // At flow 200 this gives T = 2.5e-6, above the 1e-6 that counts as immediate but below the
    // smallest dt, 1e-4.
    V[9] = 5e-4;
    for (double& d : dt) d = step(rng);
    std::vector<double> x_wanted = x0;
    const std::vector<double> full = tanks_by_hand(mode, x_wanted, V, U, dt, S, B, K, T_wanted);

    // The list is deliberately unsorted in effect: kept values must appear in this order, not by
    // index.
    const std::size_t entries[] = {37, 0, 38, 55};
    const std::size_t E = std::size(entries), rows = K / every;
    // The -1 fill exposes any slot the loops leave unwritten.
    std::vector<double> x = x0, T(S * B, -1.0), out(rows * S * B * E, -1.0);
    std::atomic<bool> too_long{false};
    bank::BankData data{x.data(), T.data(), S, B, V.data(), T.data()};
    data.plant = true;
    data.mode = mode;
    bank::SeriesData series;
    series.steps = K;
    // Strides are in bytes: entry j of line s at step k lies at k * inlet_step + s * inlet_line +
    // j * inlet_entry.
    series.inlet = reinterpret_cast<const char*>(U.data());
    series.inlet_entry = sizeof(double);
    series.inlet_line = N * sizeof(double);
    series.inlet_step = static_cast<std::ptrdiff_t>(S * N * sizeof(double));
    series.dt = reinterpret_cast<const char*>(dt.data());
    series.dt_line = sizeof(double);
    series.dt_step = static_cast<std::ptrdiff_t>(S * sizeof(double));
    series.out = reinterpret_cast<char*>(out.data());
    series.out_block = E * sizeof(double);
    series.out_line = static_cast<std::ptrdiff_t>(B * E * sizeof(double));
    series.out_step = static_cast<std::ptrdiff_t>(S) * series.out_line;
    series.every_block = true;
    series.every = every;
    series.entries = entries;
    series.entry_count = E;
    series.euler_too_long = &too_long;
    // Two parts, as the slices of a call: the second starts at step 5.
    bank::SeriesData first = series, second = series;
    first.steps = 5;
    second.steps = K - 5;
    // Inlet and dt pointers move on by five steps, but out stays at the start, so the row must
    // follow from first_step. With every = 3, the first part keeps step 2 as row 0 and the second
    // keeps steps 5 and 8 as rows 1 and 2.
    second.first_step = 5;
    second.inlet += 5 * series.inlet_step;
    second.dt += 5 * series.dt_step;
    // The order matters, because the second part continues from the state the first leaves in x.
    bank::run_bank(data, first, kernel, threads);
    bank::run_bank(data, second, kernel, threads);

    std::vector<double> want;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t sb = 0; sb < S * B; ++sb)
            for (std::size_t e : entries) want.push_back(full[((r * every + every - 1) * S * B + sb) * N + e]);
    EXPECT_EQ(bits_of(out.data(), out.size()), bits_of(want.data(), want.size()));
    // The final state also covers the steps after the last kept row.
    EXPECT_EQ(bits_of(x.data(), x.size()), bits_of(x_wanted.data(), x_wanted.size()));
    EXPECT_EQ(bits_of(T.data(), T.size()), bits_of(T_wanted.data(), T_wanted.size()));
    // V = 5e-4 over plant flows gives T far below dt for most steps, which
    // only the explicit step notes.
    EXPECT_EQ(too_long.load(), !exponential);
}

// This makes 12 cases; every = 11 equals K and keeps a single row, written wholly by the second
// part.
INSTANTIATE_TEST_SUITE_P(ThreadsMethodsEvery, TankLoops,
                         ::testing::Combine(::testing::Values(std::size_t{1}, std::size_t{4}), ::testing::Bool(),
                                            ::testing::Values(std::size_t{1}, std::size_t{3}, std::size_t{11})));

}  // namespace
