// Fuzz target for the bank's loops.  An input chooses a bank (lines, blocks
// in series, steps), the kernel (Euler or exponential), the thread count, the
// layout of inlets, step lengths and outlets (shared, reversed, spread out,
// misaligned), fixed time constants or stirred tanks of fixed volume, a
// held inlet or one linear over each step, the outlets kept (every k-th
// step, a subset of the entries), and the bits of every state, time
// constant or volume, inlet entry and step length.  run_bank must give, bit
// for bit, the states, outlets and (tanks) time constants of the same
// kernel called by hand block by block and step by step (by hand with the
// division kernel of the same width, which gives the same bits; tanks and
// linear steps through plant_kernel, with their weights made here),
// and must read and write nothing outside the buffers: each buffer is
// allocated to exactly the bytes its layout spans, so AddressSanitizer
// catches a stray access.
//
// Built by `make fuzz-bank` with clang's libFuzzer, and by `make cpp-test`
// with the corpus replay driver.
#include "bank/bank_loops.hpp"
#include "bank/exponential.hpp"
#include "bank/plant_step.hpp"
#include "bank/state_rules.hpp"
#include "model/kernel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using velmorad::STATE_LENGTH;
namespace bank = velmorad::bank;

constexpr std::size_t N = STATE_LENGTH;
constexpr std::ptrdiff_t D = sizeof(double);

// Reads the input front to back.  Past its end every byte is zero, and every
// value comes from a generator seeded by the input, in the range asked for:
// states that move, so that an outlet passed to the wrong block shows.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
        for (std::size_t i = 0; i < size; ++i) seed_ = (seed_ ^ data[i]) * 0x100000001b3ull;
    }

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    // A selector byte, then either an edge value or eight raw bytes; past
    // the input's end a value in [low, high).
    double value(double low, double high) {
        if (at_ >= size_) {
            seed_ ^= seed_ << 13;
            seed_ ^= seed_ >> 7;
            seed_ ^= seed_ << 17;
            return low + (high - low) * static_cast<double>(seed_ >> 11) * 0x1p-53;
        }
        static const double edges[] = {
            0.0, -0.0, 1.0, 0.5, 2.0, 40.0, 1000.0, -3.0, 1e-6, 1e-10, 5e-324, 2.2250738585072014e-308,
            1e20, std::nextafter(1e20, 0.0), std::nextafter(1e20, 1e300), -1e20, 3e10,
            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::quiet_NaN(), 1.0 / 1440.0, 0.1, 1e300,
        };
        constexpr std::size_t n_edges = sizeof edges / sizeof edges[0];
        const std::uint8_t selector = byte();
        if (selector < 0xe0) return edges[selector % n_edges];
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(byte()) << (8 * i);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::uint64_t seed_ = 0xcbf29ce484222325ull;
};

// An array of doubles at byte strides over three axes, in a buffer of
// exactly the bytes it spans: `tail` bytes from its last element's start
// (one double, or a whole vector where elements start vectors), and `shift`
// bytes in front, to misalign it.
struct Strided {
    std::vector<char> bytes;
    char* origin = nullptr;  // the element at index (0, 0, 0)
    std::ptrdiff_t stride[3] = {0, 0, 0};

    Strided(const std::size_t (&extent)[3], const std::ptrdiff_t (&strides)[3], std::size_t shift,
            std::ptrdiff_t tail = D) {
        std::ptrdiff_t low = 0, high = 0;
        for (int a = 0; a < 3; ++a) {
            stride[a] = strides[a];
            const std::ptrdiff_t reach = static_cast<std::ptrdiff_t>(extent[a] - 1) * strides[a];
            (reach < 0 ? low : high) += reach;
        }
        bytes.resize(shift + static_cast<std::size_t>(high - low + tail));
        origin = bytes.data() + shift - low;
    }
    char* at(std::size_t i, std::size_t j, std::size_t k) const {
        return origin + static_cast<std::ptrdiff_t>(i) * stride[0] +
               static_cast<std::ptrdiff_t>(j) * stride[1] + static_cast<std::ptrdiff_t>(k) * stride[2];
    }
    double get(std::size_t i, std::size_t j, std::size_t k) const {
        double v;
        std::memcpy(&v, at(i, j, k), sizeof v);
        return v;
    }
    void set(std::size_t i, std::size_t j, std::size_t k, double v) { std::memcpy(at(i, j, k), &v, sizeof v); }
};

// Strides for an axis walked in order, reversed, or not at all (shared).
std::ptrdiff_t axis_stride(std::uint8_t how, std::ptrdiff_t size) {
    switch (how % 3) {
        case 0: return size;
        case 1: return -size;
        default: return 0;
    }
}

[[noreturn]] void fail(const char* what, std::size_t S, std::size_t B, std::size_t K, std::size_t at) {
    std::fprintf(stderr, "bank loops: %s differ (S=%zu B=%zu K=%zu, first at %zu)\n", what, S, B, K, at);
    std::abort();
}

void compare(const char* what, const void* got, const void* want, std::size_t bytes, std::size_t S,
             std::size_t B, std::size_t K) {
    const char* g = static_cast<const char*>(got);
    const char* w = static_cast<const char*>(want);
    for (std::size_t i = 0; i < bytes; ++i)
        if (g[i] != w[i]) fail(what, S, B, K, i / sizeof(double));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::size_t S = 1 + in.byte() % 6, B = 1 + in.byte() % 4, K = 1 + in.byte() % 40;
    const std::uint8_t flags = in.byte(), inlet_how = in.byte(), dt_how = in.byte(), out_how = in.byte();
    const bool every_block = flags & 1;
    const velmorad::KernelFunction kernel =
        flags & 2 ? velmorad::exponential_kernel : velmorad::delay_kernel;
    // By hand, a division kernel: where the chosen variant forms the
    // outlets' quotients by reciprocal (avx2-fma, avx512), the bank's bits
    // must still be the division's.
    velmorad::KernelVariant by_hand_variant =
        flags & 2 ? velmorad::exponential_choice().variant : velmorad::euler_choice().variant;
    if (by_hand_variant == velmorad::KernelVariant::avx2_fma || by_hand_variant == velmorad::KernelVariant::avx512)
        by_hand_variant = velmorad::KernelVariant::avx2;
    const velmorad::KernelFunction by_hand = flags & 2 ? velmorad::exponential_variant_function(by_hand_variant)
                                                       : velmorad::kernel_variant_function(by_hand_variant);
    const std::size_t threads = 1 + ((flags >> 2) & 3);
    // Tanks: the time constants below are volumes, and each step's T is
    // V / Q of the block's inlet.  Linear: the inlet moves over each step.
    const bool tanks = flags & 16;
    const bool linear = inlet_how & 128;
    const bool plant = tanks || linear;
    const bool exponential = flags & 2;
    const velmorad::PlantMode mode = !tanks       ? velmorad::PlantMode::linear_block
                                     : linear      ? velmorad::PlantMode::tank_linear
                                     : exponential ? velmorad::PlantMode::tank_exponential
                                                   : velmorad::PlantMode::tank_euler;
    // The outlets of every `every`-th step, and `E` of the entries.
    const std::size_t every = std::min<std::size_t>(1 + ((flags >> 5) & 7), K);
    const std::size_t rows = K / every;
    const bool subset = out_how & 16;
    std::size_t entries[8];
    const std::size_t E = subset ? 1 + ((out_how >> 5) & 7) : N;
    for (std::size_t j = 0; subset && j < E; ++j) entries[j] = (velmorad::FLOW_INDEX + 7 * j) % N;

    // Inlets [K][S][N]: steps and lines in order, reversed or shared; entries
    // adjacent, spread out, reversed; the whole possibly misaligned.
    const std::ptrdiff_t entry = (inlet_how >> 4) % 3 == 0 ? D : (inlet_how >> 4) % 3 == 1 ? 2 * D : -D;
    const std::ptrdiff_t vector = N * (entry < 0 ? -entry : entry);
    const std::ptrdiff_t line_stride = axis_stride(inlet_how, vector);
    const std::ptrdiff_t step_stride =
        axis_stride(inlet_how >> 2, vector * static_cast<std::ptrdiff_t>(line_stride ? S : 1));
    Strided U({K, S, N}, {step_stride, line_stride, entry}, (inlet_how >> 6) & 1);
    // Step lengths [K][S]: one for all, per step, per line, or per both.
    const std::ptrdiff_t dt_line = dt_how & 1 ? (dt_how & 4 ? -D : D) : 0;
    const std::ptrdiff_t dt_step = dt_how & 2 ? (dt_line ? D * static_cast<std::ptrdiff_t>(S) : D) : 0;
    Strided dt({K, S, 1}, {dt_step, dt_line, D}, (dt_how >> 3) & 1);
    // Outlets [K][S][B or 1][N]: contiguous vectors; steps and lines in
    // order or reversed, with a gap between vectors or not; misaligned or not.
    const std::size_t written = every_block ? B : 1;
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(E) * D;
    const std::ptrdiff_t out_vector = row + (out_how & 1 ? 3 * D : 0);
    const std::ptrdiff_t out_block = out_vector;
    const std::ptrdiff_t out_line = (out_how & 2 ? -1 : 1) * out_vector * static_cast<std::ptrdiff_t>(written);
    const std::ptrdiff_t out_step = (out_how & 4 ? -1 : 1) * out_vector *
                                    static_cast<std::ptrdiff_t>(written * S);
    // The outlet rows' first entries, each with room for its row.
    Strided out({rows, S, written}, {out_step, out_line, out_block}, (out_how >> 3) & 1, row);
    std::memset(out.bytes.data(), 0x5a, out.bytes.size());

    std::vector<double> x(S * B * N), T(S * B);
    // Plant-like ranges past the input's end: concentrations times flow,
    // flows, time constants and steps of a day's fraction.
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = i % N == velmorad::FLOW_INDEX ? in.value(100.0, 2000.0) : in.value(0.0, 40000.0);
    for (double& v : T) v = in.value(0.01, 0.5);
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t s = 0; s < S; ++s)
            for (std::size_t i = 0; i < N; ++i)
                U.set(k, s, i, i == velmorad::FLOW_INDEX ? in.value(100.0, 2000.0) : in.value(0.0, 40.0));
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t s = 0; s < S; ++s) dt.set(k, s, 0, in.value(1e-4, 0.05));

    // By hand: every block of every line, step by step.
    std::vector<double> x_hand = x, T_hand = T;
    std::vector<double> out_hand(rows * S * written * E);
    bool too_long_hand = false;
    for (std::size_t k = 0; k < K; ++k) {
        for (std::size_t s = 0; s < S; ++s) {
            alignas(64) double inlet[N], outlet[N], start[N];
            for (std::size_t i = 0; i < N; ++i) inlet[i] = U.get(k, s, i);
            // The first block's inlet before the step: the series' (none
            // before the first step, which holds its inlet).
            for (std::size_t i = 0; i < N; ++i) start[i] = k > 0 ? U.get(k - 1, s, i) : inlet[i];
            for (std::size_t b = 0; b < B; ++b) {
                const std::size_t i = s * B + b;
                const double q = inlet[velmorad::FLOW_INDEX];
                const double step_length = dt.get(k, s, 0);
                if (tanks) {
                    T_hand[i] = T[i] / ((q >= 1e-6 && q <= 1e20) ? q : 1e-6);
                    too_long_hand |= mode == velmorad::PlantMode::tank_euler &&
                                     bank::euler_step_too_long(T_hand[i], step_length);
                }
                if (!plant) {
                    by_hand(&x_hand[i * N], inlet, T_hand[i], step_length, outlet);
                } else {
                    // The next block's inlet before the step: this one's
                    // outlet then, which its state gives.
                    alignas(64) double next_start[N];
                    bank::concentrations(&x_hand[i * N], next_start);
                    velmorad::PlantStep step{linear ? start : inlet, inlet, mode, 1.0, 0.0, 0.0};
                    if (mode == velmorad::PlantMode::tank_exponential) {
                        step.E = velmorad::decay_weights(step_length / bank::effective_time_constant(T_hand[i])).E;
                    } else if (mode == velmorad::PlantMode::tank_linear) {
                        const double Q0 = bank::floored_flow(start[velmorad::FLOW_INDEX]);
                        const double Q1 = bank::floored_flow(q);
                        const double mean_T = (T[i] + T[i]) / (Q0 + Q1);
                        const velmorad::DecayWeights w = velmorad::decay_weights(step_length / bank::effective_time_constant(mean_T));
                        step.E = w.E;
                        step.W = w.W - w.K * ((Q1 - Q0) / (Q0 + Q1));
                    } else if (mode == velmorad::PlantMode::linear_block) {
                        const velmorad::DecayWeights w = velmorad::decay_weights(step_length / bank::effective_time_constant(T_hand[i]));
                        step.E = w.E;
                        step.W = w.W;
                        step.K = w.K;
                    }
                    velmorad::plant_kernel(&x_hand[i * N], step, T_hand[i], step_length, outlet);
                    std::memcpy(start, next_start, sizeof start);
                }
                if ((every_block || b + 1 == B) && (k + 1) % every == 0)
                    for (std::size_t e = 0; e < E; ++e)
                        out_hand[((k / every * S + s) * written + (every_block ? b : 0)) * E + e] =
                            outlet[subset ? entries[e] : e];
                std::memcpy(inlet, outlet, sizeof outlet);
            }
        }
    }

    // After the copies above, bank.x and bank.T stay as the glue keeps them:
    // contiguous and aligned.
    std::vector<double> V = T;
    std::atomic<bool> too_long{false};
    bank::BankData states{x.data(), T.data(), S, B};
    if (tanks) {
        states.V = V.data();
        states.step_T = T.data();
    }
    std::vector<double> last_inlet(S * N);
    if (plant) {
        states.plant = true;
        states.mode = mode;
        states.last_inlet = last_inlet.data();
    }
    bank::SeriesData series;
    series.steps = K;
    series.inlet = U.origin;
    series.inlet_step = U.stride[0];
    series.inlet_line = U.stride[1];
    series.inlet_entry = U.stride[2];
    series.dt = dt.origin;
    series.dt_step = dt.stride[0];
    series.dt_line = dt.stride[1];
    series.out = out.origin;
    series.out_step = out.stride[0];
    series.out_line = out.stride[1];
    series.out_block = out.stride[2];
    series.every_block = every_block;
    series.every = every;
    if (subset) {
        series.entries = entries;
        series.entry_count = E;
    }
    if (tanks) series.euler_too_long = &too_long;
    // In two parts, as the slices of a call: the second starts at step `cut`.
    const std::size_t cut = dt_how & 16 ? K / 2 : 0;
    bank::SeriesData first = series, second = series;
    first.steps = cut;
    second.steps = K - cut;
    second.first_step = cut;
    second.inlet += static_cast<std::ptrdiff_t>(cut) * series.inlet_step;
    second.dt += static_cast<std::ptrdiff_t>(cut) * series.dt_step;
    bank::run_bank(states, first, kernel, threads);
    // The second part starts from the inlets the first left, if it ran.
    if (cut > 0) states.last_inlet_known = true;
    bank::run_bank(states, second, kernel, threads);

    compare("states", x.data(), x_hand.data(), x.size() * sizeof(double), S, B, K);
    compare("time constants", T.data(), T_hand.data(), T.size() * sizeof(double), S, B, K);
    if (too_long.load() != too_long_hand) fail("long-step notes", S, B, K, 0);
    std::vector<double> got(out_hand.size());
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t s = 0; s < S; ++s)
            for (std::size_t b = 0; b < written; ++b)
                std::memcpy(&got[((r * S + s) * written + b) * E], out.at(r, s, b), E * sizeof(double));
    compare("outlets", got.data(), out_hand.data(), got.size() * sizeof(double), S, B, K);
    return 0;
}
