// Small helpers on NumPy arrays, shared by both modules: the tests of an
// array's elements read through NumPy's accessor functions, which need no
// C-API table.
//
// Part of the base layer: includes nothing of the project.
#pragma once

#include <Python.h>

#include <numpy/ndarraytypes.h>

namespace velmorad {

// An object that the caller has type-tested as an ndarray.
inline PyArrayObject* as_array(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

// Native-order float64 elements: what the kernel reads and writes.
inline bool has_native_float64_elements(const PyArrayObject* array) {
    return PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISNBO(PyArray_DESCR(array)->byteorder);
}

}  // namespace velmorad
