#include "module/registry.hpp"

#include <cstring>

#include "common/refs.hpp"

namespace velmorad {

namespace {

// The key of a type in the registry: the last dotted component of its name.
const char* registry_key(const PyType_Spec* spec) {
    const char* dot = std::strrchr(spec->name, '.');
    return dot != nullptr ? dot + 1 : spec->name;
}

// 0 when `entry` may serve as the type of `spec`, else -1 with TypeError.
int check_registered(PyObject* entry, const PyType_Spec* spec) {
    if (!PyType_Check(entry)) {
        PyErr_Format(PyExc_TypeError,
                     "shared type %s in %s is not a type object (it is %.200s)",
                     registry_key(spec), REGISTRY_MODULE_NAME, Py_TYPE(entry)->tp_name);
        return -1;
    }
    const Py_ssize_t size = reinterpret_cast<PyTypeObject*>(entry)->tp_basicsize;
    if (spec->basicsize != 0 && size != spec->basicsize) {
        PyErr_Format(PyExc_TypeError,
                     "shared type %s in %s has the wrong size (%zd bytes, expected %d): "
                     "rebuild velmorad.delay",
                     registry_key(spec), REGISTRY_MODULE_NAME, size, spec->basicsize);
        return -1;
    }
    return 0;
}

PyTypeObject* checked(Ref entry, const PyType_Spec* spec) {
    if (check_registered(entry.get(), spec) < 0) return nullptr;
    return reinterpret_cast<PyTypeObject*>(entry.release());
}

}  // namespace

PyTypeObject* fetch_shared_type(PyType_Spec* spec, PyTypeObject* metaclass, PyObject* bases) {
    // Borrowed from sys.modules; held while the registry is used, since
    // anything that runs Python code could drop it from there.
    Ref registry = Ref::borrow(PyImport_AddModule(REGISTRY_MODULE_NAME));
    if (!registry) return nullptr;
    Ref dict = Ref::borrow(PyModule_GetDict(registry.get()));
    if (!dict) return nullptr;

    Ref entry = Ref::steal(PyMapping_GetItemString(dict.get(), registry_key(spec)));
    if (entry) return checked(std::move(entry), spec);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
    PyErr_Clear();

    Ref made = Ref::steal(PyType_FromMetaclass(metaclass, nullptr, spec, bases));
    if (!made) return nullptr;
    // The new type's own __name__ is the registry key.
    Ref key = Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(made.get())));
    if (!key) return nullptr;
    PyObject* present = PyDict_SetDefault(dict.get(), key.get(), made.get());
    if (present == nullptr) return nullptr;
    if (present == made.get()) return reinterpret_cast<PyTypeObject*>(made.release());
    // Registered by someone else in the meantime: theirs is used, ours dropped.
    return checked(Ref::borrow(present), spec);
}

}  // namespace velmorad
