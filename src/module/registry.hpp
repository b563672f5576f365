// The per-process registry of types that every module of this kind shares.
//
// The registry is a plain module in sys.modules under a name of this
// project's own (REGISTRY_MODULE_NAME), created empty by the first module
// that needs it.  A type is kept in its dict under the last dotted component
// of its name, so that modules built from the same runtime hand out objects
// of one type, and `type(f)` is the same for all of them.
#pragma once

#include <Python.h>

namespace velmorad {

// Carries the layout version of the shared types: a runtime whose objects
// are laid out differently must register under another name.
inline constexpr char REGISTRY_MODULE_NAME[] = "_velmorad_runtime_v1";

// The registered type of `spec`, or a new one made from it (with
// `metaclass`, or `type` when null, and `bases`) and registered with
// set-default semantics, so that whoever registered first wins.  A registered
// entry must be a type object and, when the type description gives an
// instance size, have exactly that size; otherwise TypeError.  A new reference, or null with
// an exception set.
PyTypeObject* fetch_shared_type(PyType_Spec* spec, PyTypeObject* metaclass, PyObject* bases);

}  // namespace velmorad
