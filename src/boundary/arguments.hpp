// Binding of positional and keyword arguments to a fixed parameter list,
// numeric conversions, and the type checks of array and tuple parameters.
#pragma once

#include <Python.h>

#include <cstdint>

#include "common/globals.hpp"

namespace velmorad {

// A parameter list: string-table ids of the names, in declaration order.
// Every parameter is required and may be given by position or keyword.
struct ParameterList {
    const StringId* names;
    Py_ssize_t count;
};

// Value slots of one call, each empty or holding a new reference; released
// when the call ends, on every path.
template <Py_ssize_t N>
struct ArgumentSlots {
    PyObject* values[N] = {};
    ArgumentSlots() = default;
    ArgumentSlots(const ArgumentSlots&) = delete;
    ArgumentSlots& operator=(const ArgumentSlots&) = delete;
    ~ArgumentSlots() {
        for (PyObject* v : values) Py_XDECREF(v);
    }
    PyObject* operator[](Py_ssize_t i) const { return values[i]; }
};

// Vectorcall form with keywords or a wrong count; see bind_arguments.
int bind_arguments_general(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           const ParameterList& params, PyObject** values,
                           const char* function_name);

// Vectorcall form: `args[0..nargs)` positional, then the values of the names
// in `kwnames` (a tuple, or null).  0, or -1 with an exception set.  The
// common call, all positional, is decided inline by one comparison (382
// against 388 ns a step through bind_arguments_general alone, 397 against
// 408 ns in an earlier set; bench/step.py, best of 5 interleaved runs).
inline int bind_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          const ParameterList& params, PyObject** values,
                          const char* function_name) {
    if (kwnames == nullptr && nargs == params.count) {
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = Py_NewRef(args[i]);
        return 0;
    }
    return bind_arguments_general(args, nargs, kwnames, params, values, function_name);
}

// Tuple-and-dict form, as the initialiser slot receives its arguments.
int bind_arguments(PyObject* args, PyObject* kwargs, const ParameterList& params,
                   PyObject** values, const char* function_name);

// Float conversion: exact floats are read directly.  -1.0 with an exception
// pending signals failure.
inline double to_double(PyObject* obj) {
    return PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
}

// Integer conversion to a signed 32-bit value: ints and int subclasses
// directly, anything else through its __int__.  -1 with an exception pending
// signals failure.
std::int32_t to_int32(PyObject* obj);

// Count refusal of an entry point that takes no parameters: always -1 with
// TypeError set.
int reject_positional(const char* function_name, Py_ssize_t given);

// Refuses the first keyword of a call to an entry point without parameters:
// `kwnames` is a key-names tuple, or `kwargs` a dict.  Always -1 with
// TypeError set.
int reject_keywords(const char* function_name, PyObject* kwnames, PyObject* kwargs);

// Parameter type check: None passes, as does an instance of `expected` (or of
// a subclass when `allow_subclass`).  1, or 0 with TypeError set.
int check_argument_type(PyObject* obj, PyTypeObject* expected, const char* parameter_name,
                        bool allow_subclass);

// Value type test before a non-None value is bound to a variable of a class
// type.  1, or 0 with TypeError set.
int type_test(PyObject* obj, PyTypeObject* type);

// Exact value test against a built-in type (its subclasses and None refused).
// 1, or 0 with TypeError set.
int exact_type_test(PyObject* obj, PyTypeObject* type);

}  // namespace velmorad
