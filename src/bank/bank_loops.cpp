#include "bank/bank_loops.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bank/worker_pool.hpp"

namespace velmorad::bank {

namespace {

constexpr std::size_t VECTOR_BYTES = STATE_LENGTH * sizeof(double);

bool aligned(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0;
}

bool aligned_stride(std::ptrdiff_t stride) {
    return stride % static_cast<std::ptrdiff_t>(alignof(double)) == 0;
}

double read_double(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

void run_lines(const BankData& bank, const SeriesData& series, KernelFunction kernel,
               std::size_t first, std::size_t end) noexcept {
    const std::size_t B = bank.blocks;
    // Inlets of 56 aligned, adjacent doubles go to the kernel as they are;
    // any other layout is gathered into an aligned vector first.
    const bool inlet_direct =
        series.inlet_entry == static_cast<std::ptrdiff_t>(sizeof(double)) &&
        aligned(series.inlet) && aligned_stride(series.inlet_step) &&
        aligned_stride(series.inlet_line);
    // Outlets are written in place when aligned, else through a vector here.
    const bool out_direct = aligned(series.out) && aligned_stride(series.out_step) &&
                            aligned_stride(series.out_line) && aligned_stride(series.out_block);
    alignas(64) double between[2][STATE_LENGTH];
    alignas(64) double gathered[STATE_LENGTH];

    for (std::size_t line = first; line < end; ++line) {
        double* x = bank.x + line * B * STATE_LENGTH;
        const double* T = bank.T + line * B;
        const char* inlet_line = series.inlet + static_cast<std::ptrdiff_t>(line) * series.inlet_line;
        const char* dt_line = series.dt + static_cast<std::ptrdiff_t>(line) * series.dt_line;
        char* out_line = series.out + static_cast<std::ptrdiff_t>(line) * series.out_line;
        for (std::size_t k = 0; k < series.steps; ++k) {
            const std::ptrdiff_t kk = static_cast<std::ptrdiff_t>(k);
            const char* inlet = inlet_line + kk * series.inlet_step;
            const double* u;
            if (inlet_direct) {
                u = reinterpret_cast<const double*>(inlet);
            } else {
                for (std::size_t i = 0; i < STATE_LENGTH; ++i)
                    gathered[i] = read_double(inlet + static_cast<std::ptrdiff_t>(i) * series.inlet_entry);
                u = gathered;
            }
            const double dt = read_double(dt_line + kk * series.dt_step);
            char* out = out_line + kk * series.out_step;
            for (std::size_t b = 0; b < B; ++b) {
                const bool written = series.every_block || b + 1 == B;
                char* target = out + (series.every_block ? static_cast<std::ptrdiff_t>(b) * series.out_block : 0);
                double* y = (written && out_direct) ? reinterpret_cast<double*>(target) : between[b & 1];
                kernel(x + b * STATE_LENGTH, u, T[b], dt, y);
                if (written && !out_direct) std::memcpy(target, y, VECTOR_BYTES);
                u = y;
            }
        }
    }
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
    // (a busy machine) leave their share to the others.
    const std::size_t chunks = std::min(lines, threads * 4);
    worker_pool().run(chunks, threads, [&](std::size_t chunk) {
        const std::size_t first = lines * chunk / chunks;
        const std::size_t end = lines * (chunk + 1) / chunks;
        run_lines(bank, series, kernel, first, end);
    });
}

}  // namespace velmorad::bank
