// Failure reporting and the small services that bodies use around failures
// and name look-ups.
#pragma once

#include <Python.h>

#include "common/sites.hpp"

namespace velmorad {

// Adds a traceback entry for the pending exception, as if `function_name`
// were a Python frame at `line` of `file_name`.  Raises nothing of its own,
// except that a failure to make the code object replaces the exception.
void add_traceback_entry(const char* function_name, int line, const char* file_name);

// Reports a failure at `site` and returns the object-result failure value, so
// that a body reads `return fail(sites::step_length);`.
inline PyObject* fail(const Site& site) {
    add_traceback_entry(site.function, site.line, site.file);
    return nullptr;
}
// The same for functions returning an int status.
inline int fail_status(const Site& site) {
    add_traceback_entry(site.function, site.line, site.file);
    return -1;
}

// Raises an exception instance, or an exception class by calling it.
void raise_exception(PyObject* exception);

// Calls `callable` with `nargs` positional arguments and an optional keyword
// dict.  A new reference, or null with an exception set.
PyObject* call_object(PyObject* callable, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwargs);

// The attribute, or null with no exception when it is missing, or null with
// an exception for any other failure.
PyObject* get_attr_quiet(PyObject* obj, PyObject* name);

// Looks `name` up in the module namespace, then in builtins; NameError when
// both miss.  A new reference, or null with an exception set.
PyObject* get_module_global(PyObject* name);

// True when the exception type `exc_type` matches the class `cls`, or one of
// the classes of a tuple `cls`.
bool exception_matches(PyObject* exc_type, PyObject* cls);

}  // namespace velmorad
