#include "model/pickle.hpp"

#include "module/globals.hpp"

namespace velmorad {

namespace {

// Scaffold: the pickling entry points are filled in by the pickle support work.
PyObject* not_yet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "pickling of DelayBlock is not available yet");
    return nullptr;
}

PyCFunction as_cfunction(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace

PyObject* delay_block_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return not_yet(self, args, nargs, kwnames);
}
PyObject* delay_block_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return not_yet(self, args, nargs, kwnames);
}

PyMethodDef reduce_method_def = {"__reduce_cython__", as_cfunction(delay_block_reduce),
                                 METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef setstate_method_def = {"__setstate_cython__", as_cfunction(delay_block_setstate),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef unpickle_method_def = {"__pyx_unpickle_DelayBlock", as_cfunction(not_yet),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};

int setup_pickling(PyTypeObject*) { return 0; }

int set_type_dict_item(PyTypeObject* type, PyObject* name, PyObject* value) {
    if (PyDict_SetItem(type->tp_dict, name, value) < 0) return -1;
    PyType_Modified(type);
    PyObject* set_name = nullptr;
    if (_PyObject_LookupAttr(value, S(STR___set_name__), &set_name) < 0) return -1;
    if (set_name == nullptr) return 0;
    PyObject* args[] = {reinterpret_cast<PyObject*>(type), name};
    PyObject* result = PyObject_Vectorcall(set_name, args, 2, nullptr);
    Py_DECREF(set_name);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

}  // namespace velmorad
