// The one guard every entry point from the interpreter goes through.
//
// No C++ exception may unwind into the interpreter: it is C, and an
// exception that leaves a function called from C ends the process
// (std::terminate).  `entry<f>` is `f` with the same signature, wrapped so
// that whatever f throws becomes a Python exception:
//   - std::bad_alloc (a vector, a string, a thread that could not grow)
//     becomes MemoryError, as a failed allocation of the interpreter does;
//   - any other exception becomes RuntimeError, with its message.
// The wrapper then returns what the slot's convention calls a failure:
// null for an object, -1 for a status.  A `void` slot (a destructor) cannot
// report, so the exception goes to sys.unraisablehook.
//
// Bodies are written to change nothing they own before their last
// allocation, so an exception leaves the object as it was.
//
// Part of the base layer: includes nothing of the project but the
// interpreter-free half of the guard (exception_barrier.hpp).
#pragma once

#include <Python.h>

#include "common/exception_barrier.hpp"

namespace velmorad {

namespace detail {

// What the guard makes of a stopped exception: the Python exception that
// stands for it.
struct PythonReport {
    static void no_memory() noexcept { PyErr_NoMemory(); }
    static void exception(const char* what) noexcept {
        PyErr_Format(PyExc_RuntimeError, "unexpected C++ exception: %.500s", what);
    }
    static void unknown() noexcept {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception of an unknown type");
    }
    static void unreported() noexcept { PyErr_WriteUnraisable(nullptr); }
};

}  // namespace detail

// `entry<f>`: f behind the guard, for a slot, a method table or a callback.
template <auto Body>
inline constexpr auto entry = barrier<Body, detail::PythonReport>;

}  // namespace velmorad
