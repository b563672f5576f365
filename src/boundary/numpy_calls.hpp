// The two NumPy calls that the block's methods make,
//   np.ascontiguousarray(a, dtype=np.float64) and np.zeros(n, dtype=np.float64),
// with `np` (a module-level name) and its attributes looked up as if afresh
// at every call.
//
// A memo of those look-ups answers only while it can prove that fresh
// look-ups would give the very same objects and run no Python code:
//   - `np` was found in the module namespace itself (builtins, the fall-back,
//     is then not consulted), it is an exact module object, and the three
//     attributes were found in its own dict;
//   - both dicts, the module namespace and np's, hold exact str keys only, so
//     that no look-up by an interned name compares a key with __eq__ (a key
//     of any other type could change its answer without a dict change);
//   - no watched dict has changed since (dictionary watchers report every
//     insertion, change and deletion before it happens, and each clears the
//     memo, so the proof is made again at the next call).
// Anything else takes the plain look-ups, with their exceptions.
//
// Under that proof, when the memoised functions are NumPy's own (the
// built-in functions of its core module, known by their C implementation)
// and `float64` is NumPy's float64 type, a call whose outcome is known is not
// made through Python:
//   - np.ascontiguousarray returns its argument itself for an exact ndarray
//     that is one-dimensional, C-contiguous, aligned and of the canonical
//     float64 dtype, so such an argument is the result;
//   - np.zeros is NumPy's C-API allocation of a zero-filled C-order array of
//     that dtype, made here by the same C-API function.
// Every other call goes through PyObject_Vectorcall, as Python would make it.
#pragma once

#include <Python.h>

namespace velmorad {

// Remembers NumPy's own float64 dtype and the C implementations of its core
// module's `ascontiguousarray` and `zeros`, after the import has bound
// NumPy's C-API.  Raises nothing: where they cannot be found, every call is
// made through Python.
void remember_numpy_functions();

// Whether np.ascontiguousarray(argument, dtype=np.float64) is known to
// return `argument` itself, without running Python code, for a caller that
// then leaves the call out: 1 when it is (and the call's recursion check has
// passed), 0 when the call must be made, -1 with RecursionError set where
// the call would have raised it.
int ascontiguousarray_gives_argument(PyObject* argument);

// np.ascontiguousarray(argument, dtype=np.float64).  A new reference, or null
// with the exception of the look-ups or of the call.
PyObject* numpy_ascontiguousarray(PyObject* argument);

// np.zeros(56, dtype=np.float64), with the module's integer constant 56: the
// state array of __init__ and the outlet of step.  The same.
PyObject* numpy_state_zeros();

}  // namespace velmorad
