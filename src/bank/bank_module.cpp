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
#include "bank/plant_step.hpp"
#include "common/entry_guard.hpp"
#include "common/refs.hpp"
#include "model/kernel_environment.hpp"

namespace velmorad::bank {

namespace {

// The updates the bank's methods run, each compiled for every variant and
// with its own choice of variant; kernel_info() reports them under their
// names.  A method of its own update is one more line here.
struct MethodKernel {
    Method method;
    const KernelUpdate& (*update)() noexcept;
    const KernelChoice& (*choice)() noexcept;
};

constexpr MethodKernel METHOD_KERNELS[] = {
    {Method::euler, &euler_update, &euler_choice},
    {Method::exponential, &exponential_update, &exponential_choice},
    // The linear method's update, which the stirred tanks of every method
    // run too (BankData::plant); it takes a PlantStep for its inlet.
    {Method::linear, &plant_update, &plant_choice},
};

constexpr std::size_t METHOD_COUNT = sizeof METHOD_KERNELS / sizeof METHOD_KERNELS[0];

// Chosen at import, in the order of METHOD_KERNELS.
KernelFunction chosen_kernels[METHOD_COUNT] = {};

// kernel_info(): what runs here, what each update runs and how that was
// chosen, and the processor the table knows it by.
PyObject* module_kernel_info(PyObject*, PyObject*) {
    Ref runnable = Ref::steal(PyList_New(0));
    if (!runnable) return nullptr;
    for (KernelVariant v : KERNEL_VARIANTS) {
        if (!kernel_variant_runs_here(v)) continue;
        Ref name = Ref::steal(PyUnicode_FromString(kernel_variant_name(v)));
        if (!name || PyList_Append(runnable.get(), name.get()) < 0) return nullptr;
    }
    Ref chosen = Ref::steal(PyDict_New());
    if (!chosen) return nullptr;
    // One word for all: the environment forces every update; else the table,
    // unless some update was calibrated.
    ChoiceHow how = ChoiceHow::table;
    for (const MethodKernel& m : METHOD_KERNELS) {
        const KernelChoice& c = m.choice();
        Ref name = Ref::steal(PyUnicode_FromString(kernel_variant_name(c.variant)));
        if (!name || PyDict_SetItemString(chosen.get(), m.update().name, name.get()) < 0) return nullptr;
        if (c.how == ChoiceHow::environment || (c.how == ChoiceHow::calibration && how == ChoiceHow::table))
            how = c.how;
    }
    const Processor& p = this_processor();
    Ref processor = Ref::steal(Py_BuildValue("{s:s,s:I,s:I}", "vendor", p.vendor, "family", p.family, "model",
                                             p.model));
    if (!processor) return nullptr;
    return Py_BuildValue("{s:O,s:O,s:s,s:O}", "runnable", runnable.get(), "chosen", chosen.get(), "how",
                         choice_how_name(how), "processor", processor.get());
}

}  // namespace

KernelFunction kernel_of(Method m) {
    for (std::size_t k = 0; k < METHOD_COUNT; ++k) {
        if (METHOD_KERNELS[k].method == m) return chosen_kernels[k];
    }
    return &delay_kernel;
}

void choose_kernels() {
    for (std::size_t k = 0; k < METHOD_COUNT; ++k) chosen_kernels[k] = METHOD_KERNELS[k].choice().run;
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
    {"kernel_info", entry<module_kernel_info>, METH_NOARGS, docs::kernel_info},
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
    if (refuse_unrunnable_kernel_variant() < 0) return nullptr;
    choose_kernels();
    if (PyType_Ready(&DelayBankType) < 0) return nullptr;
    PyObject* module = PyModule_Create(&bank_module);
    if (module == nullptr) return nullptr;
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
