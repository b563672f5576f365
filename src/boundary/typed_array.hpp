// Typed float64 array variables: an ndarray (or None) together with a
// validated one-dimensional float64 view of it, held until the variable is
// re-bound or goes out of scope.
#pragma once

#include <Python.h>

#include "boundary/refs.hpp"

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
    // exception set and no view held.
    int acquire();
    // Reads the layout again after Python code ran, which may have resized
    // the array in place (NumPy allows that even while a buffer is exported
    // when asked not to check references).  For a plain array this is a read
    // of its fields.  0, or -1 with an exception set and no view held.
    int revalidate() {
        if (is_none()) return 0;
        release();
        return acquire();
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
    Ref value_;
    Float64Vector vector_;
    Py_buffer view_{};
    bool buffer_held_ = false;  // a buffer-protocol view is exported to us
};

// Requests a view with format and strides and checks it against one
// dimension of 8-byte reals.  0, or -1 with an exception set and no view held.
int acquire_typed_view(PyObject* obj, Py_buffer* view);

// Checks that a validated vector can be handed to the kernel: at least
// `min_count` elements, contiguous, aligned and, if `writable`, writable.
// 0, or -1 with ValueError naming `what`.
int require_kernel_vector(const Float64Vector& vector, Py_ssize_t min_count, bool writable,
                          const char* what);

// The data of an ndarray that the kernel may read (or, when `writable`,
// write) as `min_count` contiguous doubles: aligned, C-contiguous, native
// float64 holding at least that many values.  Null otherwise, with no
// exception set.
double* contiguous_float64_data(PyObject* obj, Py_ssize_t min_count, bool writable);

}  // namespace velmorad
