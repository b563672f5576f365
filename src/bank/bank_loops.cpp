#include "bank/bank_loops.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bank/exponential.hpp"
#include "bank/state_rules.hpp"
#include "bank/worker_pool.hpp"
#include "common/aligned.hpp"

namespace velmorad::bank {

namespace {

constexpr std::size_t VECTOR_BYTES = STATE_LENGTH * sizeof(double);
// (line, step) pairs stepped together; their outlets between blocks, two
// sets of TILE vectors, take 28 KiB.  TILE and MAX_TILE_LINES, measured by
//   python bench/constants.py tile base=DIR tile16=DIR ... lines16=DIR
// (builds with one of them changed; 1 thread, 7 shapes from 10 blocks in
// cache to 10^5 blocks; 15 CPUs, load average 7): TILE = 16 gave 0.75 to
// 1.49 x, 64 gave 0.77 to 1.20 x, MAX_TILE_LINES = 4 gave 0.92 to 1.97 x;
// MAX_TILE_LINES = 16 gave 0.67 x for 1000 lines of one block and 0.94 to
// 1.05 x elsewhere.  Measured again, 16 against 8, in one process with the
// loops of both (best of 9 interleaved, load average 2-4): 0.68 x for 10
// lines of one block, 0.85-0.89 x for 1000, 0.96 x for 10^4; 0.75-0.84 x
// for 1000 lines of 5 blocks (0.78 x on 15 threads); 0.99-1.02 x from 10
// blocks a line up and in cache, where the tiles are the same or nearly.
constexpr std::size_t TILE = 32;
// Lines of a tile, at most; never above TILE.
constexpr std::size_t MAX_TILE_LINES = 16;
static_assert(MAX_TILE_LINES <= TILE, "a tile holds at most TILE (line, step) pairs");

double read_double(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

constexpr std::size_t CACHE_LINE = 64;

// Asks the processor to bring the states of `block` in lines [first, end)
// into the cache, for writing, while the calls of the block before run.  A
// tile's calls on one block take microseconds, far longer than a fetch from
// memory, so one block ahead is enough; a state that is in the cache already
// costs a few instructions.  Nothing is read or written, so no bit changes.
void fetch_states(const BankData& bank, std::size_t block, std::size_t first, std::size_t end) noexcept {
#if defined(__GNUC__)
    for (std::size_t line = first; line < end; ++line) {
        const char* state = reinterpret_cast<const char*>(bank.x + (line * bank.blocks + block) * STATE_LENGTH);
        for (std::size_t offset = 0; offset < VECTOR_BYTES; offset += CACHE_LINE)
            __builtin_prefetch(state + offset, 1, 3);
    }
#else
    (void)bank;
    (void)block;
    (void)first;
    (void)end;
#endif
}

// The weights of the latest (T, dt) of a linear block, kept while the calls
// that follow have the same (the same T down a tile's lines, the same dt
// over its steps): the weights are a pure function of the two, so keeping
// them changes no bit.
class WeightsMemo {
public:
    const DecayWeights& of(double T, double dt) noexcept {
        std::uint64_t t, d;
        std::memcpy(&t, &T, sizeof t);
        std::memcpy(&d, &dt, sizeof d);
        if (!valid_ || t != T_ || d != dt_) {
            weights_ = decay_weights(dt / effective_time_constant(T));
            T_ = t;
            dt_ = d;
            valid_ = true;
        }
        return weights_;
    }

private:
    bool valid_ = false;
    std::uint64_t T_ = 0, dt_ = 0;
    DecayWeights weights_{};
};

// Gathers the 56 entries of an inlet `entry` bytes apart into v.
void gather(const char* inlet, std::ptrdiff_t entry, double* v) noexcept {
    for (std::size_t i = 0; i < STATE_LENGTH; ++i) v[i] = read_double(inlet + static_cast<std::ptrdiff_t>(i) * entry);
}

// One step of block `index` through plant_kernel: its time constant (for a
// tank, V over the end inlet's flow, written to step_T), and the weights of
// its mode.
void plant_call(const BankData& bank, const SeriesData& series, std::size_t index, const double* start,
                const double* end, double dt, double* y, WeightsMemo& memo) noexcept {
    PlantStep step{start, end, bank.mode, 1.0, 0.0, 0.0};
    double T;
    if (bank.V != nullptr) {
        T = volume_time_constant(bank.V[index], end);
        bank.step_T[index] = T;
        switch (bank.mode) {
            case PlantMode::tank_euler:
                if (series.euler_too_long != nullptr && euler_step_too_long(T, dt))
                    series.euler_too_long->store(true, std::memory_order_relaxed);
                break;
            case PlantMode::tank_exponential:
                step.E = memo.of(T, dt).E;
                break;
            default: {
                // The mean flow of the step sets the decay, and the flow's
                // slope corrects the weight of the inlet's change.
                const double Q0 = floored_flow(start[FLOW_INDEX]), Q1 = floored_flow(end[FLOW_INDEX]);
                const double flow_sum = Q0 + Q1;
                const double mean_T = (bank.V[index] + bank.V[index]) / flow_sum;
                const DecayWeights& w = memo.of(mean_T, dt);
                step.E = w.E;
                step.W = w.W - w.K * ((Q1 - Q0) / flow_sum);
                break;
            }
        }
    } else {
        T = bank.T[index];
        const DecayWeights& w = memo.of(T, dt);
        step.E = w.E;
        step.W = w.W;
        step.K = w.K;
    }
    plant_kernel(bank.x + index * STATE_LENGTH, step, T, dt, y);
}

}  // namespace

void run_lines(const BankData& bank, const SeriesData& series, KernelFunction kernel,
               std::size_t first, std::size_t end) noexcept {
    const std::size_t B = bank.blocks, K = series.steps;
    if (first >= end || K == 0 || B == 0) return;
    // Inlets of 56 aligned, adjacent doubles go to the kernel as they are;
    // any other layout is gathered into an aligned vector first.
    const bool inlet_direct =
        series.inlet_entry == static_cast<std::ptrdiff_t>(sizeof(double)) &&
        is_double_aligned(series.inlet) && is_double_aligned_stride(series.inlet_step) &&
        is_double_aligned_stride(series.inlet_line);
    // Outlets are written in place when aligned and whole, else through a
    // vector here.
    const bool subset = series.entries != nullptr;
    const bool out_direct = !subset && is_double_aligned(series.out) &&
                            is_double_aligned_stride(series.out_step) &&
                            is_double_aligned_stride(series.out_line) && is_double_aligned_stride(series.out_block);
    const std::size_t every = series.every;

    // The calls go tile by tile.  A tile is a few lines over a few steps,
    // up to TILE (line, step) pairs; it goes through the blocks one at a
    // time, every pair of the tile through block b before any through block
    // b + 1.  So consecutive calls are on different lines or on the same
    // block at consecutive steps, never the outlet of one call feeding the
    // next: the processor overlaps them as it overlaps the calls of a single
    // block.  Each block still sees its steps in order and each step its
    // blocks in order, so every call gets the inputs of the chained steps.
    //
    // The shape of a tile: lines enough that short lines read and write their
    // inlets and outlets in long runs of memory, steps enough that long lines
    // keep their states in the cache from one step to the next.
    const std::size_t lines_wanted = std::min<std::size_t>(MAX_TILE_LINES, (MAX_TILE_LINES + B - 1) / B);
    const std::size_t steps = std::min(K, TILE / lines_wanted);
    const std::size_t lines = std::max(lines_wanted, std::min<std::size_t>(MAX_TILE_LINES, TILE / steps));

    alignas(64) double buffers[2][TILE][STATE_LENGTH];
    const double* inlet_of[TILE];
    double dt_of[TILE];
    char* out_of[TILE];
    std::size_t line_of[TILE];

    // A linear step needs each block's inlet of the step before: for block
    // 0 the series' inlet of that step (or, at the call's first step, the
    // bank's last inlet), for block b the outlet of block b - 1 at the start
    // of the step, which its state then gives.  Within a tile that is the
    // outlet of the pair one step before; at the tile's first step, the
    // outlet of the state before the tile, kept in starts[b & 1] while block
    // b + 1 needs it.
    const bool linear = bank.plant && is_linear(bank.mode);
    alignas(64) double starts[2][MAX_TILE_LINES][STATE_LENGTH];
    const double* tile_start[MAX_TILE_LINES];
    const double* before_of[TILE];
    WeightsMemo memo;

    for (std::size_t k0 = 0; k0 < K; k0 += steps) {
        const std::size_t k_end = std::min(K, k0 + steps);
        for (std::size_t s0 = first; s0 < end; s0 += lines) {
            const std::size_t s_end = std::min(end, s0 + lines);
            std::size_t count = 0;
            for (std::size_t k = k0; k < k_end; ++k) {
                const std::ptrdiff_t kk = static_cast<std::ptrdiff_t>(k);
                for (std::size_t line = s0; line < s_end; ++line, ++count) {
                    const std::ptrdiff_t ll = static_cast<std::ptrdiff_t>(line);
                    const char* inlet = series.inlet + ll * series.inlet_line + kk * series.inlet_step;
                    if (inlet_direct) {
                        inlet_of[count] = reinterpret_cast<const double*>(inlet);
                    } else {
                        // Block 0 writes into buffers[0]: the gathered inlet waits in buffers[1].
                        double* g = buffers[1][count];
                        for (std::size_t i = 0; i < STATE_LENGTH; ++i)
                            g[i] = read_double(inlet + static_cast<std::ptrdiff_t>(i) * series.inlet_entry);
                        inlet_of[count] = g;
                    }
                    dt_of[count] = read_double(series.dt + ll * series.dt_line + kk * series.dt_step);
                    // Steps whose outlets are not kept have none (null).
                    const std::size_t step = series.first_step + k;
                    out_of[count] = (step + 1) % every != 0
                                        ? nullptr
                                        : series.out + ll * series.out_line +
                                              static_cast<std::ptrdiff_t>(step / every) * series.out_step;
                    line_of[count] = line;
                }
            }
            const std::size_t n = s_end - s0;
            for (std::size_t b = 0; b < B; ++b) {
                if (linear) {
                    if (b == 0) {
                        for (std::size_t l = 0; l < n; ++l) {
                            const std::size_t line = s0 + l;
                            if (k0 > 0) {
                                gather(series.inlet + static_cast<std::ptrdiff_t>(line) * series.inlet_line +
                                           static_cast<std::ptrdiff_t>(k0 - 1) * series.inlet_step,
                                       series.inlet_entry, starts[1][l]);
                                tile_start[l] = starts[1][l];
                            } else {
                                tile_start[l] = bank.last_inlet_known ? bank.last_inlet + line * STATE_LENGTH
                                                                      : inlet_of[l];
                            }
                        }
                    } else {
                        for (std::size_t l = 0; l < n; ++l) tile_start[l] = starts[(b + 1) & 1][l];
                    }
                    if (b + 1 < B)
                        for (std::size_t l = 0; l < n; ++l)
                            concentrations(bank.x + ((s0 + l) * B + b) * STATE_LENGTH, starts[b & 1][l]);
                    for (std::size_t j = 0; j < count; ++j) before_of[j] = j < n ? tile_start[j] : inlet_of[j - n];
                }
                if (b + 1 < B) fetch_states(bank, b + 1, s0, s_end);
                const bool block_written = series.every_block || b + 1 == B;
                const std::ptrdiff_t block_offset =
                    series.every_block ? static_cast<std::ptrdiff_t>(b) * series.out_block : 0;
                double(*into)[STATE_LENGTH] = buffers[b & 1];
                for (std::size_t j = 0; j < count; ++j) {
                    const std::size_t index = line_of[j] * B + b;
                    const bool written = block_written && out_of[j] != nullptr;
                    char* target = written ? out_of[j] + block_offset : nullptr;
                    double* y = (written && out_direct) ? reinterpret_cast<double*>(target) : into[j];
                    if (bank.plant) {
                        plant_call(bank, series, index, linear ? before_of[j] : inlet_of[j], inlet_of[j], dt_of[j],
                                   y, memo);
                    } else {
                        kernel(bank.x + index * STATE_LENGTH, inlet_of[j], bank.T[index], dt_of[j], y);
                    }
                    if (written && !out_direct) {
                        if (subset) {
                            for (std::size_t e = 0; e < series.entry_count; ++e)
                                std::memcpy(target + e * sizeof(double), y + series.entries[e], sizeof(double));
                        } else {
                            std::memcpy(target, y, VECTOR_BYTES);
                        }
                    }
                    inlet_of[j] = y;
                }
            }
        }
    }
    if (linear)
        for (std::size_t line = first; line < end; ++line)
            gather(series.inlet + static_cast<std::ptrdiff_t>(line) * series.inlet_line +
                       static_cast<std::ptrdiff_t>(K - 1) * series.inlet_step,
                   series.inlet_entry, bank.last_inlet + line * STATE_LENGTH);
}

std::size_t threads_for(std::size_t lines, std::size_t blocks, std::size_t steps,
                        std::size_t available) noexcept {
    std::size_t work = blocks * steps;  // per line; saturating below
    if (steps != 0 && work / steps != blocks) work = SIZE_MAX;
    std::size_t n = lines != 0 && work > SIZE_MAX / lines ? SIZE_MAX : lines * work;
    n /= BLOCK_STEPS_PER_THREAD;
    n = std::min({n, lines, available});
    return std::max<std::size_t>(n, 1);
}

void run_bank(const BankData& bank, const SeriesData& series, KernelFunction kernel,
              std::size_t threads) noexcept {
    const std::size_t lines = bank.lines;
    threads = std::min(threads, lines);
    if (threads <= 1) {
        run_lines(bank, series, kernel, 0, lines);
        return;
    }
    // A few chunks per thread, so that threads that start late or run slow
    // (a busy machine) leave their share to the others.  Measured by
    //   python bench/constants.py chunks x4=DIR x1=DIR x2=DIR x8=DIR x16=DIR
    // (15 threads, 10^3 to 10^6 blocks; load average 7): 1, 2, 8 and 16 chunks
    // per thread took 1.05-1.38, 1.00-1.21, 0.93-1.16 and 0.94-1.20 x the
    // time of 4.
    const std::size_t chunks = std::min(lines, threads * 4);
    WorkerPool* pool = worker_pool();
    if (pool == nullptr) {
        run_lines(bank, series, kernel, 0, lines);
        return;
    }
    pool->run(chunks, threads, [&](std::size_t chunk) {
        const std::size_t first = lines * chunk / chunks;
        const std::size_t end = lines * (chunk + 1) / chunks;
        run_lines(bank, series, kernel, first, end);
    });
}

}  // namespace velmorad::bank
