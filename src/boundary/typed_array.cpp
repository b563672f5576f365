#include "boundary/typed_array.hpp"

#include <utility>

#include <numpy/ndarraytypes.h>

#include "boundary/arguments.hpp"
#include "boundary/buffer_format.hpp"
#include "common/globals.hpp"

namespace velmorad {

namespace {

constexpr Py_ssize_t DTYPE_SIZE = 8;  // DTYPE_t: float64

// NumPy builds a fresh format string for every buffer export, which costs
// about as much as the rest of a step (382 ns a step with this test, 762 ns
// with a buffer view of every inlet and outlet; bench/step.py, best of 5
// interleaved runs).  For an array whose buffer export and release are both
// NumPy's own, a one-dimensional native float64 array always exports a view
// that passes validation ("d", one dimension, item size 8), and nothing of
// its own learns whether a view was taken and released, so its fields give
// the same answer directly.  Everything else asks for a real view: a
// subclass with its own __release_buffer__ (and NumPy's __buffer__) is told
// of the release of every view it exported.
bool exports_like_ndarray(PyObject* obj) {
    PyTypeObject* ndarray = ndarray_type();
    if (Py_IS_TYPE(obj, ndarray)) return true;
    const PyBufferProcs* own = Py_TYPE(obj)->tp_as_buffer;
    const PyBufferProcs* numpy_own = ndarray->tp_as_buffer;
    return own != nullptr && numpy_own != nullptr &&
           own->bf_getbuffer == numpy_own->bf_getbuffer &&
           own->bf_releasebuffer == numpy_own->bf_releasebuffer &&
           PyType_IsSubtype(Py_TYPE(obj), ndarray);
}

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

char* contiguous_float64_data(const PyArrayObject* array, Py_ssize_t min_count, bool writable) {
    const int needed = NPY_ARRAY_C_CONTIGUOUS | (writable ? NPY_ARRAY_WRITEABLE : 0);
    if (!has_native_float64_elements(array) || (PyArray_FLAGS(array) & needed) != needed)
        return nullptr;
    const npy_intp* dims = PyArray_DIMS(array);
    npy_intp count = 1;  // saturates at min_count: only "enough values" matters
    for (int i = 0; i < PyArray_NDIM(array); ++i) {
        if (dims[i] == 0) return nullptr;
        count = (count >= min_count || dims[i] >= min_count) ? min_count : count * dims[i];
    }
    return count >= min_count ? PyArray_BYTES(array) : nullptr;
}

int TypedArray::acquire() {
    PyObject* obj = value_.get();
    if (exports_like_ndarray(obj) && is_float64_vector(as_array(obj))) {
        length_ = PyArray_DIMS(as_array(obj))[0];
        return 0;
    }
    if (acquire_typed_view(obj, &view_) < 0) return -1;
    buffer_held_ = true;
    length_ = view_.shape[0];
    return 0;
}

void TypedArray::release() {
    length_ = 0;
    if (!buffer_held_) return;
    ExceptionSetAside keep;
    PyBuffer_Release(&view_);
    buffer_held_ = false;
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
    Ref old = std::exchange(value_, std::move(value));
    if (is_none() || acquire() == 0) return 0;
    // The new value failed validation: keep the old one, with its view.
    PyObject* failure = PyErr_GetRaisedException();
    value_ = std::move(old);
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
