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

// Borrowed references, kept alive by the watched dicts that hold them: a
// change to either dict clears `valid` before the old value can go.
struct NumpyLookupMemo {
    bool valid = false;
    PyObject* np = nullptr;
    PyObject* attributes[static_cast<int>(NumpyAttribute::count)] = {};
};
extern NumpyLookupMemo numpy_lookup_memo;

// The plain look-ups, which also record the memo when its proof holds.
int lookup_numpy_call_afresh(NumpyAttribute function, PyObject** callable, PyObject** float64);

// New references to `np.<function>` and `np.float64`, as looking up `np`,
// its attribute `function`, `np` again and its attribute `float64` would
// give them.  0, or -1 with the plain look-ups' exception set.
inline int lookup_numpy_call(NumpyAttribute function, PyObject** callable, PyObject** float64) {
    const NumpyLookupMemo& memo = numpy_lookup_memo;
    // A module's class can be reassigned (to a ModuleType subclass with its
    // own attribute rules); the memo holds only for an exact module.
    if (memo.valid && Py_IS_TYPE(memo.np, &PyModule_Type)) {
        *callable = Py_NewRef(memo.attributes[static_cast<int>(function)]);
        *float64 = Py_NewRef(memo.attributes[static_cast<int>(NumpyAttribute::float64)]);
        return 0;
    }
    return lookup_numpy_call_afresh(function, callable, float64);
}

}  // namespace velmorad
