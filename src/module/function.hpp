// The function objects through which Python reaches the module's functions.
//
// A function object carries one method definition (the fast calling
// convention with keywords) together with what introspection, pickling and
// documentation tools read: `__name__`, `__qualname__`, `__module__`,
// `__doc__`, `__globals__` and `__code__` (a code object that holds only the
// argument names and source lines).  It is called through its vectorcall
// entry; no tuple or dict is built on a call with positional arguments or a
// key-names tuple.  Both ways in, the vectorcall entry and the generic call
// slot, pass the entry guard (common/entry_guard.hpp) once before the
// implementation runs, so implementations are not guarded themselves.
//
// Two kinds exist:
// - a method of an extension type: the first argument is the instance, and
//   it must be an instance of that type (checked before the implementation
//   runs, so a call through the class with anything else is refused);
// - a plain function: every argument goes to the implementation.
// Fetched through an instance, a function object binds to it as a method;
// fetched through a class it stays itself.  Its type is shared through the
// per-process registry (registry.hpp).
#pragma once

#include <Python.h>

namespace velmorad {

// At import: the shared metaclass, then the shared function type, which goes
// into delay_globals.  0, or -1 with an exception set.
int init_function_types();

// A new function object of the shared type (init_function_types() has run).
// `method_of` is the extension type for a method, or null for a plain
// function; `def` must use METH_FASTCALL | METH_KEYWORDS and outlive the
// object, and its implementation may throw (the object's guard catches it);
// `globals` is the module namespace.  A new reference, or null with
// an exception set.
PyObject* new_function(PyMethodDef* def, PyTypeObject* method_of, PyObject* name,
                       PyObject* qualname, PyObject* module_name, PyObject* globals,
                       PyObject* code);

}  // namespace velmorad
