#include "model/delay_block.hpp"

#include <cstdint>
#include <cstring>

#include <numpy/ndarraytypes.h>

#include "boundary/arguments.hpp"
#include "boundary/errors.hpp"
#include "boundary/numpy_calls.hpp"
#include "boundary/typed_array.hpp"
#include "common/aligned.hpp"
#include "common/entry_guard.hpp"
#include "common/globals.hpp"
#include "common/refs.hpp"
#include "model/kernel.hpp"
#include "model/pickle.hpp"

namespace velmorad {

namespace {

constexpr Py_ssize_t STATE_ENTRIES = static_cast<Py_ssize_t>(STATE_LENGTH);

DelayBlockObject* as_block(PyObject* self) { return reinterpret_cast<DelayBlockObject*>(self); }

// Raises ValueError with a message of the string table, creating the
// instance by calling the built-in ValueError type itself.
void raise_value_error(StringId message) {
    PyObject* text = S(message);
    Ref instance = Ref::steal(call_object(PyExc_ValueError, &text, 1, nullptr));
    if (instance) raise_exception(instance.get());
}

// A NumPy call's result once the type test has let it through: None passes
// that test, but there is no array to read.  0, or -1 with TypeError set.
int refuse_none(PyObject* result, const char* call) {
    if (result != Py_None) return 0;
    PyErr_Format(PyExc_TypeError, "%s returned None", call);
    return -1;
}

// The array type test of a NumPy call's result bound to no typed variable,
// then the refusal of None.  0, or -1 with TypeError set.
int require_array_result(PyObject* result, const char* call) {
    if (result != Py_None && !type_test(result, ndarray_type())) return -1;
    return refuse_none(result, call);
}

// Runs the kernel on raw array data.  NumPy arrays need not be aligned (a
// frombuffer view at an odd offset is a valid float64 array); the arithmetic
// is the same either way.
inline void run_kernel(char* x, const char* u, double T, double dt, char* y) {
    if (is_double_aligned(x) && is_double_aligned(u) && is_double_aligned(y)) {
        delay_kernel(reinterpret_cast<double*>(x), reinterpret_cast<const double*>(u), T, dt,
                     reinterpret_cast<double*>(y));
        return;
    }
    // Misaligned data goes through aligned copies.
    run_kernel_on_copies(&delay_kernel, x, u, T, dt, y);
}

const StringId init_parameter_names[] = {STR_XINITTIME, STR_T};
const ParameterList init_parameters{init_parameter_names, 2};
const StringId step_parameter_names[] = {STR_u, STR_dt};
const ParameterList step_parameters{step_parameter_names, 2};

// Body of __init__.  Everything that can fail comes before the block changes.
int init_body(DelayBlockObject* self, PyObject* initial, double T) {
    if (initial == Py_None) {
        PyErr_SetString(PyExc_TypeError, "XINITTIME must be an array of length 56, not None");
        return fail_status(sites::init_length);
    }
    auto* initial_array = reinterpret_cast<PyArrayObject*>(initial);
    if (PyArray_NDIM(initial_array) < 1 || PyArray_DIMS(initial_array)[0] != STATE_ENTRIES) {
        raise_value_error(STR_msg_XINITTIME_length);
        return fail_status(sites::init_length);
    }
    Ref converted = Ref::steal(numpy_ascontiguousarray(initial));
    if (!converted) return fail_status(sites::init_contiguous);
    if (require_array_result(converted.get(), "np.ascontiguousarray(XINITTIME)") < 0)
        return fail_status(sites::init_contiguous);
    Ref state = Ref::steal(numpy_state_zeros());
    if (!state) return fail_status(sites::init_zeros);
    if (require_array_result(state.get(), "np.zeros(56)") < 0) return fail_status(sites::init_zeros);
    // Both arrays are read only now that no more Python code runs before the
    // copy, so nothing can move their data in between.
    const char* values = contiguous_float64_data(as_array(converted.get()), STATE_ENTRIES, false);
    if (values == nullptr) {
        PyErr_SetString(PyExc_ValueError,
                        "np.ascontiguousarray(XINITTIME) must give a C-contiguous float64 array "
                        "of at least 56 values");
        return fail_status(sites::init_contiguous);
    }
    char* state_values = contiguous_float64_data(as_array(state.get()), STATE_ENTRIES, true);
    if (state_values == nullptr) {
        PyErr_SetString(PyExc_ValueError,
                        "np.zeros(56) must give a writable, C-contiguous float64 array of at "
                        "least 56 values");
        return fail_status(sites::init_zeros);
    }
    // Only now does the block change.
    PyObject* previous = self->x;
    self->x = state.release();
    self->T = T;
    std::memmove(state_values, values, STATE_LENGTH * sizeof(double));
    Py_XDECREF(previous);
    return 0;
}

int delay_block_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    ArgumentSlots<2> slots;
    if (bind_arguments(args, kwargs, init_parameters, slots.values, "__init__") < 0)
        return fail_status(sites::init_arguments);
    const double T = to_double(slots[1]);
    if (T == -1.0 && PyErr_Occurred()) return fail_status(sites::init_convert_T);
    if (!check_argument_type(slots[0], ndarray_type(), "XINITTIME", true)) return -1;
    return init_body(as_block(self), slots[0], T);
}

// Body of step.  Returns the outlet, or null with *failed naming where it
// failed; the views are released before the caller adds the traceback entry.
PyObject* step_body(DelayBlockObject* self, PyObject* inlet, double dt, const Site** failed) {
    TypedArray u{Ref::borrow(inlet)};
    if (!u.is_none() && u.acquire() < 0) {
        *failed = &sites::step_view_u;
        return nullptr;
    }
    *failed = &sites::step_length;
    if (u.is_none()) {
        PyErr_SetString(PyExc_TypeError, "u must be an array of length 56, not None");
        return nullptr;
    }
    if (u.length() != STATE_ENTRIES) {
        raise_value_error(STR_msg_u_length);
        return nullptr;
    }

    // The type tests of bind and rebind leave None to be refused.  Where the
    // conversion is known to give u itself and run no Python code, binding
    // its result would re-read the view just validated: u stays as it is
    // (382 against 394 ns a step when u is bound again; bench/step.py, best
    // of 5 interleaved runs).
    *failed = &sites::step_contiguous;
    const int gives_u = ascontiguousarray_gives_argument(u.value());
    if (gives_u < 0) return nullptr;
    if (gives_u == 0) {
        Ref converted = Ref::steal(numpy_ascontiguousarray(u.value()));
        if (!converted || u.rebind(std::move(converted)) < 0 ||
            refuse_none(u.value(), "np.ascontiguousarray(u)") < 0)
            return nullptr;
    }
    *failed = &sites::step_zeros;
    TypedArray y;
    Ref outlet = Ref::steal(numpy_state_zeros());
    if (!outlet || y.bind(std::move(outlet)) < 0 || refuse_none(y.value(), "np.zeros(56)") < 0)
        return nullptr;

    // No Python code runs from here until the kernel has finished.  Every
    // call above (NumPy's, a subclass's __buffer__ or __release_buffer__)
    // may have resized, reshaped or retyped any of the three arrays in place,
    // so their layouts are read from their own fields now, all together, and
    // the kernel writes through exactly these pointers.
    const char* u_data = contiguous_float64_data(as_array(u.value()), STATE_ENTRIES, false);
    if (u_data == nullptr) {
        *failed = &sites::step_contiguous;
        PyErr_SetString(PyExc_ValueError,
                        "np.ascontiguousarray(u) must give a C-contiguous float64 array of at "
                        "least 56 values");
        return nullptr;
    }
    char* y_data = contiguous_float64_data(as_array(y.value()), STATE_ENTRIES, true);
    if (y_data == nullptr) {
        PyErr_SetString(PyExc_ValueError,
                        "np.zeros(56) must give a writable, C-contiguous float64 array of at "
                        "least 56 values");
        return nullptr;
    }
    *failed = &sites::step_state;
    Ref state = Ref::borrow(self->x);
    char* x_data = PyObject_TypeCheck(state.get(), ndarray_type())
                       ? contiguous_float64_data(as_array(state.get()), STATE_ENTRIES, true)
                       : nullptr;
    if (x_data == nullptr) {
        if (state.get() == Py_None)
            PyErr_SetString(PyExc_ValueError,
                            "DelayBlock has no state: initialise it with XINITTIME and T first");
        else
            PyErr_SetString(PyExc_ValueError,
                            "DelayBlock state must be a writable, C-contiguous float64 array of "
                            "at least 56 values");
        return nullptr;
    }
    run_kernel(x_data, u_data, self->T, dt, y_data);
    return y.take_value();
}

PyObject* delay_block_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    // `self` is a block: both ways in, the step function object and the
    // interpreter's method descriptor it replaces at import, refuse anything
    // else before calling this.
    ArgumentSlots<2> slots;
    if (bind_arguments(args, nargs, kwnames, step_parameters, slots.values, "step") < 0)
        return fail(sites::step_arguments);
    const double dt = to_double(slots[1]);
    if (dt == -1.0 && PyErr_Occurred()) return fail(sites::step_convert_dt);
    if (!check_argument_type(slots[0], ndarray_type(), "u", true)) return nullptr;
    const Site* failed = nullptr;
    PyObject* outlet = step_body(as_block(self), slots[0], dt, &failed);
    return outlet != nullptr ? outlet : fail(*failed);
}

PyObject* delay_block_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)
                         ? PyBaseObject_Type.tp_new(type, delay_globals.empty_tuple, nullptr)
                         : type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_block(self)->x = Py_NewRef(Py_None);
    return self;
}

int delay_block_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_block(self)->x);
    return 0;
}

int delay_block_clear(PyObject* self) {
    PyObject* previous = as_block(self)->x;
    as_block(self)->x = Py_NewRef(Py_None);
    Py_XDECREF(previous);
    return 0;
}

void delay_block_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_finalize != nullptr && !PyObject_GC_IsFinalized(self) &&
        type->tp_dealloc == entry<delay_block_dealloc>) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    }
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_block(self)->x);
    type->tp_free(self);
}

const char step_doc[] =
    "\n"
    "        Advance the delay block by dt [days].\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        u : (56,) float64 array\n"
    "            Inlet 56-state ASM2d vector.\n"
    "        dt : float\n"
    "            Time step [days].\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        y : (56,) ndarray\n"
    "            Delayed outlet vector.\n"
    "        ";

PyCFunction as_cfunction(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// The type's own method table, from which readying the type makes the
// interpreter's method descriptors (__reduce__ and __setstate__ stay such
// descriptors after setup_pickling moves them), so each entry is guarded.
PyMethodDef delay_block_methods[] = {
    {"step", as_cfunction(entry<delay_block_step>), METH_FASTCALL | METH_KEYWORDS, step_doc},
    {"__reduce_cython__", as_cfunction(entry<delay_block_reduce>), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"__setstate_cython__", as_cfunction(entry<delay_block_setstate>),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject make_delay_block_type() {
    const PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    PyTypeObject type{};
    type.ob_base = head[0];
    type.tp_name = "velmorad.delay.DelayBlock";
    type.tp_basicsize = sizeof(DelayBlockObject);
    type.tp_dealloc = entry<delay_block_dealloc>;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    // The interpreter takes a leading "DelayBlock(...)\n--\n\n" off a static
    // type's documentation: the rest is __doc__ and the parenthesis is
    // __text_signature__, which inspect.signature(DelayBlock) reads.
    type.tp_doc =
        "DelayBlock(XINITTIME, T)\n--\n\n"
        "\n    First-order delay on ASM2d states (mass-based).\n    ";
    type.tp_traverse = entry<delay_block_traverse>;
    type.tp_clear = entry<delay_block_clear>;
    type.tp_methods = delay_block_methods;
    type.tp_init = entry<delay_block_init>;
    type.tp_new = entry<delay_block_new>;
    return type;
}

}  // namespace

PyTypeObject DelayBlockType = make_delay_block_type();

// The same as the table's entry, but with the unguarded body: the function
// object made from it guards its calls itself.
PyMethodDef step_method_def = {"step", as_cfunction(delay_block_step),
                               METH_FASTCALL | METH_KEYWORDS, step_doc};

}  // namespace velmorad
