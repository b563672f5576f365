// This unit defines NumPy's C-API table, which bind_numpy_api fills.
#undef NO_IMPORT_ARRAY
#include "module/guards.hpp"

#include <cstddef>
#include <cstdio>
#include <string_view>

#include <numpy/arrayobject.h>

#include "common/globals.hpp"
#include "common/python_version.hpp"
#include "common/refs.hpp"

namespace velmorad {

namespace {

// The mode matters only when the running type is larger than expected_size; a type that is too
// small fails the import in either mode.
struct TypeImport {
    const char* name;
    std::size_t expected_size;  // of the object structure in the headers built against
    SizeCheck mode;
};

constexpr TypeImport numpy_types[] = {
    {"dtype", 32, SizeCheck::ignore},
    {"flatiter", 2632, SizeCheck::ignore},
    {"broadcast", 304, SizeCheck::ignore},
    {"ndarray", 96, SizeCheck::ignore},
    {"generic", 16, SizeCheck::warn},
    {"number", 16, SizeCheck::warn},
    {"integer", 16, SizeCheck::warn},
    {"signedinteger", 16, SizeCheck::warn},
    {"unsignedinteger", 16, SizeCheck::warn},
    {"inexact", 16, SizeCheck::warn},
    {"floating", 16, SizeCheck::warn},
    {"complexfloating", 16, SizeCheck::warn},
    {"flexible", 16, SizeCheck::warn},
    {"character", 16, SizeCheck::warn},
    {"ufunc", 232, SizeCheck::ignore},
};
// The row of the one type that calls use after import.
constexpr std::size_t NDARRAY_ROW = 3;
// Ties the index to the name at compile time. Adding or removing a row above ndarray without
// updating NDARRAY_ROW stops the build instead of storing some other type in
// delay_globals.ndarray.
static_assert(std::string_view(numpy_types[NDARRAY_ROW].name) == "ndarray");

// A size read off a type as an unsigned byte count (negative counts as 0).
std::size_t type_size(Py_ssize_t size) { return size > 0 ? static_cast<std::size_t>(size) : 0; }

}  // namespace

// The value -1 has two meanings here: returned by PyInterpreterState_GetID it is a failure with
// the exception already set, while in main_interpreter_id it means that no interpreter has been
// recorded yet.
int check_interpreter() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return -1;
    if (delay_globals.main_interpreter_id == -1) {
        delay_globals.main_interpreter_id = id;
        return 0;
    }
    if (id != delay_globals.main_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    return 0;
}

// Compares object identity only and does not record the module, so the outcome depends on
// module_object having been set elsewhere once initialisation got far enough.
ReinitOutcome check_reinitialisation(PyObject* module) {
    if (delay_globals.module_object == nullptr) return ReinitOutcome::proceed;
    if (delay_globals.module_object == module) return ReinitOutcome::already_complete;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'delay' has already been imported. Re-initialisation is not "
                    "supported.");
    return ReinitOutcome::refused;
}

int check_python_version() {
    const unsigned long running = Py_Version;
    // The top two bytes hold the major and minor version, so patch releases compare equal:
    // 0x030C01F0 (3.12.1) is masked to 0x030C0000.
    if ((running & 0xFFFF0000UL) == python::BUILT_FOR) return 0;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  python::BUILT_FOR_MAJOR, python::BUILT_FOR_MINOR, "velmorad.delay", "does not match",
                  static_cast<int>((running >> 24) & 0xFF), static_cast<int>((running >> 16) & 0xFF));
    // A null category stands for RuntimeWarning. The result is -1 only when the warning filters
    // turn the warning into an exception.
    return PyErr_WarnEx(nullptr, message, 1);
}

int bind_numpy_api() {
    // The function is called directly because the import_array() macro prints the error and
    // returns NULL from the enclosing function, which does not suit an int result.
    if (_import_array() < 0) {
        // NumPy's own message is replaced, not chained.
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError,
                        "numpy.core.multiarray failed to import (velmorad.delay binds NumPy's "
                        "C-API automatically when it is imported)");
        return -1;
    }
    return 0;
}

PyTypeObject* import_type_with_size_check(PyObject* module, const char* module_name,
                                          const char* type_name, std::size_t expected_size,
                                          SizeCheck mode) {
    Ref found = Ref::steal(PyObject_GetAttrString(module, type_name));
    if (!found) return nullptr;
    // This test has to come before the cast: tp_basicsize and tp_itemsize are read straight from
    // the object's memory and exist only in type objects.
    if (!PyType_Check(found.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name,
                     type_name);
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(found.get());
    const std::size_t basic_size = type_size(type->tp_basicsize);
    std::size_t item_size = type_size(type->tp_itemsize);
    if (item_size != 0) {
        // A variable-size type is credited with one item, raised to the alignment that the
        // expected size implies. With 16 expected the alignment is 8, so an item size of 1 counts
        // as 8; with 20 expected it is 20 % 8 = 4.
        const std::size_t alignment = expected_size % 8 == 0 ? 8 : expected_size % 8;
        if (item_size < alignment) item_size = alignment;
    }
    // Code compiled for the larger structure would reach past the end of a smaller object, hence
    // an error and not a warning.
    if (basic_size + item_size < expected_size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     module_name, type_name, static_cast<Py_ssize_t>(expected_size),
                     static_cast<Py_ssize_t>(basic_size + item_size));
        return nullptr;
    }
    // The item size is left out here, so a variable-size type whose basic size is exactly as
    // expected does not warn.
    if (mode == SizeCheck::warn && basic_size > expected_size) {
        if (PyErr_WarnFormat(nullptr, 0,
                             "%.200s.%.200s size changed, may indicate binary incompatibility. "
                             "Expected %zd from C header, got %zd from PyObject",
                             module_name, type_name, static_cast<Py_ssize_t>(expected_size),
                             static_cast<Py_ssize_t>(basic_size)) < 0)
            return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(found.release());
}

int import_types() {
    {
        // Only the size of builtins.type is of interest, so the reference is dropped at the end of
        // this block.
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        if (!builtins) return -1;
        Ref type = Ref::steal(reinterpret_cast<PyObject*>(import_type_with_size_check(
            builtins.get(), "builtins", "type", python::TYPE_OBJECT_SIZE, SizeCheck::warn)));
        if (!type) return -1;
    }
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return -1;
    for (const TypeImport& entry : numpy_types) {
        PyTypeObject* type = import_type_with_size_check(numpy.get(), "numpy", entry.name,
                                                         entry.expected_size, entry.mode);
        if (type == nullptr) return -1;
        // Comparing addresses works because entry is a reference into the table; a copy would not
        // match any row.
        if (&entry == &numpy_types[NDARRAY_ROW]) {
            // Py_XSETREF takes over the new reference and releases the previous one, if there was
            // one. A failure in a later row leaves this value in place.
            Py_XSETREF(delay_globals.ndarray, type);
        } else {
            Py_DECREF(type);
        }
    }
    return 0;
}

}  // namespace velmorad
