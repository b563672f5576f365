// The exponential update and its exponential.  exponential.hpp states the
// arithmetic operation by operation; this file is that arithmetic.
//
// fixed_exp is a table-driven exponential: a = (128 m + j) ln 2 / 128 + r with
// |r| <= ln 2 / 256, e^a = 2^m * 2^(j/128) * e^r.  The reduction is exact but
// for the last rounding of r (relative error in the result about 2^-62), the
// Taylor polynomial for e^r - 1 of degree 5 is within 2^-60 of it (its
// truncation, r^6 / 720, is the larger part), and the table entry carries
// 2^(j/128) to about 2^-106, so the one rounding that matters is that of
// s = H + (L + H * p):
// the result lies within about 0.51 ulp of e^a.  Results below the normal
// range are rounded once, from the unrounded sum, to the grid of subnormal
// doubles, and are as close; the scaling by 2^m is then exact.
//
// exponential_kernel is the body of model/kernel_lanes.inc with the update
// policy of bank/exponential_lanes.inc, compiled by model/kernel_variants.hpp
// for the same instruction sets as delay_kernel; its variant is chosen for
// it, as delay_kernel's is for the Euler update (choose_kernel).
#include "bank/exponential.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

namespace velmorad {

namespace {

// fixed_exp's arithmetic, inlined into every variant of the update: the
// vector code then runs no instruction of another set.  A call from the AVX2
// variant to the SSE2 build of fixed_exp, with the upper halves of the vector
// registers in use around it, made a step 3.4 times as slow (191 against
// 57 ns, `make bench-kernel` on a 15-CPU AMD EPYC).
double exp_in_line(double a) noexcept;

}  // namespace

}  // namespace velmorad

#define VELMORAD_VARIANT_BODY "bank/exponential_lanes.inc"
#define VELMORAD_VARIANT_UPDATE ExponentialUpdate
#include "model/kernel_variants.hpp"

namespace velmorad {

namespace {

// 2^(j/128) as {high, low}.
constexpr double EXP2_STEPS[128][2] = {
#include "bank/exp2_table.inc"
};

constexpr double OVERFLOW_ABOVE = 709.8;    // e^709.8 > the largest double
constexpr double UNDERFLOW_BELOW = -745.2;  // e^-745.2 < half the smallest subnormal
constexpr double STEPS_PER_LN2 = 0x1.71547652b82fep+7;  // 128 / ln 2
constexpr double ROUNDING_SHIFT = 0x1.8p52;             // adding it rounds to an integer
constexpr double LN2_STEP_HIGH = 0x1.62e42fefc0000p-8;  // ln 2 / 128, 35 bits
constexpr double LN2_STEP_LOW = -0x1.c610ca86c3899p-44; // ln 2 / 128 - LN2_STEP_HIGH
constexpr double C2 = 0.5;
constexpr double C3 = 0x1.5555555555555p-3;  // 1/6
constexpr double C4 = 0x1.5555555555555p-5;  // 1/24
constexpr double C5 = 0x1.1111111111111p-7;  // 1/120

// 2^e for a normal exponent, -1022 <= e <= 1023.
double power_of_two(int e) noexcept {
    const std::uint64_t bits = static_cast<std::uint64_t>(e + 1023) << 52;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// s + error (the exact sum, |error| <= half an ulp of s) rounded once to
// the grid that 2^m times it has as a subnormal double, 2^(-1074 - m), for
// an s below 2^(-1022 - m) (s < 2 always, so m <= -1023, or m = -1022 with
// s < 1), so that the scaling by 2^m is exact.  Rounding s itself to the
// grid would round twice: the grid is only a few bits coarser than s near the
// normal range, and the two roundings could add up to 0.75 ulp.
//
// C + s, with C = 2^52 times the grid, rounds s to the grid (ties to even),
// as s < C.
// The rest d = s - q is exact.  Only a tie (|d| is half the grid) can be
// undone by the error term; away from a tie |d| is at least an ulp of s below
// half the grid, which the error term cannot bridge.
double on_subnormal_grid(double s, double error, int m) noexcept {
    const double grid = power_of_two(-1074 - m);
    const double shift = power_of_two(-1022 - m);
    const double q = (shift + s) - shift;
    const double d = s - q;
    const double half = 0.5 * grid;
    if (d == half && error > 0.0) return q + grid;
    if (d == -half && error < 0.0) return q - grid;
    return q;
}

// Steps 2 to 5 of fixed_exp for an `a` within [-745.2, 709.8]: e^a is
// 2^m (high + rest) to within about 2^-62, s = high + rest rounded.
struct Reduction {
    double k;
    int m;
    double high, rest, s;
};

VELMORAD_INLINE Reduction reduce(double a) noexcept {
    // k = a / (ln 2 / 128) to the nearest integer, |k| <= 137,640.
    const double shifted = a * STEPS_PER_LN2 + ROUNDING_SHIFT;
    const double k = shifted - ROUNDING_SHIFT;
    const double r = (a - k * LN2_STEP_HIGH) - k * LN2_STEP_LOW;
    const double p = r + (r * r) * (C2 + r * (C3 + r * (C4 + r * C5)));

    // j = k mod 128 and m = floor(k / 128), on an offset that keeps k positive.
    const int offset_k = static_cast<int>(k) + (1 << 20);
    const int j = offset_k & 127;
    const int m = (offset_k >> 7) - (1 << 13);
    const double high = EXP2_STEPS[j][0];
    const double low = EXP2_STEPS[j][1];
    const double rest = low + high * p;
    return {k, m, high, rest, high + rest};
}

VELMORAD_INLINE double exp_in_line(double a) noexcept {
    if (a != a) return a + a;  // NaN, quietened
    if (a > OVERFLOW_ABOVE) return std::numeric_limits<double>::infinity();
    if (a < UNDERFLOW_BELOW) return 0.0;

    const Reduction parts = reduce(a);
    const int m = parts.m;
    const double high = parts.high, rest = parts.rest;
    double s = parts.s;

    // m lies within [-1076, 1024]: scaling by 2^m is two products by normal
    // powers of two, the first exact, the second exact or an overflow.
    const int m1 = m / 2;
    const int m2 = m - m1;
    if (m < -1022 || (m == -1022 && s < 1.0)) s = on_subnormal_grid(s, (high - s) + rest, m);
    return (s * power_of_two(m1)) * power_of_two(m2);
}

}  // namespace

double fixed_exp(double a) noexcept { return exp_in_line(a); }

namespace {

constexpr double W_SERIES_BELOW = 0x1p-6;     // 1/64
constexpr double W6 = 0x1.6c16c16c16c17p-10;  // 1/720
constexpr double W7 = 0x1.a01a01a01a01ap-13;  // 1/5040
constexpr double W8 = 0x1.a01a01a01a01ap-16;  // 1/40320

// P(h) = sum of c_n h^n, c_n = 1 / (n! (n + 2) (n + 3)), n = 0 ... 23,
// by Estrin's scheme: pairs c_2i + c_(2i+1) h, then pairs of those with h^2,
// with h^4, h^8 and h^16, each pair a product and a sum rounded on their own.
constexpr double P_COEFFICIENTS[24] = {
    0x1.5555555555555p-3, 0x1.5555555555555p-4, 0x1.999999999999ap-6, 0x1.6c16c16c16c17p-8,
    0x1.0410410410410p-10, 0x1.3813813813814p-13, 0x1.43a2730abee4dp-16, 0x1.27e4fb7789f5cp-19,
    0x1.e430e14f3ed80p-23, 0x1.66a8f2bf70ebep-26, 0x1.e59205b0795edp-30, 0x1.2eb177e905d76p-33,
    0x1.5dc762bda0599p-37, 0x1.78af56a4d411bp-41, 0x1.7bd9af92da276p-45, 0x1.6827863b97d97p-49,
    0x1.423e4fae9556dp-53, 0x1.10f588c412135p-57, 0x1.b70b9c5266377p-62, 0x1.501c7c925f667p-66,
    0x1.eb03c590d29a2p-71, 0x1.56ee5117f08c2p-75, 0x1.cae767dd02983p-80, 0x1.26ae47d4fbac3p-84,
};

double estrin_p(double h) noexcept {
    double level[12];
    for (int i = 0; i < 12; ++i) level[i] = P_COEFFICIENTS[2 * i] + P_COEFFICIENTS[2 * i + 1] * h;
    const double h2 = h * h;
    for (int i = 0; i < 6; ++i) level[i] = level[2 * i] + level[2 * i + 1] * h2;
    const double h4 = h2 * h2;
    for (int i = 0; i < 3; ++i) level[i] = level[2 * i] + level[2 * i + 1] * h4;
    const double h8 = h4 * h4;
    // Three left: (l0 + l1 h^8) + l2 h^16.
    const double low = level[0] + level[1] * h8;
    const double h16 = h8 * h8;
    return low + level[2] * h16;
}

}  // namespace

DecayWeights decay_weights(double h) noexcept {
    DecayWeights w;
    const double a = -h;
    w.E = exp_in_line(a);
    if (h != h) {  // NaN
        w.W = w.K = h + h;
        return w;
    }
    if (!(h > 0.0)) {  // +-0: no decay; a negative step: no interpolation
        w.W = h == 0.0 ? 1.0 : 0.0;
        w.K = 0.0;
        return w;
    }
    // W = (1 - e^-h) / h.
    if (h <= W_SERIES_BELOW) {
        // W = sum of a^n / (n + 1)!, n = 0 ... 7.
        w.W = 1.0 + a * (C2 + a * (C3 + a * (C4 + a * (C5 + a * (W6 + a * (W7 + a * W8))))));
    } else if (a < UNDERFLOW_BELOW) {
        w.W = 1.0 / h;
    } else {
        const Reduction parts = reduce(a);
        if (parts.m == -1) {
            // e^a = (high + rest) / 2 with high / 2 within [1/2, 1): 1 - high / 2
            // is exact (Sterbenz), and so are the halvings.
            const double one_minus = (1.0 - 0.5 * parts.high) - 0.5 * parts.rest;
            w.W = one_minus / h;
        } else {
            w.W = (1.0 - w.E) / h;
        }
    }
    // K = (h - 2 + E (h + 2)) / h^2, by a series of positive terms where that
    // form cancels: K = h E P(h).
    if (h <= 2.0) {
        w.K = (h * w.E) * estrin_p(h);
    } else if (h < 0x1p54) {
        w.K = (((h - 2.0) + w.E * (h + 2.0)) / h) / h;
    } else {
        w.K = 1.0 / h;  // within half an ulp of (h - 2) / h^2; +0 for h = +inf
    }
    return w;
}

KernelFunction exponential_variant_function(KernelVariant variant) noexcept {
    return kernel_variant_runs_here(variant) ? built_variant(variant) : nullptr;
}

const KernelUpdate& exponential_update() noexcept {
    static const KernelUpdate update = built_update("exponential");
    return update;
}

const KernelChoice& exponential_choice() noexcept {
    static const KernelChoice chosen = choose_kernel(exponential_update());
    return chosen;
}

void exponential_kernel(double* x, const double* u, double T, double dt, double* y) noexcept {
    static const KernelFunction run = exponential_choice().run;
    run(x, u, T, dt, y);
}

}  // namespace velmorad
