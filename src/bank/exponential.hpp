// The exponential update of a delay block: the exact solution of
//     dx/dt = (g - x) / Te
// for an inlet held over the step, x <- g + (x - g) * e^(-dt/Te), which cannot
// overshoot the target or oscillate however long a step dt >= 0 is.  Its exponential is our own, built
// from single IEEE double operations, so a run gives the same bits on every
// x86-64 machine and with every C library.  Pure C++: no interpreter calls,
// no allocation, no failure path.
#pragma once

#include "model/kernel.hpp"

namespace velmorad {

// e^a in fixed IEEE double operations (no FMA, no libm), same bits on every
// x86-64 machine.  Within 1 ulp of e^a for every double a (about 0.51 ulp at
// most, subnormal results included); e^(+-0) = 1 exactly, e^(-inf) = +0,
// e^(+inf) = +inf, NaN gives NaN; results above the largest double give +inf,
// results below half the smallest subnormal +0.
//
// The bits, step by step (every operation a single IEEE double operation in
// round-to-nearest, ties to even, without flush-to-zero; constants are the
// hexadecimal literals of exponential.cpp):
//   1. a NaN: return a + a.  a > 709.8: return +inf.  a < -745.2: return +0.
//   2. k = a * (128 / ln 2) rounded to the nearest integer, ties to even, by
//      t = a * 0x1.71547652b82fep+7 + 0x1.8p52 and k = t - 0x1.8p52.
//   3. r = (a - k * L1) - k * L2 with L1 = 0x1.62e42fefc0000p-8 (ln 2 / 128
//      to 35 bits, so k * L1 and a - k * L1 are exact) and
//      L2 = -0x1.c610ca86c3899p-44 (the rest of ln 2 / 128); |r| <= 0.0028.
//   4. p = r + (r * r) * (C2 + r * (C3 + r * (C4 + r * C5))), evaluated from
//      the innermost bracket out, with C2 = 0.5, C3, C4, C5 the doubles
//      nearest 1/6, 1/24, 1/120: e^r - 1 to within 2^-60.
//   5. j = k mod 128 (0 ... 127) and m = (k - j) / 128; {H, L} = 2^(j/128)
//      from the table exp2_table.inc (H the nearest double, L the rounded
//      rest); R = L + H * p, s = H + R.
//   6. Only when m < -1022, or m = -1022 and s < 1 (a result below the
//      normal range): with the grid G = 2^(-1074 - m) and S = 2^(-1022 - m),
//      q = (S + s) - S and d = s - q; s becomes q + G if d == G / 2 and
//      (H - s) + R > 0, q - G if d == -G / 2 and (H - s) + R < 0, else q.
//   7. m1 = m / 2 truncated towards zero, m2 = m - m1; the result is
//      (s * 2^m1) * 2^m2, with both powers of two normal doubles: the first
//      product is exact, the second exact too or an overflow to +inf.
double fixed_exp(double a) noexcept;

// The weights of a step of h = dt / Te over which the inlet goes linearly
// from its value at the start to that at the end (bank/plant_step.hpp):
//     E = e^-h,  W = (1 - E) / h,  K = (h - 2 + E (h + 2)) / h^2,
// W the weight of the inlet's change, K that of the part σ - σ² of a
// product of two linear inlets (flow times concentration), σ the fraction
// of the step.  E is fixed_exp(-h) with h as given.  W and K are within a
// few ulps of their values for every h > 0: against mpmath (200 bits) over
// 10^5 h log-uniform in [1e-12, 1e6] and the edges of the branches, W within
// 1.49 ulp (median 0.26) and K within 3.89 ulp (median 0.41); over 5000 h
// more, uniform in [0.5, 2], where K's series of positive terms times E is
// at its worst, W within 1.51 and K within 4.29 ulp (tests/test_weights.py
// checks a share of them), from this fixed sequence of operations:
//   W: h <= 1/64: 1 + a (1/2 + a (1/6 + a (1/24 + a (1/120 + a (1/720
//        + a (1/5040 + a / 40320)))))) with a = -h, fixed_exp's C2 ... C5 and
//        the doubles nearest 1/720, 1/5040, 1/40320;
//      else, with m of fixed_exp's reduction of a (steps 2 to 5):
//        m = -1: ((1 - H / 2) - R / 2) / h, H and R = L + H p of step 5 (1 -
//        H / 2 is exact, H / 2 lying within [1/2, 1), and so are the
//        halvings); otherwise (1 - E) / h; for a < -745.2 (E = 0), 1 / h.
//   K: h <= 2: (h E) P(h), P(h) = sum of h^n / (n! (n + 2) (n + 3)) for
//        n = 0 ... 23 by Estrin's scheme (exponential.cpp: the coefficients
//        rounded to doubles, pairs with h, h^2, h^4, h^8, then h^16);
//      2 < h < 2^54: (((h - 2) + E (h + 2)) / h) / h;  h >= 2^54: 1 / h.
// h = +-0 gives E = 1, W = 1, K = 0; h < 0 (a negative dt) gives W = K = 0,
// no interpolation; NaN gives NaN in all three.  So W and K are finite and
// not negative for every h but NaN.
struct DecayWeights {
    double E, W, K;
};
DecayWeights decay_weights(double h) noexcept;

// delay_kernel's signature and cleaning rules; first-order update
// x <- g + (x - g) * exp(-dt/Te).
//
// Every step is delay_kernel's (effective time constant Te, cleaned inlet,
// inlet flow floor Q, target g, cleaning of the target products, immediate
// update when Te <= 1e-6, cleaned state copy, outlet flow floor, outlet; see
// model/kernel.hpp), except the first-order update, which is, for each of the
// 56 entries,
//     d = x[i] - g[i];   e = d * E;   x[i] = g[i] + e;
// each operation rounded on its own, with one E = fixed_exp(-(dt / Te)) per
// call (the quotient rounded, then negated).  g is the target after the
// cleaning of its products, as the first-order branch of delay_kernel uses it.
// Neither dt nor the state is tested: dt = NaN makes E and the state NaN,
// dt = +inf gives E = 0, a negative dt gives E > 1 and moves the state away
// from the target.  The outlet is cleaned as in delay_kernel, so every outlet
// entry is finite and not negative whatever the input.  With dt = 0 (E = 1)
// the state becomes g + (x - g), which is x itself only where that subtraction
// and addition are exact.
//
// Buffers may overlap as for delay_kernel.  The call goes to the vector
// variant chosen for this update (exponential_choice()); every variant
// gives the bits of a plain scalar loop.
void exponential_kernel(double* x, const double* u, double T, double dt, double* y) noexcept;

// The variant's function if this build contains it and this processor runs
// it, else null, as kernel_variant_function: for tests and benchmarks.
KernelFunction exponential_variant_function(KernelVariant variant) noexcept;

// The exponential update ("exponential") and its choice, made on first use
// (choose_kernel).
const KernelUpdate& exponential_update() noexcept;
const KernelChoice& exponential_choice() noexcept;

}  // namespace velmorad
