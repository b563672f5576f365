// Typed float64 array variables: an ndarray (or None) together with a
// validated one-dimensional float64 view of it, held until the variable is
// re-bound or goes out of scope.
#pragma once

#include <Python.h>

#include <numpy/ndarraytypes.h>

#include "boundary/refs.hpp"
#include "module/globals.hpp"

namespace velmorad {

// Where a validated view's elements lie.
struct Float64Vector {
    char* data = nullptr;
    Py_ssize_t length = 0;
    Py_ssize_t stride = 0;  // bytes
    bool readonly = true;
};

class TypedArray {
public:
    TypedArray() = default;
    // Starts bound to `value` (the caller's argument), holding no view yet.
    explicit TypedArray(Ref value) : value_(std::move(value)) {}
    TypedArray(const TypedArray&) = delete;
    TypedArray& operator=(const TypedArray&) = delete;
    ~TypedArray() { release(); }

    PyObject* value() const { return value_.get(); }
    bool is_none() const { return value_.get() == Py_None; }
    // The validated layout; meaningful after a successful acquire or bind.
    const Float64Vector& vector() const { return vector_; }

    // Acquires and validates the view of the bound value.  0, or -1 with an
    // exception set and no view held.  An exact one-dimensional native
    // float64 ndarray, the array step meets on every call, is read from its
    // fields inline (see acquire_general for why that is the same answer).
    int acquire() {
        PyObject* obj = value_.get();
        if (Py_IS_TYPE(obj, ndarray_type())) {
            auto* fields = reinterpret_cast<PyArrayObject_fields*>(obj);
            if (fields->nd == 1 && fields->descr->type_num == NPY_DOUBLE &&
                PyArray_ISNBO(fields->descr->byteorder)) {
                vector_.data = fields->data;
                vector_.length = fields->dimensions[0];
                vector_.stride = fields->strides[0];
                vector_.readonly = !(fields->flags & NPY_ARRAY_WRITEABLE);
                return 0;
            }
        }
        return acquire_general();
    }
    // Releases the view, if one is held, keeping any pending exception.
    void release();
    // First binding of a variable that holds no view: type test, then view.
    int bind(Ref value);
    // Assignment to a variable that may hold a view.  On failure the variable
    // keeps its old value, with its view re-acquired.
    int rebind(Ref value);

    // Hands the bound value to the caller, releasing the view.
    PyObject* take_value() {
        release();
        return value_.release();
    }

private:
    int acquire_general();

    Ref value_;
    Float64Vector vector_;
    Py_buffer view_{};
    bool buffer_held_ = false;  // a buffer-protocol view is exported to us
};

// Requests a view with format and strides and checks it against one
// dimension of 8-byte reals.  0, or -1 with an exception set and no view held.
int acquire_typed_view(PyObject* obj, Py_buffer* view);

// The data of an ndarray as its own fields describe it, for handing to the
// kernel as `min_count` contiguous doubles: native float64, C-contiguous, at
// least that many values and, if `writable`, writable.  Alignment is not
// required (the caller copies through aligned storage where it is missing).
// Null otherwise, with no exception set.  Makes no Python call, so a pointer
// read here stays valid until the next one.
char* contiguous_float64_data(PyObject* obj, Py_ssize_t min_count, bool writable);

// The same, inlined for the arrays step meets on every call (an exact
// one-dimensional ndarray); anything else goes the general way.
inline char* kernel_data(PyObject* obj, PyTypeObject* ndarray, Py_ssize_t min_count,
                         bool writable) {
    if (Py_IS_TYPE(obj, ndarray)) {
        auto* fields = reinterpret_cast<PyArrayObject_fields*>(obj);
        const int needed = NPY_ARRAY_C_CONTIGUOUS | (writable ? NPY_ARRAY_WRITEABLE : 0);
        if (fields->nd == 1 && fields->dimensions[0] >= min_count &&
            (fields->flags & needed) == needed && fields->descr->type_num == NPY_DOUBLE &&
            PyArray_ISNBO(fields->descr->byteorder))
            return fields->data;
    }
    return contiguous_float64_data(obj, min_count, writable);
}

}  // namespace velmorad
