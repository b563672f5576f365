// Typed float64 array variables: an ndarray (or None) together with a
// validated one-dimensional float64 view of it, held until the variable is
// re-bound or goes out of scope.
#pragma once

#include <Python.h>

#include <numpy/ndarraytypes.h>

#include "common/globals.hpp"
#include "common/ndarray.hpp"
#include "common/refs.hpp"

namespace velmorad {

// The one test of "a usable one-dimensional float64 vector": an ndarray
// (type-tested by the caller) of one dimension of native-order float64.
inline bool is_float64_vector(const PyArrayObject* array) {
    return PyArray_NDIM(array) == 1 && has_native_float64_elements(array);
}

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
    // The validated view's length; meaningful after a successful acquire or
    // bind.
    Py_ssize_t length() const { return length_; }

    // Acquires and validates the view of the bound value.  0, or -1 with an
    // exception set and no view held.
    int acquire();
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
    Ref value_;
    Py_ssize_t length_ = 0;
    Py_buffer view_{};
    bool buffer_held_ = false;  // a buffer-protocol view is exported to us
};

// Requests a view with format and strides and checks it against one
// dimension of 8-byte reals.  0, or -1 with an exception set and no view held.
int acquire_typed_view(PyObject* obj, Py_buffer* view);

// The data of an ndarray (type-tested by the caller) as its own fields
// describe it, for handing to the kernel as `min_count` contiguous doubles:
// native float64, C-contiguous, at least that many values and, if
// `writable`, writable.  Alignment is not required (the caller copies through
// aligned storage where it is missing).  Null otherwise, with no exception
// set.  Makes no Python call, so a pointer read here stays valid until the
// next one.
char* contiguous_float64_data(const PyArrayObject* array, Py_ssize_t min_count, bool writable);

}  // namespace velmorad
