/*
 * Turns the NumPy arrays of a step or run into base pointers and byte strides, after checking
 * their shapes against the bank's lines and blocks. The inlets come first, because they fix the
 * number of steps that the step lengths and the outlet shape are then checked against. Nothing is
 * copied: the filled series points into the arrays' memory, which must stay in place while the
 * series is used. A failure sets a Python exception and returns -1, possibly with the series
 * partly filled.
 */
#include "bank/layout.hpp"

#include <cstring>

#include "bank/arrays.hpp"

namespace velmorad::bank {

namespace {

// The inlets: [K,] [S,] 56.
int read_inlet(const Call& call, npy_intp S, PyArrayObject* inlet, SeriesData* series) {
    const int lead = call.series ? 1 : 0;
    const int nd = PyArray_NDIM(inlet);
    const npy_intp* d = PyArray_DIMS(inlet);
    const npy_intp* st = PyArray_STRIDES(inlet);
    // The axis count is tested first, so no length past the last axis is read. In a run, a
    // two-axis U is taken as (K, 56) even when its first length equals S.
    const bool per_line = nd == lead + 2 && d[lead] == S && d[lead + 1] == N;
    const bool shared = nd == lead + 1 && d[lead] == N;
    if (!per_line && !shared) {
        if (call.series)
            PyErr_Format(PyExc_ValueError, "%s: U must have shape (K, S, 56) = (K, %zd, 56) or (K, 56), got %s",
                         call.where, static_cast<Py_ssize_t>(S), shape_of(inlet).c_str());
        else
            PyErr_Format(PyExc_ValueError, "%s: u must have shape (S, 56) = %s or (56,), got %s",
                         call.where, shape_text({S, N}).c_str(), shape_of(inlet).c_str());
        return -1;
    }
    series->steps = static_cast<std::size_t>(call.series ? d[0] : 1);
    series->inlet = PyArray_BYTES(inlet);
    series->inlet_step = call.series ? st[0] : 0;
    // A zero stride gives every line the same row.
    series->inlet_line = per_line ? st[lead] : 0;
    series->inlet_entry = st[nd - 1];
    return 0;
}

// The step lengths: a number, [K] or [K, S] (run); a number or [S] (step).
int read_dt(const Call& call, npy_intp S, PyArrayObject* dt, SeriesData* series) {
    const npy_intp K = static_cast<npy_intp>(series->steps);
    const int dnd = PyArray_NDIM(dt);
    const npy_intp* dd = PyArray_DIMS(dt);
    const npy_intp* ds = PyArray_STRIDES(dt);
    series->dt = PyArray_BYTES(dt);
    if (dnd == 0) {
        series->dt_step = series->dt_line = 0;
    } else if (call.series && dnd == 1 && dd[0] == K) {
        // A one-axis dt in a run goes by step, so a length of S passes only when S equals K.
        series->dt_step = ds[0];
        series->dt_line = 0;
    } else if (call.series && dnd == 2 && dd[0] == K && dd[1] == S) {
        series->dt_step = ds[0];
        series->dt_line = ds[1];
    } else if (!call.series && dnd == 1 && dd[0] == S) {
        series->dt_step = 0;
        series->dt_line = ds[0];
    } else {
        if (call.series)
            PyErr_Format(PyExc_ValueError,
                         "%s: dt must be a number or have shape (K,) = %s or (K, S) = %s, got %s",
                         call.where, shape_text({K}).c_str(), shape_text({K, S}).c_str(),
                         shape_of(dt).c_str());
        else
            PyErr_Format(PyExc_ValueError, "%s: dt must be a number or have shape (S,) = %s, got %s",
                         call.where, shape_text({S}).c_str(), shape_of(dt).c_str());
        return -1;
    }
    return 0;
}

// The outlets: dtype, exact shape, writable and C-contiguous.
int read_out(const Call& call, PyArrayObject* out, const OutShape& shape, SeriesData* series) {
    if (!has_native_float64_elements(out)) {
        Ref given = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(out))));
        // If making the text failed, its own exception stays pending and is the one reported.
        if (given)
            PyErr_Format(PyExc_TypeError, "%s: out must have dtype float64, got %U", call.where,
                         given.get());
        return -1;
    }
    const int n = shape.nd;
    // Equal axis counts are established first, so memcmp stays within both shapes.
    if (PyArray_NDIM(out) != n || std::memcmp(PyArray_DIMS(out), shape.dims, n * sizeof(npy_intp)) != 0) {
        PyErr_Format(PyExc_ValueError, "%s: out must have shape %s, got %s", call.where,
                     shape_text(n, shape.dims).c_str(), shape_of(out).c_str());
        return -1;
    }
    if (!PyArray_ISWRITEABLE(out)) {
        PyErr_Format(PyExc_ValueError, "%s: out is read-only", call.where);
        return -1;
    }
    // No stride is recorded for the entries of a row, so they must lie side by side.
    if (!PyArray_IS_C_CONTIGUOUS(out)) {
        PyErr_Format(PyExc_ValueError, "%s: out must be C-contiguous", call.where);
        return -1;
    }
    const npy_intp* os = PyArray_STRIDES(out);
    int i = 0;
    series->out = PyArray_BYTES(out);
    // The index moves only past axes that exist. A contiguous (10, 3, 56) outlet of a run without
    // blocks has strides 1344, 448 and 8: out_step is 1344, out_line 448 and out_block 0.
    series->out_step = call.series ? os[i++] : 0;
    series->out_line = os[i++];
    series->out_block = call.every_block ? os[i++] : 0;
    return 0;
}

}  // namespace

int read_layout(const BankObject* bank, const Call& call, PyArrayObject* inlet, PyArrayObject* dt,
                PyArrayObject* out, SeriesData* series, OutShape* shape) {
    const npy_intp S = static_cast<npy_intp>(bank->lines), B = static_cast<npy_intp>(bank->blocks);
    if (!has_native_float64_elements(inlet) || !has_native_float64_elements(dt)) {
        PyErr_Format(PyExc_TypeError, "%s: %s and dt must stay float64 arrays during the call",
                     call.where, call.inlet);
        return -1;
    }
    if (read_inlet(call, S, inlet, series) < 0 || read_dt(call, S, dt, series) < 0) return -1;
    int n = 0;
    // The division rounds down: 10 steps with every = 4 give 2 rows. It needs a nonzero `every`.
    if (call.series) shape->dims[n++] = static_cast<npy_intp>(series->steps / call.every);
    shape->dims[n++] = S;
    if (call.every_block) shape->dims[n++] = B;
    shape->dims[n++] = static_cast<npy_intp>(call.entry_count);
    shape->nd = n;
    series->every_block = call.every_block;
    series->every = call.every;
    // Points into the call's own array, so the call must outlive the series.
    series->entries = call.has_entries ? call.entries : nullptr;
    series->entry_count = call.entry_count;
    // Without an outlet array the shape is already complete here, ready for making one.
    return out == nullptr ? 0 : read_out(call, out, *shape, series);
}

}  // namespace velmorad::bank
