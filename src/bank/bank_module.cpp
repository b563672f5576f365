// velmorad.bank: the DelayBank type, many delay blocks stepped in one call.
//
// This file holds the type's tables and the module; each slot and method is
// in the file of its concern (see bank_object.hpp).  Every entry from the
// interpreter goes through the one guard, entry<>.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The C-API table of NumPy for the bank's files is defined here.
#undef NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include "bank/bank_object.hpp"
#include "bank/docstrings.hpp"
#include "bank/exponential.hpp"
#include "common/entry_guard.hpp"
#include "common/refs.hpp"

namespace velmorad::bank {

namespace {

KernelFunction euler_kernel = nullptr;  // chosen at import

}  // namespace

KernelFunction kernel_of(Method m) {
    // The linear method steps through plant_kernel (BankData::plant).
    return m == Method::euler ? euler_kernel : &exponential_kernel;
}

void choose_kernels() {
    euler_kernel = kernel_variant_function(selected_kernel_variant());
    if (euler_kernel == nullptr) euler_kernel = &delay_kernel;
}

namespace {

PyCFunction as_cfunction(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

PyMethodDef bank_methods[] = {
    {"step", as_cfunction(entry<bank_step>), METH_VARARGS | METH_KEYWORDS, docs::step},
    {"run", as_cfunction(entry<bank_run>), METH_VARARGS | METH_KEYWORDS, docs::run},
    {"from_blocks", as_cfunction(entry<bank_from_blocks>), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     docs::from_blocks},
    {"steady", as_cfunction(entry<bank_steady>), METH_VARARGS | METH_KEYWORDS | METH_CLASS, docs::steady},
    {"to_blocks", entry<bank_to_blocks>, METH_NOARGS, docs::to_blocks},
    {"__reduce__", entry<bank_reduce>, METH_NOARGS, docs::reduce},
    {"__setstate__", entry<bank_setstate>, METH_O, docs::setstate},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef bank_getset[] = {
    {"x", entry<get_x>, nullptr, docs::x, nullptr},
    {"T", entry<get_T>, nullptr, docs::T, nullptr},
    {"method", entry<get_method>, nullptr, docs::method, nullptr},
    {"shape", entry<get_shape>, nullptr, docs::shape, nullptr},
    {"volume", entry<get_volume>, nullptr, docs::volume, nullptr},
    {"last_inlet", entry<get_last_inlet>, nullptr, docs::last_inlet, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject make_type() {
    PyTypeObject type{};
    const PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.ob_base = head[0];
    type.tp_name = "velmorad.bank.DelayBank";
    type.tp_basicsize = sizeof(BankObject);
    type.tp_dealloc = entry<bank_dealloc>;
    type.tp_repr = entry<bank_repr>;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = docs::bank;
    type.tp_methods = bank_methods;
    type.tp_getset = bank_getset;
    type.tp_new = entry<bank_new>;
    return type;
}

PyMethodDef module_functions[] = {
    {"flow_weighted", as_cfunction(entry<module_flow_weighted>), METH_VARARGS | METH_KEYWORDS,
     docs::flow_weighted},
    {"concentrations", as_cfunction(entry<module_concentrations>), METH_VARARGS | METH_KEYWORDS,
     docs::concentrations},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef bank_module = {
    PyModuleDef_HEAD_INIT,
    "bank",
    docs::module,
    -1,
    module_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* init_bank() {
    import_array();
    choose_kernels();
    if (PyType_Ready(&DelayBankType) < 0) return nullptr;
    PyObject* module = PyModule_Create(&bank_module);
    if (module == nullptr) return nullptr;
    // The kernel variant this processor runs (for tests and reports): the
    // same choice as the delay module's, made by the same code.
    if (PyModule_AddStringConstant(module, "_kernel_variant",
                                   kernel_variant_name(selected_kernel_variant())) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    if (PyModule_AddObjectRef(module, "DelayBank", reinterpret_cast<PyObject*>(&DelayBankType)) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // The layout of the state vector.
    Ref floor = Ref::steal(PyFloat_FromDouble(FLOW_FLOOR));
    if (!floor || PyModule_AddIntConstant(module, "STATE_LENGTH", static_cast<long>(STATE_LENGTH)) < 0 ||
        PyModule_AddIntConstant(module, "FLOW_INDEX", static_cast<long>(FLOW_INDEX)) < 0 ||
        PyModule_AddIntConstant(module, "CARRY_INDEX", static_cast<long>(CARRY_INDEX)) < 0 ||
        PyModule_AddObjectRef(module, "FLOW_FLOOR", floor.get()) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace

PyTypeObject DelayBankType = make_type();

}  // namespace velmorad::bank

PyMODINIT_FUNC PyInit_bank() { return velmorad::entry<velmorad::bank::init_bank>(); }
