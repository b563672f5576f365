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
// Part of the base layer: includes nothing of the project.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>

namespace velmorad {

// Sets the Python exception that stands for the C++ exception being
// handled.  Called only inside a catch block.
inline void raise_from_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_RuntimeError, "unexpected C++ exception: %.500s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception of an unknown type");
    }
}

namespace detail {

template <auto Body>
struct Entry;

template <class R, class... A, R (*Body)(A...)>
struct Entry<Body> {
    static R call(A... args) noexcept {
        try {
            return Body(args...);
        } catch (...) {
            raise_from_current_exception();
            if constexpr (std::is_void_v<R>) {
                PyErr_WriteUnraisable(nullptr);
            } else if constexpr (std::is_pointer_v<R>) {
                return nullptr;
            } else {
                return static_cast<R>(-1);
            }
        }
    }
};

}  // namespace detail

// `entry<f>`: f behind the guard, for a slot or a method table.
template <auto Body>
inline constexpr auto entry = &detail::Entry<Body>::call;

}  // namespace velmorad
