/*
 * Adds traceback entries for native code and provides the raising, calling, name look-up and
 * exception matching that go with them. An entry is a frame built around an empty code object,
 * which comes from a cache shared by the whole process or is made and stored there. The pending
 * exception is set aside while these objects are created and put back before its traceback is
 * extended. Attribute look-up relies on the matching function to tell a missing attribute from
 * other failures.
 */
#include "boundary/errors.hpp"

#include <frameobject.h>

#include "boundary/code_cache.hpp"
#include "common/globals.hpp"

namespace velmorad {

namespace {

// Code objects of traceback entries, made once per failing statement and kept
// for the life of the process.  Written only with the interpreter lock held.
CodeCache traceback_code_cache;

PyCodeObject* cached_code(const char* function_name, int line, const char* file_name) {
    auto* code = static_cast<PyCodeObject*>(
        traceback_code_cache.lookup(line, function_name, file_name));
    // The cache keeps its own reference, so the caller gets a separate one; a miss passes null
    // through.
    Py_XINCREF(code);
    return code;
}

void remember_code(const char* function_name, int line, const char* file_name,
                   PyCodeObject* code) {
    void* displaced = nullptr;
    // The caller's reference stays its own: the cache takes one more for a code it stores, and
    // none when there was no memory.
    switch (traceback_code_cache.insert(line, function_name, file_name, code, &displaced)) {
        case CodeCache::Insertion::inserted:
            Py_INCREF(code);
            break;
        case CodeCache::Insertion::replaced:
            Py_INCREF(code);
            // The entry already holds the new code, so dropping the old one leaves no stale
            // pointer in the cache.
            Py_DECREF(static_cast<PyObject*>(displaced));
            break;
        case CodeCache::Insertion::not_cached:
            break;
    }
}

// A fresh empty code object for the entry.  The pending exception and its
// traceback are kept out of the way while it is made.
PyCodeObject* new_entry_code(const char* function_name, int line, const char* file_name) {
    // Takes the exception out of the thread state, so nothing is pending and the reference is
    // owned here.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* traceback = exc ? PyException_GetTraceback(exc) : nullptr;
    PyCodeObject* code = PyCode_NewEmpty(file_name, function_name, line);
    if (code == nullptr) {
        // The creation's own error replaces the one being reported.
        Py_XDECREF(exc);
        Py_XDECREF(traceback);
        return nullptr;
    }
    // The thread state takes over this reference, which keeps exc alive for the uses below.
    PyErr_SetRaisedException(exc);
    if (exc != nullptr) {
        PyObject* now = PyException_GetTraceback(exc);
        // PyException_SetTraceback rejects null, so None stands for the absence of a traceback.
        if (now != traceback) PyException_SetTraceback(exc, traceback ? traceback : Py_None);
        Py_XDECREF(now);
    }
    Py_XDECREF(traceback);
    return code;
}

bool is_builtin_like_function(PyObject* callable) {
    // The module's own function objects never pass here: each takes the fast
    // convention with keywords, never no argument or exactly one object, so
    // they are called through their vectorcall entry below.
    return PyCFunction_Check(callable);
}

// A call that bypasses the interpreter's own calling machinery, under its
// recursion guard and with its check that a failure left an exception.
template <typename Call>
PyObject* guarded_call(Call call) {
    // A refused entry has already set RecursionError and must not be paired with a leave.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = call();
    Py_LeaveRecursiveCall();
    if (result == nullptr && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return result;
}

// Passes no argument tuple, so it fits just two conventions: METH_NOARGS, with a null arg, and
// METH_O, with the sole argument.
PyObject* call_c_function_directly(PyObject* callable, PyObject* arg) {
    return guarded_call([&] {
        return PyCFunction_GET_FUNCTION(callable)(PyCFunction_GET_SELF(callable), arg);
    });
}

}  // namespace

void add_traceback_entry(const char* function_name, int line, const char* file_name) {
    PyCodeObject* code = line != 0 ? cached_code(function_name, line, file_name) : nullptr;
    if (code == nullptr) {
        code = new_entry_code(function_name, line, file_name);
        if (code == nullptr) return;
        if (line != 0) remember_code(function_name, line, file_name, code);
    }
    // The frame reports the code's first line, which is the entry's line.
    PyFrameObject* frame;
    {
        // Set aside so that an error from making the frame can be cleared without losing the one
        // being reported.
        PyObject* exc = PyErr_GetRaisedException();
        frame = PyFrame_New(PyThreadState_Get(), code, delay_globals.module_dict, nullptr);
        if (frame == nullptr) PyErr_Clear();  // no entry, and no error of our own
        PyErr_SetRaisedException(exc);
    }
    if (frame != nullptr) {
        // Extends the traceback of the pending exception, so it must come after the restore above.
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
    // Drops the reference obtained above; a cached code lives on through the cache's own.
    Py_DECREF(code);
}

void raise_exception(PyObject* exception) {
    if (PyExceptionInstance_Check(exception)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
        return;
    }
    if (PyExceptionClass_Check(exception)) {
        PyObject* instance = call_object(exception, nullptr, 0, nullptr);
        if (instance == nullptr) return;
        // A class's __new__ may return any object, so the result is checked before it is raised.
        if (PyExceptionInstance_Check(instance)) {
            PyErr_SetObject(exception, instance);
        } else {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R",
                         exception, reinterpret_cast<PyObject*>(Py_TYPE(instance)));
        }
        // PyErr_SetObject took its own reference, so the one from the call is released on both
        // branches.
        Py_DECREF(instance);
        return;
    }
    PyErr_SetString(PyExc_TypeError,
                    "raise: exception class must be a subclass of BaseException");
}

PyObject* call_object(PyObject* callable, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwargs) {
    // Without keywords, a direct C call is tried first, then vectorcall; a callable offering
    // neither falls through to the general routes.
    if (kwargs == nullptr) {
        if (nargs == 0 && is_builtin_like_function(callable) &&
            (PyCFunction_GET_FLAGS(callable) & METH_NOARGS))
            return call_c_function_directly(callable, nullptr);
        if (nargs == 1 && is_builtin_like_function(callable) &&
            (PyCFunction_GET_FLAGS(callable) & METH_O))
            return call_c_function_directly(callable, args[0]);
        if (PyVectorcall_Function(callable) != nullptr)
            return PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), nullptr);
    }
    if (nargs > 0) return PyObject_VectorcallDict(callable, args, static_cast<size_t>(nargs), kwargs);
    // Calls with positional arguments have returned by now, so the shared empty tuple serves as
    // the argument list.
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    // For a type without tp_call, PyObject_Call raises the usual "not callable" TypeError.
    if (call == nullptr) return PyObject_Call(callable, delay_globals.empty_tuple, kwargs);
    return guarded_call([&] { return call(callable, delay_globals.empty_tuple, kwargs); });
}

PyObject* get_attr_quiet(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    // The final 1 suppresses AttributeError inside the generic look-up, which saves creating an
    // exception just to clear it.
    if (type->tp_getattro == PyObject_GenericGetAttr)
        return _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
    PyObject* result = type->tp_getattro ? type->tp_getattro(obj, name) : PyObject_GetAttr(obj, name);
    if (result == nullptr && exception_matches(PyErr_Occurred(), PyExc_AttributeError))
        PyErr_Clear();
    return result;
}

PyObject* get_module_global(PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(delay_globals.module_dict, name);
    if (found != nullptr) return Py_NewRef(found);
    // An error from the dict look-up counts as a miss; clearing it lets the PyErr_Occurred test
    // below reflect the builtins look-up alone.
    PyErr_Clear();
    PyObject* builtin = get_attr_quiet(delay_globals.builtins, name);
    if (builtin == nullptr && !PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return builtin;
}

bool exception_matches(PyObject* exc_type, PyObject* cls) {
    if (exc_type == cls) return true;
    // A null exc_type matches no real class, so the result of PyErr_Occurred can be passed
    // unchecked.
    if (exc_type == nullptr || cls == nullptr) return false;
    if (PyTuple_Check(cls)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(cls);
        // Identity is tried on the whole tuple before any subtype test. IndexError against
        // (KeyError, LookupError) misses here, then matches LookupError in the second loop.
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyTuple_GET_ITEM(cls, i) == exc_type) return true;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(cls, i);
            if (PyExceptionClass_Check(exc_type) && PyExceptionClass_Check(item)) {
                if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(exc_type),
                                     reinterpret_cast<PyTypeObject*>(item)))
                    return true;
            } else if (PyErr_GivenExceptionMatches(exc_type, item)) {
                return true;
            }
        }
        return false;
    }
    if (PyExceptionClass_Check(exc_type) && PyExceptionClass_Check(cls))
        return PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(exc_type),
                                reinterpret_cast<PyTypeObject*>(cls));
    return PyErr_GivenExceptionMatches(exc_type, cls);
}

}  // namespace velmorad
