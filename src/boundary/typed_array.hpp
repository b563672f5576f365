// Typed float64 array variables: an ndarray (or None) together with a
// validated buffer view of it, held until the variable is re-bound or goes
// out of scope.
#pragma once

#include <Python.h>

#include "boundary/refs.hpp"

namespace velmorad {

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
    bool holds_view() const { return held_; }
    const Py_buffer& view() const { return view_; }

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

    // Hands the bound value to the caller (after the view is released).
    PyObject* take_value() {
        release();
        return value_.release();
    }

private:
    Ref value_;
    Py_buffer view_{};
    bool held_ = false;
};

// Requests a view with format and strides and checks it against one
// dimension of 8-byte reals.  0, or -1 with an exception set and no view held.
int acquire_typed_view(PyObject* obj, Py_buffer* view);

// Checks that a validated view can be handed to the kernel: at least
// `min_count` elements, contiguous, aligned and, if `writable`, writable.
// 0, or -1 with ValueError naming `what`.
int require_kernel_view(const Py_buffer& view, Py_ssize_t min_count, bool writable,
                        const char* what);

}  // namespace velmorad
