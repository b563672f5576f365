// The x, T and volume views of a bank's storage, and its method and shape.
//
// The views are writable and hold the bank, so the storage outlives them.
// What plain NumPy code does with them while a call steps the bank (on
// another thread, with the interpreter lock released) is that code's race,
// as with any array that NumPy works on without the lock; the bank's own
// calls refuse them meanwhile (see steps_in_flight.hpp).
#include "bank/bank_object.hpp"

#include <numpy/arrayobject.h>

namespace velmorad::bank {

namespace {

PyObject* storage_view(PyObject* self, double* data, int nd, npy_intp* dims) {
    PyObject* view = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_DOUBLE), nd,
                                          dims, nullptr, data, NPY_ARRAY_CARRAY, nullptr);
    if (view == nullptr) return nullptr;
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view), Py_NewRef(self)) < 0) {
        Py_DECREF(view);
        return nullptr;
    }
    return view;
}

}  // namespace

PyObject* get_x(PyObject* self, void*) {
    BankObject* bank = as_bank(self);
    npy_intp dims[3] = {static_cast<npy_intp>(bank->lines), static_cast<npy_intp>(bank->blocks), N};
    return storage_view(self, bank->x, 3, dims);
}

PyObject* get_T(PyObject* self, void*) {
    BankObject* bank = as_bank(self);
    npy_intp dims[2] = {static_cast<npy_intp>(bank->lines), static_cast<npy_intp>(bank->blocks)};
    return storage_view(self, bank->T, 2, dims);
}

// None for a bank of fixed time constants.
PyObject* get_volume(PyObject* self, void*) {
    BankObject* bank = as_bank(self);
    if (bank->V == nullptr) Py_RETURN_NONE;
    npy_intp dims[2] = {static_cast<npy_intp>(bank->lines), static_cast<npy_intp>(bank->blocks)};
    return storage_view(self, bank->V, 2, dims);
}

// None unless the bank steps linearly and knows its lines' latest inlets.
PyObject* get_last_inlet(PyObject* self, void*) {
    BankObject* bank = as_bank(self);
    if (bank->last_inlet == nullptr || !bank->last_inlet_known) Py_RETURN_NONE;
    npy_intp dims[2] = {static_cast<npy_intp>(bank->lines), N};
    return storage_view(self, bank->last_inlet, 2, dims);
}

PyObject* get_method(PyObject* self, void*) {
    return PyUnicode_FromString(method_name(as_bank(self)->method));
}

PyObject* get_shape(PyObject* self, void*) {
    BankObject* bank = as_bank(self);
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(bank->lines),
                         static_cast<Py_ssize_t>(bank->blocks));
}

}  // namespace velmorad::bank
