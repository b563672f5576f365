// The process-wide record that the import fills and later calls read.
//
// Every object member is a strong reference taken during import and kept for
// the life of the process.  There is no per-module state: the module refuses
// to load into a second interpreter, so one record serves the one interpreter.
#pragma once

#include <Python.h>

#include <cstdint>

#include "boundary/sites.hpp"
// The slots of the string table (STR_<name>, STRING_COUNT), generated at
// build time from src/module/strings.txt.  `S(name)` reads a slot.
#include "generated/string_table.hpp"

namespace velmorad {

// The sixteen types imported and size-checked at import, in import order.
enum ImportedType : int {
    TYPE_type,
    TYPE_dtype,
    TYPE_flatiter,
    TYPE_broadcast,
    TYPE_ndarray,
    TYPE_generic,
    TYPE_number,
    TYPE_integer,
    TYPE_signedinteger,
    TYPE_unsignedinteger,
    TYPE_inexact,
    TYPE_floating,
    TYPE_complexfloating,
    TYPE_flexible,
    TYPE_character,
    TYPE_ufunc,
    IMPORTED_TYPE_COUNT
};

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
    // NumPy's run-time feature level, as its binding left it.  (The C-API
    // table itself is NumPy's own PyArray_API, shared by the translation
    // units through PY_ARRAY_UNIQUE_SYMBOL.)
    unsigned int numpy_feature_version = 0;
    // The DelayBlock type, once readied.
    PyTypeObject* delay_block_type = nullptr;
    // The imported types; only numpy.ndarray is used after import (array
    // type tests).
    PyTypeObject* types[IMPORTED_TYPE_COUNT] = {};
    // The function type shared by the modules of this kind in the process,
    // and its metaclass, from the per-process registry.  The function
    // objects are made of the type.
    PyTypeObject* function_metaclass = nullptr;
    PyTypeObject* function_type = nullptr;
    // Code objects of the functions, for introspection only (`__code__`).
    PyObject* code_objects[FUNCTION_COUNT] = {};
    // The function objects, as installed on DelayBlock and in the module
    // namespace.
    PyObject* functions[FUNCTION_COUNT] = {};
};

extern DelayGlobals delay_globals;

inline PyObject* S(StringId id) { return delay_globals.strings[id]; }
inline PyTypeObject* ndarray_type() { return delay_globals.types[TYPE_ndarray]; }

// Unpacks the string table, interning the identifiers and hashing every
// entry, and creates the integer constants.  0, or -1 with an exception set.
int init_string_table();

}  // namespace velmorad
