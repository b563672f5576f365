// The bank's loops against delay_kernel called by hand, block by block and
// step by step, compared bit for bit over layouts and thread counts; the
// worker pool's hand-out of tasks; the thread count chosen from the work.
#include "bank/bank_loops.hpp"
#include "bank/exponential.hpp"
#include "bank/storage.hpp"
#include "bank/worker_pool.hpp"
#include "model/kernel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using velmorad::KernelFunction;
using velmorad::STATE_LENGTH;
namespace bank = velmorad::bank;

constexpr std::size_t N = STATE_LENGTH;

// Equality on doubles would fail for NaN against NaN and pass 0.0 against -0.0. Comparing the
// 64-bit patterns accepts an identical NaN and tells the two zeros apart, which the edge values
// need.
std::vector<std::uint64_t> bits_of(const double* p, std::size_t n) {
    std::vector<std::uint64_t> b(n);
    std::memcpy(b.data(), p, n * sizeof(double));
    return b;
}

// A bank's inputs with edge values mixed into plant values.
struct Case {
    std::size_t S, B, K;
    std::vector<double> x, T, U, dt;  // x [S][B][N], T [S][B], U [K][S][N], dt [K][S]

    // The order of the four fills is part of the data: they share one generator, so adding or
    // moving a draw changes the values that come after it for the same seed.
    Case(std::size_t S_, std::size_t B_, std::size_t K_, unsigned seed) : S(S_), B(B_), K(K_) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> value(0.0, 40.0), flow(100.0, 2000.0),
            tc(0.01, 0.5), step(1e-4, 0.05), coin(0.0, 1.0);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        const double edges[] = {nan, inf, -inf, 1e20, -1e20, 2e20, 0.0, -0.0, 5e-324, 1e-10, 1e-6, -3.0, 3e10};
        std::uniform_int_distribution<std::size_t> pick(0, std::size(edges) - 1);
        // flow_every is the vector length when the array holds inlets or states, and 0 for T and
        // dt, which have no flow slot. The zero is tested before the modulo, so i % 0 is not
        // evaluated.
        auto fill = [&](std::vector<double>& v, std::size_t n, auto& dist, std::size_t flow_every) {
            v.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                v[i] = flow_every && i % flow_every == velmorad::FLOW_INDEX ? flow(rng) : dist(rng);
                // About one value in five is replaced, whatever the array, so flows, T and dt can
                // be NaN, infinite, negative or denormal too.
                if (coin(rng) < 0.2) v[i] = edges[pick(rng)];
            }
        };
        fill(x, S * B * N, value, N);
        fill(T, S * B, tc, 0);
        fill(U, K * S * N, value, N);
        fill(dt, K * S, step, 0);
    }

    // delay_kernel called by hand: outlets [K][S][B][N], states in xs.
    std::vector<double> by_hand(KernelFunction kernel, std::vector<double>& xs) const {
        // The caller's xs is overwritten with the starting states and then advanced in place by
        // the kernel, so on return it holds the states after step K - 1. The case itself stays
        // unchanged and can be run again.
        xs = x;
        std::vector<double> out(K * S * B * N);
        for (std::size_t k = 0; k < K; ++k)
            for (std::size_t s = 0; s < S; ++s) {
                // A local copy, because u is overwritten on the way down the line: it starts as
                // the inlet of line s at step k and then carries each block's outlet.
                double u[N];
                std::memcpy(u, &U[(k * S + s) * N], sizeof u);
                for (std::size_t b = 0; b < B; ++b) {
                    double y[N];
                    kernel(&xs[(s * B + b) * N], u, T[s * B + b], dt[k * S + s], y);
                    std::memcpy(&out[((k * S + s) * B + b) * N], y, sizeof y);
                    // The outlet of block b becomes the inlet of block b + 1 within the same step,
                    // so the blocks of a line have to run in order.
                    std::memcpy(u, y, sizeof u);
                }
            }
        return out;
    }
};

// How the caller's arrays lie in memory. The numbers are the same in each layout, so the results
// must be too.
struct Layout {
    const char* name;
    bool gathered_inlet;  // entries two doubles apart
    bool unaligned_out;
};

class BankLoops : public ::testing::TestWithParam<std::tuple<Layout, std::size_t, bool>> {};

TEST_P(BankLoops, SameBitsAsTheKernelByHand) {
    const auto [layout, threads, exponential] = GetParam();
    const KernelFunction kernel = exponential ? &velmorad::exponential_kernel : &velmorad::delay_kernel;
    // 23 lines divide evenly by neither 2 nor 16, so the threads cannot all get equal shares of
    // the lines.
    const Case c(23, 3, 5, 99);
    std::vector<double> states;
    const std::vector<double> expected = c.by_hand(kernel, states);

    for (bool every_block : {false, true}) {
        // A fresh copy for each pass, since run_bank advances the states in place and the second
        // pass must start from the same ones as by_hand did.
        std::vector<double> x = c.x;
        const bank::BankData data{x.data(), c.T.data(), c.S, c.B};
        // The inlet series, spread out when gathered.
        const std::size_t spread = layout.gathered_inlet ? 2 : 1;
        // When gathered, the values sit at even positions and the gaps stay 0.0, so a loop that
        // ignored the entry stride would read zeros in place of inlet values.
        std::vector<double> inlet(c.U.size() * spread);
        for (std::size_t i = 0; i < c.U.size(); ++i) inlet[i * spread] = c.U[i];
        const std::size_t per_step = every_block ? c.S * c.B * N : c.S * N;
        // One double more than the output needs, so that the start can move by a byte and the last
        // value still fits.
        std::vector<char> out_bytes((c.K * per_step + 1) * sizeof(double));
        char* out = out_bytes.data() + (layout.unaligned_out ? 1 : 0);
        bank::SeriesData series;
        series.steps = c.K;
        series.inlet = reinterpret_cast<const char*>(inlet.data());
        // Strides are in bytes, not in doubles: 8 from entry to entry when contiguous, 16 when
        // gathered. The line and step strides are built from this one and grow with it.
        series.inlet_entry = static_cast<std::ptrdiff_t>(spread * sizeof(double));
        series.inlet_line = static_cast<std::ptrdiff_t>(N * spread * sizeof(double));
        series.inlet_step = static_cast<std::ptrdiff_t>(c.S) * series.inlet_line;
        series.dt = reinterpret_cast<const char*>(c.dt.data());
        series.dt_line = sizeof(double);
        series.dt_step = static_cast<std::ptrdiff_t>(c.S * sizeof(double));
        series.out = out;
        // With only the last block written there is one vector per line, so the block stride is 0
        // and the line stride shrinks from B * N doubles to N.
        series.out_block = every_block ? static_cast<std::ptrdiff_t>(N * sizeof(double)) : 0;
        series.out_line = static_cast<std::ptrdiff_t>((every_block ? c.B : 1) * N * sizeof(double));
        series.out_step = static_cast<std::ptrdiff_t>(c.S) * series.out_line;
        series.every_block = every_block;
        bank::run_bank(data, series, kernel, threads);

        std::vector<double> got(c.K * per_step);
        // out may be one byte off a double's alignment, so the results are copied out as bytes
        // instead of being read through a double pointer.
        std::memcpy(got.data(), out, got.size() * sizeof(double));
        std::vector<double> want;
        // The same expected outlets serve both passes: b starts at 0 for every block, or at B - 1
        // = 2 to take just the outlet of the line.
        for (std::size_t k = 0; k < c.K; ++k)
            for (std::size_t s = 0; s < c.S; ++s)
                for (std::size_t b = every_block ? 0 : c.B - 1; b < c.B; ++b)
                    want.insert(want.end(), &expected[((k * c.S + s) * c.B + b) * N],
                                &expected[((k * c.S + s) * c.B + b) * N] + N);
        EXPECT_EQ(bits_of(got.data(), got.size()), bits_of(want.data(), want.size())) << layout.name;
        // The final states are compared as well, because an error in the last step's state update
        // need not show in the outlets.
        EXPECT_EQ(bits_of(x.data(), x.size()), bits_of(states.data(), states.size())) << layout.name;
    }
}

// 3 layouts, 3 thread counts and 2 kernels give 18 cases, each run with and without every block's
// outlet.
INSTANTIATE_TEST_SUITE_P(
    LayoutsThreadsMethods, BankLoops,
    ::testing::Combine(::testing::Values(Layout{"contiguous", false, false},
                                         Layout{"gathered inlet", true, false},
                                         Layout{"unaligned out", false, true}),
                       ::testing::Values(std::size_t{1}, std::size_t{2}, std::size_t{16}),
                       ::testing::Bool()));

TEST(BankLoops, SharedInletAndStepLengthWithZeroStrides) {
    Case c(4, 2, 3, 5);
    for (std::size_t k = 0; k < c.K; ++k)
        for (std::size_t s = 0; s < c.S; ++s) {
            std::memcpy(&c.U[(k * c.S + s) * N], &c.U[k * c.S * N], N * sizeof(double));
            c.dt[k * c.S + s] = c.dt[0];
        }
    std::vector<double> states;
    const std::vector<double> expected = c.by_hand(&velmorad::delay_kernel, states);
    std::vector<double> x = c.x, out(c.K * c.S * c.B * N);
    bank::SeriesData series;
    series.steps = c.K;
    series.inlet = reinterpret_cast<const char*>(c.U.data());
    series.inlet_entry = sizeof(double);
    // The line stride is left at its default so that the 4 lines share an inlet, but a step still
    // skips S vectors, since U keeps its full layout.
    series.inlet_step = static_cast<std::ptrdiff_t>(c.S * N * sizeof(double));
    series.dt = reinterpret_cast<const char*>(c.dt.data());  // dt_step = dt_line = 0
    series.out = reinterpret_cast<char*>(out.data());
    series.out_block = N * sizeof(double);
    series.out_line = static_cast<std::ptrdiff_t>(c.B * N * sizeof(double));
    series.out_step = static_cast<std::ptrdiff_t>(c.S) * series.out_line;
    series.every_block = true;
    bank::run_bank({x.data(), c.T.data(), c.S, c.B}, series, &velmorad::delay_kernel, 3);
    EXPECT_EQ(bits_of(out.data(), out.size()), bits_of(expected.data(), expected.size()));
}

TEST(ThreadsFor, OnePerChunkOfWorkAtMostOnePerLine) {
    // The first argument is the number of lines, the last the machine's limit. The 10^4
    // block-steps that give 5 threads fit one thread per 2000, and too little work still gives 1.
    EXPECT_EQ(bank::threads_for(1, 1, 1, 16), 1u);
    EXPECT_EQ(bank::threads_for(100, 10, 1, 16), 1u);        // 1000 block-steps
    EXPECT_EQ(bank::threads_for(100, 10, 10, 16), 5u);       // 10^4
    EXPECT_EQ(bank::threads_for(1000, 100, 1, 16), 16u);     // capped by the machine
    EXPECT_EQ(bank::threads_for(3, 10000, 100, 16), 3u);     // capped by the lines
    EXPECT_EQ(bank::threads_for(0, 5, 5, 16), 1u);
    EXPECT_EQ(bank::threads_for(SIZE_MAX, SIZE_MAX, SIZE_MAX, 8), 8u);  // no overflow
}

// Small, huge-page-advised and 2 MiB-aligned sizes: every array is aligned
// for the kernel's vectors and its last double is ours to write.
TEST(Storage, EverySizeIsAlignedAndWhole) {
    const std::size_t MiB = std::size_t{1} << 20;
    // The sizes in doubles include zero, one double short of 4 MiB, exactly 4 MiB, and three
    // doubles past 32 MiB.
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{57}, 4 * MiB / 8 - 1, 4 * MiB / 8,
                              32 * MiB / 8 + 3}) {
        double* p = bank::allocate_doubles(count);
        ASSERT_NE(p, nullptr) << count;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u) << count;
        // Written for a count of 0 too, so even an empty request must yield room for one double.
        p[0] = 1.0;
        if (count > 0) p[count - 1] = 2.0;
        bank::free_doubles(p);
    }
    // With a 64-bit size_t this count times 8 is 2^64, which wraps to 0. The allocator has to
    // refuse it instead of returning a tiny block.
    EXPECT_EQ(bank::allocate_doubles(SIZE_MAX / 8 + 1), nullptr);
    EXPECT_EQ(bank::allocate_doubles(SIZE_MAX / 8), nullptr);  // no room for the rounding up
    bank::free_doubles(nullptr);
}

TEST(WorkerPool, EveryTaskRunsOnceFromManyCallersAtOnce) {
    constexpr std::size_t TASKS = 1000;
    std::vector<std::thread> callers;
    std::vector<std::vector<std::atomic<int>>> counts(4);
    // Atomics can be neither copied nor moved, so each vector is built at its full length, with
    // zero counts, and moved in whole.
    for (auto& c : counts) c = std::vector<std::atomic<int>>(TASKS);
    for (std::size_t i = 0; i < counts.size(); ++i)
        callers.emplace_back([&, i] {
            // Each caller splits its 1000 slots into 20 jobs of 50: round 3, task 7 counts in slot
            // 157. The task refers to round by reference, so run must finish the job before it
            // returns.
            for (int round = 0; round < 20; ++round)
                bank::worker_pool()->run(TASKS / 20, 8, [&](std::size_t t) {
                    counts[i][round * (TASKS / 20) + t].fetch_add(1);
                });
        });
    for (auto& t : callers) t.join();
    for (auto& c : counts)
        for (auto& n : c) EXPECT_EQ(n.load(), 1);
}

// A fork while another thread starts jobs: the child must get a pool that
// is neither locked nor full of threads it does not have.
TEST(WorkerPool, AChildForkedWhileAnotherThreadStartsJobsGetsAWholePool) {
    std::atomic<bool> going{true};
    std::thread caller([&] {
        std::atomic<std::size_t> sink{0};
        while (going.load())
            bank::worker_pool()->run(8, 4, [&](std::size_t t) { sink.fetch_add(t); });
    });
    int bad = 0;
    // Whether a fork falls inside a moment when the pool is locked is a matter of timing, so it is
    // tried 50 times.
    for (int n = 0; n < 50; ++n) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A pool left locked hangs the child: fail it instead.  The
            // child starts no threads: a sanitizer's allocator may be left
            // locked by the parent's other thread.
            alarm(10);
            auto& pool = *bank::worker_pool();
            // Read before stop_workers, which would bring the count to 0 in any case. Only the
            // forking thread exists in the child, so a count above 0 would name threads that are
            // not there.
            const bool empty = pool.workers() == 0;
            pool.stop_workers();
            // _exit skips the exit handlers and the flushing of buffers inherited from the
            // parent's test run.
            _exit(empty ? 0 : 3);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A child ended by the alarm has not exited normally, so a hang counts as bad just like
        // exit status 3.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
    }
    going.store(false);
    caller.join();
    EXPECT_EQ(bad, 0);
}

TEST(WorkerPool, StartsLazilyStopsAndStartsAgain) {
    auto& pool = *bank::worker_pool();
    // The pool is shared by the whole process and may still hold workers from an earlier test, so
    // the count is first brought to 0.
    pool.stop_workers();
    EXPECT_EQ(pool.workers(), 0u);
    std::atomic<int> ran{0};
    pool.run(10, 1, [&](std::size_t) { ran.fetch_add(1); });
    EXPECT_EQ(pool.workers(), 0u);  // one thread wanted: none started
    // The calling thread takes tasks too: 4 threads wanted means 3 workers, and 6 wanted below
    // means 5.
    pool.run(64, 4, [&](std::size_t) { ran.fetch_add(1); });
    EXPECT_EQ(pool.workers(), 3u);
    pool.stop_workers();
    EXPECT_EQ(pool.workers(), 0u);
    pool.run(64, 6, [&](std::size_t) { ran.fetch_add(1); });
    EXPECT_EQ(pool.workers(), 5u);
    // 10 + 64 + 64 tasks: none is lost or run twice when the pool stops and starts again.
    EXPECT_EQ(ran.load(), 138);
    EXPECT_GE(bank::hardware_threads(), 1u);
}

}  // namespace
