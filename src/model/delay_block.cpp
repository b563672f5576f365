#include "model/delay_block.hpp"

#include <cstdint>
#include <cstring>

#include <numpy/ndarraytypes.h>

#include "boundary/arguments.hpp"
#include "boundary/errors.hpp"
#include "boundary/lookup_memo.hpp"
#include "boundary/refs.hpp"
#include "boundary/typed_array.hpp"
#include "model/kernel.hpp"
#include "model/pickle.hpp"
#include "module/globals.hpp"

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

// The vectorcall entry of a callable, or null; PyVectorcall_Function without
// the call.
vectorcallfunc vectorcall_entry(PyObject* callable) {
    PyTypeObject* type = Py_TYPE(callable);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) return nullptr;
    vectorcallfunc entry;
    std::memcpy(&entry, reinterpret_cast<char*>(callable) + type->tp_vectorcall_offset,
                sizeof entry);
    return entry;
}

// np.<function>(argument, dtype=np.float64), with `np` and its attributes
// looked up as if afresh (see lookup_memo.hpp).  The keyword goes by name
// tuple rather than a dict: the callee receives the same call, without a
// dict built and unpacked on every step.
PyObject* call_numpy(NumpyAttribute function, PyObject* argument) {
    PyObject* callable;
    PyObject* float64;
    if (lookup_numpy_call(function, &callable, &float64) < 0) return nullptr;
    // Our own references: the call may run code that rebinds or deletes them.
    Ref hold_callable = Ref::steal(callable);
    Ref hold_float64 = Ref::steal(float64);
    PyObject* args[] = {argument, float64};
    PyObject* result;
    // NumPy's functions are built-in functions with the fast calling
    // convention: their implementation gets exactly these arguments.
    if (PyCFunction_CheckExact(callable) &&
        PyCFunction_GET_FLAGS(callable) == (METH_FASTCALL | METH_KEYWORDS)) {
        using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
        auto implementation = reinterpret_cast<FastWithKeywords>(
            reinterpret_cast<void (*)(void)>(PyCFunction_GET_FUNCTION(callable)));
        result = implementation(PyCFunction_GET_SELF(callable), args, 1,
                                delay_globals.dtype_keyword);
    } else {
        // Anything else through its vectorcall entry, as the interpreter
        // would call it.
        vectorcallfunc entry = vectorcall_entry(callable);
        if (entry == nullptr)
            return PyObject_Vectorcall(callable, args, 1, delay_globals.dtype_keyword);
        result = entry(callable, args, 1, delay_globals.dtype_keyword);
    }
    if (result == nullptr && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return result;
}
// A NumPy call's result bound to an array variable: the type test lets None
// through, but there is no array to read.  0, or -1 with TypeError set.
int require_array_result(PyObject* result, const char* call) {
    if (result != Py_None) return type_test(result, ndarray_type()) ? 0 : -1;
    PyErr_Format(PyExc_TypeError, "%s returned None", call);
    return -1;
}

bool is_double_aligned(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0;
}

// Misaligned data goes through aligned copies; kept out of line so that the
// ordinary call's stack frame stays small.
[[gnu::noinline]] void run_kernel_on_copies(char* x, const char* u, double T, double dt, char* y) {
    constexpr std::size_t BYTES = STATE_LENGTH * sizeof(double);
    double x_copy[STATE_LENGTH], u_copy[STATE_LENGTH], y_copy[STATE_LENGTH];
    std::memcpy(u_copy, u, BYTES);
    std::memcpy(x_copy, x, BYTES);
    delay_kernel(x_copy, u_copy, T, dt, y_copy);
    std::memcpy(x, x_copy, BYTES);
    std::memcpy(y, y_copy, BYTES);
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
    run_kernel_on_copies(x, u, T, dt, y);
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
    Ref converted = Ref::steal(call_numpy(NumpyAttribute::ascontiguousarray, initial));
    if (!converted) return fail_status(sites::init_contiguous);
    if (require_array_result(converted.get(), "np.ascontiguousarray(XINITTIME)") < 0)
        return fail_status(sites::init_contiguous);
    Ref state = Ref::steal(call_numpy(NumpyAttribute::zeros, delay_globals.int_state_length));
    if (!state) return fail_status(sites::init_zeros);
    if (require_array_result(state.get(), "np.zeros(56)") < 0) return fail_status(sites::init_zeros);
    // Both arrays are read only now that no more Python code runs before the
    // copy, so nothing can move their data in between.
    const char* values = contiguous_float64_data(converted.get(), STATE_ENTRIES, false);
    if (values == nullptr) {
        PyErr_SetString(PyExc_ValueError,
                        "np.ascontiguousarray(XINITTIME) must give a C-contiguous float64 array "
                        "of at least 56 values");
        return fail_status(sites::init_contiguous);
    }
    char* state_values = contiguous_float64_data(state.get(), STATE_ENTRIES, true);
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
    if (u.vector().length != STATE_ENTRIES) {
        raise_value_error(STR_msg_u_length);
        return nullptr;
    }

    *failed = &sites::step_contiguous;
    Ref converted = Ref::steal(call_numpy(NumpyAttribute::ascontiguousarray, u.value()));
    if (!converted || u.rebind(std::move(converted)) < 0 ||
        require_array_result(u.value(), "np.ascontiguousarray(u)") < 0)
        return nullptr;
    *failed = &sites::step_zeros;
    TypedArray y;
    Ref outlet = Ref::steal(call_numpy(NumpyAttribute::zeros, delay_globals.int_state_length));
    if (!outlet || y.bind(std::move(outlet)) < 0 || require_array_result(y.value(), "np.zeros(56)") < 0)
        return nullptr;

    // No Python code runs from here until the kernel has finished.  Every
    // call above (NumPy's, a subclass's __buffer__ or __release_buffer__)
    // may have resized, reshaped or retyped any of the three arrays in place,
    // so their layouts are read from their own fields now, all together, and
    // the kernel writes through exactly these pointers.
    PyTypeObject* ndarray = ndarray_type();
    const char* u_data = kernel_data(u.value(), ndarray, STATE_ENTRIES, false);
    if (u_data == nullptr) {
        *failed = &sites::step_contiguous;
        PyErr_SetString(PyExc_ValueError,
                        "np.ascontiguousarray(u) must give a C-contiguous float64 array of at "
                        "least 56 values");
        return nullptr;
    }
    char* y_data = kernel_data(y.value(), ndarray, STATE_ENTRIES, true);
    if (y_data == nullptr) {
        PyErr_SetString(PyExc_ValueError,
                        "np.zeros(56) must give a writable, C-contiguous float64 array of at "
                        "least 56 values");
        return nullptr;
    }
    *failed = &sites::step_state;
    Ref state = Ref::borrow(self->x);
    char* x_data = kernel_data(state.get(), ndarray, STATE_ENTRIES, true);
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
        type->tp_dealloc == delay_block_dealloc) {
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

PyMethodDef delay_block_methods[] = {
    {"step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(delay_block_step)),
     METH_FASTCALL | METH_KEYWORDS, step_doc},
    {"__reduce_cython__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(delay_block_reduce)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__setstate_cython__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(delay_block_setstate)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject make_delay_block_type() {
    const PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    PyTypeObject type{};
    type.ob_base = head[0];
    type.tp_name = "velmorad.delay.DelayBlock";
    type.tp_basicsize = sizeof(DelayBlockObject);
    type.tp_dealloc = delay_block_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    type.tp_doc = "\n    First-order delay on ASM2d states (mass-based).\n    ";
    type.tp_traverse = delay_block_traverse;
    type.tp_clear = delay_block_clear;
    type.tp_methods = delay_block_methods;
    type.tp_init = delay_block_init;
    type.tp_new = delay_block_new;
    return type;
}

}  // namespace

PyTypeObject DelayBlockType = make_delay_block_type();

PyMethodDef step_method_def = delay_block_methods[0];

}  // namespace velmorad
