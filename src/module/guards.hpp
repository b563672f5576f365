// Checks made while the module is imported: one interpreter per process, no
// re-initialisation, the Python version, NumPy's C-API, and the sizes of the
// types the module was built against.
#pragma once

#include <Python.h>

namespace velmorad {

// First thing the create function does: the first interpreter to import
// the module owns it.
// 0, or -1 with an exception set.
int check_interpreter();

enum class ReinitOutcome { proceed, already_complete, refused };
// First thing the exec function does, with the module being executed.
// `refused` leaves RuntimeError set.
ReinitOutcome check_reinitialisation(PyObject* module);

// A RuntimeWarning when the running Python is not 3.12.  0, or -1 when the
// warning was raised as an error.
int check_python_version();

// Binds NumPy's C-API table through NumPy's own import procedure.  0, or -1
// with ImportError set.
int bind_numpy_api();

enum class SizeCheck { warn, ignore };
// `module.type_name`, which must be a type at least `expected_size` bytes
// large.  A new reference, or null with an exception set.
PyTypeObject* import_type_with_size_check(PyObject* module, const char* module_name,
                                          const char* type_name, std::size_t expected_size,
                                          SizeCheck mode);

// Imports and size-checks `builtins.type` and fifteen NumPy types, and keeps
// numpy.ndarray in the process-wide record.  0, or -1 with an exception set.
int import_types();

}  // namespace velmorad
