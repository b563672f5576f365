// step and run: the arguments, the arrays and their checks, up to the loops.
//
// While a call runs its loops the interpreter lock may be released, so other
// threads run Python code.  Nothing the loops touch can then go away:
//  - the bank's storage belongs to the bank, never changes size, and every
//    view of it holds the bank;
//  - the call pins its arrays (arrays.hpp): their memory stays put, or the
//    call reads a copy of an input; an outlet array whose memory cannot be
//    held is refused, since Python code that the call runs before its loops
//    (a conversion's __array__ or __float__, a warning's handler) could free
//    it as well as another thread could;
//  - the layouts are read again after the last allocation of the call (a
//    garbage collection may run any finalizer), and the loops use only
//    those;
//  - a second call on the same bank is refused while one runs, and so is a
//    call on a bank whose storage another call uses (as its out, U or dt);
//    an array that shares memory with what another call writes (the bank it
//    steps, its out) is refused, and so is an out in what another call
//    reads.
#include "bank/bank_object.hpp"

#include <numpy/arrayobject.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bank/arrays.hpp"
#include "bank/layout.hpp"
#include "bank/state_rules.hpp"
#include "bank/steps_in_flight.hpp"
#include "bank/unlocked_run.hpp"
#include "bank/worker_pool.hpp"

namespace velmorad::bank {

namespace {

// Far beyond any machine's cores: a count past it is a mistake.
constexpr Py_ssize_t MAX_THREADS = 1024;

// 0 (chosen from the work), or the count given.  -1 with an exception.
int parse_threads(PyObject* obj, const char* where, std::size_t* threads) {
    *threads = 0;
    if (obj == Py_None) return 0;
    const Py_ssize_t n = PyNumber_AsSsize_t(obj, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return -1;
    if (n < 1 || n > MAX_THREADS) {
        PyErr_Format(PyExc_ValueError, "%s: threads must be None or from 1 to %zd, got %zd", where,
                     MAX_THREADS, n);
        return -1;
    }
    *threads = static_cast<std::size_t>(n);
    return 0;
}

// The arrays of a call, converted and pinned.
struct CallArrays {
    Pins pins;
    Ref inlet, dt, out;
};

int convert(const Call& call, PyObject* inlet, PyObject* dt, PyObject* out, CallArrays* a) {
    a->inlet = as_float64(inlet, call.where, call.inlet);
    if (!a->inlet || hold_or_copy(a->inlet, a->pins) < 0) return -1;
    a->dt = as_float64(dt, call.where, "dt");
    if (!a->dt || hold_or_copy(a->dt, a->pins) < 0) return -1;
    if (out == Py_None) return 0;
    if (!PyArray_Check(out)) {
        PyErr_Format(PyExc_TypeError, "%s: out must be a numpy.ndarray or None, got %.200s",
                     call.where, Py_TYPE(out)->tp_name);
        return -1;
    }
    a->out = Ref::borrow(out);
    PyObject* owner = nullptr;
    const int held = a->pins.add(out, &owner);
    if (held < 0) return -1;
    if (held == 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s: out's memory belongs to a %.200s, which can free or move it while the call "
                     "writes (ctypes.resize, mmap.close); give an out that NumPy owns (numpy.empty, "
                     "or out=None) and copy the outlets into that memory afterwards",
                     call.where, Py_TYPE(owner)->tp_name);
        return -1;
    }
    return 0;
}

// The outlets given, checked against the bank, or new ones; then copies of
// the inputs that share memory with the outlets or the bank, so the result
// is that of separate arrays.
int prepare(BankObject* bank, const Call& call, CallArrays* a) {
    SeriesData series;
    OutShape shape;
    if (read_layout(bank, call, as_array(a->inlet.get()), as_array(a->dt.get()),
                    a->out ? as_array(a->out.get()) : nullptr, &series, &shape) < 0)
        return -1;
    if (a->out) {
        if (overlaps_storage(bank, as_array(a->out.get()))) {
            PyErr_Format(PyExc_ValueError,
                         "%s: out must not share memory with the bank's storage (x, T, volume, last_inlet)",
                         call.where);
            return -1;
        }
    } else {
        a->out = Ref::steal(PyArray_SimpleNew(shape.nd, shape.dims, NPY_DOUBLE));
        if (!a->out) return -1;
    }
    const Extent out_extent = extent_of(as_array(a->out.get()));
    for (Ref* input : {&a->inlet, &a->dt}) {
        PyArrayObject* in = as_array(input->get());
        if (overlap(extent_of(in), out_extent) || overlaps_storage(bank, in)) {
            Ref copy = Ref::steal(PyArray_NewCopy(in, NPY_CORDER));
            if (!copy) return -1;
            *input = std::move(copy);
        }
    }
    return 0;
}

// The final reading, after the last allocation: what the loops will use,
// and the memory the call will read and write.  Nothing after it runs
// Python code until the loops begin.
int final_check(BankObject* bank, const Call& call, CallArrays* a, SeriesData* series, Stepping* claim) {
    OutShape shape;
    PyArrayObject* inlet = as_array(a->inlet.get());
    PyArrayObject* dt = as_array(a->dt.get());
    PyArrayObject* out = as_array(a->out.get());
    if (read_layout(bank, call, inlet, dt, out, series, &shape) < 0) return -1;
    const Extent out_extent = extent_of(out);
    if (overlaps_storage(bank, out) || overlap(extent_of(inlet), out_extent) ||
        overlap(extent_of(dt), out_extent)) {
        PyErr_Format(PyExc_ValueError, "%s: the arrays changed while the call was prepared",
                     call.where);
        return -1;
    }
    if (bank->busy) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s: this bank is being stepped by another call; calls on one bank cannot "
                     "overlap",
                     call.where);
        return -1;
    }
    if (refuse_if_busy(bank, call.where, true) < 0) return -1;
    if (is_being_written(inlet) || is_being_written(dt) || is_in_use(out)) {
        PyErr_Format(PyExc_ValueError, "%s: %s, dt or out " VELMORAD_IN_USE_BY_A_CALL, call.where, call.inlet);
        return -1;
    }
    const std::size_t count = bank->lines * bank->blocks;
    *claim = Stepping{&bank->busy,
                      extent_of(bank->x, count * STATE_LENGTH),
                      extent_of(bank->T, count),
                      bank->V != nullptr ? extent_of(bank->V, count) : Extent{},
                      out_extent,
                      bank->last_inlet != nullptr ? extent_of(bank->last_inlet, bank->lines * STATE_LENGTH) : Extent{},
                      extent_of(inlet),
                      extent_of(dt)};
    return 0;
}

// The Euler guard rail: a step longer than a block's effective time
// constant makes the explicit update overshoot its target (and beyond twice
// it, grow instead of settle).  With fixed
// time constants every (step, block) pair is known before the loops: the
// shortest Te above the immediate-update limit of each line against the
// longest dt of that line.  Both scans are branch-free selects, a few
// nanoseconds for a small bank, so that even a single step() of a few
// blocks pays nothing measurable.  They read the bank and dt only (no
// Python call), with the lock held.

// The shortest effective time constant above MIN_TIME_CONSTANT of T[0 ...
// count), or +inf.
double shortest_time_constant(const double* T, std::size_t count) {
    double shortest = HUGE_VAL;
    for (std::size_t i = 0; i < count; ++i) {
        const double Te = effective_time_constant(T[i]);
        shortest = ((Te > MIN_TIME_CONSTANT) & (Te < shortest)) ? Te : shortest;
    }
    return shortest;
}

// The longest of `count` step lengths `stride` bytes apart (0 when none
// is positive; NaN never counts).
double longest_step(const char* dt, std::ptrdiff_t stride, std::size_t count) {
    double longest = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        double d;
        std::memcpy(&d, dt + static_cast<std::ptrdiff_t>(k) * stride, sizeof d);
        longest = d > longest ? d : longest;
    }
    return longest;
}

// True, with the line, the block, its Te and the dt, when a step is too long.
bool find_long_euler_step(const BankObject* bank, const SeriesData& series, double* dt_found,
                          double* Te_found, std::size_t* line_found, std::size_t* block_found) {
    const std::size_t S = bank->lines, B = bank->blocks;
    // No block, or no step: nothing is stepped, and a zero-size dt has no
    // element to read.
    if (S == 0 || B == 0 || series.steps == 0) return false;
    const std::size_t K = series.dt_step == 0 ? std::min<std::size_t>(series.steps, 1) : series.steps;
    const bool per_line = series.dt_line != 0;
    const double shared = per_line ? 0.0 : longest_step(series.dt, series.dt_step, K);
    for (std::size_t s = 0; s < (per_line ? S : std::min<std::size_t>(S, 1)); ++s) {
        const double longest =
            per_line ? longest_step(series.dt + static_cast<std::ptrdiff_t>(s) * series.dt_line, series.dt_step, K)
                     : shared;
        // One line, or (dt the same for all) every line at once.
        const double* T = bank->T + s * B;
        const std::size_t count = per_line ? B : S * B;
        if (!(longest > shortest_time_constant(T, count))) continue;
        for (std::size_t i = 0; i < count; ++i)
            if (euler_step_too_long(T[i], longest)) {
                *dt_found = longest;
                *Te_found = effective_time_constant(T[i]);
                *line_found = s + i / B;
                *block_found = i % B;
                return true;
            }
    }
    return false;
}

// Gives the guard rail's RuntimeWarning, once per bank.  The warning's
// filters and handlers are Python code, which may do anything, re-enter
// this bank included; the flag is set first so that such a call does not
// warn again, and cleared when the warning was turned into an exception,
// which the caller then raises with the bank untouched.  0, or -1 with
// that exception.
int warn_long_euler_step(BankObject* bank, const char* detail) {
    char message[900];
    std::snprintf(message, sizeof message,
                  "%s under method=\"euler\", whose explicit step overshoots its target when dt > T "
                  "(T the effective time constant): the outlet can leave the range of the inlets and a "
                  "flow fall below zero, and beyond 2\u00b7T the step grows instead of settling (at "
                  "dt = T it is a delay of one step).  Keep dt \u2264 T, better dt \u2264 T/10 (shorter "
                  "steps, or sub-steps), or use method=\"exponential\" or \"linear\", which follow the "
                  "exact solution at any dt.  (Given once per bank.)",
                  detail);
    bank->warned = true;
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0) {
        bank->warned = false;
        return -1;
    }
    return 0;
}

PyObject* advance(PyObject* self, const Call& call, PyObject* inlet_obj, PyObject* dt_obj,
                  PyObject* out_obj, PyObject* threads_obj) {
    BankObject* bank = as_bank(self);
    std::size_t threads;
    if (parse_threads(threads_obj, call.where, &threads) < 0) return nullptr;
    CallArrays arrays;
    SeriesData series;
    Stepping claim{};
    if (convert(call, inlet_obj, dt_obj, out_obj, &arrays) < 0 || prepare(bank, call, &arrays) < 0 ||
        final_check(bank, call, &arrays, &series, &claim) < 0)
        return nullptr;

    const bool guarded = bank->method == Method::euler && !bank->warned;
    if (guarded && bank->V == nullptr) {
        double dt_found, Te_found;
        std::size_t line_found, block_found;
        if (find_long_euler_step(bank, series, &dt_found, &Te_found, &line_found, &block_found)) {
            char detail[256];
            std::snprintf(detail, sizeof detail, "%s: dt = %.6g exceeds T = %.6g of block [%zu, %zu]",
                          call.where, dt_found, Te_found, line_found, block_found);
            // Nothing has moved yet; the warning's handlers run Python
            // code, so the arrays are read again after it.
            if (warn_long_euler_step(bank, detail) < 0 ||
                final_check(bank, call, &arrays, &series, &claim) < 0)
                return nullptr;
        }
    }

    // Tanks of fixed volume get their T at each step, in the loops: those
    // note a step that is too long, and the warning follows the call.
    std::atomic<bool> too_long{false};
    if (guarded && bank->V != nullptr) series.euler_too_long = &too_long;
    BankData data{bank->x, bank->T, bank->lines, bank->blocks, bank->V, bank->T};
    if (bank->V != nullptr || bank->method == Method::linear) {
        data.plant = true;
        if (bank->V == nullptr)
            data.mode = PlantMode::linear_block;
        else
            data.mode = bank->method == Method::euler         ? PlantMode::tank_euler
                        : bank->method == Method::exponential ? PlantMode::tank_exponential
                                                              : PlantMode::tank_linear;
        data.last_inlet = bank->last_inlet;
        data.last_inlet_known = bank->last_inlet_known;
    }
    // Never more threads than the processors this process may run on: one
    // that waits for a processor holds back the slice, and so the answer to
    // Ctrl-C, by a whole slice of its own; and every split gives the same bits.
    const std::size_t processors = hardware_threads();
    threads = threads == 0 ? threads_for(bank->lines, bank->blocks, series.steps, processors)
                           : std::min(threads, processors);
    begin_stepping(&claim);
    const int status = run_series(data, series, kernel_of(bank->method), threads, call.where);
    end_stepping(&claim);
    // Every slice that ran left the lines' last inlets, and a call that
    // stopped between slices ran at least one.
    if (bank->last_inlet != nullptr && series.steps > 0 && bank->lines > 0) bank->last_inlet_known = true;
    if (status < 0) return nullptr;
    if (too_long.load(std::memory_order_relaxed) && !bank->warned) {
        char detail[256];
        std::snprintf(detail, sizeof detail, "%s: a step's dt exceeded T = V/Q of a tank",
                      call.where);
        // The steps are done: an exception here leaves the bank and out
        // as the call left them, stepped.
        if (warn_long_euler_step(bank, detail) < 0) return nullptr;
    }
    return arrays.out.release();
}

// every=k: the outlets of every k-th step, k >= 1.  0, or -1 with an exception.
int parse_every(PyObject* obj, const char* where, std::size_t* every) {
    *every = 1;
    if (obj == nullptr) return 0;
    const Py_ssize_t n = PyNumber_AsSsize_t(obj, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return -1;
    if (n < 1) {
        PyErr_Format(PyExc_ValueError, "%s: every must be a step count of at least 1, got %zd", where, n);
        return -1;
    }
    *every = static_cast<std::size_t>(n);
    return 0;
}

// None (all 56), or distinct entry indices from 0 to 55, in the order the
// outlet rows keep them.  0, or -1 with an exception.
int parse_entries(PyObject* obj, Call* call) {
    if (obj == Py_None) return 0;
    // A tuple of our own: the calls of __index__ below cannot change it.
    Ref items = Ref::steal(PySequence_Tuple(obj));
    if (!items) return -1;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (n < 1 || n > N) {
        PyErr_Format(PyExc_ValueError, "%s: entries must hold from 1 to 56 distinct indices, got %zd",
                     call->where, n);
        return -1;
    }
    bool seen[STATE_LENGTH] = {};
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_ssize_t e = PyNumber_AsSsize_t(PyTuple_GET_ITEM(items.get(), i), PyExc_IndexError);
        if (e == -1 && PyErr_Occurred()) return -1;
        if (e < 0 || e >= N || seen[e]) {
            PyErr_Format(PyExc_ValueError,
                         "%s: entries must be distinct indices from 0 to 55; entries[%zd] is %zd%s",
                         call->where, i, e, e >= 0 && e < N ? ", given twice" : "");
            return -1;
        }
        seen[e] = true;
        call->entries[i] = static_cast<std::size_t>(e);
    }
    call->has_entries = true;
    call->entry_count = static_cast<std::size_t>(n);
    return 0;
}

}  // namespace

PyObject* bank_step(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"u", "dt", "out", "every_block", "threads", nullptr};
    PyObject *inlet, *dt, *out = Py_None, *threads = Py_None;
    int every_block = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OpO:step", const_cast<char**>(keywords), &inlet,
                                     &dt, &out, &every_block, &threads))
        return nullptr;
    Call call{"DelayBank.step", "u", false, every_block != 0};
    return advance(self, call, inlet, dt, out, threads);
}

PyObject* bank_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"U", "dt", "out", "every_block", "threads", "every", "entries", nullptr};
    PyObject *inlet, *dt, *out = Py_None, *threads = Py_None, *every = nullptr, *entries = Py_None;
    int every_block = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OpOOO:run", const_cast<char**>(keywords), &inlet,
                                     &dt, &out, &every_block, &threads, &every, &entries))
        return nullptr;
    Call call{"DelayBank.run", "U", true, every_block != 0};
    if (parse_every(every, call.where, &call.every) < 0 || parse_entries(entries, &call) < 0) return nullptr;
    return advance(self, call, inlet, dt, out, threads);
}

}  // namespace velmorad::bank
