// The module definition of velmorad.delay and its import sequence.
//
// Multi-phase initialisation: PyInit_delay hands out the definition, the
// create slot builds the module object from the import spec, and the exec
// slot fills it.  Everything the exec makes lives in `delay_globals` for the
// life of the process; a second import, or a reload, finds the module
// complete and runs nothing again.

#include <Python.h>

#include "boundary/errors.hpp"
#include "boundary/numpy_calls.hpp"
#include "common/entry_guard.hpp"
#include "common/globals.hpp"
#include "common/refs.hpp"
#include "common/sites.hpp"
#include "model/delay_block.hpp"
#include "model/kernel_environment.hpp"
#include "model/pickle.hpp"
#include "module/code_objects.hpp"
#include "module/function.hpp"
#include "module/guards.hpp"

namespace velmorad {

namespace {

// Copies one attribute of the import spec into the module's dict.  A missing
// attribute is skipped.  0, or -1 with an exception set.
int copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from, const char* to,
                        bool store_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (value.get() == Py_None && !store_none) return 0;
    return PyDict_SetItemString(module_dict, to, value.get());
}

PyObject* delay_module_create(PyObject* spec, PyModuleDef*) {
    if (check_interpreter() < 0) return nullptr;
    if (delay_globals.module_object != nullptr) return Py_NewRef(delay_globals.module_object);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    name.reset();
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0)
        return nullptr;
    return module.release();
}

// Makes the module reachable as sys.modules["velmorad.delay"] even when it
// was loaded under another name; an existing entry is left alone.
int register_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemWithError(modules, S(STR_velmorad_delay));
    if (existing != nullptr) return 0;
    if (PyErr_Occurred()) return -1;
    return PyDict_SetItem(modules, S(STR_velmorad_delay), module);
}

// The `numpy` module, from sys.modules when it is there.  A new reference.
PyObject* import_numpy() {
    PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), S(STR_numpy));
    if (found != nullptr) return Py_NewRef(found);
    if (PyErr_Occurred()) return nullptr;
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return nullptr;
    return PyImport_ImportModuleLevelObject(S(STR_numpy), delay_globals.module_dict,
                                            locals.get(), nullptr, 0);
}

// The module's functions as function objects: the three methods go into
// DelayBlock's namespace, the unpickling function into the module's.
struct FunctionRow {
    FunctionId id;
    PyMethodDef* def;
    bool is_method;
    StringId name;
    StringId qualname;
    const Site* site;  // where a failure to make or store it is reported
};

const FunctionRow function_rows[] = {
    {FN_step, &step_method_def, true, STR_step, STR_DelayBlock_step, &sites::import_step},
    {FN_reduce_cython, &reduce_method_def, true, STR___reduce_cython__,
     STR_DelayBlock___reduce_cython__, &sites::import_reduce},
    {FN_setstate_cython, &setstate_method_def, true, STR___setstate_cython__,
     STR_DelayBlock___setstate_cython__, &sites::import_setstate},
    {FN_unpickle, &unpickle_method_def, false, STR___pyx_unpickle_DelayBlock,
     STR___pyx_unpickle_DelayBlock, &sites::import_unpickle},
};

int install_function(const FunctionRow& row) {
    PyTypeObject* owner = row.is_method ? &DelayBlockType : nullptr;
    PyObject* function = new_function(row.def, owner, S(row.name), S(row.qualname),
                                      S(STR_velmorad_delay), delay_globals.module_dict,
                                      delay_globals.code_objects[row.id]);
    if (function == nullptr) return -1;
    // The namespace it goes into holds it; the record does not.
    Ref held = Ref::steal(function);
    if (row.is_method) return set_type_dict_item(&DelayBlockType, S(row.name), function);
    return PyDict_SetItem(delay_globals.module_dict, S(row.name), function);
}

// The steps after the constant texts exist.  0, or -1 with the exception set
// and `*failed` naming the traceback entry.
int exec_bound_steps(PyObject* module, const Site** failed) {
    *failed = &sites::import_guards;
    // NumPy's C-API, bound only to prove that this NumPy fits the build.
    if (bind_numpy_api() < 0) return -1;
    // The shared function type, from the per-process registry.
    if (init_function_types() < 0) return -1;
    // sys.modules["velmorad.delay"], whatever name the module was loaded as.
    if (register_in_sys_modules(module) < 0) return -1;
    // The code objects that the function objects show as `__code__`.
    if (init_code_objects() < 0) return -1;
    // DelayBlock readied and published as a module attribute.
    if (PyType_Ready(&DelayBlockType) < 0) return -1;
    if (PyObject_SetAttr(module, S(STR_DelayBlock), reinterpret_cast<PyObject*>(&DelayBlockType)) < 0)
        return -1;
    // __reduce__ and __setstate__ in place for the pickle machinery.
    if (setup_pickling(&DelayBlockType) < 0) return -1;
    // builtins.type and NumPy's types, checked against their sizes in the headers.
    if (import_types() < 0) return -1;
    // `np`, the name the methods look NumPy up by at every call.
    *failed = &sites::import_numpy;
    {
        Ref numpy = Ref::steal(import_numpy());
        if (!numpy || PyDict_SetItem(delay_globals.module_dict, S(STR_np), numpy.get()) < 0)
            return -1;
    }
    remember_numpy_functions();
    // The function objects.  Readying the type made plain method entries of its
    // method table; `step` is replaced, and the two pickling names come back
    // as function objects after setup_pickling moved theirs.
    for (const FunctionRow& row : function_rows) {
        *failed = row.site;
        if (install_function(row) < 0) return -1;
    }
    // An empty __test__ dict, where doctest looks for a module's extra tests.
    *failed = &sites::import_guards;
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItem(delay_globals.module_dict, S(STR___test__), test.get()) < 0)
        return -1;
    return 0;
}

int delay_module_exec(PyObject* module) {
    // A second exec of the same module (a reload) finds it complete.
    switch (check_reinitialisation(module)) {
        case ReinitOutcome::proceed: break;
        case ReinitOutcome::already_complete: return 0;
        case ReinitOutcome::refused: return -1;
    }
    // The module, its namespace and builtins, kept for the calls' look-ups;
    // `__builtins__` is the builtins module itself.
    delay_globals.module_object = Py_NewRef(module);
    Py_XSETREF(delay_globals.module_dict, Py_NewRef(PyModule_GetDict(module)));
    PyObject* builtins = PyImport_AddModule("builtins");
    bool ok = builtins != nullptr;
    if (ok) {
        Py_XSETREF(delay_globals.builtins, Py_NewRef(builtins));
        ok = PyObject_SetAttrString(module, "__builtins__", builtins) == 0;
    }
    // A warning when the running Python is not the 3.12 built for.
    ok = ok && check_python_version() == 0;
    // VELMORAD_KERNEL, when set, must name a variant this processor runs.
    // The Euler update's choice is made here, under the interpreter's lock,
    // rather than by the first step, wherever that runs.
    ok = ok && refuse_unrunnable_kernel_variant() == 0;
    if (ok) (void)selected_kernel_variant();
    // The shared empty tuple and bytes of the call paths and code objects.
    if (ok) {
        PyObject* empty_tuple = PyTuple_New(0);
        PyObject* empty_bytes = PyBytes_FromStringAndSize("", 0);
        Py_XSETREF(delay_globals.empty_tuple, empty_tuple);
        Py_XSETREF(delay_globals.empty_bytes, empty_bytes);
        ok = empty_tuple != nullptr && empty_bytes != nullptr;
    }
    // The string table and integer constants.  Failures from here on carry
    // a traceback entry.
    ok = ok && init_string_table() == 0;
    if (ok) {
        const Site* failed = nullptr;
        if (exec_bound_steps(module, &failed) == 0) return 0;
        add_traceback_entry(failed->function, failed->line, failed->file);
    }
    Py_CLEAR(delay_globals.module_object);
    return -1;
}

PyModuleDef_Slot delay_module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(entry<delay_module_create>)},
    {Py_mod_exec, reinterpret_cast<void*>(entry<delay_module_exec>)},
    {0, nullptr},
};

PyMethodDef delay_module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef delay_module_def = {
    PyModuleDef_HEAD_INIT,
    "delay",             // m_name
    nullptr,             // m_doc
    0,                   // m_size: no per-module state
    delay_module_methods,
    delay_module_slots,
    nullptr,             // m_traverse
    nullptr,             // m_clear
    nullptr,             // m_free
};

PyObject* init_module_definition() { return PyModuleDef_Init(&delay_module_def); }

}  // namespace

}  // namespace velmorad

PyMODINIT_FUNC PyInit_delay(void) {
    return velmorad::entry<velmorad::init_module_definition>();
}
