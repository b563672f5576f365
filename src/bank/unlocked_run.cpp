#include "bank/unlocked_run.hpp"

#include <algorithm>

#include "bank/steps_in_flight.hpp"
#include "common/refs.hpp"

namespace velmorad::bank {

namespace {

// Below this many block-steps a call keeps the interpreter lock: handing it
// back and forth would cost more than the loops.
constexpr std::size_t KEEP_LOCK_BELOW = 2000;

// Block-steps per thread between two signal checks: about 25 ms of the
// Euler kernel on one core, so Ctrl-C stops a run within a tenth of a
// second even with the exponential kernel, while the check and the hand-off
// of the lock cost a few microseconds a slice.
constexpr std::size_t SLICE_BLOCK_STEPS = std::size_t{1} << 19;

// Steps of one slice: at least one, so that a bank whose single step is
// longer than a slice still moves.
std::size_t slice_steps(const BankData& data, std::size_t threads) {
    const std::size_t per_step = std::max<std::size_t>(data.lines * data.blocks, 1);
    const std::size_t used = std::max<std::size_t>(std::min(threads, data.lines), 1);
    const std::size_t budget = SLICE_BLOCK_STEPS * used;
    return std::max<std::size_t>(budget / per_step, 1);
}

SeriesData slice_of(const SeriesData& series, std::size_t first, std::size_t count) {
    SeriesData s = series;
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(first);
    s.steps = count;
    s.inlet += k * series.inlet_step;
    s.dt += k * series.dt_step;
    s.out += k * series.out_step;
    return s;
}

void run_unlocked(const BankData& data, const SeriesData& series, KernelFunction kernel,
                  std::size_t threads) {
    enter_unlocked_loops();
    Py_BEGIN_ALLOW_THREADS
    run_bank(data, series, kernel, threads);
    leave_unlocked_loops();
    Py_END_ALLOW_THREADS
}

// Adds "where: interrupted after k of K steps" to the pending exception.
void note_interruption(const char* where, std::size_t done, std::size_t steps) {
    PyObject* raised = PyErr_GetRaisedException();
    Ref note = Ref::steal(PyUnicode_FromFormat("%s: interrupted after %zu of %zu steps", where,
                                               done, steps));
    if (note) {
        Ref added = Ref::steal(PyObject_CallMethod(raised, "add_note", "O", note.get()));
        if (!added) PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
}

}  // namespace

int run_series(const BankData& data, const SeriesData& series, KernelFunction kernel,
               std::size_t threads, bool may_release, const char* where) {
    const std::size_t K = series.steps;
    const std::size_t work = data.lines * data.blocks * K;
    const bool release = may_release && (threads > 1 || work >= KEEP_LOCK_BELOW);
    const std::size_t slice = slice_steps(data, threads);
    for (std::size_t done = 0; done < K;) {
        const std::size_t count = std::min(slice, K - done);
        const SeriesData part = slice_of(series, done, count);
        if (release)
            run_unlocked(data, part, kernel, threads);
        else
            run_bank(data, part, kernel, threads);
        done += count;
        if (done < K && PyErr_CheckSignals() < 0) {
            note_interruption(where, done, K);
            return -1;
        }
    }
    return 0;
}

}  // namespace velmorad::bank
