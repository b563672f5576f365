// The module's functions of the state layout, flow_weighted and
// concentrations, and DelayBank.steady, a bank at rest with a given inlet.
// The arithmetic is state_rules.cpp's; this file reads and checks arrays.
//
// The lock is held throughout: an array is read and written only after the
// last call that can run Python code, and after its layout is read again.
#include "bank/bank_object.hpp"

#include <numpy/arrayobject.h>

#include <cstring>

#include "bank/arrays.hpp"
#include "bank/state_rules.hpp"

namespace velmorad::bank {

namespace {

using VectorRule = void (*)(const double*, double*) noexcept;

// A float64 array of shape (..., 56), in any layout.  The arrays are read
// where they lie, through their strides, not through a contiguous copy:
// a copy by NumPy may release the lock, and one made of a bank's view while
// another thread steps that bank would be torn and pass every check.
bool is_vector_array(PyArrayObject* a) {
    return has_native_float64_elements(a) && PyArray_NDIM(a) >= 1 && PyArray_DIM(a, PyArray_NDIM(a) - 1) == N;
}

// The 56-vectors of `a` in C order, each gathered into `v` and passed to f.
template <class F>
void for_each_vector(PyArrayObject* a, F&& f) {
    const int lead = PyArray_NDIM(a) - 1;
    const npy_intp count = PyArray_SIZE(a) / N;
    const npy_intp entry = PyArray_STRIDE(a, lead);
    npy_intp index[NPY_MAXDIMS] = {};
    for (npy_intp k = 0; k < count; ++k) {
        const char* p = PyArray_BYTES(a);
        for (int d = 0; d < lead; ++d) p += index[d] * PyArray_STRIDE(a, d);
        double v[STATE_LENGTH];
        for (npy_intp i = 0; i < N; ++i) std::memcpy(&v[i], p + i * entry, sizeof(double));
        f(k, v);
        for (int d = lead - 1; d >= 0; --d) {
            if (++index[d] < PyArray_DIM(a, d)) break;
            index[d] = 0;
        }
    }
}

bool same_shape(PyArrayObject* a, PyArrayObject* b) {
    return PyArray_NDIM(a) == PyArray_NDIM(b) &&
           std::memcmp(PyArray_DIMS(a), PyArray_DIMS(b), PyArray_NDIM(a) * sizeof(npy_intp)) == 0;
}

// rule() over every 56-vector of the argument, into out or a new array.
PyObject* map_vectors(PyObject* args, PyObject* kwargs, const char* format, const char* where,
                      const char* argument, VectorRule rule) {
    const char* keywords[] = {argument, "out", nullptr};
    PyObject *in_obj, *out_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &in_obj, &out_obj))
        return nullptr;
    Pins pins;
    Ref in = as_float64(in_obj, where, argument);
    if (!in || hold_or_copy(in, pins) < 0) return nullptr;
    PyArrayObject* a = as_array(in.get());
    if (PyArray_NDIM(a) < 1 || PyArray_DIM(a, PyArray_NDIM(a) - 1) != N) {
        PyErr_Format(PyExc_ValueError, "%s: %s must have shape (..., 56), got %s", where, argument,
                     shape_of(a).c_str());
        return nullptr;
    }
    Ref out;
    if (out_obj == Py_None) {
        out = Ref::steal(PyArray_SimpleNew(PyArray_NDIM(a), PyArray_DIMS(a), NPY_DOUBLE));
        if (!out) return nullptr;
    } else {
        if (!PyArray_Check(out_obj)) {
            PyErr_Format(PyExc_TypeError, "%s: out must be a numpy.ndarray or None, got %.200s", where,
                         Py_TYPE(out_obj)->tp_name);
            return nullptr;
        }
        out = Ref::borrow(out_obj);
        if (pins.add(out_obj) < 0) return nullptr;
        // out may be the argument itself, or share some of its memory:
        // the rule then reads a copy.
        if (overlap(extent_of(a), extent_of(as_array(out_obj)))) {
            Ref copy = copy_holding_the_lock(a);
            if (!copy) return nullptr;
            in = std::move(copy);
        }
    }
    // The final reading: nothing below runs Python code.
    a = as_array(in.get());
    PyArrayObject* o = as_array(out.get());
    if (!is_vector_array(a)) {
        PyErr_Format(PyExc_ValueError, "%s: %s changed while the call was prepared", where, argument);
        return nullptr;
    }
    if (!has_native_float64_elements(o)) {
        Ref given = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(o))));
        if (given) PyErr_Format(PyExc_TypeError, "%s: out must have dtype float64, got %U", where, given.get());
        return nullptr;
    }
    if (!same_shape(a, o)) {
        PyErr_Format(PyExc_ValueError, "%s: out must have the shape of %s, %s, got %s", where, argument,
                     shape_of(a).c_str(), shape_of(o).c_str());
        return nullptr;
    }
    if (!PyArray_ISWRITEABLE(o)) {
        PyErr_Format(PyExc_ValueError, "%s: out is read-only", where);
        return nullptr;
    }
    if (!PyArray_IS_C_CONTIGUOUS(o)) {
        PyErr_Format(PyExc_ValueError, "%s: out must be C-contiguous", where);
        return nullptr;
    }
    if (overlap(extent_of(a), extent_of(o))) {
        PyErr_Format(PyExc_ValueError, "%s: the arrays changed while the call was prepared", where);
        return nullptr;
    }
    if (is_being_written(a) || is_in_use(o)) {
        PyErr_Format(PyExc_ValueError, "%s: %s or out " VELMORAD_IN_USE_BY_A_CALL, where, argument);
        return nullptr;
    }
    // out is C-contiguous but may be unaligned: each vector goes through v.
    char* to = PyArray_BYTES(o);
    for_each_vector(a, [&](npy_intp k, double* v) {
        rule(v, v);
        std::memcpy(to + k * N * static_cast<npy_intp>(sizeof(double)), v, sizeof(double) * STATE_LENGTH);
    });
    return out.release();
}

// (S, B) from shape=, a sequence of two counts.  0, or -1 with an exception.
int parse_bank_shape(PyObject* obj, npy_intp* S, npy_intp* B) {
    Ref items = Ref::steal(PySequence_Tuple(obj));
    if (!items) return -1;
    if (PyTuple_GET_SIZE(items.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "DelayBank.steady: shape must be (S, B), got %R", obj);
        return -1;
    }
    npy_intp d[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        const Py_ssize_t n = PyNumber_AsSsize_t(PyTuple_GET_ITEM(items.get(), i), PyExc_OverflowError);
        if (n == -1 && PyErr_Occurred()) return -1;
        d[i] = n;
    }
    if (d[0] < 0 || d[1] < 1) {
        PyErr_Format(PyExc_ValueError,
                     "DelayBank.steady: shape must be (S, B) with S >= 0 lines and B >= 1 blocks, got %R", obj);
        return -1;
    }
    *S = d[0];
    *B = d[1];
    return 0;
}

}  // namespace

PyObject* module_flow_weighted(PyObject*, PyObject* args, PyObject* kwargs) {
    return map_vectors(args, kwargs, "O|$O:flow_weighted", "flow_weighted", "u", &flow_weighted);
}

PyObject* module_concentrations(PyObject*, PyObject* args, PyObject* kwargs) {
    return map_vectors(args, kwargs, "O|$O:concentrations", "concentrations", "x", &concentrations);
}

// Each line's first block holds flow_weighted(u), and every further block
// flow_weighted of the outlet before it.  Each block's target is then its
// state, so a step with the inlet u keeps every state to the bit (either
// method, any T, any finite dt >= 0) where the products Q * c stay within
// 1e20 and no entry is -0.0 (which a step makes +0.0).
PyObject* bank_steady(PyObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"u", "T", "shape", "method", "volume", nullptr};
    PyObject *u_obj, *T_obj = Py_None, *shape_obj = Py_None, *method_obj = nullptr, *V_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOO:steady", const_cast<char**>(keywords), &u_obj,
                                     &T_obj, &shape_obj, &method_obj, &V_obj))
        return nullptr;
    Method method;
    if (parse_method(method_obj, &method) < 0) return nullptr;
    Pins pins;
    Ref u = as_float64(u_obj, "DelayBank.steady", "u");
    if (!u || hold_or_copy(u, pins) < 0) return nullptr;
    PyArrayObject* ua = as_array(u.get());
    const int und = PyArray_NDIM(ua);
    if ((und != 1 && und != 2) || PyArray_DIM(ua, und - 1) != N) {
        PyErr_Format(PyExc_ValueError, "DelayBank.steady: u must have shape (S, 56) or (56,), got %s",
                     shape_of(ua).c_str());
        return nullptr;
    }
    const npy_intp u_lines = und == 2 ? PyArray_DIM(ua, 0) : 1;
    npy_intp S, B;
    if (shape_obj != Py_None) {
        if (parse_bank_shape(shape_obj, &S, &B) < 0) return nullptr;
    } else {
        // The shape of T (or of the volumes): (S, B), (B,) or a number.
        PyObject* times = V_obj != Py_None ? V_obj : T_obj;
        npy_intp t_lines = 1;
        B = 1;
        if (times != Py_None) {
            Ref t = as_float64(times, "DelayBank.steady", V_obj != Py_None ? "volume" : "T");
            if (!t) return nullptr;
            const int tnd = PyArray_NDIM(as_array(t.get()));
            if (tnd >= 1) B = PyArray_DIM(as_array(t.get()), tnd - 1);
            if (tnd == 2) t_lines = PyArray_DIM(as_array(t.get()), 0);
            if (B < 1) B = 1;  // the constructor names the shape
        }
        S = und == 2 ? u_lines : t_lines;
    }
    if (und == 2 && u_lines != S) {
        PyErr_Format(PyExc_ValueError, "DelayBank.steady: u has %zd lines, the bank %zd",
                     static_cast<Py_ssize_t>(u_lines), static_cast<Py_ssize_t>(S));
        return nullptr;
    }
    const npy_intp dims[3] = {S, B, N};
    Ref x0 = Ref::steal(PyArray_SimpleNew(3, const_cast<npy_intp*>(dims), NPY_DOUBLE));
    if (!x0) return nullptr;
    // A linear bank knows its lines' last inlets: u.
    const bool linear = method == Method::linear;
    const npy_intp last_dims[2] = {S, N};
    Ref last = linear ? Ref::steal(PyArray_SimpleNew(2, const_cast<npy_intp*>(last_dims), NPY_DOUBLE)) : Ref();
    if (linear && !last) return nullptr;
    // The allocation may have run code: u is read as it is now, or not at all.
    if (!is_vector_array(ua) || PyArray_NDIM(ua) != und || (und == 2 && PyArray_DIM(ua, 0) != u_lines)) {
        PyErr_SetString(PyExc_ValueError, "DelayBank.steady: u changed while the call was prepared");
        return nullptr;
    }
    if (is_being_written(ua)) {
        PyErr_SetString(PyExc_ValueError, "DelayBank.steady: u " VELMORAD_IN_USE_BY_A_CALL);
        return nullptr;
    }
    double* x = static_cast<double*>(PyArray_DATA(as_array(x0.get())));
    // A line: its inlet into the first block, each outlet into the next.
    double* last_inlets = linear ? static_cast<double*>(PyArray_DATA(as_array(last.get()))) : nullptr;
    auto fill_line = [&](npy_intp s, const double* inlet) {
        if (last_inlets != nullptr) std::memcpy(last_inlets + s * N, inlet, sizeof(double) * STATE_LENGTH);
        double* line = x + s * B * N;
        flow_weighted(inlet, line);
        for (npy_intp b = 1; b < B; ++b) {
            double y[STATE_LENGTH];
            concentrations(line + (b - 1) * N, y);
            flow_weighted(y, line + b * N);
        }
    };
    if (und == 1)
        for_each_vector(ua, [&](npy_intp, const double* v) {
            for (npy_intp s = 0; s < S; ++s) fill_line(s, v);
        });
    else
        for_each_vector(ua, fill_line);
    Ref made = Ref::steal(Py_BuildValue("(OOsO)", x0.get(), T_obj, method_name(method), V_obj));
    if (!made) return nullptr;
    Ref bank = Ref::steal(PyObject_Call(type, made.get(), nullptr));
    if (!bank || !linear) return bank.release();
    // The new bank is ours alone until returned.
    BankObject* b = as_bank(bank.get());
    std::memcpy(b->last_inlet, last_inlets, sizeof(double) * STATE_LENGTH * static_cast<std::size_t>(S));
    b->last_inlet_known = true;
    return bank.release();
}

}  // namespace velmorad::bank
