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
// pickle carries its T as the state that __setstate__ puts back.
PyObject* bank_reduce(PyObject* self, PyObject*) {
    BankObject* bank = as_bank(self);
    if (refuse_if_busy(bank, "DelayBank.__reduce__") < 0) return nullptr;
    Ref x = Ref::steal(get_x(self, nullptr));
    if (!x) return nullptr;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    Ref T = Ref::steal(get_T(self, nullptr));
    if (!T) return nullptr;
    if (bank->V != nullptr) {
        Ref V = Ref::steal(get_volume(self, nullptr));
        if (!V) return nullptr;
        return Py_BuildValue("(O(OOsO)O)", type, x.get(), Py_None, method_name(bank->method), V.get(), T.get());
    }
    return Py_BuildValue("(O(OOs))", type, x.get(), T.get(), method_name(bank->method));
}

// The T of a tank bank's pickle, put back: an (S, B) array of float64.
PyObject* bank_setstate(PyObject* self, PyObject* state) {
    BankObject* bank = as_bank(self);
    const char* where = "DelayBank.__setstate__";
    if (refuse_if_busy(bank, where, true) < 0) return nullptr;
    Ref T = as_float64(state, where, "the state (T)");
    if (!T) return nullptr;
    PyArrayObject* Ta = as_array(T.get());
    const npy_intp S = static_cast<npy_intp>(bank->lines), B = static_cast<npy_intp>(bank->blocks);
    if (PyArray_NDIM(Ta) != 2 || PyArray_DIM(Ta, 0) != S || PyArray_DIM(Ta, 1) != B) {
        PyErr_Format(PyExc_ValueError, "%s: the state must be the bank's T, of shape %s, got %s", where,
                     shape_text({S, B}).c_str(), shape_of(Ta).c_str());
        return nullptr;
    }
    // The conversion may have run code: the bank must still be free, and T
    // still what was checked; then no Python code runs until it is copied.
    if (refuse_if_busy(bank, where, true) < 0) return nullptr;
    if (PyArray_NDIM(Ta) != 2 || PyArray_DIM(Ta, 0) != S || PyArray_DIM(Ta, 1) != B ||
        !has_native_float64_elements(Ta) || is_being_written(Ta)) {
        PyErr_Format(PyExc_ValueError, "%s: the state changed while it was read, or " VELMORAD_IN_USE_BY_A_CALL,
                     where);
        return nullptr;
    }
    const char* data = PyArray_BYTES(Ta);
    for (npy_intp s = 0; s < S; ++s)
        for (npy_intp b = 0; b < B; ++b)
            std::memcpy(&bank->T[s * B + b], data + s * PyArray_STRIDE(Ta, 0) + b * PyArray_STRIDE(Ta, 1),
                        sizeof(double));
    Py_RETURN_NONE;
}

}  // namespace velmorad::bank
