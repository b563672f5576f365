#include "boundary/lookup_memo.hpp"

#include "boundary/errors.hpp"
#include "boundary/refs.hpp"

namespace velmorad {

namespace {

constexpr int ATTRIBUTE_COUNT = static_cast<int>(NumpyAttribute::count);
constexpr StringId attribute_names[ATTRIBUTE_COUNT] = {STR_ascontiguousarray, STR_zeros,
                                                       STR_float64};

// Borrowed references, kept alive by the watched dicts that hold them: a
// change to either dict clears `valid` before the old value can go.
struct NumpyLookupMemo {
    bool valid = false;
    PyObject* np = nullptr;
    PyObject* attributes[ATTRIBUTE_COUNT] = {};
};

NumpyLookupMemo memo;
// The dictionary watcher's id; -1 before the first attempt, -2 when the
// interpreter had no watcher to give (the memo then never answers).
int watcher_id = -1;

// Counts changes to the watched dicts, so that a memo being recorded can
// tell whether one happened while it looked.
unsigned long long dict_changes = 0;

int on_watched_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    memo.valid = false;
    ++dict_changes;
    return 0;
}

bool ensure_watcher() {
    if (watcher_id == -1) {
        watcher_id = PyDict_AddWatcher(on_watched_dict_change);
        if (watcher_id < 0) {
            PyErr_Clear();
            watcher_id = -2;
        }
    }
    return watcher_id >= 0;
}

// Records the memo after plain look-ups gave `np`, when the proof holds.
// Raises nothing.
void try_to_memoise(PyObject* np) {
    if (!PyModule_CheckExact(np) || !ensure_watcher()) return;
    PyObject* np_dict = PyModule_GetDict(np);
    if (PyDict_Watch(watcher_id, delay_globals.module_dict) < 0 ||
        PyDict_Watch(watcher_id, np_dict) < 0) {
        PyErr_Clear();
        return;
    }
    // A key's __eq__ may run during these look-ups and change a dict, or
    // re-enter a block; the memo stays off until the look-ups are done.
    const unsigned long long changes_before = dict_changes;
    NumpyLookupMemo candidate;
    candidate.np = PyDict_GetItemWithError(delay_globals.module_dict, S(STR_np));
    bool complete = candidate.np == np;
    for (int i = 0; i < ATTRIBUTE_COUNT && complete; ++i) {
        candidate.attributes[i] = PyDict_GetItemWithError(np_dict, S(attribute_names[i]));
        complete = candidate.attributes[i] != nullptr;
    }
    PyErr_Clear();
    if (!complete || dict_changes != changes_before) return;
    candidate.valid = true;
    memo = candidate;
}

// `np.<name>` after a fresh look-up of `np`.  A new reference, or null.
PyObject* plain_lookup(StringId name, Ref* np_out) {
    Ref np = Ref::steal(get_module_global(S(STR_np)));
    if (!np) return nullptr;
    PyObject* value = PyObject_GetAttr(np.get(), S(name));
    *np_out = std::move(np);
    return value;
}

}  // namespace

int lookup_numpy_call(NumpyAttribute function, PyObject** callable, PyObject** float64) {
    const int index = static_cast<int>(function);
    // A module's class can be reassigned (to a ModuleType subclass with its
    // own attribute rules); the memo holds only for an exact module.
    if (memo.valid && Py_IS_TYPE(memo.np, &PyModule_Type)) {
        *callable = Py_NewRef(memo.attributes[index]);
        *float64 = Py_NewRef(memo.attributes[static_cast<int>(NumpyAttribute::float64)]);
        return 0;
    }
    memo.valid = false;
    Ref first_np, second_np;
    Ref found_callable = Ref::steal(plain_lookup(attribute_names[index], &first_np));
    if (!found_callable) return -1;
    Ref found_float64 = Ref::steal(plain_lookup(STR_float64, &second_np));
    if (!found_float64) return -1;
    if (first_np.get() == second_np.get()) {
        try_to_memoise(second_np.get());
        // The memo must agree with what the plain look-ups just gave.
        if (memo.valid && (memo.attributes[index] != found_callable.get() ||
                           memo.attributes[static_cast<int>(NumpyAttribute::float64)] !=
                               found_float64.get()))
            memo.valid = false;
    }
    *callable = found_callable.release();
    *float64 = found_float64.release();
    return 0;
}

}  // namespace velmorad
