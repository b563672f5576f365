// What differs between the CPython releases the module is built for (3.12
// and 3.13), each difference decided here once, on PY_VERSION_HEX.
//
// Part of the base layer (src/common/): it includes nothing of the project.
// Facts of the headers (the version built for, the size of a type object)
// are read from the headers, never written down by hand.
#pragma once

#include <Python.h>

#include <cstddef>

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030E0000
#error "velmorad is built for CPython 3.12 and 3.13 only"
#endif

namespace velmorad::python {

// The release built for, any micro release: the high half of
// PY_VERSION_HEX, as Py_Version reads at run time.
constexpr unsigned long BUILT_FOR = static_cast<unsigned long>(PY_VERSION_HEX) & 0xFFFF0000UL;
constexpr int BUILT_FOR_MAJOR = PY_MAJOR_VERSION;
constexpr int BUILT_FOR_MINOR = PY_MINOR_VERSION;

// builtins.type's __basicsize__: every type object the interpreter makes
// from a class statement is a heap type (920 bytes on 3.12, 928 on 3.13).
constexpr std::size_t TYPE_OBJECT_SIZE = sizeof(PyHeapTypeObject);

// An attribute that may be missing: 1 and a new reference when found, 0 and
// null when not (no error set), -1 and null with the error set.  3.13 made
// the call public under a new name; 3.12 has only the underscored one.
inline int get_optional_attr(PyObject* object, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(object, name, result);
#else
    return _PyObject_LookupAttr(object, name, result);
#endif
}

}  // namespace velmorad::python
