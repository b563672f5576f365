// The import's check of VELMORAD_KERNEL, shared by both modules: a value
// that names no variant this processor runs refuses the import with one
// ImportError line (the variable, its value, the variants that run here),
// rather than leave the user timing a variant other than the one named.
#pragma once

#include <Python.h>

#include "model/kernel.hpp"

namespace velmorad {

// 0, or -1 with ImportError set.
inline int refuse_unrunnable_kernel_variant() {
    char message[512];
    if (!kernel_environment_problem(message, sizeof message)) return 0;
    PyErr_SetString(PyExc_ImportError, message);
    return -1;
}

}  // namespace velmorad
