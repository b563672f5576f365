// Times delay_kernel alone, variant by variant, side by side in one run, and
// exponential_kernel beside it.
//
// For every variant this processor runs, for delay_kernel itself (the
// selected variant behind its function pointer), for exponential_kernel (its
// variants and the selected one) and for a floor made of the divisions alone,
// it times a loop of calls on a plant inlet, in both updates:
//   first-order  T = 0.1 d, dt = 1 min: 56 divisions by Te, 54 by Qo
//   immediate    T = 1e-7 d:            54 divisions by Qo
// and prints the best per-call time of several interleaved repeats, in ns,
// with the speed-up over the baseline variant, then the time of
// exponential_kernel over delay_kernel's.  The exponential update has no
// division by Te, only one call of fixed_exp.  Before timing it checks that
// every variant of each kernel gives the bits of that kernel's baseline over
// chained steps.
//
// Run:  kernel_bench [--loops N] [--repeats R]
#include "bank/exponential.hpp"
#include "model/kernel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using velmorad::CARRY_INDEX;
using velmorad::FLOW_INDEX;
using velmorad::KernelFunction;
using velmorad::KernelVariant;
using velmorad::STATE_LENGTH;
using Vec = std::array<double, STATE_LENGTH>;

constexpr double FIRST_ORDER_T = 0.1;
constexpr double IMMEDIATE_T = 1e-7;
constexpr double STEP = 1.0 / 1440.0;

// Tells the compiler that the buffers were read and may have changed, so no
// call is hoisted out of the loop, merged with another or dropped.
inline void clobber(const double* x, const double* y) {
#if defined(__GNUC__)
    asm volatile("" : : "r"(x), "r"(y) : "memory");
#else
    (void)x;
    (void)y;
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// A plant inlet: a handful of concentrations, the flow, a carried value.  Two
// of them alternate in the loop so that the state keeps moving, as it does in
// a simulation, instead of settling where every rate is zero.
Vec plant_inlet(double flow, double scale) {
    Vec u{};
    const std::pair<std::size_t, double> entries[] = {
        {0, 2.0}, {1, 60.0}, {2, 25.0}, {9, 25.0}, {11, 8.0}, {18, 120.0}, {20, 180.0}, {30, 40.0}};
    for (const auto& [index, value] : entries) u[index] = value * scale;
    u[FLOW_INDEX] = flow;
    u[CARRY_INDEX] = 15.0;
    return u;
}

Vec flow_weighted(const Vec& u) {
    Vec x;
    for (std::size_t i = 0; i < STATE_LENGTH; ++i) x[i] = u[i] * u[FLOW_INDEX];
    x[FLOW_INDEX] = u[FLOW_INDEX];
    x[CARRY_INDEX] = u[CARRY_INDEX];
    return x;
}

const Vec INLETS[2] = {plant_inlet(20000.0, 1.0), plant_inlet(17000.0, 1.3)};

// The floor: the divisions the rules require and nothing else, written as
// plain loops of the baseline build (two lanes on x86-64): 56 rates and 54
// outlet entries, or the 54 outlet entries alone.
template <bool FIRST_ORDER>
void divisions_only(double* x, const double* u, double T, double, double* y) noexcept {
    std::size_t n = 0;
    if (FIRST_ORDER) {
        for (std::size_t i = 0; i < STATE_LENGTH; ++i) y[n++] = (u[i] - x[i]) / T;
    }
    for (std::size_t i = 0; i < STATE_LENGTH - 2; ++i) y[n++] = x[i] / T;
}

struct Candidate {
    std::string name;
    KernelFunction first_order;
    KernelFunction immediate;
    KernelFunction reference;  // the baseline it must give the bits of, or null
};

double time_per_call(KernelFunction function, double T, long loops) {
    KernelFunction volatile run = function;
    Vec x = flow_weighted(INLETS[0]);
    std::array<double, 2 * STATE_LENGTH> y;  // room for the floor's 110 quotients
    const auto start = std::chrono::steady_clock::now();
    for (long n = 0; n < loops; ++n) {
        run(x.data(), INLETS[n & 1].data(), T, STEP, y.data());
        clobber(x.data(), y.data());
    }
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(loops);
}

// The ratios a[k] / b[k] of two candidates timed within the same repeat:
// their median and quartiles.  The best times above can come from
// different moments of a shared machine; a repeat's two times are some
// milliseconds apart.
struct Spread {
    double median, low, high;
};

Spread spread(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) r.push_back(a[k] / b[k]);
    if (r.empty()) return {NAN, NAN, NAN};
    std::sort(r.begin(), r.end());
    const auto at = [&r](double q) { return r[static_cast<std::size_t>(q * static_cast<double>(r.size() - 1) + 0.5)]; };
    return {at(0.5), at(0.25), at(0.75)};
}

std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Chained steps over ordinary and awkward inputs; counts outlets and state
// entries that differ from the baseline (any NaN matches any NaN in the state).
long count_mismatches(KernelFunction run, KernelFunction reference, long* compared) {
    std::mt19937_64 rng(20240601);
    const double awkward[] = {std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY, 1e20, -1e20,
                              2e20, -0.0, 0.0, -1.0, 5e-11, 1e-10, 1e-6, 3e10, 1e11, 1e-300};
    const double time_constants[] = {FIRST_ORDER_T, IMMEDIATE_T, 1e-6, 2e-6, 0.0, -3.0, 1e20, 2e20};
    std::uniform_real_distribution<double> spread(-3.0, 3.0);
    long mismatches = 0;
    for (double T : time_constants) {
        Vec x = flow_weighted(INLETS[0]);
        Vec xr = x;
        for (int n = 0; n < 500; ++n) {
            Vec u = INLETS[n & 1];
            for (double& e : u) {
                const auto pick = rng() % 8;
                if (pick == 0) e = awkward[rng() % (sizeof awkward / sizeof awkward[0])];
                if (pick == 1) e = std::pow(10.0, spread(rng)) * (rng() % 2 ? 1.0 : -1.0);
            }
            const double dt = n % 7 == 0 ? 2.0 * T : STEP;
            Vec y;
            Vec yr;
            run(x.data(), u.data(), T, dt, y.data());
            reference(xr.data(), u.data(), T, dt, yr.data());
            for (std::size_t i = 0; i < STATE_LENGTH; ++i) {
                if (bits(y[i]) != bits(yr[i])) ++mismatches;
                if (bits(x[i]) != bits(xr[i]) && !(std::isnan(x[i]) && std::isnan(xr[i]))) ++mismatches;
            }
            ++*compared;
            xr = x;
        }
    }
    return mismatches;
}

long parse_count(const char* text, const char* option) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1) {
        std::fprintf(stderr, "%s needs a positive whole number, not '%s'\n", option, text);
        std::exit(2);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    long loops = 200000;
    long repeats = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--loops" || arg == "--repeats") && i + 1 < argc) {
            (arg == "--loops" ? loops : repeats) = parse_count(argv[++i], arg.c_str());
        } else {
            std::fprintf(stderr, "usage: %s [--loops N] [--repeats R]\n", argv[0]);
            return 2;
        }
    }

    const KernelFunction baseline = velmorad::kernel_variant_function(KernelVariant::baseline);
    const KernelFunction exponential_baseline = velmorad::exponential_variant_function(KernelVariant::baseline);
    const char* baseline_name = velmorad::kernel_variant_name(KernelVariant::baseline);
    const KernelVariant selected = velmorad::selected_kernel_variant();
    const std::string selected_name = std::string(" (") + velmorad::kernel_variant_name(selected) + ")";

    std::vector<Candidate> candidates;
    std::string runs_here;
    for (KernelVariant variant : velmorad::KERNEL_VARIANTS) {
        if (const KernelFunction run = velmorad::kernel_variant_function(variant)) {
            candidates.push_back({velmorad::kernel_variant_name(variant), run, run, baseline});
            runs_here += std::string(" ") + velmorad::kernel_variant_name(variant);
        }
    }
    const std::size_t delay_selected = candidates.size();
    candidates.push_back({"delay_kernel" + selected_name, velmorad::delay_kernel, velmorad::delay_kernel, baseline});
    for (KernelVariant variant : velmorad::KERNEL_VARIANTS) {
        if (const KernelFunction run = velmorad::exponential_variant_function(variant)) {
            candidates.push_back({std::string("exponential ") + velmorad::kernel_variant_name(variant), run, run,
                                  exponential_baseline});
        }
    }
    const std::size_t exponential_selected = candidates.size();
    candidates.push_back({"exponential_kernel" + selected_name, velmorad::exponential_kernel,
                          velmorad::exponential_kernel, exponential_baseline});
    candidates.push_back({"divisions alone", divisions_only<true>, divisions_only<false>, nullptr});

    std::printf("this processor runs:%s; delay_kernel uses %s\n", runs_here.c_str(),
                velmorad::kernel_variant_name(selected));

    int status = 0;
    for (const Candidate& c : candidates) {
        if (c.reference == nullptr || c.first_order == c.reference) continue;
        const std::string reference_name =
            std::string(c.reference == baseline ? "" : "exponential ") + baseline_name;
        long compared = 0;
        const long bad = count_mismatches(c.first_order, c.reference, &compared);
        if (bad != 0) {
            std::printf("check: %s DIFFERS from %s in %ld entries of %ld steps\n", c.name.c_str(),
                        reference_name.c_str(), bad, compared);
            status = 1;
        } else {
            std::printf("check: %s gives the bits of %s (%ld chained steps, NaN/inf/limits included)\n",
                        c.name.c_str(), reference_name.c_str(), compared);
        }
    }

    // Warm up, then interleave: every repeat times every candidate once, in a
    // rotating order, so that drifts and noise hit all of them alike.
    for (const Candidate& c : candidates) {
        time_per_call(c.first_order, FIRST_ORDER_T, loops / 10 + 1);
        time_per_call(c.immediate, IMMEDIATE_T, loops / 10 + 1);
    }
    const std::size_t count = candidates.size();
    std::vector<double> first(count, INFINITY);
    std::vector<double> immediate(count, INFINITY);
    // Every repeat's times too, for the ratios of neighbours in one repeat.
    std::vector<std::vector<double>> first_runs(count), immediate_runs(count);
    for (long rep = 0; rep < repeats; ++rep) {
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(rep)) % count;
            first_runs[i].push_back(time_per_call(candidates[i].first_order, FIRST_ORDER_T, loops));
            immediate_runs[i].push_back(time_per_call(candidates[i].immediate, IMMEDIATE_T, loops));
            first[i] = std::min(first[i], first_runs[i].back());
            immediate[i] = std::min(immediate[i], immediate_runs[i].back());
        }
    }

    std::printf("best of %ld repeats x %ld calls, ns per call; speed-up = %s time / this time\n", repeats, loops,
                baseline_name);
    std::printf("  %-32s %12s %9s %12s %9s\n", "", "first-order", "speed-up", "immediate", "speed-up");
    for (std::size_t i = 0; i < count; ++i) {
        std::printf("  %-32s %9.1f ns %9.2f %9.1f ns %9.2f\n", candidates[i].name.c_str(), first[i],
                    first[0] / first[i], immediate[i], immediate[0] / immediate[i]);
    }
    std::printf("divisions alone: 110 (first-order) or 54 (immediate) quotients in a plain loop, "
                "the least the rules allow\n");
    std::printf("exponential_kernel / delay_kernel, time per call: first-order %.2f, immediate %.2f\n",
                first[exponential_selected] / first[delay_selected],
                immediate[exponential_selected] / immediate[delay_selected]);
    // The outlets' exact quotient against the divider, update by update.
    const auto index_of = [&candidates](const std::string& name) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (candidates[i].name == name) return static_cast<long>(i);
        }
        return -1L;
    };
    for (const char* prefix : {"", "exponential "}) {
        const long fused = index_of(std::string(prefix) + "avx2-fma");
        const long divider = index_of(std::string(prefix) + "avx2");
        if (fused < 0 || divider < 0) continue;
        std::printf("%savx2-fma / avx2, time per call: first-order %.2f, immediate %.2f\n", prefix,
                    first[fused] / first[divider], immediate[fused] / immediate[divider]);
        const Spread a = spread(first_runs[fused], first_runs[divider]);
        const Spread b = spread(immediate_runs[fused], immediate_runs[divider]);
        std::printf("  the same within each repeat, median (quartiles): first-order %.2f (%.2f-%.2f), "
                    "immediate %.2f (%.2f-%.2f)\n", a.median, a.low, a.high, b.median, b.low, b.high);
    }
    return status;
}
