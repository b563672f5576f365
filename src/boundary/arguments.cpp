/*
 * Turns the arguments of a Python call into one owned reference per parameter slot, and converts
 * or type-checks single values. Both binders copy the positional arguments into the leading slots,
 * let keywords fill the rest, then look for a slot still empty. The slots must be null on entry,
 * because a non-null slot is how a bound parameter is recognised. After a failure the slots filled
 * so far keep their references, and the caller releases them. Binders and refusals report failure
 * as -1, type checks as 0, each with a Python exception set.
 */
#include "boundary/arguments.hpp"

#include <climits>
#include <cstring>

#include "common/refs.hpp"

namespace velmorad {

namespace {

// Returns -1 so that callers can raise and return in one statement. The plural ending is dropped
// only for an expected count of 1, so 0 gives "exactly 0 positional arguments".
int raise_count_error(const char* function_name, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name, "exactly", expected, expected == 1 ? "" : "s", given);
    return -1;
}

// An exact str key equals an interned name when hash, length, width and
// characters agree; a key of a str subclass is compared with ==.
// 1 equal, 0 not, -1 with an exception from the comparison.
int key_equals(PyObject* key, PyObject* name) {
    if (PyUnicode_CheckExact(key)) {
        // The cheap tests come first, so the characters are compared only when hash, length and
        // width already agree.
        if (PyObject_Hash(key) != PyObject_Hash(name)) return 0;
        const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
        if (length != PyUnicode_GET_LENGTH(name)) return 0;
        const int kind = PyUnicode_KIND(key);
        if (kind != PyUnicode_KIND(name)) return 0;
        // The kind is the number of bytes per character (1, 2 or 4), so length times kind is the
        // byte size: 5 characters of kind 2 compare 10 bytes.
        return std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(name),
                           static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
    }
    return PyObject_RichCompareBool(key, name, Py_EQ);
}

// Index of the parameter that `key` names, -1 for none, -2 with an exception.
// Identity with the interned names first, then by value.
Py_ssize_t find_parameter(PyObject* key, const ParameterList& params) {
    // All names are tried by identity before any is compared by value, so a key that is the
    // interned name itself never reaches a comparison that could run Python code.
    for (Py_ssize_t i = 0; i < params.count; ++i)
        if (S(params.names[i]) == key) return i;
    for (Py_ssize_t i = 0; i < params.count; ++i) {
        const int equal = key_equals(key, S(params.names[i]));
        if (equal < 0) return -2;
        if (equal) return i;
    }
    return -1;
}

// Refuses `key`: it names a parameter already bound (`multiple`) or none.
// Always -1.
int raise_keyword_error(PyObject* key, bool multiple, const char* function_name) {
    if (multiple)
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     function_name, key);
    else
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     function_name, key);
    return -1;
}

// Pairs kwnames[i] with kwvalues[i]. Stops at the first bad keyword, leaving earlier ones bound.
int bind_keyword_names(PyObject* kwnames, PyObject* const* kwvalues, const ParameterList& params,
                       PyObject** values, const char* function_name) {
    const Py_ssize_t k = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < k; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
            return -1;
        }
        const Py_ssize_t index = find_parameter(key, params);
        if (index == -2) return -1;
        if (index == -1) return raise_keyword_error(key, false, function_name);
        // A filled slot means the parameter came by position or through an earlier keyword; both
        // get the same message.
        if (values[index] != nullptr) return raise_keyword_error(key, true, function_name);
        values[index] = Py_NewRef(kwvalues[i]);
    }
    return 0;
}

// Works in two passes: a look-up of each open parameter in the dict, then, only if some key is
// unaccounted for, a walk over the keys. With parameters a, b, c and one positional argument, {b,
// c} finds 2 of 2 and is done; {a, b} finds 1 of 2, and the walk reports a as given twice.
int bind_keyword_dict(PyObject* kwargs, Py_ssize_t k, const ParameterList& params,
                      Py_ssize_t nargs, PyObject** values, const char* function_name) {
    if (!PyArg_ValidateKeywordArguments(kwargs)) return -1;
    Py_ssize_t found = 0;
    for (Py_ssize_t i = nargs; i < params.count && found < k; ++i) {
        PyObject* value = PyDict_GetItemWithError(kwargs, S(params.names[i]));
        if (value != nullptr) {
            values[i] = Py_NewRef(value);
            // Counts only keys matched to open parameters, so reaching k proves that no key is
            // left over.
            ++found;
        } else if (PyErr_Occurred()) {
            // A null result alone means the name is absent; only a pending exception makes it a
            // failure.
            return -1;
        }
    }
    if (found == k) return 0;
    // Some keyword names no open parameter by hash look-up: walk the dict in
    // its own order.  A key naming an open parameter binds it (a later one
    // naming the same parameter again wins); the first key naming a parameter
    // already bound by position, or none, is reported.  A str subclass's
    // __eq__ runs here and may mutate the dict or answer differently from
    // one comparison to the next, so the key and value are held for the
    // duration and every index is checked before it is used.
    Py_ssize_t pos = 0;
    PyObject* borrowed_key;
    PyObject* borrowed_value;
    while (PyDict_Next(kwargs, &pos, &borrowed_key, &borrowed_value)) {
        Ref key = Ref::borrow(borrowed_key);
        Ref value = Ref::borrow(borrowed_value);
        const Py_ssize_t index = find_parameter(key.get(), params);
        if (index == -2) return -1;
        // One test covers both refusals: -1 is an unknown name, while 0 to nargs - 1 is a
        // parameter already given by position. The second argument picks the message.
        if (index < nargs) return raise_keyword_error(key.get(), index >= 0, function_name);
        // The first pass may have filled this slot already, so the old reference is dropped as the
        // new one takes its place.
        Py_XSETREF(values[index], value.release());
    }
    return 0;
}

// Slots below nargs were filled by position, so the search starts there. The index of the first
// gap is reported as the number given: with three parameters, one positional argument and a
// keyword for the third, the message says 1 given.
int finish_binding(const ParameterList& params, Py_ssize_t nargs, PyObject** values,
                   const char* function_name) {
    for (Py_ssize_t i = nargs; i < params.count; ++i)
        if (values[i] == nullptr) return raise_count_error(function_name, params.count, i);
    return 0;
}

}  // namespace

int bind_arguments_general(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           const ParameterList& params, PyObject** values,
                           const char* function_name) {
    // An empty kwnames tuple counts as no keywords, and the call then needs an exact positional
    // count.
    const Py_ssize_t k = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (k == 0) {
        if (nargs != params.count) return raise_count_error(function_name, params.count, nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = Py_NewRef(args[i]);
        return 0;
    }
    // Too few positional arguments are acceptable here, since keywords may supply the rest. Too
    // many must be refused before the copy, which would otherwise write beyond the params.count
    // slots.
    if (nargs > params.count) return raise_count_error(function_name, params.count, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = Py_NewRef(args[i]);
    // In the vectorcall layout the keyword values directly follow the positional ones, hence args
    // + nargs.
    if (bind_keyword_names(kwnames, args + nargs, params, values, function_name) < 0)
        return -1;
    return finish_binding(params, nargs, values, function_name);
}

int bind_arguments(PyObject* args, PyObject* kwargs, const ParameterList& params,
                   PyObject** values, const char* function_name) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t k = 0;
    if (kwargs != nullptr) {
        k = PyDict_Size(kwargs);
        // PyDict_Size returns -1 with an exception set when kwargs is not a dict.
        if (k < 0) return -1;
    }
    if (k == 0) {
        if (nargs != params.count) return raise_count_error(function_name, params.count, nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = Py_NewRef(PyTuple_GET_ITEM(args, i));
        return 0;
    }
    if (nargs > params.count) return raise_count_error(function_name, params.count, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = Py_NewRef(PyTuple_GET_ITEM(args, i));
    if (bind_keyword_dict(kwargs, k, params, nargs, values, function_name) < 0) return -1;
    return finish_binding(params, nargs, values, function_name);
}

namespace {

// The value of an int (or int subclass) as a signed 32-bit integer.
std::int32_t long_to_int32(PyObject* value) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is also a valid value, so only a pending exception marks failure here. Callers of
    // to_int32 must make the same distinction.
    if (v == -1 && PyErr_Occurred()) return -1;
    // Two kinds of excess meet here: 2**70 does not fit a long long and sets overflow without
    // raising, while 2**31 converts cleanly but exceeds INT32_MAX by one.
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError,
                        "Python int too large to convert to a signed 32-bit integer");
        return -1;
    }
    return static_cast<std::int32_t>(v);
}

}  // namespace

// An int subclass is read by its stored value, without calling its __int__. A float goes through
// nb_int and is truncated, so 3.7 gives 3.
std::int32_t to_int32(PyObject* obj) {
    if (PyLong_Check(obj)) return long_to_int32(obj);
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    // Only nb_int is consulted, so a type that defines just __index__ is refused, as is a str.
    if (number == nullptr || number->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    Ref result = Ref::steal(number->nb_int(obj));
    if (!result) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    if (!PyLong_CheckExact(result.get())) {
        if (!PyLong_Check(result.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(result.get())->tp_name);
            return -1;
        }
        // A strict int subclass is still accepted after the warning, unless the warning filters
        // turn it into an exception, which makes the call fail.
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(result.get())->tp_name) < 0)
            return -1;
    }
    return long_to_int32(result.get());
}

int reject_positional(const char* function_name, Py_ssize_t given) {
    return raise_count_error(function_name, 0, given);
}

// Only the first keyword is named in the message. The function fails even when there is none to
// name, so callers should call it only once they have decided to refuse.
int reject_keywords(const char* function_name, PyObject* kwnames, PyObject* kwargs) {
    PyObject* first = nullptr;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        first = PyTuple_GET_ITEM(kwnames, 0);
    } else if (kwargs != nullptr) {
        // Checks that the keys are strings before one is formatted with %U, which requires a str
        // object.
        if (!PyArg_ValidateKeywordArguments(kwargs)) return -1;
        Py_ssize_t pos = 0;
        PyObject* value;
        PyDict_Next(kwargs, &pos, &first, &value);
    }
    if (first == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", function_name);
        return -1;
    }
    return raise_keyword_error(first, false, function_name);
}

int check_argument_type(PyObject* obj, PyTypeObject* expected, const char* parameter_name,
                        bool allow_subclass) {
    // None is accepted before the expected type is looked at, so it passes even when that type is
    // null.
    if (obj == Py_None) return 1;
    if (expected == nullptr) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        return 0;
    }
    PyTypeObject* type = Py_TYPE(obj);
    if (type == expected) return 1;
    if (allow_subclass && PyType_IsSubtype(type, expected)) return 1;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 parameter_name, expected->tp_name, type->tp_name);
    return 0;
}

// Unlike check_argument_type, this gives None no special treatment, so callers must handle None
// themselves. Subclasses always pass.
int type_test(PyObject* obj, PyTypeObject* type) {
    if (type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        return 0;
    }
    if (Py_IS_TYPE(obj, type) || PyType_IsSubtype(Py_TYPE(obj), type)) return 1;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name,
                 type->tp_name);
    return 0;
}

// Compares type identity only, so a bool is refused where int is expected. None gets a message of
// its own.
int exact_type_test(PyObject* obj, PyTypeObject* type) {
    if (obj == Py_None) {
        PyErr_SetString(PyExc_TypeError,
                        "cannot pass None into a C function argument that is declared 'not None'");
        return 0;
    }
    if (Py_TYPE(obj) == type) return 1;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(obj)->tp_name);
    return 0;
}

}  // namespace velmorad
