// The kernel's bits as text, for comparing two builds (another processor,
// another compiler): the same output from both means the same bits.
//
// Each of the two updates (delay_kernel, first-order Euler; exponential_kernel)
// runs chains of steps from states and inlets mixed from the edge values of
// the kernel's rules and ordinary plant values.  Every outlet and state of the
// first steps is printed in hex; the rest goes into a 64-bit FNV-1a hash of
// their bits, printed every 10 000 steps.  The inputs come from a fixed
// xorshift generator, so both builds see the same ones.
//
//     kernel_bits [STEPS]    (default 100000)
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "bank/exponential.hpp"
#include "model/kernel.hpp"

namespace {

using velmorad::STATE_LENGTH;

constexpr double INF = std::numeric_limits<double>::infinity();
const double EDGES[] = {
    std::nan(""), INF, -INF, 1e20, -1e20, std::nextafter(1e20, INF), std::nextafter(-1e20, -INF),
    2e20, 0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308 / 3, 1e-10, std::nextafter(1e-10, 0.0),
    1e-6, std::nextafter(1e-6, 0.0), 2e-6, -3.0, 1.0, 0.25, 3e10, 1e11,
};
const double EDGE_T[] = {0.0, -0.0, std::nan(""), INF, 2e20, -2e20, 1e20, 1e-6, 2e-6, -3.0, 5e-324, 0.1, 1.0};
const double EDGE_DT[] = {0.0, -0.0, -0.1, std::nan(""), INF, 5e-324, 1e-3, 0.2, 2.0, 1e20};

std::uint64_t rng_state = 0x9e3779b97f4a7c15u;

std::uint64_t next_random() {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

// In [0, 1), from the top 53 bits: exact in every build.
double uniform() { return double(next_random() >> 11) * 0x1p-53; }

template <std::size_t N>
double pick(const double (&values)[N]) { return values[next_random() % N]; }

// An ordinary value in [0, scale) most of the time, an edge value otherwise.
double mixed(double scale) { return next_random() % 4 == 0 ? pick(EDGES) : uniform() * scale; }

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

struct Hash {
    std::uint64_t value = 0xcbf29ce484222325u;
    void add(double v) {
        std::uint64_t b = bits_of(v);
        for (int i = 0; i < 8; ++i, b >>= 8) value = (value ^ (b & 0xff)) * 0x100000001b3u;
    }
};

// NaN bits beyond "a NaN" are not fixed by IEEE arithmetic when two NaN
// operands meet, so every NaN is printed and hashed as one.
double canonical(double v) { return std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v; }

void chain(const char* name, velmorad::KernelFunction kernel, long steps) {
    alignas(64) double x[STATE_LENGTH], u[STATE_LENGTH], y[STATE_LENGTH];
    Hash hash;
    for (long k = 0; k < steps; ++k) {
        // A new block every 50 steps; a new inlet every step.
        if (k % 50 == 0) {
            for (double& v : x) v = mixed(50.0);
            x[37] = next_random() % 4 == 0 ? pick(EDGES) : 100.0 + uniform() * 1900.0;
        }
        for (double& v : u) v = mixed(30.0);
        u[37] = next_random() % 4 == 0 ? pick(EDGES) : 100.0 + uniform() * 1900.0;
        const double T = next_random() % 3 == 0 ? pick(EDGE_T) : 0.01 + uniform() * 0.5;
        const double dt = next_random() % 3 == 0 ? pick(EDGE_DT) : 1e-4 + uniform() * 0.02;
        kernel(x, u, T, dt, y);
        for (std::size_t i = 0; i < STATE_LENGTH; ++i) {
            x[i] = canonical(x[i]);
            hash.add(x[i]);
            hash.add(canonical(y[i]));
        }
        if (k < 20) {
            std::printf("%s step %ld:", name, k);
            for (std::size_t i = 0; i < STATE_LENGTH; ++i)
                std::printf(" %016" PRIx64 "/%016" PRIx64, bits_of(x[i]), bits_of(canonical(y[i])));
            std::printf("\n");
        }
        if ((k + 1) % 10000 == 0 || k + 1 == steps)
            std::printf("%s after %ld steps: %016" PRIx64 "\n", name, k + 1, hash.value);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long steps = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
    if (steps <= 0) {
        std::fprintf(stderr, "usage: kernel_bits [STEPS]\n");
        return 2;
    }
    std::fprintf(stderr, "kernel variant: %s\n", velmorad::kernel_variant_name(velmorad::selected_kernel_variant()));
    chain("euler", velmorad::delay_kernel, steps);
    chain("exponential", velmorad::exponential_kernel, steps);
    return 0;
}
