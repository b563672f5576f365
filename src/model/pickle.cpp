/*
 * Converts a block to the tuple that the pickle protocol stores, and rebuilds a block from it.
 * Reduction packs T, x and any non-empty instance dict into a state tuple and names the
 * module-level unpickle function as the constructor. Unpickling checks the layout checksum,
 * creates the object without running __init__, and fills it through the same state writer that the
 * setstate method uses. The import-time set-up rebinds the class's two cython-named methods to the
 * names that pickle looks up, and has to run before a block can be pickled through them.
 */
#include "model/pickle.hpp"

#include <cstdint>

#include "boundary/arguments.hpp"
#include "boundary/errors.hpp"
#include "common/globals.hpp"
#include "common/python_version.hpp"
#include "common/refs.hpp"
#include "model/delay_block.hpp"

namespace velmorad {

namespace {

// The checksums accepted on loading: the current layout and the two earlier
// layouts whose pickles have the same state tuple.  Part of the stored
// pickle format.
constexpr std::int32_t ACCEPTED_CHECKSUMS[] = {PICKLE_CHECKSUM, 0xbe1b9b7, 0x20d3346};

// The cast checks nothing, so callers must already know that the object is a block.
DelayBlockObject* as_block(PyObject* self) { return reinterpret_cast<DelayBlockObject*>(self); }

PyObject* as_object(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

// Truth of an object, with True, False and None decided without a call.
// 1, 0, or -1 with an exception set.
int is_true(PyObject* obj) {
    if (obj == Py_True) return 1;
    if (obj == Py_False || obj == Py_None) return 0;
    return PyObject_IsTrue(obj);
}

const StringId setstate_parameter_names[] = {STR___pyx_state};
const ParameterList setstate_parameters{setstate_parameter_names, 1};
// The argument slots of the unpickle function follow this order: class in slot 0, checksum in slot
// 1, state in slot 2.
const StringId unpickle_parameter_names[] = {STR___pyx_type, STR___pyx_checksum, STR___pyx_state};
const ParameterList unpickle_parameters{unpickle_parameter_names, 3};

// Writes a state tuple (T, x[, instance dict]) into a block, one field at a
// time: a failure leaves the assignments made before it in place.
// 0, or -1 with an exception set and the state writer's traceback entry.
int set_state(DelayBlockObject* block, PyObject* state) {
    // The size and item macros do not check the type, so the caller has to pass a real tuple.
    const Py_ssize_t entries = PyTuple_GET_SIZE(state);
    // The braces here and below end the scope of T, x and previous before the label; C++ forbids a
    // goto that jumps over an initialisation still in scope.
    if (entries < 1) goto too_short;
    {
        const double T = to_double(PyTuple_GET_ITEM(state, 0));
        // -1.0 is also a legitimate T, so only a pending exception marks a failed conversion.
        if (T == -1.0 && PyErr_Occurred()) return fail_status(sites::set_state_fields);
        block->T = T;
    }
    // T is already stored at this point: the state (2.5,) sets T to 2.5 and then raises ValueError
    // with "got 1 entry".
    if (entries < 2) goto too_short;
    {
        PyObject* x = PyTuple_GET_ITEM(state, 1);  // the tuple keeps it alive
        if (x != Py_None && !type_test(x, ndarray_type()))
            return fail_status(sites::set_state_fields);
        // The old x is released last, once the field holds its own reference to the new one.
        // Dropping the final reference can run arbitrary code, which must not find a dangling
        // pointer in the block.
        PyObject* previous = block->x;
        block->x = Py_NewRef(x);
        Py_XDECREF(previous);
    }
    // Entries after the third are ignored without an error.
    if (entries > 2) {
        Ref extra = Ref::steal(PySequence_GetItem(state, 2));
        if (!extra) return fail_status(sites::set_state_dict);
        const int truth = is_true(extra.get());
        if (truth < 0) return fail_status(sites::set_state_dict);
        // A false third entry, such as None or an empty dict, leaves the instance dict untouched.
        if (truth == 0) return 0;
        // An object without an instance dict gets AttributeError here, after T and x have been
        // replaced.
        Ref dict = Ref::steal(PyObject_GenericGetDict(reinterpret_cast<PyObject*>(block), nullptr));
        if (!dict) return fail_status(sites::set_state_dict);
        if (PyDict_CheckExact(dict.get())) {
            // This merges and does not replace: attributes already on the block survive unless the
            // state has the same key.
            if (PyDict_Update(dict.get(), extra.get()) < 0) return fail_status(sites::set_state_dict);
        } else {
            // A dict subclass may override update, so its own method is called instead of the
            // direct C merge.
            Ref update = Ref::steal(PyObject_GetAttr(dict.get(), S(STR_update)));
            if (!update) return fail_status(sites::set_state_dict);
            PyObject* argument = extra.get();
            Ref result = Ref::steal(call_object(update.get(), &argument, 1, nullptr));
            if (!result) return fail_status(sites::set_state_dict);
        }
    }
    return 0;

too_short:
    PyErr_Format(PyExc_ValueError,
                 "DelayBlock state must be a tuple (T, x) or (T, x, dict), got %zd entr%s",
                 entries, entries == 1 ? "y" : "ies");
    return fail_status(sites::set_state_fields);
}

// Is `name` the `__name__` of `obj`?  A missing attribute or a failing
// comparison counts as no, and leaves no exception.
bool is_named(PyObject* obj, StringId name) {
    Ref own = Ref::steal(get_attr_quiet(obj, S(STR___name__)));
    if (!own) {
        PyErr_Clear();
        return false;
    }
    const int equal = PyObject_RichCompareBool(own.get(), S(name), Py_EQ);
    if (equal < 0) PyErr_Clear();
    return equal == 1;
}

// The body of setup_pickling.  0 also when the class customises pickling
// itself; -1 on failure, possibly with no exception set.
int install_pickling(PyTypeObject* type) {
    PyObject* cls = as_object(type);
    // A class with its own __getstate__ pickles its own way.
    PyObject* getstate = _PyType_Lookup(type, S(STR___getstate__));
    // From Python 3.11 on, object itself has a __getstate__, so finding one proves nothing; only
    // one that differs from object's counts as the class's own. The lookup returns a borrowed
    // reference and sets no exception when the name is missing.
    if (getstate != nullptr && getstate != _PyType_Lookup(&PyBaseObject_Type, S(STR___getstate__)))
        return 0;
    PyObject* object_reduce_ex = _PyType_Lookup(&PyBaseObject_Type, S(STR___reduce_ex__));
    if (object_reduce_ex == nullptr) return -1;
    {
        Ref reduce_ex = Ref::steal(PyObject_GetAttr(cls, S(STR___reduce_ex__)));
        if (!reduce_ex) return -1;
        // A method descriptor fetched through the class is returned as itself, so identity with
        // object's entry shows that nobody has overridden it.
        if (reduce_ex.get() != object_reduce_ex) return 0;
    }
    PyObject* object_reduce = _PyType_Lookup(&PyBaseObject_Type, S(STR___reduce__));
    if (object_reduce == nullptr) return -1;
    Ref reduce = Ref::steal(PyObject_GetAttr(cls, S(STR___reduce__)));
    if (!reduce) return -1;
    // A __reduce__ whose name is still __reduce_cython__ was installed by this same procedure, for
    // instance on a base class, and does not count as customised.
    if (reduce.get() != object_reduce && !is_named(reduce.get(), STR___reduce_cython__)) return 0;

    Ref reduce_cython = Ref::steal(get_attr_quiet(cls, S(STR___reduce_cython__)));
    if (reduce_cython) {
        if (set_type_dict_item(type, S(STR___reduce__), reduce_cython.get()) < 0) return -1;
        // The entry is deleted only after it is stored under the new name. A method that was
        // merely inherited is not in this dict, so the deletion raises KeyError and the set-up
        // fails.
        if (PyDict_DelItem(type->tp_dict, S(STR___reduce_cython__)) < 0) return -1;
        // The deletion wrote to tp_dict directly, after the invalidation inside
        // set_type_dict_item, so the method caches must be dropped again.
        PyType_Modified(type);
    } else if (reduce.get() == object_reduce || PyErr_Occurred()) {
        // Without a __reduce_cython__ to move, the set-up can go on only if __reduce__ is already
        // the renamed method and the lookup raised nothing.
        return -1;
    }

    Ref setstate = Ref::steal(get_attr_quiet(cls, S(STR___setstate__)));
    if (!setstate) PyErr_Clear();
    // A custom __setstate__ is kept, although __reduce__ has been replaced by now; pickle will
    // then pass that method the state tuple built by delay_block_reduce.
    if (setstate && !is_named(setstate.get(), STR___setstate_cython__)) {
        PyType_Modified(type);
        return 0;
    }
    Ref setstate_cython = Ref::steal(get_attr_quiet(cls, S(STR___setstate_cython__)));
    if (setstate_cython) {
        if (set_type_dict_item(type, S(STR___setstate__), setstate_cython.get()) < 0) return -1;
        if (PyDict_DelItem(type->tp_dict, S(STR___setstate_cython__)) < 0) return -1;
        PyType_Modified(type);
    } else {
        // A missing __setstate_cython__ is acceptable only when an already renamed __setstate__
        // was found above.
        if (!setstate || PyErr_Occurred()) return -1;
        PyType_Modified(type);
    }
    return 0;
}

}  // namespace

// `self` is a block in both methods: every way in (the function objects and
// the interpreter's method descriptors that __reduce__ and __setstate__
// hold) refuses anything else before calling them.
PyObject* delay_block_reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                             PyObject* kwnames) {
    if (nargs > 0) {
        reject_positional("__reduce_cython__", nargs);
        return nullptr;
    }
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        reject_keywords("__reduce_cython__", kwnames, nullptr);
        return nullptr;
    }
    DelayBlockObject* block = as_block(self);
    Ref state;
    {
        Ref T = Ref::steal(PyFloat_FromDouble(block->T));
        if (!T) return fail(sites::reduce_state);
        // The tuple takes its own reference to x, so code run by the later look-ups cannot change
        // which x is pickled.
        state = Ref::steal(PyTuple_Pack(2, T.get(), block->x));
        if (!state) return fail(sites::reduce_state);
    }
    bool use_setstate = false;
    Ref dict = Ref::steal(get_attr_quiet(self, S(STR___dict__)));
    if (!dict) {
        // A null result without an exception means that the object has no __dict__, which is
        // treated like None.
        if (PyErr_Occurred()) return fail(sites::reduce_dict_lookup);
        dict = Ref::borrow(Py_None);
    }
    int carry_dict = 0;
    if (dict.get() != Py_None) {
        carry_dict = is_true(dict.get());
        if (carry_dict < 0) return fail(sites::reduce_dict_truth);
    }
    if (carry_dict) {
        // Tuples are immutable, so the in-place add builds a new one: (T, x) + (dict,) gives (T,
        // x, dict). The dict is the live one, not a copy.
        Ref one = Ref::steal(PyTuple_Pack(1, dict.get()));
        if (!one) return fail(sites::reduce_dict_append);
        Ref longer = Ref::steal(PyNumber_InPlaceAdd(state.get(), one.get()));
        if (!longer) return fail(sites::reduce_dict_append);
        state = std::move(longer);
        use_setstate = true;
    } else {
        // The x that goes into the pickle decides the form: the __dict__
        // look-up above may have run Python code that re-initialised the block.
        use_setstate = PyTuple_GET_ITEM(state.get(), 1) != Py_None;
    }
    const Site& site = use_setstate ? sites::reduce_with_setstate : sites::reduce_with_state;
    Ref unpickle = Ref::steal(get_module_global(S(STR___pyx_unpickle_DelayBlock)));
    if (!unpickle) return fail(site);
    PyObject* cls = as_object(Py_TYPE(self));
    // With an x or a dict, the state travels as the third item and unpickling gets None in its
    // place: (unpickle, (cls, checksum, None), (T, x)). Pickle memoises the new object before it
    // handles that item, so a state that refers back to the block can still be stored. A bare (T,
    // None) holds no such reference and goes straight into the arguments.
    if (use_setstate) {
        Ref arguments = Ref::steal(PyTuple_Pack(3, cls, delay_globals.int_pickle_checksum, Py_None));
        if (!arguments) return fail(site);
        PyObject* value = PyTuple_Pack(3, unpickle.get(), arguments.get(), state.get());
        return value != nullptr ? value : fail(site);
    }
    Ref arguments =
        Ref::steal(PyTuple_Pack(3, cls, delay_globals.int_pickle_checksum, state.get()));
    if (!arguments) return fail(site);
    PyObject* value = PyTuple_Pack(2, unpickle.get(), arguments.get());
    return value != nullptr ? value : fail(site);
}

PyObject* delay_block_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    ArgumentSlots<1> slots;
    if (bind_arguments(args, nargs, kwnames, setstate_parameters, slots.values,
                       "__setstate_cython__") < 0)
        return fail(sites::setstate_arguments);
    // The type is tested before the first write, so a refused argument leaves the block as it was.
    if (!exact_type_test(slots[0], &PyTuple_Type)) return fail(sites::setstate_body);
    if (set_state(as_block(self), slots[0]) < 0) return fail(sites::setstate_body);
    Py_RETURN_NONE;
}

namespace {

PyObject* unpickle_delay_block(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    ArgumentSlots<3> slots;
    if (bind_arguments(args, nargs, kwnames, unpickle_parameters, slots.values,
                       "__pyx_unpickle_DelayBlock") < 0)
        return fail(sites::unpickle_arguments);
    const std::int32_t checksum = to_int32(slots[1]);
    // -1 may be a real value. It then passes on to the comparison, matches no known layout and is
    // reported as 0xffffffff.
    if (checksum == -1 && PyErr_Occurred()) return fail(sites::unpickle_arguments);
    // None has to pass here, since the reduce method sends it whenever the state travels
    // separately.
    if (!check_argument_type(slots[2], &PyTuple_Type, "__pyx_state", false)) return nullptr;

    bool accepted = false;
    for (std::int32_t known : ACCEPTED_CHECKSUMS) accepted = accepted || checksum == known;
    if (!accepted) {
        Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
        if (!pickle) return fail(sites::unpickle_checksum);
        Ref pickle_error = Ref::steal(PyObject_GetAttrString(pickle.get(), "PickleError"));
        if (!pickle_error) return fail(sites::unpickle_checksum);
        // %x of a negative value prints its 32-bit two's complement.
        Ref message = Ref::steal(PyUnicode_FromFormat(
            "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))",
            static_cast<unsigned int>(checksum), static_cast<unsigned int>(ACCEPTED_CHECKSUMS[0]),
            static_cast<unsigned int>(ACCEPTED_CHECKSUMS[1]),
            static_cast<unsigned int>(ACCEPTED_CHECKSUMS[2]), "T, x"));
        if (!message) return fail(sites::unpickle_checksum);
        PyObject* argument = message.get();
        Ref error = Ref::steal(call_object(pickle_error.get(), &argument, 1, nullptr));
        // If building the error object failed, the exception from that failure is already set and
        // is reported instead.
        if (error) raise_exception(error.get());
        return fail(sites::unpickle_checksum);
    }

    // DelayBlock.__new__(__pyx_type): the interpreter checks that it is a
    // subtype of DelayBlock; __init__ does not run.
    Ref result;
    {
        Ref new_method = Ref::steal(PyObject_GetAttr(as_object(&DelayBlockType), S(STR___new__)));
        if (!new_method) return fail(sites::unpickle_new);
        PyObject* argument = slots[0];
        result = Ref::steal(call_object(new_method.get(), &argument, 1, nullptr));
        if (!result) return fail(sites::unpickle_new);
    }
    if (slots[2] != Py_None) {
        // This writes the fields directly, so a __setstate__ overridden in a subclass does not run
        // for a state passed as an argument.
        if (set_state(as_block(result.get()), slots[2]) < 0) return fail(sites::unpickle_state);
    }
    return result.release();
}

// The interpreter goes by the METH_ flags, not the pointer type, so the definitions below must
// keep METH_FASTCALL | METH_KEYWORDS to match this signature. The step through void (*)(void)
// avoids the compiler's warning about incompatible function types.
PyCFunction as_cfunction(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace

PyMethodDef reduce_method_def = {"__reduce_cython__", as_cfunction(delay_block_reduce),
                                 METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef setstate_method_def = {"__setstate_cython__", as_cfunction(delay_block_setstate),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef unpickle_method_def = {"__pyx_unpickle_DelayBlock", as_cfunction(unpickle_delay_block),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};

int setup_pickling(PyTypeObject* type) {
    if (install_pickling(type) == 0) return 0;
    // An exception that is already pending is kept, as it says more than this general message.
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s",
                     type->tp_name);
    return -1;
}

int set_type_dict_item(PyTypeObject* type, PyObject* name, PyObject* value) {
    if (PyDict_SetItem(type->tp_dict, name, value) < 0) return -1;
    // A direct write to tp_dict bypasses the type's attribute setter and its cache handling. The
    // caches are dropped before __set_name__ runs, so that call already sees the new entry.
    PyType_Modified(type);
    PyObject* set_name = nullptr;
    if (python::get_optional_attr(value, S(STR___set_name__), &set_name) < 0) return -1;
    if (set_name == nullptr) return 0;
    PyObject* args[] = {as_object(type), name};
    Ref result = Ref::steal(PyObject_Vectorcall(set_name, args, 2, nullptr));
    Py_DECREF(set_name);
    // When __set_name__ raises, the entry stays in the dict.
    return result ? 0 : -1;
}

}  // namespace velmorad
