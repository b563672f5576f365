// The DelayBank object and what every file of the bank's glue shares.
//
// The glue's files, one concern each:
//   arrays.cpp        conversion of arguments to float64 arrays, pins, extents
//   construction.cpp  DelayBank(x0, T, method), the type's basic slots
//   views.cpp         the x and T views of the storage, method and shape
//   layout.cpp        reading and checking the layouts of a step or run
//   advance.cpp       step and run: the call, up to the loops
//   unlocked_run.cpp  the loops of a call, in slices between signal checks
//   blocks.cpp        round trips through DelayBlocks, and pickling
//   conversions.cpp   flow_weighted, concentrations, DelayBank.steady
//   bank_module.cpp   the type's tables, the module and its import
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <numpy/ndarraytypes.h>

#include <cstddef>

#include "model/kernel.hpp"

namespace velmorad::bank {

extern PyTypeObject DelayBankType;

constexpr npy_intp N = static_cast<npy_intp>(STATE_LENGTH);

enum class Method { euler, exponential, linear };

const char* method_name(Method m);

// The method argument (null: the default, Euler).  0, or -1 with an exception.
int parse_method(PyObject* obj, Method* method);

// The kernel of each method; the Euler one is chosen at import.
KernelFunction kernel_of(Method m);
void choose_kernels();

struct BankObject {
    PyObject_HEAD
    std::size_t lines;   // S
    std::size_t blocks;  // B
    double* x;           // [S][B][56], owned
    double* T;           // [S][B], owned
    double* V;           // [S][B], owned; null unless the blocks are tanks of fixed volume
    // [S][56], owned, under method="linear" only: each line's inlet of its
    // latest step, known once a step was made (or the bank came steady
    // from its inlet, or from a pickle that knew it).
    double* last_inlet;
    bool last_inlet_known;
    Method method;
    bool busy;    // a step or run is under way (see steps_in_flight.hpp)
    bool warned;  // the Euler step-length warning was given (once per bank)
};

inline BankObject* as_bank(PyObject* o) { return reinterpret_cast<BankObject*>(o); }

// A bank of S lines of B blocks whose storage is not yet filled, or null
// with an exception; with `volumes`, a bank of tanks of fixed volume.
PyObject* new_bank(std::size_t lines, std::size_t blocks, Method method, bool volumes = false);

// 0, or -1 with RuntimeError when a call is stepping the bank, or writes
// its storage as its out; with `writes` (the caller writes the storage), also
// when a call reads it, as its U or dt.
int refuse_if_busy(BankObject* bank, const char* where, bool writes = false);

// The slots and methods of the type, each defined in the file of its concern.
PyObject* bank_new(PyTypeObject*, PyObject* args, PyObject* kwargs);
void bank_dealloc(PyObject* self);
PyObject* bank_repr(PyObject* self);
PyObject* get_x(PyObject* self, void*);
PyObject* get_T(PyObject* self, void*);
PyObject* get_method(PyObject* self, void*);
PyObject* get_shape(PyObject* self, void*);
PyObject* get_volume(PyObject* self, void*);
PyObject* get_last_inlet(PyObject* self, void*);
PyObject* bank_step(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* bank_run(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* bank_from_blocks(PyObject* type, PyObject* args, PyObject* kwargs);
PyObject* bank_to_blocks(PyObject* self, PyObject*);
PyObject* bank_reduce(PyObject* self, PyObject*);
PyObject* bank_setstate(PyObject* self, PyObject* state);
PyObject* bank_steady(PyObject* type, PyObject* args, PyObject* kwargs);

// The module's functions of the state layout (conversions.cpp).
PyObject* module_flow_weighted(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* module_concentrations(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace velmorad::bank
