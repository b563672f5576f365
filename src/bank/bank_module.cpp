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
#include "bank/exponential.hpp"
#include "common/entry_guard.hpp"

namespace velmorad::bank {

namespace {

KernelFunction euler_kernel = nullptr;  // chosen at import

}  // namespace

KernelFunction kernel_of(Method m) {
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

const char step_doc[] =
    "step($self, u, dt, *, out=None, every_block=False, threads=None)\n--\n\n"
    "Advance every line by one step of dt days.\n\n"
    "u: (S, 56) inlets, one per line, or (56,) for every line.\n"
    "dt: a number or (S,) step lengths.\n"
    "Returns the (S, 56) outlets of each line's last block, or the (S, B, 56)\n"
    "outlets of every block with every_block=True; out, if given, must be a\n"
    "C-contiguous float64 array of that shape, and is written and returned.\n"
    "threads=None chooses from the work; an integer forces the count.";

const char run_doc[] =
    "run($self, U, dt, *, out=None, every_block=False, threads=None)\n--\n\n"
    "Advance every line through K steps of an inlet series.\n\n"
    "U: (K, S, 56) inlets, or (K, 56) for every line.\n"
    "dt: a number, (K,) or (K, S) step lengths.\n"
    "Returns (K, S, 56) outlets of each line's last block, or (K, S, B, 56)\n"
    "with every_block=True; out as for step.  Lines are split over threads\n"
    "when the work is large enough; the split never changes a bit.";

const char from_blocks_doc[] =
    "from_blocks($type, blocks, method='euler')\n--\n\n"
    "A bank from a sequence of S lines of B DelayBlocks each, read through\n"
    "their pickle state.";

const char to_blocks_doc[] =
    "to_blocks($self, /)\n--\n\n"
    "The bank as S lists of B new DelayBlocks with the same states and T.";

PyMethodDef bank_methods[] = {
    {"step", as_cfunction(entry<bank_step>), METH_VARARGS | METH_KEYWORDS, step_doc},
    {"run", as_cfunction(entry<bank_run>), METH_VARARGS | METH_KEYWORDS, run_doc},
    {"from_blocks", as_cfunction(entry<bank_from_blocks>), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     from_blocks_doc},
    {"to_blocks", entry<bank_to_blocks>, METH_NOARGS, to_blocks_doc},
    {"__reduce__", entry<bank_reduce>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef bank_getset[] = {
    {"x", entry<get_x>, nullptr, "Writable (S, B, 56) view of the flow-weighted states.", nullptr},
    {"T", entry<get_T>, nullptr, "Writable (S, B) view of the time constants, in days.", nullptr},
    {"method", entry<get_method>, nullptr, "'euler' or 'exponential'.", nullptr},
    {"shape", entry<get_shape>, nullptr, "(S, B): lines and blocks per line.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char bank_doc[] =
    "DelayBank(x0, T, method='euler')\n--\n\n"
    "S independent lines of B delay blocks in series, stepped together.\n\n"
    "x0: (S, B, 56) flow-weighted initial states ((S, 56): B = 1; (56,):\n"
    "S = B = 1).  T: time constants in days, broadcast to (S, B).\n"
    "method='euler' gives the bits of DelayBlock.step chained block by block;\n"
    "'exponential' the exact solution for an inlet held over the step.";

PyTypeObject make_type() {
    PyTypeObject type{};
    const PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.ob_base = head[0];
    type.tp_name = "velmorad.bank.DelayBank";
    type.tp_basicsize = sizeof(BankObject);
    type.tp_dealloc = entry<bank_dealloc>;
    type.tp_repr = entry<bank_repr>;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = bank_doc;
    type.tp_methods = bank_methods;
    type.tp_getset = bank_getset;
    type.tp_new = entry<bank_new>;
    return type;
}

PyModuleDef bank_module = {
    PyModuleDef_HEAD_INIT,
    "bank",
    "Banks of first-order, flow-weighted delay blocks over the 56-state ASM2d vector,\n"
    "stepped many at a time.",
    -1,
    nullptr,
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
    return module;
}

}  // namespace

PyTypeObject DelayBankType = make_type();

}  // namespace velmorad::bank

PyMODINIT_FUNC PyInit_bank() { return velmorad::entry<velmorad::bank::init_bank>(); }
