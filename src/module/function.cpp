#include "module/function.hpp"

#include <cstddef>

#include "common/entry_guard.hpp"
#include "common/globals.hpp"
#include "common/refs.hpp"
#include "module/registry.hpp"

namespace velmorad {

namespace {

using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct FunctionObject {
    PyObject_HEAD
    // The call entry of the object's kind (call_method or call_plain) behind
    // the entry guard.
    vectorcallfunc vectorcall;
    // Name, implementation, flags and documentation; static, not owned.
    PyMethodDef* def;
    // A method's extension type, whose instances alone it accepts as its
    // first argument; null for a plain function.
    PyTypeObject* method_of;
    // __name__, __qualname__, __module__ and __code__.  Set at creation and
    // never changed or cleared before the object goes, since calls and
    // repr read them.
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* code;
    // __globals__, the module namespace, which holds module-level functions
    // in turn: null once the collector has broken such a cycle.
    PyObject* globals;
    // __doc__ and __annotations__, each made on first access.
    PyObject* doc;
    PyObject* annotations;
    // Weak references to the object, as functions written in Python have.
    PyObject* weak_references;
};

FunctionObject* as_function(PyObject* obj) { return reinterpret_cast<FunctionObject*>(obj); }

FastWithKeywords implementation(const FunctionObject* f) {
    return reinterpret_cast<FastWithKeywords>(reinterpret_cast<void (*)(void)>(f->def->ml_meth));
}

// --- calls ------------------------------------------------------------------

// No recursion guard of its own, as the interpreter's fast calls of method
// descriptors have none: an implementation recurses only through Python code
// (a conversion slot, a NumPy call), and the interpreter guards every entry
// into Python code.
PyObject* run(const FunctionObject* f, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames) {
    return implementation(f)(self, args, nargs, kwnames);
}

// A method: args[0] is the instance, whether the call came through a bound
// method, `obj.meth(...)` or the class.  It is checked before the
// implementation reads any field of it.
PyObject* call_method(PyObject* callable, PyObject* const* args, size_t nargsf,
                      PyObject* kwnames) {
    const FunctionObject* f = as_function(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", f->qualname);
        return nullptr;
    }
    PyObject* self = args[0];
    if (!PyObject_TypeCheck(self, f->method_of)) {
        PyErr_Format(PyExc_TypeError,
                     "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object",
                     f->name, f->method_of->tp_name, Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return run(f, self, args + 1, nargs - 1, kwnames);
}

PyObject* call_plain(PyObject* callable, PyObject* const* args, size_t nargsf,
                     PyObject* kwnames) {
    return run(as_function(callable), nullptr, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// Every call of an implementation passes the entry guard once, here: the
// object's vectorcall entry is one of these two, and the generic call path
// goes on through the unguarded ones below the guard it has itself.
constexpr vectorcallfunc guarded_call_method = entry<call_method>;
constexpr vectorcallfunc guarded_call_plain = entry<call_plain>;

vectorcallfunc unguarded_call(const FunctionObject* f) {
    return f->method_of != nullptr ? call_method : call_plain;
}

// The generic call path, with a positional tuple and a keyword dict: the
// positional arguments and the dict's values go into one argument vector,
// the keys into a new key-names tuple in dict order, and the call goes on
// through the call entry of the object's kind.
PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) {
    const vectorcallfunc call = unguarded_call(as_function(callable));
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (kwargs != nullptr && !PyDict_Check(kwargs)) {
        PyErr_Format(PyExc_TypeError, "keyword arguments must be a dict, not %.200s",
                     Py_TYPE(kwargs)->tp_name);
        return nullptr;
    }
    const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return call(callable, &PyTuple_GET_ITEM(args, 0), nargs, nullptr);

    // One free slot in front (callees may use it, PY_VECTORCALL_ARGUMENTS_OFFSET),
    // the positional arguments, the keyword values, and the keys until they
    // move into the names tuple.  Nothing between reading the dict's size and
    // walking it runs Python code, so the walk fits the vector.
    PyObject** vector = PyMem_New(PyObject*, 1 + nargs + 2 * nkw);
    if (vector == nullptr) return PyErr_NoMemory();
    PyObject** positional = vector + 1;
    PyObject** values = positional + nargs;
    PyObject** keys = values + nkw;
    // Borrowed: the caller's tuple holds them for the whole call.
    for (Py_ssize_t i = 0; i < nargs; ++i) positional[i] = PyTuple_GET_ITEM(args, i);
    // Owned: the dict may change while the callee runs.
    Py_ssize_t taken = 0;
    bool keys_are_strings = true;
    {
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* value;
        while (taken < nkw && PyDict_Next(kwargs, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                keys_are_strings = false;
                break;
            }
            keys[taken] = Py_NewRef(key);
            values[taken] = Py_NewRef(value);
            ++taken;
        }
    }
    PyObject* result = nullptr;
    if (!keys_are_strings) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    } else if (PyObject* kwnames = PyTuple_New(taken)) {
        for (Py_ssize_t i = 0; i < taken; ++i) {
            PyTuple_SET_ITEM(kwnames, i, keys[i]);
            keys[i] = nullptr;
        }
        result = call(callable, positional,
                      static_cast<size_t>(nargs) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
        Py_DECREF(kwnames);
    }
    for (Py_ssize_t i = 0; i < taken; ++i) {
        Py_DECREF(values[i]);
        Py_XDECREF(keys[i]);
    }
    PyMem_Free(vector);
    return result;
}

// Through an instance a function binds to it; through the class (or with
// None) it stays itself, so that `DelayBlock.step` is the function object.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// --- attributes ---------------------------------------------------------------

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Pickled (and copied) by reference: the module and qualified name, which
// pickle resolves back to this very object.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(as_function(self)->qualname);
}

PyObject* get_doc(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (f->doc == nullptr) {
        if (f->def->ml_doc == nullptr) Py_RETURN_NONE;
        f->doc = PyUnicode_FromString(f->def->ml_doc);
        if (f->doc == nullptr) return nullptr;
    }
    return Py_NewRef(f->doc);
}

PyObject* get_globals(PyObject* self, void*) {
    PyObject* globals = as_function(self)->globals;
    return Py_NewRef(globals != nullptr ? globals : Py_None);
}

// No defaults and no annotations: inspect then reads the signature from the
// code object's argument names.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

// --- lifetime -----------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->method_of);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    return 0;
}

// Breaks cycles through the members that can hold the object again; the
// ones that calls read stay until deallocation.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->doc);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    if (f->weak_references != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->method_of);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->code);
    type->tp_free(self);
    Py_DECREF(type);
}

// --- the shared types -----------------------------------------------------------

PyMethodDef function_methods[] = {
    {"__reduce__", entry<function_reduce>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(FunctionObject, code), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weak_references),
     Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__doc__", entry<get_doc>, nullptr, nullptr, nullptr},
    {"__globals__", entry<get_globals>, nullptr, nullptr, nullptr},
    {"__defaults__", entry<get_none>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", entry<get_none>, nullptr, nullptr, nullptr},
    {"__annotations__", entry<get_annotations>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(entry<function_dealloc>)},
    {Py_tp_traverse, reinterpret_cast<void*>(entry<function_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(entry<function_clear>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<function_repr>)},
    {Py_tp_call, reinterpret_cast<void*>(entry<function_call>)},
    {Py_tp_descr_get, reinterpret_cast<void*>(entry<function_descr_get>)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

constexpr bool starts_with(const char* text, const char* prefix) {
    while (*prefix != '\0' && *text == *prefix) {
        ++text;
        ++prefix;
    }
    return *prefix == '\0' && *text == '.';
}

// The types live in the registry module, so that is their __module__.
constexpr char FUNCTION_TYPE_NAME[] = "_velmorad_runtime_v1.velmorad_function";
constexpr char METACLASS_NAME[] = "_velmorad_runtime_v1.velmorad_function_meta";
static_assert(starts_with(FUNCTION_TYPE_NAME, REGISTRY_MODULE_NAME));
static_assert(starts_with(METACLASS_NAME, REGISTRY_MODULE_NAME));

// Neither type can be instantiated or changed from Python: function objects
// are made only here, and calling the metaclass is refused.
PyType_Spec function_type_spec = {
    FUNCTION_TYPE_NAME,
    static_cast<int>(sizeof(FunctionObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// The metaclass keeps type's own tp_new and refuses in tp_init instead.
// A null tp_new (what Py_TPFLAGS_DISALLOW_INSTANTIATION gives) is called
// unchecked by type.__new__ whenever this metaclass is the most derived one
// of a new class's bases, as in type("X", (velmorad_function,), {}); with
// type's tp_new that call goes on to type's own checks, which refuse the
// function type as a base.  PyType_FromMetaclass takes no metaclass with a
// tp_new of its own, so the refusal of direct calls lives in tp_init: the
// class such a call makes is dropped before the caller sees it.
int metaclass_init(PyObject* self, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", Py_TYPE(self)->tp_name);
    return -1;
}

PyType_Slot metaclass_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(entry<metaclass_init>)},
    {0, nullptr},
};

PyType_Spec metaclass_spec = {
    METACLASS_NAME,
    0,  // the size of `type`
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    metaclass_slots,
};

// A registered function type of the right size may still come from
// somewhere else (a class made in Python, say): its objects are laid out
// and called as here only if it has the same call entry and collector
// support.
int check_function_layout(PyTypeObject* type) {
    constexpr unsigned long needed =
        Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    if ((type->tp_flags & needed) == needed && !(type->tp_flags & Py_TPFLAGS_BASETYPE) &&
        type->tp_vectorcall_offset == static_cast<Py_ssize_t>(offsetof(FunctionObject, vectorcall)))
        return 0;
    PyErr_Format(PyExc_TypeError,
                 "shared type velmorad_function in %s is not laid out as this runtime's "
                 "function type: rebuild velmorad.delay",
                 REGISTRY_MODULE_NAME);
    return -1;
}

}  // namespace

int init_function_types() {
    Ref metaclass = Ref::steal(reinterpret_cast<PyObject*>(fetch_shared_type(
        &metaclass_spec, nullptr, reinterpret_cast<PyObject*>(&PyType_Type))));
    if (!metaclass) return -1;
    Ref function_type = Ref::steal(reinterpret_cast<PyObject*>(fetch_shared_type(
        &function_type_spec, reinterpret_cast<PyTypeObject*>(metaclass.get()), nullptr)));
    if (!function_type) return -1;
    if (check_function_layout(reinterpret_cast<PyTypeObject*>(function_type.get())) < 0)
        return -1;
    Py_XSETREF(delay_globals.function_type,
               reinterpret_cast<PyTypeObject*>(function_type.release()));
    return 0;
}

PyObject* new_function(PyMethodDef* def, PyTypeObject* method_of, PyObject* name,
                       PyObject* qualname, PyObject* module_name, PyObject* globals,
                       PyObject* code) {
    FunctionObject* f = PyObject_GC_New(FunctionObject, delay_globals.function_type);
    if (f == nullptr) return nullptr;
    f->vectorcall = method_of != nullptr ? guarded_call_method : guarded_call_plain;
    f->def = def;
    f->method_of = reinterpret_cast<PyTypeObject*>(
        Py_XNewRef(reinterpret_cast<PyObject*>(method_of)));
    f->name = Py_NewRef(name);
    f->qualname = Py_NewRef(qualname);
    f->module = Py_NewRef(module_name);
    f->code = Py_NewRef(code);
    f->globals = Py_NewRef(globals);
    f->doc = nullptr;
    f->annotations = nullptr;
    f->weak_references = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace velmorad
