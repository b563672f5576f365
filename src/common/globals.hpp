// The process-wide record that the import fills and later calls read.
//
// Part of the base layer, with common/refs.hpp and common/sites.hpp:
// every folder (model/, module/, boundary/) may include these three, and
// they include nothing of the project but the generated string table.
// Beyond them, model/ builds on boundary/, and module/ on both.
//
// Every object member is a strong reference taken during import and kept for
// the life of the process.  There is no per-module state: the module refuses
// to load into a second interpreter, so one record serves the one interpreter.
// The record keeps only what is read after it is written: NumPy's binding
// keeps its own table, the function type holds its metaclass, and the
// function objects live in the namespaces they are installed in.
#pragma once

#include <Python.h>

#include <cstdint>

// The slots of the string table (STR_<name>, STRING_COUNT), generated at
// build time from src/module/strings.txt.  `S(name)` reads a slot.
#include "generated/string_table.hpp"

namespace velmorad {

// The module's Python-visible functions, in the order the import makes them.
enum FunctionId : int {
    FN_step,
    FN_reduce_cython,
    FN_setstate_cython,
    FN_unpickle,
    FUNCTION_COUNT
};

struct DelayGlobals {
    // Id of the first interpreter that began importing the module; -1 unset.
    // Written once by the create function's guard.
    std::int64_t main_interpreter_id = -1;
    // The module once its exec has started; null again after a failed exec.
    // Read by create (to hand out the same module) and the re-init guard.
    PyObject* module_object = nullptr;
    // The module's dict: global look-ups, frames of traceback entries.
    PyObject* module_dict = nullptr;
    // The `builtins` module: fall-back of global look-ups.
    PyObject* builtins = nullptr;
    // Shared empty objects for call paths.
    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    // The string table: plain texts, identifiers (interned), then the line
    // tables of the code objects (bytes); each hashed once at import.
    PyObject* strings[STRING_COUNT] = {};
    // Integer constants: the outlet length handed to `zeros`, the pickle
    // layout checksum.
    PyObject* int_state_length = nullptr;
    PyObject* int_pickle_checksum = nullptr;
    // ("dtype",): the keyword names of the NumPy calls that step makes.
    PyObject* dtype_keyword = nullptr;
    // numpy.ndarray, the one of the sixteen types imported and size-checked
    // at import that calls use (array type tests).
    PyTypeObject* ndarray = nullptr;
    // The function type shared by the modules of this kind in the process,
    // from the per-process registry; the function objects are made of it.
    // (It holds its metaclass, as every instance holds its type.)
    PyTypeObject* function_type = nullptr;
    // Code objects of the functions, for introspection only (`__code__`),
    // read when the function objects are made.
    PyObject* code_objects[FUNCTION_COUNT] = {};
};

extern DelayGlobals delay_globals;

inline PyObject* S(StringId id) { return delay_globals.strings[id]; }
inline PyTypeObject* ndarray_type() { return delay_globals.ndarray; }

// Unpacks the string table, interning the identifiers and hashing every
// entry, and creates the integer constants.  0, or -1 with an exception set.
int init_string_table();

}  // namespace velmorad
