// Owned references to Python objects.
//
// `Ref` owns exactly one strong reference (or none).  It is move-only and
// never converts to PyObject* implicitly: `get()` borrows, `release()` hands
// the reference over to the caller.  With it an error path is a plain
// `return`, and nothing is released twice or forgotten.
//
// Part of the base layer (src/common/), with sites.hpp and globals.hpp:
// every folder may include it, and it includes nothing of the project.
#pragma once

#include <Python.h>

#include <utility>

namespace velmorad {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    // Takes over a new reference (the result of a call that returns one).
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    // Takes a reference of its own to a borrowed object.
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    void reset() noexcept { Py_CLEAR(obj_); }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// Holds the pending exception aside for the lifetime of the guard and puts it
// back, unchanged, when the guard ends.  Used while buffer views are released
// on a failure path, so that releasing cannot disturb the error being reported.
class ExceptionSetAside {
public:
    ExceptionSetAside() noexcept : exc_(PyErr_GetRaisedException()) {}
    ExceptionSetAside(const ExceptionSetAside&) = delete;
    ExceptionSetAside& operator=(const ExceptionSetAside&) = delete;
    ~ExceptionSetAside() { PyErr_SetRaisedException(exc_); }

private:
    PyObject* exc_;
};

}  // namespace velmorad
