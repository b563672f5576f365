// DelayBank(x0, T, method) and the type's basic slots.
#include "bank/bank_object.hpp"

#include <numpy/arrayobject.h>

#include <cstring>

#include "bank/arrays.hpp"
#include "bank/state_rules.hpp"
#include "bank/storage.hpp"

namespace velmorad::bank {

namespace {

// (S, B) of an x0 shape, or -1 with ValueError.
int bank_shape(PyArrayObject* x0, std::size_t* lines, std::size_t* blocks) {
    const int nd = PyArray_NDIM(x0);
    const npy_intp* d = PyArray_DIMS(x0);
    // The rank is tested before d[nd - 1] is read, so a 0-d array never indexes d[-1].
    if (nd < 1 || nd > 3 || d[nd - 1] != N) {
        PyErr_Format(PyExc_ValueError,
                     "DelayBank: x0 must have shape (S, B, 56), (S, 56) or (56,), got %s",
                     shape_of(x0).c_str());
        return -1;
    }
    *lines = nd >= 2 ? static_cast<std::size_t>(d[0]) : 1;
    *blocks = nd == 3 ? static_cast<std::size_t>(d[1]) : 1;
    // S = 0 passes while B = 0 does not: (0, 4, 56) makes an empty bank, but a line without blocks
    // would have no outlet.
    if (*blocks == 0) {
        PyErr_Format(PyExc_ValueError, "DelayBank: a line needs at least one block, got x0 of shape %s",
                     shape_of(x0).c_str());
        return -1;
    }
    return 0;
}

// Element strides of T broadcast to (S, B), or -1 with ValueError.
int broadcast_T(PyArrayObject* T, std::size_t lines, std::size_t blocks, npy_intp* line_stride,
                npy_intp* block_stride, const char* name) {
    const int nd = PyArray_NDIM(T);
    npy_intp d[2] = {1, 1};
    // Shapes align at the right, as in NumPy: (4,) fills d[1] and leaves d = {1, 4}, a number
    // leaves {1, 1}.
    if (nd <= 2)
        for (int i = 0; i < nd; ++i) d[2 - nd + i] = PyArray_DIM(T, i);
    const npy_intp S = static_cast<npy_intp>(lines), B = static_cast<npy_intp>(blocks);
    if (nd > 2 || (d[0] != 1 && d[0] != S) || (d[1] != 1 && d[1] != B)) {
        PyErr_Format(PyExc_ValueError, "DelayBank: %s must broadcast to (S, B) = %s, got %s", name,
                     shape_text({S, B}).c_str(), shape_of(T).c_str());
        return -1;
    }
    *block_stride = d[1] == 1 ? 0 : 1;
    *line_stride = d[0] == 1 ? 0 : d[1];
    // Strides count elements of a C-contiguous T, and 0 repeats a value. With (S, B) = (3, 4),
    // shape (4,) gives line stride 0 and block stride 1, (3, 1) gives 1 and 0, and (3, 4) gives 4
    // and 1.
    return 0;
}

// The layouts of x0 and T, read again after the bank's allocation (which
// can run any finalizer): they must be what was checked.
int check_unchanged(PyArrayObject* x0, PyArrayObject* T, std::size_t lines, std::size_t blocks,
                    npy_intp t_line, npy_intp t_block, const char* name) {
    std::size_t lines_now, blocks_now;
    npy_intp t_line_now, t_block_now;
    if (bank_shape(x0, &lines_now, &blocks_now) < 0 ||
        broadcast_T(T, lines, blocks, &t_line_now, &t_block_now, name) < 0)
        return -1;
    // Contiguity is tested again because bank_new copies x0 with one memcpy and indexes T by
    // element strides.
    if (lines_now != lines || blocks_now != blocks || t_line_now != t_line ||
        t_block_now != t_block || !PyArray_ISCARRAY_RO(x0) || !PyArray_ISCARRAY_RO(T) ||
        !has_native_float64_elements(x0) || !has_native_float64_elements(T)) {
        PyErr_Format(PyExc_ValueError, "DelayBank: x0 or %s changed while the bank was made", name);
        return -1;
    }
    // Another call may be writing this memory with the lock released, and a copy taken now could
    // mix old and new values.
    if (is_being_written(x0) || is_being_written(T)) {
        PyErr_Format(PyExc_ValueError, "DelayBank: x0 or %s " VELMORAD_IN_USE_BY_A_CALL, name);
        return -1;
    }
    return 0;
}

}  // namespace

// parse_method accepts each name given by a case here, which lets bank_steady hand the method back
// to the constructor as text.
const char* method_name(Method m) {
    switch (m) {
        case Method::euler:
            return "euler";
        case Method::exponential:
            return "exponential";
        case Method::linear:
            return "linear";
    }
    return "?";
}

// A null obj is an omitted argument and means euler; None is not a str and raises TypeError. Names
// match exactly, so "Euler" raises ValueError, and *method is set only when 0 is returned.
int parse_method(PyObject* obj, Method* method) {
    if (obj == nullptr) {
        *method = Method::euler;
        return 0;
    }
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "method must be a str, got %.200s", Py_TYPE(obj)->tp_name);
        return -1;
    }
    if (PyUnicode_CompareWithASCIIString(obj, "euler") == 0) {
        *method = Method::euler;
        return 0;
    }
    if (PyUnicode_CompareWithASCIIString(obj, "exponential") == 0) {
        *method = Method::exponential;
        return 0;
    }
    if (PyUnicode_CompareWithASCIIString(obj, "linear") == 0) {
        *method = Method::linear;
        return 0;
    }
    PyErr_Format(PyExc_ValueError, "method must be 'euler', 'exponential' or 'linear', got %R", obj);
    return -1;
}

// Gives a new reference to a bank whose sizes and flags are set; the caller still has to fill x
// and T, and V where there are volumes.
PyObject* new_bank(std::size_t lines, std::size_t blocks, Method method, bool volumes) {
    const std::size_t count = lines * blocks;
    // An unsigned product wraps silently; dividing it back shows the loss.
    if (blocks != 0 && count / blocks != lines) return PyErr_NoMemory();
    if (count > SIZE_MAX / STATE_LENGTH / sizeof(double)) return PyErr_NoMemory();
    // With blocks = 0 the count is 0 and passes the test above, yet last_inlet is sized by lines
    // alone.
    if (lines > SIZE_MAX / STATE_LENGTH / sizeof(double)) return PyErr_NoMemory();
    PyObject* self = DelayBankType.tp_alloc(&DelayBankType, 0);
    if (self == nullptr) return nullptr;
    BankObject* bank = as_bank(self);
    bank->lines = lines;
    bank->blocks = blocks;
    bank->method = method;
    bank->busy = false;
    bank->warned = false;
    // V and last_inlet stay null in a bank that has no use for them, so bank_dealloc can pass all
    // four pointers on without asking for the method.
    bank->V = nullptr;
    bank->last_inlet = nullptr;
    bank->last_inlet_known = false;
    bank->x = allocate_doubles(count * STATE_LENGTH);
    bank->T = allocate_doubles(count);
    if (volumes) bank->V = allocate_doubles(count);
    const bool linear = method == Method::linear;
    if (linear) bank->last_inlet = allocate_doubles(lines * STATE_LENGTH);
    if (bank->x == nullptr || bank->T == nullptr || (volumes && bank->V == nullptr) ||
        (linear && bank->last_inlet == nullptr)) {
        // One test follows all the allocations: dropping the only reference runs the deallocator,
        // which frees whichever of them succeeded.
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

PyObject* bank_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    // This is also the positional order: bank_steady passes (x0, T, method, volume) as a plain
    // tuple.
    static const char* keywords[] = {"x0", "T", "method", "volume", nullptr};
    PyObject *x0_obj, *T_obj = Py_None, *method_obj = nullptr, *V_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:DelayBank", const_cast<char**>(keywords),
                                     &x0_obj, &T_obj, &method_obj, &V_obj))
        return nullptr;
    // Time constants, or volumes from which each step makes them: one of the two.
    const bool volumes = V_obj != Py_None;
    // Equal truth values mean that both or neither were given: T = 0.1 alone compares false with
    // true and goes on.
    if (volumes == (T_obj != Py_None)) {
        PyErr_SetString(PyExc_TypeError,
                        volumes ? "DelayBank: give T (time constants) or volume (tank volumes), not both"
                                : "DelayBank: give T (time constants) or volume (tank volumes)");
        return nullptr;
    }
    Method method;
    if (parse_method(method_obj, &method) < 0) return nullptr;
    const int contiguous = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED;
    Ref x0 = as_float64(x0_obj, "DelayBank", "x0", contiguous);
    if (!x0) return nullptr;
    Ref T = as_float64(volumes ? V_obj : T_obj, "DelayBank", volumes ? "volume" : "T", contiguous);
    if (!T) return nullptr;
    Pins pins;
    if (hold_or_copy(x0, pins) < 0 || hold_or_copy(T, pins) < 0) return nullptr;
    // Taken only after hold_or_copy, which receives the Refs by reference and may put a copy in
    // them.
    PyArrayObject* xa = as_array(x0.get());
    PyArrayObject* Ta = as_array(T.get());
    std::size_t lines, blocks;
    npy_intp t_line, t_block;
    if (bank_shape(xa, &lines, &blocks) < 0) return nullptr;
    if (broadcast_T(Ta, lines, blocks, &t_line, &t_block, volumes ? "volume" : "T") < 0) return nullptr;
    Ref self = Ref::steal(new_bank(lines, blocks, method, volumes));
    if (!self) return nullptr;
    if (check_unchanged(xa, Ta, lines, blocks, t_line, t_block, volumes ? "volume" : "T") < 0) return nullptr;
    BankObject* bank = as_bank(self.get());
    // new_bank has already refused sizes whose byte count would overflow.
    std::memcpy(bank->x, PyArray_DATA(xa), lines * blocks * STATE_LENGTH * sizeof(double));
    const double* t = static_cast<const double*>(PyArray_DATA(Ta));
    double* into = volumes ? bank->V : bank->T;
    for (std::size_t s = 0; s < lines; ++s)
        for (std::size_t b = 0; b < blocks; ++b)
            into[s * blocks + b] = t[static_cast<npy_intp>(s) * t_line + static_cast<npy_intp>(b) * t_block];
    // A tank's T before its first step: its volume over its own flow.
    if (volumes)
        for (std::size_t i = 0; i < lines * blocks; ++i)
            bank->T[i] = volume_time_constant(bank->V[i], bank->x + i * STATE_LENGTH);
    return self.release();
}

void bank_dealloc(PyObject* self) {
    BankObject* bank = as_bank(self);
    free_doubles(bank->x);
    free_doubles(bank->T);
    free_doubles(bank->V);
    free_doubles(bank->last_inlet);
    Py_TYPE(self)->tp_free(self);
}

// The doctests compare this text to the letter, the quotes round the method included.
PyObject* bank_repr(PyObject* self) {
    BankObject* bank = as_bank(self);
    return PyUnicode_FromFormat("DelayBank(lines=%zu, blocks=%zu, method='%s')", bank->lines,
                                bank->blocks, method_name(bank->method));
}

int refuse_if_busy(BankObject* bank, const char* where, bool writes) {
    if (bank->busy) {
        PyErr_Format(PyExc_RuntimeError, "%s: this bank is being stepped by another call", where);
        return -1;
    }
    // A writer is refused by any use of the storage, a reader only by a writer, so calls that
    // merely read it can overlap.
    if (writes ? storage_is_in_use(bank) : storage_is_being_written(bank)) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s: this bank's storage is in use by another call (as its out, U or dt)", where);
        return -1;
    }
    return 0;
}

}  // namespace velmorad::bank
