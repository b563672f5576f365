#include "boundary/typed_array.hpp"

#include <cstdint>

#include "boundary/arguments.hpp"
#include "boundary/buffer_format.hpp"
#include "module/globals.hpp"

namespace velmorad {

namespace {

constexpr Py_ssize_t DTYPE_SIZE = 8;  // DTYPE_t: float64

}  // namespace

int acquire_typed_view(PyObject* obj, Py_buffer* view) {
    if (PyObject_GetBuffer(obj, view, PyBUF_FORMAT | PyBUF_STRIDES) < 0) return -1;
    if (view->ndim != 1) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected %d, got %d)", 1, view->ndim);
        PyBuffer_Release(view);
        return -1;
    }
    FormatRefusal refusal;
    if (!check_buffer_format(view->format, sizeof(long double), &refusal)) {
        PyErr_SetString(PyExc_ValueError, refusal.message);
        PyBuffer_Release(view);
        return -1;
    }
    if (view->itemsize != DTYPE_SIZE) {
        PyErr_Format(PyExc_ValueError,
                     "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                     view->itemsize, view->itemsize > 1 ? "s" : "", "DTYPE_t", DTYPE_SIZE, "s");
        PyBuffer_Release(view);
        return -1;
    }
    return 0;
}

int require_kernel_view(const Py_buffer& view, Py_ssize_t min_count, bool writable,
                        const char* what) {
    const bool contiguous = view.strides == nullptr || view.strides[0] == DTYPE_SIZE;
    const bool aligned = reinterpret_cast<std::uintptr_t>(view.buf) % alignof(double) == 0;
    if (view.shape[0] >= min_count && contiguous && aligned && !(writable && view.readonly))
        return 0;
    PyErr_Format(PyExc_ValueError,
                 "%s must be a contiguous, aligned%s float64 array of at least %zd entries", what,
                 writable ? ", writable" : "", min_count);
    return -1;
}

int TypedArray::acquire() {
    if (acquire_typed_view(value_.get(), &view_) < 0) return -1;
    held_ = true;
    return 0;
}

void TypedArray::release() {
    if (!held_) return;
    ExceptionSetAside keep;
    PyBuffer_Release(&view_);
    held_ = false;
}

int TypedArray::bind(Ref value) {
    if (value.get() != Py_None && !type_test(value.get(), ndarray_type())) return -1;
    value_ = std::move(value);
    if (is_none()) return 0;
    return acquire();
}

int TypedArray::rebind(Ref value) {
    if (value.get() != Py_None && !type_test(value.get(), ndarray_type())) return -1;
    release();
    if (value.get() == Py_None) {
        value_ = std::move(value);
        return 0;
    }
    Py_buffer fresh{};
    if (acquire_typed_view(value.get(), &fresh) == 0) {
        value_ = std::move(value);
        view_ = fresh;
        held_ = true;
        return 0;
    }
    PyObject* failure = PyErr_GetRaisedException();
    if (is_none()) {
        PyErr_SetRaisedException(failure);
        return -1;
    }
    if (acquire() < 0) {
        Py_XDECREF(failure);
        PyErr_SetString(PyExc_ValueError,
                        "Buffer acquisition failed on assignment; and then reacquiring the old "
                        "buffer failed too!");
        return -1;
    }
    PyErr_SetRaisedException(failure);
    return -1;
}

}  // namespace velmorad
