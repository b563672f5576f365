// Times delay_kernel alone, variant by variant, side by side in one run, and
// exponential_kernel beside it.
//
// For every variant this processor runs, for delay_kernel itself (the
// chosen variant behind its function pointer), for exponential_kernel (its
// variants and the chosen one) and for a floor made of the divisions alone,
// it times a loop of calls on a plant inlet, in both updates:
//   first-order  T = 0.1 d, dt = 1 min: 56 divisions by Te, 54 by Qo
//   immediate    T = 1e-7 d:            54 divisions by Qo
// Each repeat times every candidate once at each of several placements: the
// timing loop's frame (the state and outlet it steps, and the kernel's own
// frame below it) moved down the stack by a few hundred bytes at a time.
// The immediate update's time moved from 6.2 to 11.7 ns on a Zen 5 with
// nothing but the stack's position changed (not alignment: the buffers stay
// aligned; most likely loads aliasing earlier stores 4 KiB apart), so one
// placement can favour or penalise one variant.  It prints the median per
// call over all repeats and placements, in ns, the range of the placements'
// own medians, and the speed-up over the baseline; then, per update, whether
// the chosen variant is the fastest it timed, and the ratios of neighbours
// within each repeat and placement.  Before timing it checks that every
// variant of each kernel gives the bits of that kernel's baseline over
// chained steps.
//
// Run:  kernel_bench [--loops N] [--repeats R] [--placements P]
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

[[gnu::noinline]] double time_per_call(KernelFunction function, double T, long loops) {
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

// time_per_call with its frame `pad` bytes further down the stack.
[[gnu::noinline]] double time_at_placement(KernelFunction function, double T, long loops, std::size_t pad) {
#if defined(__GNUC__)
    char* below = static_cast<char*>(__builtin_alloca(pad + 1));
    below[0] = 0;
    asm volatile("" : : "r"(below) : "memory");
#else
    (void)pad;
#endif
    return time_per_call(function, T, loops);
}

// The placements: pads of 0, 528, 1056 ... bytes, which put the frame at
// as many different offsets within a 4 KiB page, 16 bytes apart modulo 64.
std::size_t placement_pad(long placement) { return static_cast<std::size_t>(placement) * 528 % 4096; }

double median_of(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// A candidate's times, each repeat's at each placement.
struct Samples {
    std::vector<std::vector<double>> by_placement;  // [placement][repeat]

    std::vector<double> all() const {
        std::vector<double> v;
        for (const auto& p : by_placement) v.insert(v.end(), p.begin(), p.end());
        return v;
    }
    double median() const { return median_of(all()); }
    // The least and the largest of the placements' medians.
    std::pair<double, double> placement_range() const {
        double lo = INFINITY, hi = -INFINITY;
        for (const auto& p : by_placement) {
            const double m = median_of(p);
            lo = std::min(lo, m);
            hi = std::max(hi, m);
        }
        return {lo, hi};
    }
};

// The ratios a[k] / b[k] of two candidates timed within the same repeat:
// their median and quartiles.  The best times above can come from
// different moments of a shared machine; a repeat's two times are some
// milliseconds apart.
struct Spread {
    double median, low, high, least, most;
};

Spread spread(const Samples& sa, const Samples& sb) {
    const std::vector<double> a = sa.all(), b = sb.all();
    std::vector<double> r;
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) r.push_back(a[k] / b[k]);
    if (r.empty()) return {NAN, NAN, NAN, NAN, NAN};
    std::sort(r.begin(), r.end());
    const auto at = [&r](double q) { return r[static_cast<std::size_t>(q * static_cast<double>(r.size() - 1) + 0.5)]; };
    return {at(0.5), at(0.25), at(0.75), r.front(), r.back()};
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
    long loops = 40000;
    long repeats = 15;
    long placements = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--loops" || arg == "--repeats" || arg == "--placements") && i + 1 < argc) {
            (arg == "--loops" ? loops : arg == "--repeats" ? repeats : placements) = parse_count(argv[++i], arg.c_str());
        } else {
            std::fprintf(stderr, "usage: %s [--loops N] [--repeats R] [--placements P]\n", argv[0]);
            return 2;
        }
    }

    const KernelFunction baseline = velmorad::kernel_variant_function(KernelVariant::baseline);
    const KernelFunction exponential_baseline = velmorad::exponential_variant_function(KernelVariant::baseline);
    const char* baseline_name = velmorad::kernel_variant_name(KernelVariant::baseline);
    const KernelVariant selected = velmorad::selected_kernel_variant();
    const KernelVariant exponential_selected_variant = velmorad::exponential_choice().variant;
    const std::string selected_name = std::string(" (") + velmorad::kernel_variant_name(selected) + ")";
    const std::string exponential_selected_name =
        std::string(" (") + velmorad::kernel_variant_name(exponential_selected_variant) + ")";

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
    candidates.push_back({"exponential_kernel" + exponential_selected_name, velmorad::exponential_kernel,
                          velmorad::exponential_kernel, exponential_baseline});
    candidates.push_back({"divisions alone", divisions_only<true>, divisions_only<false>, nullptr});

    const velmorad::Processor& processor = velmorad::this_processor();
    std::printf("processor: %s family 0x%x model 0x%x; runs:%s\n", processor.vendor, processor.family,
                processor.model, runs_here.c_str());
    std::printf("chosen: euler %s (%s), exponential %s (%s)\n", velmorad::kernel_variant_name(selected),
                velmorad::choice_how_name(velmorad::euler_choice().how),
                velmorad::kernel_variant_name(exponential_selected_variant),
                velmorad::choice_how_name(velmorad::exponential_choice().how));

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

    // Warm up, then interleave: every repeat times every candidate once at
    // every placement, in a rotating order, so that drifts and noise hit all
    // of them alike.
    for (const Candidate& c : candidates) {
        time_per_call(c.first_order, FIRST_ORDER_T, loops / 10 + 1);
        time_per_call(c.immediate, IMMEDIATE_T, loops / 10 + 1);
    }
    const std::size_t count = candidates.size();
    std::vector<Samples> first(count), immediate(count);
    for (std::size_t i = 0; i < count; ++i) {
        first[i].by_placement.resize(static_cast<std::size_t>(placements));
        immediate[i].by_placement.resize(static_cast<std::size_t>(placements));
    }
    for (long rep = 0; rep < repeats; ++rep) {
        for (long place = 0; place < placements; ++place) {
            const std::size_t pad = placement_pad(place);
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = (k + static_cast<std::size_t>(rep + place)) % count;
                first[i].by_placement[static_cast<std::size_t>(place)].push_back(
                    time_at_placement(candidates[i].first_order, FIRST_ORDER_T, loops, pad));
                immediate[i].by_placement[static_cast<std::size_t>(place)].push_back(
                    time_at_placement(candidates[i].immediate, IMMEDIATE_T, loops, pad));
            }
        }
    }

    std::printf("median of %ld repeats x %ld placements x %ld calls, ns per call (the placements' medians, "
                "least-largest); speed-up = %s time / this time\n",
                repeats, placements, loops, baseline_name);
    std::printf("  %-32s %23s %9s %23s %9s\n", "", "first-order", "speed-up", "immediate", "speed-up");
    for (std::size_t i = 0; i < count; ++i) {
        const auto a = first[i].placement_range();
        const auto b = immediate[i].placement_range();
        std::printf("  %-32s %6.1f ns (%5.1f-%5.1f) %9.2f %6.1f ns (%5.1f-%5.1f) %9.2f\n", candidates[i].name.c_str(),
                    first[i].median(), a.first, a.second, first[0].median() / first[i].median(),
                    immediate[i].median(), b.first, b.second, immediate[0].median() / immediate[i].median());
    }
    std::printf("divisions alone: 110 (first-order) or 54 (immediate) quotients in a plain loop, "
                "the least the rules allow\n");
    std::printf("exponential_kernel / delay_kernel, median time per call: first-order %.2f, immediate %.2f\n",
                first[exponential_selected].median() / first[delay_selected].median(),
                immediate[exponential_selected].median() / immediate[delay_selected].median());

    const auto index_of = [&candidates](const std::string& name) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (candidates[i].name == name) return static_cast<long>(i);
        }
        return -1L;
    };
    // Whether each update's chosen variant is the fastest the bench timed,
    // by the medians; within 5 % counts as the fastest within the noise.
    const struct {
        const char* what;
        const char* prefix;
        KernelVariant chosen;
        const std::vector<Samples>* times;
    } updates[] = {
        {"euler, first-order", "", selected, &first},
        {"euler, immediate", "", selected, &immediate},
        {"exponential, first-order", "exponential ", exponential_selected_variant, &first},
        {"exponential, immediate", "exponential ", exponential_selected_variant, &immediate},
    };
    for (const auto& u : updates) {
        long fastest = -1, chosen = -1;
        for (KernelVariant v : velmorad::KERNEL_VARIANTS) {
            const long i = index_of(std::string(u.prefix) + velmorad::kernel_variant_name(v));
            if (i < 0) continue;
            if (v == u.chosen) chosen = i;
            if (fastest < 0 || (*u.times)[i].median() < (*u.times)[fastest].median()) fastest = i;
        }
        if (chosen < 0 || fastest < 0) continue;
        const double ratio = (*u.times)[chosen].median() / (*u.times)[fastest].median();
        if (chosen == fastest) {
            std::printf("%s: the chosen variant, %s, is the fastest timed\n", u.what,
                        velmorad::kernel_variant_name(u.chosen));
        } else {
            std::printf("%s: the chosen variant, %s, takes %.2f x the time of the fastest timed, %s (%s)\n", u.what,
                        velmorad::kernel_variant_name(u.chosen), ratio, candidates[fastest].name.c_str(),
                        ratio <= 1.05 ? "within 5 %" : "MORE than 5 % slower");
        }
    }
    // Ratios of neighbours within each repeat and placement, update by
    // update: the 8-lane variant against the 4-lane AVX-512 one, and the
    // outlets' exact quotient against the divider.
    for (const auto& [over, under] : {std::pair{"avx512", "avx512-256"}, std::pair{"avx2-fma", "avx2"}}) {
        for (const char* prefix : {"", "exponential "}) {
            const long a_index = index_of(std::string(prefix) + over);
            const long b_index = index_of(std::string(prefix) + under);
            if (a_index < 0 || b_index < 0) continue;
            const Spread a = spread(first[a_index], first[b_index]);
            const Spread b = spread(immediate[a_index], immediate[b_index]);
            std::printf("%s%s / %s within each repeat, median (quartiles; least-largest): first-order "
                        "%.2f (%.2f-%.2f; %.2f-%.2f), immediate %.2f (%.2f-%.2f; %.2f-%.2f)\n", prefix, over, under,
                        a.median, a.low, a.high, a.least, a.most, b.median, b.low, b.high, b.least, b.most);
        }
    }
    // Where the placement matters: the chosen Euler variant's medians by
    // placement.
    for (const auto& [what, times] : {std::pair{"first-order", &first}, std::pair{"immediate", &immediate}}) {
        std::printf("delay_kernel%s, %s, median by placement (pad bytes: ns):", selected_name.c_str(), what);
        for (long place = 0; place < placements; ++place) {
            std::printf(" %zu: %.1f", placement_pad(place),
                        median_of((*times)[delay_selected].by_placement[static_cast<std::size_t>(place)]));
        }
        std::printf("\n");
    }
    return status;
}
