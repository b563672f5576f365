// The process-wide record that the import fills and later calls read.
//
// Every object member is a strong reference taken during import and kept for
// the life of the process.  There is no per-module state: the module refuses
// to load into a second interpreter, so one record serves the one interpreter.
#pragma once

#include <Python.h>

#include <cstdint>

#include "boundary/sites.hpp"

namespace velmorad {

// The module's constant texts as Python objects, in table order: plain texts,
// then identifiers (interned).  `S(name)` reads a slot.
#define VELMORAD_PLAIN_TEXTS(X)                                  \
    X(msg_XINITTIME_length, "XINITTIME must have length 56")     \
    X(msg_u_length, "u must have length 56")                     \
    X(file_module, sites::MODULE_FILE)                         \
    X(file_stringsource, sites::STRINGSOURCE)

#define VELMORAD_IDENTIFIERS(X)                                  \
    X(DelayBlock, "DelayBlock")                                  \
    X(DelayBlock___reduce_cython__, "DelayBlock.__reduce_cython__") \
    X(DelayBlock___setstate_cython__, "DelayBlock.__setstate_cython__") \
    X(DelayBlock_step, "DelayBlock.step")                        \
    X(T, "T")                                                    \
    X(XINITTIME, "XINITTIME")                                    \
    X(ascontiguousarray, "ascontiguousarray")                    \
    X(velmorad_delay, "velmorad.delay")                          \
    X(asyncio_coroutines, "asyncio.coroutines")                  \
    X(__dict__, "__dict__")                                      \
    X(_dict, "_dict")                                            \
    X(dt, "dt")                                                  \
    X(dtype, "dtype")                                            \
    X(float64, "float64")                                        \
    X(__getstate__, "__getstate__")                              \
    X(_is_coroutine, "_is_coroutine")                            \
    X(__name__, "__name__")                                      \
    X(__new__, "__new__")                                        \
    X(np, "np")                                                  \
    X(numpy, "numpy")                                            \
    X(__pyx_checksum, "__pyx_checksum")                          \
    X(__pyx_result, "__pyx_result")                              \
    X(__pyx_state, "__pyx_state")                                \
    X(__pyx_type, "__pyx_type")                                  \
    X(__pyx_unpickle_DelayBlock, "__pyx_unpickle_DelayBlock")    \
    X(__reduce__, "__reduce__")                                  \
    X(__reduce_cython__, "__reduce_cython__")                    \
    X(__reduce_ex__, "__reduce_ex__")                            \
    X(self, "self")                                              \
    X(__set_name__, "__set_name__")                              \
    X(__setstate__, "__setstate__")                              \
    X(__setstate_cython__, "__setstate_cython__")                \
    X(state, "state")                                            \
    X(step, "step")                                              \
    X(__test__, "__test__")                                      \
    X(u, "u")                                                    \
    X(update, "update")                                          \
    X(use_setstate, "use_setstate")                              \
    X(y, "y")                                                    \
    X(zeros, "zeros")

enum StringId : int {
#define VELMORAD_STRING_ID(name, text) STR_##name,
    VELMORAD_PLAIN_TEXTS(VELMORAD_STRING_ID)
    STR_FIRST_IDENTIFIER,
    STR_IDENTIFIERS_BEFORE = STR_FIRST_IDENTIFIER - 1,
    VELMORAD_IDENTIFIERS(VELMORAD_STRING_ID)
#undef VELMORAD_STRING_ID
    STRING_COUNT
};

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
    // Constant texts and identifiers, hashed once at import.
    PyObject* strings[STRING_COUNT] = {};
    // Integer constants: the outlet length handed to `zeros`, the pickle
    // layout checksum.
    PyObject* int_state_length = nullptr;
    PyObject* int_pickle_checksum = nullptr;
    // ("dtype",): the keyword names of the NumPy calls that step makes.
    PyObject* dtype_keyword = nullptr;
    // NumPy's C-API table and run-time feature level, as its binding left
    // them; not called through after import.
    void** numpy_api = nullptr;
    unsigned int numpy_feature_version = 0;
    // The DelayBlock type, once readied.
    PyTypeObject* delay_block_type = nullptr;
    // The imported types; only numpy.ndarray is used after import (array
    // type tests).
    PyTypeObject* types[IMPORTED_TYPE_COUNT] = {};
};

extern DelayGlobals delay_globals;

inline PyObject* S(StringId id) { return delay_globals.strings[id]; }
inline PyTypeObject* ndarray_type() { return delay_globals.types[TYPE_ndarray]; }

// Creates every text object, interning the identifiers, and the integer
// constants.  0, or -1 with an exception set.
int init_string_table();

}  // namespace velmorad
