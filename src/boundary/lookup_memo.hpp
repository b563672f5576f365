// A memo of the look-ups `np` (a module-level name) and `np.<attribute>`
// that the block's methods make on every call.
//
// The memo answers only while it can prove that a fresh look-up would give
// the very same objects: `np` was found in the module namespace itself, it
// is an exact module object, the attributes were found in its own dict, and
// no watched dict has changed since (dictionary watchers report every
// change to the module namespace and to np's namespace before it happens).
// Anything else takes the plain look-ups, with their exceptions.
#pragma once

#include <Python.h>

#include "module/globals.hpp"

namespace velmorad {

// The attributes of `np` that the memo keeps.
enum class NumpyAttribute : int { ascontiguousarray, zeros, float64, count };

// New references to `np.<function>` and `np.float64`, as looking up `np`,
// its attribute `function`, `np` again and its attribute `float64` would
// give them.  0, or -1 with the plain look-ups' exception set.
int lookup_numpy_call(NumpyAttribute function, PyObject** callable, PyObject** float64);

}  // namespace velmorad
