/*
 * Turns call arguments into float64 arrays and decides whether their memory stays put and whether
 * it collides with a bank's storage. Pins::add follows an array back to whatever owns its memory;
 * hold_or_copy falls back to copy_holding_the_lock when that owner gives no guarantee. Collision
 * tests reduce arrays and storage to byte ranges and compare those, never the elements. Failures
 * travel as a null Ref or -1 with a Python exception set.
 */
#include "bank/arrays.hpp"

#include <numpy/arrayobject.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace velmorad::bank {

Ref as_float64(PyObject* obj, const char* where, const char* argument, int requirements) {
    // NumPy would read text as numbers and None as NaN; both are mistakes.
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "%s: %s must be a number or a float64 array, got %.200s",
                     where, argument, Py_TYPE(obj)->tp_name);
        return Ref();
    }
    PyArray_Descr* float64 = PyArray_DescrFromType(NPY_DOUBLE);
    // PyArray_FromAny steals the reference to float64, even on failure, so it is not released
    // here. The two zeros leave the number of dimensions unrestricted.
    PyObject* converted =
        PyArray_FromAny(obj, float64, 0, 0, requirements | NPY_ARRAY_ENSUREARRAY, nullptr);
    // Only a TypeError about an array is reworded; a MemoryError, say, goes through as raised. The
    // error is cleared first because PyObject_Str must not run with an exception set, and if it
    // fails its own exception stands.
    if (converted == nullptr && PyArray_Check(obj) && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        Ref given = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(as_array(obj)))));
        if (given)
            PyErr_Format(PyExc_TypeError,
                         "%s: %s must be a float64 array (or safely castable to one), got dtype %U",
                         where, argument, given.get());
    }
    return Ref::steal(converted);
}

// Walks from the array to the owner of its memory: through the ndarrays it
// is a view of (each pinned by a weak reference) and the buffer views that
// NumPy keeps of other exporters.
int Pins::add(PyObject* array, PyObject** unheld) {
    bool exported = false;  // the chain holds a buffer export of `owner`
    for (PyObject* owner = array;;) {
        // Updated at every hop, so it also changes when the result is 1 or -1; it names the unheld
        // owner only when the result is 0.
        if (unheld != nullptr) *unheld = owner;
        if (PyArray_Check(owner)) {
            if (!refs_) refs_ = Ref::steal(PyList_New(0));
            if (!refs_) return -1;
            Ref pin = Ref::steal(PyWeakref_NewRef(owner, nullptr));
            if (!pin || PyList_Append(refs_.get(), pin.get()) < 0) return -1;
            PyArrayObject* a = as_array(owner);
            if (PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA)) return 1;
            owner = PyArray_BASE(a);
            // The export counts only for the object directly behind a memoryview: a bytearray that
            // is itself an ndarray's base ends the walk with 0.
            exported = false;
        } else if (PyMemoryView_Check(owner)) {
            owner = PyMemoryView_GET_BUFFER(owner)->obj;
            exported = true;
        } else if (PyBytes_Check(owner) || (exported && PyByteArray_Check(owner)) ||
                   PyObject_TypeCheck(owner, &DelayBankType)) {
            // Bytes never change; a bytearray refuses to resize while
            // exported; a bank's storage lives as long as the bank.
            return 1;
        } else {
            owner = nullptr;
        }
        if (owner == nullptr) return 0;
    }
}

namespace {

// Copies the doubles of `from` into the C-contiguous `to` of the same shape,
// element by element (they may be misaligned), dimension `d` onwards.
void copy_elements(PyArrayObject* from, const char* src, char*& dst, int d) {
    // Needs at least one dimension. `dst` is a reference, so all recursion levels advance one
    // cursor: for shape (2, 3) each of the two inner calls writes 24 bytes and the next carries on
    // from there.
    const npy_intp n = PyArray_DIM(from, d), stride = PyArray_STRIDE(from, d);
    for (npy_intp i = 0; i < n; ++i, src += stride) {
        if (d + 1 < PyArray_NDIM(from)) {
            copy_elements(from, src, dst, d + 1);
        } else {
            std::memcpy(dst, src, sizeof(double));
            dst += sizeof(double);
        }
    }
}

}  // namespace

Ref copy_holding_the_lock(PyArrayObject* from) {
    const int nd = PyArray_NDIM(from);
    // A local copy of the shape, since PyArray_DIMS points into `from` itself and would follow any
    // change made during the allocation, leaving nothing to compare with.
    npy_intp dims[NPY_MAXDIMS];
    std::memcpy(dims, PyArray_DIMS(from), nd * sizeof(npy_intp));
    Ref copy = Ref::steal(PyArray_SimpleNew(nd, dims, NPY_DOUBLE));
    if (!copy) return copy;
    // The allocation may have run code: the shape must be the one copied to.
    if (PyArray_NDIM(from) != nd || std::memcmp(PyArray_DIMS(from), dims, nd * sizeof(npy_intp)) != 0 ||
        !has_native_float64_elements(from)) {
        PyErr_SetString(PyExc_ValueError, "DelayBank: an array changed while it was copied");
        return Ref();
    }
    char* dst = PyArray_BYTES(as_array(copy.get()));
    // A 0-d array has no dimension 0 for copy_elements to read, so its single element is copied
    // directly.
    if (nd == 0)
        std::memcpy(dst, PyArray_BYTES(from), sizeof(double));
    else if (PyArray_SIZE(from) > 0)
        copy_elements(from, PyArray_BYTES(from), dst, 0);
    return copy;
}

int hold_or_copy(Ref& array, Pins& pins) {
    const int held = pins.add(array.get());
    if (held != 0) return held < 0 ? -1 : 0;
    Ref copy = copy_holding_the_lock(as_array(array.get()));
    if (!copy) return -1;
    // Replaced only once the copy exists, so a failure leaves the caller's array as it was.
    array = std::move(copy);
    return 0;
}

// The half-open range from the lowest to the highest byte reached, gaps between strided elements
// included. Three doubles at stride -8 have reach -16, giving [base - 16, base + 8). An empty
// array gives the default Extent.
Extent extent_of(PyArrayObject* a) {
    const int nd = PyArray_NDIM(a);
    std::intptr_t low = 0, high = PyArray_ITEMSIZE(a);
    for (int i = 0; i < nd; ++i) {
        const npy_intp d = PyArray_DIM(a, i);
        if (d == 0) return {};
        const std::intptr_t reach = static_cast<std::intptr_t>(PyArray_STRIDE(a, i)) * (d - 1);
        (reach < 0 ? low : high) += reach;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(PyArray_DATA(a));
    return {base + static_cast<std::uintptr_t>(low), base + static_cast<std::uintptr_t>(high)};
}

namespace {

struct StorageExtents {
    Extent x, T, V, L;
};

StorageExtents storage_extents(const BankObject* bank) {
    // One T, and one V if present, per block, but one last inlet per line: 2 lines of 3 blocks
    // have 6 time constants and 2 last inlets.
    const std::size_t count = bank->lines * bank->blocks;
    return {extent_of(bank->x, count * STATE_LENGTH), extent_of(bank->T, count),
            bank->V != nullptr ? extent_of(bank->V, count) : Extent{},
            bank->last_inlet != nullptr ? extent_of(bank->last_inlet, bank->lines * STATE_LENGTH) : Extent{}};
}

}  // namespace

bool overlaps_storage(BankObject* bank, PyArrayObject* a) {
    const Extent e = extent_of(a);
    const StorageExtents s = storage_extents(bank);
    return overlap(e, s.x) || overlap(e, s.T) || overlap(e, s.V) || overlap(e, s.L);
}

bool is_being_written(PyArrayObject* a) { return is_being_written(extent_of(a)); }

bool is_in_use(PyArrayObject* a) { return is_in_use(extent_of(a)); }

bool storage_is_being_written(BankObject* bank) {
    const StorageExtents s = storage_extents(bank);
    return is_being_written(s.x) || is_being_written(s.T) || is_being_written(s.V) || is_being_written(s.L);
}

bool storage_is_in_use(BankObject* bank) {
    const StorageExtents s = storage_extents(bank);
    return is_in_use(s.x) || is_in_use(s.T) || is_in_use(s.V) || is_in_use(s.L);
}

ShapeText::ShapeText(int nd, const npy_intp* dims) noexcept {
    char* p = text_;
    char* const end = text_ + sizeof text_;
    *p++ = '(';
    // Advancing by snprintf's result is right only if nothing is truncated. A 64-bit number takes
    // at most 20 characters and its separator 2, hence 22 per dimension; the 8 spare bytes hold
    // "(", ", ...", ")" and the terminator.
    for (int i = 0; i < nd && i < MAX_DIMS; ++i)
        p += std::snprintf(p, static_cast<std::size_t>(end - p), i > 0 ? ", %lld" : "%lld",
                           static_cast<long long>(dims[i]));
    std::snprintf(p, static_cast<std::size_t>(end - p), "%s)", nd == 1 ? "," : nd > MAX_DIMS ? ", ..." : "");
}

}  // namespace velmorad::bank
