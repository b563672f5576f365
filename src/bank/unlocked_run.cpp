#include "bank/unlocked_run.hpp"

#include <algorithm>

#include "bank/steps_in_flight.hpp"
#include "common/refs.hpp"

namespace velmorad::bank {

namespace {

// Below this many block-steps a call keeps the interpreter lock: handing it
// back and forth would cost more than the loops.  Measured again with
//   python bench/constants.py lock keep=DIR1 release=DIR2
// (DIR1 built with KEEP_LOCK_BELOW = ~0, DIR2 with 0; one thread): from 100
// to 8000 block-steps a call that hands the lock back was no slower, 0.72 to
// 0.95 x one that keeps it (load average 6.2, 15 CPUs), a difference between
// the two processes rather than the lock's cost, which stays below what this
// resolves.  So the figure does not ask for 2000 but does not ask for less.
constexpr std::size_t KEEP_LOCK_BELOW = 2000;

// Block-steps per thread between two signal checks, so that Ctrl-C stops
// a run within a tenth of a second.  One slice, timed by
//   python bench/constants.py slice-time
// (15 CPUs, load average 2.5): 31-37 ms on 1 thread and 46-52 ms on 15
// for the Euler kernel at 10^4 and 10^5 blocks, 34-41 ms and 56-66 ms for
// the exponential one; at 10^6 blocks a slice is one whole step, 84 ms
// (Euler) and 105 ms (exponential) on 1 thread, 46 and 60 ms on 15.
// The check and the hand-off of the lock cost a few microseconds a slice,
// far below 1 %: against a build with one slice per run
//   python bench/constants.py slice base=DIR1 huge=DIR2
// the same build run twice differs by 2-3 % and the two builds by -6 to
// +12 % either way (load average 2-7), noise between processes; in one
// process bench/bank.py prints 40 slices against one.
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
    // The loops find each step's outlet row from its number in the call.
    s.first_step = series.first_step + first;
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
               std::size_t threads, const char* where) {
    const std::size_t K = series.steps;
    const std::size_t work = data.lines * data.blocks * K;
    const bool release = threads > 1 || work >= KEEP_LOCK_BELOW;
    const std::size_t slice = slice_steps(data, threads);
    BankData lines = data;
    for (std::size_t done = 0; done < K;) {
        const std::size_t count = std::min(slice, K - done);
        const SeriesData part = slice_of(series, done, count);
        if (release)
            run_unlocked(lines, part, kernel, threads);
        else
            run_bank(lines, part, kernel, threads);
        // The next slice starts from the inlets this one left.
        lines.last_inlet_known = true;
        done += count;
        if (done < K && PyErr_CheckSignals() < 0) {
            note_interruption(where, done, K);
            return -1;
        }
    }
    return 0;
}

}  // namespace velmorad::bank
