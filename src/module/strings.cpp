#include "module/globals.hpp"

#include "boundary/sites.hpp"
#include "model/kernel.hpp"

namespace velmorad {

DelayGlobals delay_globals;

namespace {

const char* const string_texts[STRING_COUNT] = {
#define VELMORAD_STRING_TEXT(name, text) text,
    VELMORAD_PLAIN_TEXTS(VELMORAD_STRING_TEXT)
    VELMORAD_IDENTIFIERS(VELMORAD_STRING_TEXT)
#undef VELMORAD_STRING_TEXT
};

constexpr long PICKLE_CHECKSUM = 0x8db9110;

}  // namespace

int init_string_table() {
    for (int i = 0; i < STRING_COUNT; ++i) {
        PyObject* text = (i >= STR_FIRST_IDENTIFIER) ? PyUnicode_InternFromString(string_texts[i])
                                                     : PyUnicode_FromString(string_texts[i]);
        if (text == nullptr) return -1;
        Py_XSETREF(delay_globals.strings[i], text);
    }
    // Hash every entry now, so that the dictionary and attribute look-ups made
    // at call time find the hash cached.
    for (PyObject* text : delay_globals.strings)
        if (PyObject_Hash(text) == -1) return -1;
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
