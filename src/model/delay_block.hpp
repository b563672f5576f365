// The DelayBlock type: one first-order delay element of a plant simulation.
#pragma once

#include <Python.h>

namespace velmorad {

struct DelayBlockObject {
    PyObject_HEAD
    // The state vector, flow-weighted: a 56-entry float64 array that the
    // block made itself, or None before initialisation.  Owned.
    PyObject* x;
    // Time constant in days; stored as given, cleaned by the kernel per step.
    double T;
};

extern PyTypeObject DelayBlockType;

// The method definition of `step`, with the same content as the type's
// method-table entry; the `step` function object is made from it at import.
extern PyMethodDef step_method_def;

}  // namespace velmorad
