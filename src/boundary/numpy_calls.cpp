#include "boundary/numpy_calls.hpp"

// NumPy's C-API, as the import bound it (module/guards.cpp).
#include <numpy/arrayobject.h>

#include "boundary/errors.hpp"
#include "boundary/typed_array.hpp"
#include "common/entry_guard.hpp"
#include "common/globals.hpp"
#include "common/refs.hpp"

namespace velmorad {

namespace {

// The attributes of `np` that the calls use.
enum NumpyAttribute : int { ATTR_ascontiguousarray, ATTR_zeros, ATTR_float64, ATTRIBUTE_COUNT };
constexpr StringId attribute_names[ATTRIBUTE_COUNT] = {STR_ascontiguousarray, STR_zeros,
                                                       STR_float64};

// Borrowed references, kept alive by the watched dicts that hold them: a
// change to either dict clears `valid` before the old value can go.  Without
// the memo (plain look-ups on every call, and so no answers without Python
// code) step takes 1161 ns against 382 ns (bench/step.py, best of 5
// interleaved runs).
struct LookupMemo {
    bool valid = false;
    // The memoised functions are NumPy's own and `float64` its float64 type.
    bool numpy_own = false;
    PyObject* np = nullptr;
    PyObject* attributes[ATTRIBUTE_COUNT] = {};

    // A module's class can be reassigned (to a ModuleType subclass with its
    // own attribute rules) without any dict change: the memo holds only for
    // an exact module.
    bool answers() const { return valid && Py_IS_TYPE(np, &PyModule_Type); }
};

LookupMemo memo;

// The dictionary watcher's id; -1 before the first attempt, -2 when the
// interpreter had no watcher to give (the memo then never answers).
int watcher_id = -1;

// NumPy's own, as remember_numpy_functions found them; null when unknown.
PyCFunction numpy_ascontiguousarray_impl = nullptr;
PyCFunction numpy_zeros_impl = nullptr;
// The canonical float64 dtype; a reference kept for the life of the process.
PyArray_Descr* float64_descr = nullptr;
// The value of delay_globals.int_state_length; -1 when unknown.
npy_intp state_length = -1;

// What is known of the keys of a watched dict, kept up to date by the
// watcher so that a dict is walked only when an event left its keys unknown.
enum class Keys : unsigned char { unknown, str_only, others };
struct WatchedKeys {
    PyObject* dict = nullptr;  // borrowed; forgotten when it goes
    Keys keys = Keys::unknown;
};
// The module namespace, and the dict of the `np` last memoised.
WatchedKeys module_keys, np_keys;

void follow_keys(WatchedKeys& watched, PyDict_WatchEvent event, PyObject* dict, PyObject* key) {
    if (watched.dict != dict) return;
    switch (event) {
        case PyDict_EVENT_ADDED:
            if (!PyUnicode_CheckExact(key)) watched.keys = Keys::others;
            break;
        case PyDict_EVENT_MODIFIED:
            break;
        case PyDict_EVENT_DELETED:
            // Deleting the last key of another type leaves str keys only.
            if (watched.keys == Keys::others) watched.keys = Keys::unknown;
            break;
        case PyDict_EVENT_CLEARED:
            watched.keys = Keys::str_only;
            break;
        case PyDict_EVENT_DEALLOCATED:
            watched = WatchedKeys{};
            break;
        default:  // cloned, or an event of a later interpreter
            watched.keys = Keys::unknown;
            break;
    }
}

int on_watched_dict_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
    memo.valid = false;
    follow_keys(module_keys, event, dict, key);
    follow_keys(np_keys, event, dict, key);
    return 0;
}

bool ensure_watcher() {
    if (watcher_id == -1) {
        watcher_id = PyDict_AddWatcher(entry<on_watched_dict_change>);
        if (watcher_id < 0) {
            PyErr_Clear();
            watcher_id = -2;
        }
    }
    return watcher_id >= 0;
}

// Whether every key of the watched `dict` is an exact str: then a look-up by
// an exact str compares keys by their characters alone and runs no Python
// code.  Walks the dict only when its watcher left that unknown.
bool has_only_str_keys(WatchedKeys& watched, PyObject* dict) {
    if (watched.dict != dict) watched = WatchedKeys{dict, Keys::unknown};
    if (watched.keys == Keys::unknown) {
        watched.keys = Keys::str_only;
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(dict, &position, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                watched.keys = Keys::others;
                break;
            }
        }
    }
    return watched.keys == Keys::str_only;
}

bool is_numpy_builtin(PyObject* function, PyCFunction implementation) {
    return implementation != nullptr && PyCFunction_CheckExact(function) &&
           PyCFunction_GET_FUNCTION(function) == implementation;
}

// Records the memo after plain look-ups gave `np`, when the proof holds.
// Raises nothing and runs no Python code.
void try_to_memoise(PyObject* np) {
    if (!PyModule_CheckExact(np) || !ensure_watcher()) return;
    PyObject* module_dict = delay_globals.module_dict;
    PyObject* np_dict = PyModule_GetDict(np);
    if (PyDict_Watch(watcher_id, module_dict) < 0 || PyDict_Watch(watcher_id, np_dict) < 0) {
        PyErr_Clear();
        return;
    }
    if (!has_only_str_keys(module_keys, module_dict) || !has_only_str_keys(np_keys, np_dict))
        return;
    LookupMemo candidate;
    candidate.np = PyDict_GetItemWithError(module_dict, S(STR_np));
    if (candidate.np != np) return;
    for (int i = 0; i < ATTRIBUTE_COUNT; ++i) {
        candidate.attributes[i] = PyDict_GetItemWithError(np_dict, S(attribute_names[i]));
        if (candidate.attributes[i] == nullptr) return;
    }
    candidate.numpy_own =
        is_numpy_builtin(candidate.attributes[ATTR_ascontiguousarray],
                         numpy_ascontiguousarray_impl) &&
        is_numpy_builtin(candidate.attributes[ATTR_zeros], numpy_zeros_impl) &&
        candidate.attributes[ATTR_float64] == reinterpret_cast<PyObject*>(&PyDoubleArrType_Type);
    candidate.valid = true;
    memo = candidate;
}

// `np.<name>` after a fresh look-up of `np`.  A new reference, or null.
Ref plain_lookup(StringId name, Ref* np_out) {
    Ref np = Ref::steal(get_module_global(S(STR_np)));
    if (!np) return Ref();
    Ref value = Ref::steal(PyObject_GetAttr(np.get(), S(name)));
    *np_out = std::move(np);
    return value;
}

// `np.<function>` and `np.float64` as looking up `np`, its attribute
// `function`, `np` again and its attribute `float64` gives them, recording
// the memo when its proof holds.  0, or -1 with the look-ups' exception set.
int lookup_afresh(NumpyAttribute function, Ref* callable, Ref* float64) {
    memo.valid = false;
    Ref first_np, second_np;
    Ref found_callable = plain_lookup(attribute_names[function], &first_np);
    if (!found_callable) return -1;
    Ref found_float64 = plain_lookup(STR_float64, &second_np);
    if (!found_float64) return -1;
    if (first_np.get() == second_np.get()) {
        try_to_memoise(second_np.get());
        // The memo must agree with what the plain look-ups just gave.
        if (memo.valid && (memo.attributes[function] != found_callable.get() ||
                           memo.attributes[ATTR_float64] != found_float64.get()))
            memo.valid = false;
    }
    *callable = std::move(found_callable);
    *float64 = std::move(found_float64);
    return 0;
}

// np.<function>(argument, dtype=np.float64), through Python's calling
// convention.  The keyword goes by name tuple, as vectorcall takes it.
PyObject* call_numpy(NumpyAttribute function, PyObject* argument) {
    // Our own references: the call may run code that rebinds or deletes them.
    Ref callable, float64;
    if (memo.answers()) {
        callable = Ref::borrow(memo.attributes[function]);
        float64 = Ref::borrow(memo.attributes[ATTR_float64]);
    } else if (lookup_afresh(function, &callable, &float64) < 0) {
        return nullptr;
    }
    PyObject* args[] = {argument, float64.get()};
    return PyObject_Vectorcall(callable.get(), args, 1, delay_globals.dtype_keyword);
}

bool numpy_own_calls() { return memo.answers() && memo.numpy_own; }

// The one part of a call through Python that a shortcut keeps: the
// recursion check of the call's way in (a built-in function's call entry,
// under every calling convention NumPy's functions use), so that a deep
// recursion meets RecursionError at the same depth, with the same message,
// whether the call is made or not.  True when it passed (Py_LeaveRecursiveCall
// is then owed), false with RecursionError set.
bool enter_as_a_call() { return Py_EnterRecursiveCall(" while calling a Python object") == 0; }

}  // namespace

// These two answers without Python code pay most of all on the step path:
// with them step takes 382 ns, with both calls made through Python 633 ns
// (bench/step.py, best of 5 interleaved runs; the two calls pre-bound in
// Python take 426 ns).  The recursion checks of both cost about 17 ns: 248
// against 231 ns a step on another machine (bench/step.py, best of 4
// alternating runs of 11 repeats).
int ascontiguousarray_gives_argument(PyObject* obj) {
    if (!numpy_own_calls() || !PyArray_CheckExact(obj)) return 0;
    const auto* array = reinterpret_cast<const PyArrayObject*>(obj);
    constexpr int needed = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED;
    if (!is_float64_vector(array) || PyArray_DESCR(array) != float64_descr ||
        (PyArray_FLAGS(array) & needed) != needed)
        return 0;
    if (!enter_as_a_call()) return -1;
    Py_LeaveRecursiveCall();
    return 1;
}

void remember_numpy_functions() {
    Py_XSETREF(float64_descr, PyArray_DescrFromType(NPY_DOUBLE));
    state_length = PyLong_AsSsize_t(delay_globals.int_state_length);
    numpy_ascontiguousarray_impl = nullptr;
    numpy_zeros_impl = nullptr;
    // The core module that NumPy's C-API came from, as the binding left it
    // in sys.modules (NumPy 2 names it numpy._core, NumPy 1 numpy.core).
    for (const char* name : {"numpy._core._multiarray_umath", "numpy.core._multiarray_umath"}) {
        Ref module_name = Ref::steal(PyUnicode_FromString(name));
        Ref core = Ref::steal(module_name ? PyImport_GetModule(module_name.get()) : nullptr);
        if (!core) continue;
        Ref ascontiguousarray = Ref::steal(PyObject_GetAttr(core.get(), S(STR_ascontiguousarray)));
        Ref zeros = Ref::steal(PyObject_GetAttr(core.get(), S(STR_zeros)));
        if (ascontiguousarray && zeros && PyCFunction_CheckExact(ascontiguousarray.get()) &&
            PyCFunction_CheckExact(zeros.get())) {
            numpy_ascontiguousarray_impl = PyCFunction_GET_FUNCTION(ascontiguousarray.get());
            numpy_zeros_impl = PyCFunction_GET_FUNCTION(zeros.get());
        }
        break;
    }
    PyErr_Clear();
    memo.valid = false;
}

PyObject* numpy_ascontiguousarray(PyObject* argument) {
    switch (ascontiguousarray_gives_argument(argument)) {
        case 1: return Py_NewRef(argument);
        case 0: return call_numpy(ATTR_ascontiguousarray, argument);
        default: return nullptr;
    }
}

PyObject* numpy_state_zeros() {
    if (numpy_own_calls() && state_length >= 0) {
        if (!enter_as_a_call()) return nullptr;
        npy_intp dims[] = {state_length};
        PyObject* zeros = PyArray_ZEROS(1, dims, NPY_DOUBLE, 0);
        Py_LeaveRecursiveCall();
        return zeros;
    }
    return call_numpy(ATTR_zeros, delay_globals.int_state_length);
}

}  // namespace velmorad
