// Pickle support of DelayBlock: the reduce and setstate methods, the
// module-level unpickle function that every stored pickle names, the internal
// state writer, and the import-time set-up that installs the methods under
// the pickle protocol's names.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velmorad {

// The layout checksum that every pickle of a block carries (made once at
// import as an int), and part of the stored pickle format.
inline constexpr std::int32_t PICKLE_CHECKSUM = 0x8db9110;

// Method definitions of the pickling entry points, each with the fast calling
// convention with keywords and no documentation.  The class's method table
// carries entries with the same names behind the entry guard; the function
// objects made at import are made from these, whose bodies are unguarded
// since a function object guards its calls itself.
PyObject* delay_block_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* delay_block_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
extern PyMethodDef reduce_method_def;    // "__reduce_cython__"
extern PyMethodDef setstate_method_def;  // "__setstate_cython__"
extern PyMethodDef unpickle_method_def;  // "__pyx_unpickle_DelayBlock"

// Moves the method-table entries __reduce_cython__ and __setstate_cython__ of
// `type` to __reduce__ and __setstate__, unless the class already customises
// pickling.  Run once at import.  0, or -1 with an exception set.
int setup_pickling(PyTypeObject* type);

// Stores `value` under `name` in the class's own dict, invalidates the type's
// method caches and calls `value.__set_name__(type, name)` when it has one.
// 0, or -1 with an exception set.
int set_type_dict_item(PyTypeObject* type, PyObject* name, PyObject* value);

}  // namespace velmorad
