// The module's string table and integer constants.
//
// Every text and byte string that the module uses as a Python object is one
// entry of a table packed at build time (tools/pack_strings.py, from
// src/module/strings.txt): one zlib stream of the concatenated entries and
// the length of each.  The import unpacks it once through zlib.decompress,
// so the binary carries the texts compressed and nothing builds them twice.

#include "common/globals.hpp"

#include "common/refs.hpp"
#include "common/sites.hpp"
#include "model/kernel.hpp"
#include "model/pickle.hpp"

namespace velmorad {

namespace {

#include "generated/string_table_data.inc"

constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Traceback entries name the same files as the code objects.
static_assert(same_text(TEXT_file_module, sites::MODULE_FILE));
static_assert(same_text(TEXT_file_stringsource, sites::STRINGSOURCE));

// zlib.decompress, or null with ImportError set in place of whatever made it
// unavailable.
PyObject* fetch_decompress() {
    Ref name = Ref::steal(PyUnicode_FromString("decompress"));
    if (!name) return nullptr;
    Ref zlib = Ref::steal(PyImport_ImportModule("zlib"));
    Ref decompress = zlib ? Ref::steal(PyObject_GetAttr(zlib.get(), name.get())) : Ref();
    if (!decompress) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError,
                        "velmorad.delay: importing zlib.decompress failed, so the module's "
                        "strings cannot be initialised");
        return nullptr;
    }
    return decompress.release();
}

// The unpacked table: a bytes object of exactly STRING_TABLE_SIZE bytes.
// zlib may have been replaced by anything, so its result is checked before
// the lengths are walked over it.
PyObject* unpack_table() {
    Ref decompress = Ref::steal(fetch_decompress());
    if (!decompress) return nullptr;
    Ref view = Ref::steal(PyMemoryView_FromMemory(
        reinterpret_cast<char*>(const_cast<unsigned char*>(string_table_blob)),
        static_cast<Py_ssize_t>(sizeof string_table_blob), PyBUF_READ));
    if (!view) return nullptr;
    Ref unpacked = Ref::steal(PyObject_CallOneArg(decompress.get(), view.get()));
    view.reset();
    decompress.reset();
    if (!unpacked) return nullptr;
    if (!PyBytes_Check(unpacked.get())) {
        PyErr_Format(PyExc_TypeError,
                     "zlib.decompress returned %.200s for the module strings, not bytes",
                     Py_TYPE(unpacked.get())->tp_name);
        return nullptr;
    }
    if (PyBytes_GET_SIZE(unpacked.get()) != STRING_TABLE_SIZE) {
        PyErr_Format(PyExc_ValueError,
                     "zlib.decompress gave %zd bytes for the module strings, expected %zd",
                     PyBytes_GET_SIZE(unpacked.get()), STRING_TABLE_SIZE);
        return nullptr;
    }
    return unpacked.release();
}

// One entry of the table as its Python object.
PyObject* make_entry(int slot, const char* data, Py_ssize_t length) {
    if (slot >= STR_FIRST_BYTES) return PyBytes_FromStringAndSize(data, length);
    PyObject* text = PyUnicode_DecodeUTF8(data, length, "strict");
    if (text != nullptr && slot >= STR_FIRST_IDENTIFIER) PyUnicode_InternInPlace(&text);
    return text;
}

}  // namespace

int init_string_table() {
    {
        Ref unpacked = Ref::steal(unpack_table());
        if (!unpacked) return -1;
        const char* data = PyBytes_AS_STRING(unpacked.get());
        Py_ssize_t offset = 0;
        for (int slot = 0; slot < STRING_COUNT; ++slot) {
            PyObject* entry = make_entry(slot, data + offset, string_lengths[slot]);
            if (entry == nullptr) return -1;
            Py_XSETREF(delay_globals.strings[slot], entry);
            offset += string_lengths[slot];
        }
    }
    // Hash every entry now, so that the dictionary and attribute look-ups made
    // at call time find the hash cached.
    for (PyObject* entry : delay_globals.strings)
        if (PyObject_Hash(entry) == -1) return -1;
    PyObject* length = PyLong_FromSize_t(STATE_LENGTH);
    if (length == nullptr) return -1;
    Py_XSETREF(delay_globals.int_state_length, length);
    PyObject* checksum = PyLong_FromLong(PICKLE_CHECKSUM);
    if (checksum == nullptr) return -1;
    Py_XSETREF(delay_globals.int_pickle_checksum, checksum);
    PyObject* dtype_keyword = PyTuple_Pack(1, S(STR_dtype));
    if (dtype_keyword == nullptr) return -1;
    Py_XSETREF(delay_globals.dtype_keyword, dtype_keyword);
    return 0;
}

}  // namespace velmorad
