// Random pairs through the exact quotient of each variant with FMA that
// runs here (or of the one named), each against the division: numerators and divisors over every exponent of the outlets'
// ranges (numerator +0.0 or within [1e-10, 1e20], divisor within
// [1e-6, 1e20]), with random significands and, at fixed shares, the
// significands that stress a reciprocal (all ones, a power of two, their
// neighbours) and the ranges' ends.  Every quotient must have the
// division's bits.
//
// Run:  exact_quotient_check [PAIRS] [THREADS] [VARIANT]
//       (default 10^9 pairs per variant, 4 threads, every variant with FMA)
// `make quotient-check` runs the default; the C++ unit tests run a share.
#include "exact_quotient.hpp"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using exact_quotient::bits_of;
using exact_quotient::from_bits;

class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {  // splitmix64
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    // A double of the biased exponent range [low, high] with a significand
    // that is random, or, at shares of 1/16 each, all ones, all zeros, or
    // one unit from either.
    double within_exponents(int low, int high) {
        const std::uint64_t r = next();
        const std::uint64_t exponent = static_cast<std::uint64_t>(low) + (r >> 40) % static_cast<std::uint64_t>(high - low + 1);
        std::uint64_t significand = next() & 0xfffffffffffffULL;
        switch (r & 15) {
            case 0: significand = 0xfffffffffffffULL; break;
            case 1: significand = 0; break;
            case 2: significand = 0xffffffffffffeULL; break;
            case 3: significand = 1; break;
            default: break;
        }
        return from_bits(exponent << 52 | significand);
    }

private:
    std::uint64_t state_;
};

int biased_exponent(double v) { return static_cast<int>(bits_of(v) >> 52); }

// A numerator of the outlets: +0.0 at a share of 1/32, the ends of the
// range at 1/32, else any double within it.
double numerator(Random& random) {
    const std::uint64_t r = random.next() & 31;
    if (r == 0) return 0.0;
    if (r == 1) {
        static const double ends[] = {1e-10, std::nextafter(1e-10, 1.0), 1e20, std::nextafter(1e20, 0.0)};
        return ends[random.next() & 3];
    }
    for (;;) {
        const double a = random.within_exponents(biased_exponent(1e-10), biased_exponent(1e20));
        if (exact_quotient::outlet_numerator(a)) return a;
    }
}

// A divisor of the outlets: 1.0 (the carried entry) or the floor at 1/32
// each, else any double within the range.
double divisor(Random& random) {
    const std::uint64_t r = random.next() & 31;
    if (r == 0) return 1.0;
    if (r == 1) return 1e-6;
    for (;;) {
        const double b = random.within_exponents(biased_exponent(1e-6), biased_exponent(1e20));
        if (exact_quotient::outlet_divisor(b)) return b;
    }
}

constexpr std::size_t PER_DIVISOR = 16;

// Pairs [first, first + count) of the sequence; returns those that differ,
// printing the first few.
std::uint64_t check(const exact_quotient::FusedVariant& fused, std::uint64_t seed, std::uint64_t count) {
    Random random(seed);
    std::uint64_t bad = 0;
    alignas(32) double a[PER_DIVISOR], q[PER_DIVISOR];
    for (std::uint64_t done = 0; done < count; done += PER_DIVISOR) {
        const double b = divisor(random);
        for (double& v : a) v = numerator(random);
        fused.by_reciprocal(a, b, q, PER_DIVISOR);
        for (std::size_t i = 0; i < PER_DIVISOR; ++i) {
            const double want = a[i] / b;
            if (bits_of(q[i]) != bits_of(want)) {
                if (++bad <= 10) {
                    std::printf("DIFFERS: %a / %a: reciprocal %a, division %a\n", a[i], b, q[i], want);
                }
            }
        }
    }
    return bad;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t pairs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000000ULL;
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 4;
    const char* only = argc > 3 ? argv[3] : nullptr;
    int status = 0;
    bool any = false;
    for (const exact_quotient::FusedVariant& fused : exact_quotient::fused_variants()) {
        if (only != nullptr && std::strcmp(only, fused.name()) != 0) continue;
        if (!fused.runs_here()) {
            std::printf("exact quotient, %s: this processor does not run it, nothing to check\n", fused.name());
            continue;
        }
        any = true;
        const std::uint64_t share = (pairs / threads + PER_DIVISOR - 1) / PER_DIVISOR * PER_DIVISOR;
        std::atomic<std::uint64_t> bad{0};
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back(
                [&bad, &fused, share, t] { bad += check(fused, 0x51ab1e5eedULL + 0x1000193ULL * t, share); });
        }
        for (std::thread& w : workers) w.join();
        const std::uint64_t checked = share * threads;
        std::printf("exact quotient, %s: %" PRIu64 " random pairs, %" PRIu64 " differ from the division\n",
                    fused.name(), checked, bad.load());
        if (bad.load() != 0) status = 1;
    }
    if (only != nullptr && !any) {
        std::printf("exact quotient: no variant with FMA named %s runs here\n", only);
    }
    return status;
}
