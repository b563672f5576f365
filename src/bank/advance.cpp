// step and run: the arguments, the arrays and their checks, up to the loops.
//
// While a call runs its loops the interpreter lock may be released, so other
// threads run Python code.  Nothing the loops touch can then go away:
//  - the bank's storage belongs to the bank, never changes size, and every
//    view of it holds the bank;
//  - the call pins its arrays (arrays.hpp): their memory stays put, or the
//    call reads a copy, or keeps the lock;
//  - the layouts are read again after the last allocation of the call (a
//    garbage collection may run any finalizer), and the loops use only
//    those;
//  - a second call on the same bank is refused while one runs, and so is
//    any array that shares memory with a bank another call is stepping.
#include "bank/bank_object.hpp"

#include <numpy/arrayobject.h>

#include "bank/arrays.hpp"
#include "bank/layout.hpp"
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
    bool out_held = true;  // out's memory stays put without the lock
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
    const int held = a->pins.add(out);
    if (held < 0) return -1;
    a->out_held = held == 1;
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
            PyErr_Format(PyExc_ValueError, "%s: out must not share memory with the bank's x or T",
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

// The final reading, after the last allocation: what the loops will use.
// Nothing after it runs Python code until the loops begin.
int final_check(BankObject* bank, const Call& call, CallArrays* a, SeriesData* series) {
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
    if (overlaps_stepped_bank(inlet) || overlaps_stepped_bank(dt) || overlaps_stepped_bank(out)) {
        PyErr_Format(PyExc_ValueError,
                     "%s: %s, dt or out shares memory with a bank that another call is stepping",
                     call.where, call.inlet);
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
    if (convert(call, inlet_obj, dt_obj, out_obj, &arrays) < 0 || prepare(bank, call, &arrays) < 0 ||
        final_check(bank, call, &arrays, &series) < 0)
        return nullptr;

    const BankData data{bank->x, bank->T, bank->lines, bank->blocks};
    if (threads == 0) threads = threads_for(bank->lines, bank->blocks, series.steps, hardware_threads());
    const std::size_t count = bank->lines * bank->blocks;
    Stepping claim{&bank->busy, extent_of(bank->x, count * STATE_LENGTH), extent_of(bank->T, count)};
    begin_stepping(&claim);
    const int status =
        run_series(data, series, kernel_of(bank->method), threads, arrays.out_held, call.where);
    end_stepping(&claim);
    return status < 0 ? nullptr : arrays.out.release();
}

// step and run take the same arguments; only the inlet's name and shape differ.
PyObject* parse_and_advance(PyObject* self, PyObject* args, PyObject* kwargs, const Call& call,
                            const char* format) {
    static const char* step_keywords[] = {"u", "dt", "out", "every_block", "threads", nullptr};
    static const char* run_keywords[] = {"U", "dt", "out", "every_block", "threads", nullptr};
    PyObject *inlet, *dt, *out = Py_None, *threads = Py_None;
    int every_block = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format,
                                     const_cast<char**>(call.series ? run_keywords : step_keywords),
                                     &inlet, &dt, &out, &every_block, &threads))
        return nullptr;
    Call with_flag = call;
    with_flag.every_block = every_block != 0;
    return advance(self, with_flag, inlet, dt, out, threads);
}

}  // namespace

PyObject* bank_step(PyObject* self, PyObject* args, PyObject* kwargs) {
    return parse_and_advance(self, args, kwargs, Call{"DelayBank.step", "u", false, false},
                             "OO|$OpO:step");
}

PyObject* bank_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    return parse_and_advance(self, args, kwargs, Call{"DelayBank.run", "U", true, false},
                             "OO|$OpO:run");
}

}  // namespace velmorad::bank
