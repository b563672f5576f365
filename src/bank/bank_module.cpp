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
#include "common/refs.hpp"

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
    "run($self, U, dt, *, out=None, every_block=False, threads=None, every=1, entries=None)\n--\n\n"
    "Advance every line through K steps of an inlet series.\n\n"
    "U: (K, S, 56) inlets, or (K, 56) for every line.\n"
    "dt: a number, (K,) or (K, S) step lengths.\n"
    "Returns (K, S, 56) outlets of each line's last block, or (K, S, B, 56)\n"
    "with every_block=True; out as for step.  Lines are split over threads\n"
    "when the work is large enough; the split never changes a bit.\n\n"
    "every : int, default 1\n"
    "    Keep the outlets of every ``every``-th step only: steps\n"
    "    ``every - 1, 2 * every - 1, ...``, i.e. the rows ``full[every - 1::every]``\n"
    "    of the full output, K // every rows.  Every step is computed all the\n"
    "    same: the states and the kept rows have the bits of ``every=1``.\n"
    "entries : sequence of int, optional\n"
    "    Keep only these entries of each outlet, in this order (distinct\n"
    "    indices from 0 to 55): the last axis of the result has their count.\n"
    "    ``None`` keeps all 56.\n\n"
    "Warns\n"
    "-----\n"
    "RuntimeWarning\n"
    "    Once per bank, under ``method=\"euler\"``, when a step's ``dt``\n"
    "    exceeds twice a block's effective time constant (the rule\n"
    "    ``dt \u2264 2\u00b7T``).  With fixed ``T`` it is given before any step:\n"
    "    a warnings filter that turns it into an exception leaves the bank\n"
    "    untouched.  For tanks of fixed volume ``T = V/Q`` is known only\n"
    "    step by step: the warning follows the call, whose steps are done.\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from velmorad.bank import DelayBank\n"
    ">>> u = np.full(56, 2.0); u[37] = 100.0\n"
    ">>> bank = DelayBank(np.zeros((3, 2, 56)), 0.1)\n"
    ">>> bank.run(np.tile(u, (60, 1)), 0.01, every=10, entries=[0, 37]).shape\n"
    "(6, 3, 2)";

const char steady_doc[] =
    "steady($type, u, T=None, *, shape=None, method='euler', volume=None)\n--\n\n"
    "A bank at rest with the inlet u.\n\n"
    "Each line's first block holds ``flow_weighted(u)``, and each further\n"
    "block the flow-weighted form of the outlet of the block before it: the\n"
    "state a block takes by an immediate update with its steady inlet.  A\n"
    "step with the inlet u then keeps every state, to the bit, wherever the\n"
    "products ``Q * c[i]`` stay within 1e20 and no entry is -0.0.\n\n"
    "Parameters\n"
    "----------\n"
    "u : array_like of float64, shape (S, 56) or (56,)\n"
    "    The inlet of each line, or one for every line, in concentrations\n"
    "    (flow at index 37).\n"
    "T : array_like of float64, optional\n"
    "    Time constants in days, broadcast to (S, B), as for ``DelayBank``.\n"
    "shape : tuple of (int, int), optional\n"
    "    (S, B).  By default S is u's line count (or T's, for a single u) and\n"
    "    B the last extent of T (or of volume), 1 for a number.\n"
    "method : {'euler', 'exponential'}, default 'euler'\n"
    "volume : array_like of float64, optional\n"
    "    Tank volumes in place of T, as for ``DelayBank``.\n\n"
    "Returns\n"
    "-------\n"
    "DelayBank\n"
    "    A new bank of shape (S, B).\n\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If u's shape is not (S, 56) or (56,), disagrees with ``shape``, or the\n"
    "    bank's own checks refuse T or volume.\n"
    "TypeError\n"
    "    If neither or both of T and volume are given.\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from velmorad.bank import DelayBank, flow_weighted\n"
    ">>> u = np.full(56, 2.0); u[37] = 100.0\n"
    ">>> bank = DelayBank.steady(u, T=0.1, shape=(3, 4))\n"
    ">>> bank.shape\n"
    "(3, 4)\n"
    ">>> bool((bank.x[:, 0] == flow_weighted(u)).all())\n"
    "True\n"
    ">>> before = bank.x.copy()\n"
    ">>> _ = bank.step(u, 0.01)\n"
    ">>> bool((bank.x == before).all())\n"
    "True";

const char from_blocks_doc[] =
    "from_blocks($type, blocks, method='euler', *, volume=None)\n--\n\n"
    "A bank from a sequence of S lines of B DelayBlocks each, read through\n"
    "their pickle state.\n\n"
    "volume : array_like of float64, optional\n"
    "    Tank volumes, broadcast to (S, B): a bank of tanks of fixed volume\n"
    "    with the blocks' states (their T is not kept; see ``DelayBank``).";

const char to_blocks_doc[] =
    "to_blocks($self, /)\n--\n\n"
    "The bank as S lists of B new DelayBlocks with the same states and T.";

PyMethodDef bank_methods[] = {
    {"step", as_cfunction(entry<bank_step>), METH_VARARGS | METH_KEYWORDS, step_doc},
    {"run", as_cfunction(entry<bank_run>), METH_VARARGS | METH_KEYWORDS, run_doc},
    {"from_blocks", as_cfunction(entry<bank_from_blocks>), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     from_blocks_doc},
    {"steady", as_cfunction(entry<bank_steady>), METH_VARARGS | METH_KEYWORDS | METH_CLASS, steady_doc},
    {"to_blocks", entry<bank_to_blocks>, METH_NOARGS, to_blocks_doc},
    {"__reduce__", entry<bank_reduce>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef bank_getset[] = {
    {"x", entry<get_x>, nullptr, "Writable (S, B, 56) view of the flow-weighted states.", nullptr},
    {"T", entry<get_T>, nullptr, "Writable (S, B) view of the time constants, in days.", nullptr},
    {"method", entry<get_method>, nullptr, "'euler' or 'exponential'.", nullptr},
    {"shape", entry<get_shape>, nullptr, "(S, B): lines and blocks per line.", nullptr},
    {"volume", entry<get_volume>, nullptr,
     "Writable (S, B) view of the tank volumes, or None for fixed time constants.\n\n"
     "A bank made with ``volume=V`` steps each block with T = V / Q, Q the block's\n"
     "inlet flow at that step, cleaned and floored as the kernel does; its ``T``\n"
     "then holds the time constants of the latest step (before the first, each\n"
     "volume over its state's flow).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char bank_doc[] =
    "DelayBank(x0, T=None, method='euler', volume=None)\n--\n\n"
    "S independent lines of B delay blocks in series, stepped together.\n\n"
    "x0: (S, B, 56) flow-weighted initial states ((S, 56): B = 1; (56,):\n"
    "S = B = 1).  T: time constants in days, broadcast to (S, B).\n"
    "method='euler' gives the bits of DelayBlock.step chained block by block;\n"
    "'exponential' the exact solution for an inlet held over the step.\n\n"
    "volume : array_like of float64, optional\n"
    "    Tank volumes (flow units times days), broadcast to (S, B), in place\n"
    "    of T: tanks of fixed volume, each step of each block with\n"
    "    T = V / Q, Q that block's inlet flow at that step (cleaned and\n"
    "    floored as the kernel does).  Give T or volume, not both (TypeError).";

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

const char flow_weighted_doc[] =
    "flow_weighted(u, *, out=None)\n--\n\n"
    "The flow-weighted state of the inlet u, as the kernel forms it.\n\n"
    "With Q = u[37] kept within [1e-6, 1e20] (else 1e-6) and each entry\n"
    "cleaned to [0, 1e20] (else 0): ``x[i] = Q * c[i]``, ``x[37] = Q`` and\n"
    "``x[38] = c[38]``, the carried value, unweighted.  These are the bits of\n"
    "the target of every update, which a block takes as its state by an\n"
    "immediate update (T <= 1e-6); products above 1e20 stay as they are.\n\n"
    "Parameters\n"
    "----------\n"
    "u : array_like of float64, shape (..., 56)\n"
    "    Inlets in concentrations, flow at index 37; any leading axes.\n"
    "out : numpy.ndarray of float64, shape of u, optional\n"
    "    C-contiguous array to write; may be u itself.\n\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray of float64, shape of u\n"
    "    out, or a new array.\n\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If u's last axis is not 56, or out is not a writable C-contiguous\n"
    "    array of u's shape.\n"
    "TypeError\n"
    "    If u is not safely castable to float64, or out not float64.\n\n"
    "See Also\n"
    "--------\n"
    "concentrations : the inverse, the outlet a state gives.\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from velmorad.bank import FLOW_INDEX, concentrations, flow_weighted\n"
    ">>> u = np.full(56, 2.0); u[FLOW_INDEX] = 100.0\n"
    ">>> x = flow_weighted(u)\n"
    ">>> float(x[0]), float(x[37]), float(x[38])\n"
    "(200.0, 100.0, 2.0)\n"
    ">>> bool((concentrations(x) == u).all())\n"
    "True";

const char concentrations_doc[] =
    "concentrations(x, *, out=None)\n--\n\n"
    "The outlet the kernel writes for the flow-weighted state x.\n\n"
    "With Qo = x[37] kept within [1e-6, 1e20] (else 1e-6) and each entry\n"
    "cleaned to [1e-10, 1e20] (else 0): ``y[i] = s[i] / Qo``, ``y[37] = Qo`` and\n"
    "``y[38] = s[38]``.  These are the bits of the outlet of a step whose new\n"
    "state is x; every entry is finite and not negative.\n\n"
    "Parameters\n"
    "----------\n"
    "x : array_like of float64, shape (..., 56)\n"
    "    Flow-weighted states; any leading axes.\n"
    "out : numpy.ndarray of float64, shape of x, optional\n"
    "    C-contiguous array to write; may be x itself.\n\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray of float64, shape of x\n"
    "    out, or a new array.\n\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If x's last axis is not 56, or out is not a writable C-contiguous\n"
    "    array of x's shape.\n"
    "TypeError\n"
    "    If x is not safely castable to float64, or out not float64.\n\n"
    "See Also\n"
    "--------\n"
    "flow_weighted : the state an inlet gives.\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from velmorad.bank import concentrations\n"
    ">>> x = np.zeros((2, 56)); x[:, 37] = 50.0; x[:, 0] = 100.0\n"
    ">>> concentrations(x)[:, [0, 37]].tolist()\n"
    "[[2.0, 50.0], [2.0, 50.0]]";

PyMethodDef module_functions[] = {
    {"flow_weighted", as_cfunction(entry<module_flow_weighted>), METH_VARARGS | METH_KEYWORDS,
     flow_weighted_doc},
    {"concentrations", as_cfunction(entry<module_concentrations>), METH_VARARGS | METH_KEYWORDS,
     concentrations_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef bank_module = {
    PyModuleDef_HEAD_INIT,
    "bank",
    "Banks of first-order, flow-weighted delay blocks over the 56-state ASM2d vector,\n"
    "stepped many at a time.",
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
