// Round trips through DelayBlocks, and pickling.
//
// A DelayBlock is read through its pickle state and made by its constructor,
// so these functions rely only on its public protocol.
#include "bank/bank_object.hpp"

#include <numpy/arrayobject.h>

#include <cstring>

#include "bank/arrays.hpp"

namespace velmorad::bank {

namespace {

PyObject* delay_block_type() {
    Ref module = Ref::steal(PyImport_ImportModule("velmorad.delay"));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), "DelayBlock");
}

// (T, x) of a block, read from its pickle state: x's 56 values go to `x`.
int block_state(PyObject* block, PyObject* block_type, Py_ssize_t s, Py_ssize_t b, double* T,
                double* x) {
    const int is_block = PyObject_IsInstance(block, block_type);
    if (is_block < 0) return -1;
    if (!is_block) {
        PyErr_Format(PyExc_TypeError, "DelayBank.from_blocks: blocks[%zd][%zd] must be a DelayBlock, got %.200s",
                     s, b, Py_TYPE(block)->tp_name);
        return -1;
    }
    Ref reduced = Ref::steal(PyObject_CallMethod(block, "__reduce__", nullptr));
    if (!reduced) return -1;
    // (unpickle, (class, checksum, state)) or (unpickle, (class, checksum, None), state)
    PyObject* state = nullptr;
    if (PyTuple_Check(reduced.get()) && PyTuple_GET_SIZE(reduced.get()) >= 2) {
        PyObject* arguments = PyTuple_GET_ITEM(reduced.get(), 1);
        if (PyTuple_Check(arguments) && PyTuple_GET_SIZE(arguments) == 3)
            state = PyTuple_GET_ITEM(arguments, 2);
        if (state == Py_None && PyTuple_GET_SIZE(reduced.get()) >= 3)
            state = PyTuple_GET_ITEM(reduced.get(), 2);
    }
    if (state == nullptr || !PyTuple_Check(state) || PyTuple_GET_SIZE(state) < 2) {
        PyErr_Format(PyExc_ValueError,
                     "DelayBank.from_blocks: blocks[%zd][%zd] gave no (T, x) pickle state", s, b);
        return -1;
    }
    Ref hold = Ref::borrow(state);
    const double t = PyFloat_AsDouble(PyTuple_GET_ITEM(state, 0));
    if (t == -1.0 && PyErr_Occurred()) return -1;
    PyObject* xs = PyTuple_GET_ITEM(state, 1);
    if (!PyArray_Check(xs) || !has_native_float64_elements(as_array(xs)) || PyArray_NDIM(as_array(xs)) != 1 ||
        PyArray_DIM(as_array(xs), 0) != N) {
        PyErr_Format(PyExc_ValueError,
                     "DelayBank.from_blocks: blocks[%zd][%zd] must have a (56,) float64 state, got %R",
                     s, b, PyArray_Check(xs) ? xs : reinterpret_cast<PyObject*>(Py_TYPE(xs)));
        return -1;
    }
    // No Python call between reading the layout and the copy.
    PyArrayObject* xa = as_array(xs);
    if (is_being_written(xa)) {
        PyErr_Format(PyExc_ValueError,
                     "DelayBank.from_blocks: the state of blocks[%zd][%zd] " VELMORAD_IN_USE_BY_A_CALL, s, b);
        return -1;
    }
    const char* data = PyArray_BYTES(xa);
    const npy_intp stride = PyArray_STRIDE(xa, 0);
    for (npy_intp i = 0; i < N; ++i) std::memcpy(x + i, data + i * stride, sizeof(double));
    *T = t;
    return 0;
}

// The lines as a tuple of S tuples of B blocks each, our own, so that calls
// into the blocks cannot change what we walk.  -1 with ValueError when a
// line is empty or the lines differ in length.
int read_rows(PyObject* lines, Ref* rows, Py_ssize_t* blocks) {
    const Py_ssize_t S = PyTuple_GET_SIZE(lines);
    *rows = Ref::steal(PyTuple_New(S));
    if (!*rows) return -1;
    Py_ssize_t B = -1;
    for (Py_ssize_t s = 0; s < S; ++s) {
        PyObject* row = PySequence_Tuple(PyTuple_GET_ITEM(lines, s));
        if (row == nullptr) return -1;
        PyTuple_SET_ITEM(rows->get(), s, row);
        const Py_ssize_t n = PyTuple_GET_SIZE(row);
        if (B < 0) B = n;
        if (n == 0) {
            PyErr_Format(PyExc_ValueError,
                         "DelayBank.from_blocks: every line needs at least one block; line %zd "
                         "has none",
                         s);
            return -1;
        }
        if (n != B) {
            PyErr_Format(PyExc_ValueError,
                         "DelayBank.from_blocks: every line needs the same number of blocks; "
                         "line 0 has %zd, line %zd has %zd",
                         B, s, n);
            return -1;
        }
    }
    *blocks = B;
    return 0;
}

}  // namespace

namespace {

PyObject* blocks_to_bank(PyObject* blocks_obj, PyObject* method_obj);

}  // namespace

// With volume=, tanks of those volumes from the blocks' states (their T
// goes: a tank's T is made from its volume at each step), through the
// constructor, which checks and broadcasts the volumes.
PyObject* bank_from_blocks(PyObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"blocks", "method", "volume", nullptr};
    PyObject *blocks_obj, *method_obj = nullptr, *V_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O:from_blocks", const_cast<char**>(keywords),
                                     &blocks_obj, &method_obj, &V_obj))
        return nullptr;
    Ref bank = Ref::steal(blocks_to_bank(blocks_obj, method_obj));
    if (!bank || V_obj == Py_None) return bank.release();
    Ref x = Ref::steal(get_x(bank.get(), nullptr));
    if (!x) return nullptr;
    return PyObject_CallFunction(type, "OOsO", x.get(), Py_None, method_name(as_bank(bank.get())->method),
                                 V_obj);
}

namespace {

PyObject* blocks_to_bank(PyObject* blocks_obj, PyObject* method_obj) {
    Method method;
    if (parse_method(method_obj, &method) < 0) return nullptr;
    Ref block_type = Ref::steal(delay_block_type());
    if (!block_type) return nullptr;
    Ref lines = Ref::steal(PySequence_Tuple(blocks_obj));
    if (!lines) return nullptr;
    const Py_ssize_t S = PyTuple_GET_SIZE(lines.get());
    // No lines: the empty bank, as DelayBank(numpy.ones((0, 56)), T) makes
    // it, so that an empty bank's to_blocks() comes back.
    if (S == 0) return new_bank(0, 1, method);
    Ref rows;
    Py_ssize_t B;
    if (read_rows(lines.get(), &rows, &B) < 0) return nullptr;
    // The states go straight into the new bank, which nobody else sees
    // until it is returned.
    Ref self = Ref::steal(new_bank(static_cast<std::size_t>(S), static_cast<std::size_t>(B), method));
    if (!self) return nullptr;
    BankObject* bank = as_bank(self.get());
    for (Py_ssize_t s = 0; s < S; ++s)
        for (Py_ssize_t b = 0; b < B; ++b) {
            const std::size_t i = static_cast<std::size_t>(s * B + b);
            PyObject* block = PyTuple_GET_ITEM(PyTuple_GET_ITEM(rows.get(), s), b);
            if (block_state(block, block_type.get(), s, b, &bank->T[i], &bank->x[i * STATE_LENGTH]) < 0)
                return nullptr;
        }
    return self.release();
}

}  // namespace

PyObject* bank_to_blocks(PyObject* self, PyObject*) {
    BankObject* bank = as_bank(self);
    if (refuse_if_busy(bank, "DelayBank.to_blocks") < 0) return nullptr;
    // A snapshot first: making the blocks runs Python code.
    const std::size_t count = bank->lines * bank->blocks;
    npy_intp dims[2] = {static_cast<npy_intp>(count), N};
    Ref states = Ref::steal(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    if (!states) return nullptr;
    Ref time_constants = Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
    if (!time_constants) return nullptr;
    // The allocations may have run code that stepped the bank: read it now.
    if (refuse_if_busy(bank, "DelayBank.to_blocks") < 0) return nullptr;
    std::memcpy(PyArray_DATA(as_array(states.get())), bank->x, count * STATE_LENGTH * sizeof(double));
    std::memcpy(PyArray_DATA(as_array(time_constants.get())), bank->T, count * sizeof(double));
    const double* T = static_cast<const double*>(PyArray_DATA(as_array(time_constants.get())));
    const std::size_t S = bank->lines, B = bank->blocks;
    Ref block_type = Ref::steal(delay_block_type());
    if (!block_type) return nullptr;
    Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(S)));
    if (!result) return nullptr;
    for (std::size_t s = 0; s < S; ++s) {
        Ref row = Ref::steal(PyList_New(static_cast<Py_ssize_t>(B)));
        if (!row) return nullptr;
        for (std::size_t b = 0; b < B; ++b) {
            const std::size_t i = s * B + b;
            Ref x = Ref::steal(PySequence_GetItem(states.get(), static_cast<Py_ssize_t>(i)));
            if (!x) return nullptr;
            Ref t = Ref::steal(PyFloat_FromDouble(T[i]));
            if (!t) return nullptr;
            PyObject* call_args[] = {x.get(), t.get()};
            PyObject* block = PyObject_Vectorcall(block_type.get(), call_args, 2, nullptr);
            if (block == nullptr) return nullptr;
            PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(b), block);
        }
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(s), row.release());
    }
    return result.release();
}

// DelayBank(x, T, method), or DelayBank(x, None, method, V) for tanks of
// fixed volume: the views go into the pickle as arrays (out of band under
// protocol 5) and the constructor copies them back.  A tank's T is made
// from its volume at each step; the constructor makes one from the state,
// which need not be the T of the tank's latest step, so a tank bank's
// pickle carries its T in the state that __setstate__ puts back, and so
// does a linear bank its last inlets, when it knows them.
PyObject* bank_reduce(PyObject* self, PyObject*) {
    BankObject* bank = as_bank(self);
    if (refuse_if_busy(bank, "DelayBank.__reduce__") < 0) return nullptr;
    Ref x = Ref::steal(get_x(self, nullptr));
    if (!x) return nullptr;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    Ref T = Ref::steal(get_T(self, nullptr));
    if (!T) return nullptr;
    Ref state = Ref::steal(PyDict_New());
    if (!state) return nullptr;
    if (bank->V != nullptr && PyDict_SetItemString(state.get(), "T", T.get()) < 0) return nullptr;
    if (bank->last_inlet != nullptr && bank->last_inlet_known) {
        Ref last = Ref::steal(get_last_inlet(self, nullptr));
        if (!last || PyDict_SetItemString(state.get(), "last_inlet", last.get()) < 0) return nullptr;
    }
    if (bank->V != nullptr) {
        Ref V = Ref::steal(get_volume(self, nullptr));
        if (!V) return nullptr;
        return Py_BuildValue("(O(OOsO)O)", type, x.get(), Py_None, method_name(bank->method), V.get(), state.get());
    }
    if (PyDict_Size(state.get()) > 0)
        return Py_BuildValue("(O(OOs)O)", type, x.get(), T.get(), method_name(bank->method), state.get());
    return Py_BuildValue("(O(OOs))", type, x.get(), T.get(), method_name(bank->method));
}

namespace {

// One entry of a pickle's state: an array of shape (rows, cols) to copy
// into `into`, converted and checked first.
struct StateArray {
    const char* key;
    double* into;
    npy_intp rows, cols;
    Ref array;
};

bool has_shape(PyArrayObject* a, npy_intp rows, npy_intp cols) {
    return PyArray_NDIM(a) == 2 && PyArray_DIM(a, 0) == rows && PyArray_DIM(a, 1) == cols &&
           has_native_float64_elements(a);
}

}  // namespace

// The state of a pickle, put back: a dict with "T", the (S, B) time
// constants of a tank bank, and "last_inlet", the (S, 56) last inlets of
// a linear bank that knew them.
PyObject* bank_setstate(PyObject* self, PyObject* state) {
    BankObject* bank = as_bank(self);
    const char* where = "DelayBank.__setstate__";
    if (!PyDict_Check(state)) {
        PyErr_Format(PyExc_TypeError, "%s: the state must be a dict, got %.200s", where, Py_TYPE(state)->tp_name);
        return nullptr;
    }
    const npy_intp S = static_cast<npy_intp>(bank->lines), B = static_cast<npy_intp>(bank->blocks);
    StateArray entries[] = {{"T", bank->T, S, B, Ref()}, {"last_inlet", bank->last_inlet, S, N, Ref()}};
    for (StateArray& e : entries) {
        PyObject* given = PyDict_GetItemString(state, e.key);  // borrowed
        if (given == nullptr) continue;
        if (e.into == nullptr) {
            PyErr_Format(PyExc_ValueError, "%s: a bank of method '%s' keeps no %s", where,
                         method_name(bank->method), e.key);
            return nullptr;
        }
        e.array = Ref::borrow(given);
        e.array = as_float64(e.array.get(), where, e.key);
        if (!e.array) return nullptr;
        if (!has_shape(as_array(e.array.get()), e.rows, e.cols)) {
            PyErr_Format(PyExc_ValueError, "%s: %s must be a float64 array of shape %s, got %s", where, e.key,
                         shape_text({e.rows, e.cols}).c_str(), shape_of(as_array(e.array.get())).c_str());
            return nullptr;
        }
    }
    // The conversions may have run code: the bank must be free, and the
    // arrays what was checked; then no Python code runs until they are copied.
    if (refuse_if_busy(bank, where, true) < 0) return nullptr;
    for (StateArray& e : entries) {
        if (!e.array) continue;
        PyArrayObject* a = as_array(e.array.get());
        if (!has_shape(a, e.rows, e.cols) || is_being_written(a)) {
            PyErr_Format(PyExc_ValueError, "%s: %s changed while it was read, or " VELMORAD_IN_USE_BY_A_CALL, where,
                         e.key);
            return nullptr;
        }
    }
    for (StateArray& e : entries) {
        if (!e.array) continue;
        PyArrayObject* a = as_array(e.array.get());
        const char* data = PyArray_BYTES(a);
        for (npy_intp r = 0; r < e.rows; ++r)
            for (npy_intp c = 0; c < e.cols; ++c)
                std::memmove(&e.into[r * e.cols + c], data + r * PyArray_STRIDE(a, 0) + c * PyArray_STRIDE(a, 1),
                             sizeof(double));
        if (e.into == bank->last_inlet) bank->last_inlet_known = true;
    }
    Py_RETURN_NONE;
}

}  // namespace velmorad::bank
