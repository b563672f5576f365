// velmorad.bank: the DelayBank type, many delay blocks stepped in one call.
//
// This file is the interpreter-facing side only: argument conversion, shape
// checks, the storage and its views, pickling.  The loops and the threads
// are in bank_loops.cpp and worker_pool.cpp, free of Python.
//
// While a call runs its loops the interpreter lock may be released, so other
// threads run Python code.  Nothing the loops touch can then go away:
//  - the bank's storage belongs to the bank, never changes size, and every
//    view of it holds the bank;
//  - the call holds its own references to its arrays, and a weak reference
//    to each array that owns the memory, which makes NumPy refuse to resize
//    them (resize(refcheck=False) included) until the call is over;
//  - the layouts are read after the last allocation of the call (a garbage
//    collection may run any finalizer), and the loops use only those;
//  - a second call on the same bank is refused while one runs.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL velmorad_bank_ARRAY_API
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bank/bank_loops.hpp"
#include "bank/exponential.hpp"
#include "bank/worker_pool.hpp"
#include "common/refs.hpp"
#include "model/kernel.hpp"

namespace velmorad {

extern PyTypeObject DelayBankType;

namespace {

constexpr npy_intp N = static_cast<npy_intp>(STATE_LENGTH);
constexpr std::size_t STORAGE_ALIGNMENT = 64;
constexpr Py_ssize_t MAX_THREADS = 1024;
// Below this many block-steps a call keeps the interpreter lock: handing it
// back and forth would cost more than the loops.
constexpr std::size_t KEEP_LOCK_BELOW = 2000;

enum class Method { euler, exponential };

const char* method_name(Method m) { return m == Method::euler ? "euler" : "exponential"; }

KernelFunction euler_kernel = nullptr;  // chosen at import

KernelFunction kernel_of(Method m) {
    return m == Method::euler ? euler_kernel : &exponential_kernel;
}

struct BankObject {
    PyObject_HEAD
    std::size_t lines;   // S
    std::size_t blocks;  // B
    double* x;           // [S][B][56], owned
    double* T;           // [S][B], owned
    Method method;
    bool busy;  // a step or run is under way (read and written with the lock held)
};

BankObject* as_bank(PyObject* o) { return reinterpret_cast<BankObject*>(o); }
PyArrayObject* as_array(PyObject* o) { return reinterpret_cast<PyArrayObject*>(o); }

double* allocate_doubles(std::size_t count) {
    if (count == 0) count = 1;
    if (count > SIZE_MAX / sizeof(double)) return nullptr;
    return static_cast<double*>(
        ::operator new(count * sizeof(double), std::align_val_t{STORAGE_ALIGNMENT}, std::nothrow));
}

void free_doubles(double* p) {
    if (p != nullptr) ::operator delete(p, std::align_val_t{STORAGE_ALIGNMENT});
}

// "(2, 3, 56)", "(56,)", "()".
std::string shape_text(int nd, const npy_intp* dims) {
    std::string s = "(";
    for (int i = 0; i < nd; ++i) {
        if (i > 0) s += ", ";
        s += std::to_string(static_cast<long long>(dims[i]));
    }
    if (nd == 1) s += ",";
    return s + ")";
}

std::string shape_text(std::initializer_list<npy_intp> dims) {
    std::vector<npy_intp> d(dims);
    return shape_text(static_cast<int>(d.size()), d.data());
}

std::string shape_of(PyArrayObject* a) { return shape_text(PyArray_NDIM(a), PyArray_DIMS(a)); }

bool is_native_float64(PyArrayObject* a) {
    return PyArray_DESCR(a)->type_num == NPY_DOUBLE && PyArray_ISNBO(PyArray_DESCR(a)->byteorder);
}

// The object as a float64 ndarray: the object itself when it is one (any
// layout), else a copy converted under NumPy's safe casting.  A TypeError
// names the argument and the dtype given.
Ref as_float64(PyObject* obj, const char* where, const char* argument, int requirements = 0) {
    // NumPy would read text as numbers and None as NaN; both are mistakes.
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "%s: %s must be a number or a float64 array, got %.200s",
                     where, argument, Py_TYPE(obj)->tp_name);
        return Ref();
    }
    PyArray_Descr* float64 = PyArray_DescrFromType(NPY_DOUBLE);
    PyObject* converted =
        PyArray_FromAny(obj, float64, 0, 0, requirements | NPY_ARRAY_ENSUREARRAY, nullptr);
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

// Weak references to an array and to the arrays it is a view of: while one
// exists NumPy refuses to resize the array, so its memory stays put.
int pin(PyObject* array, std::vector<Ref>& pins) {
    for (PyObject* a = array; a != nullptr && PyArray_Check(a); a = PyArray_BASE(as_array(a))) {
        Ref w = Ref::steal(PyWeakref_NewRef(a, nullptr));
        if (!w) return -1;
        pins.push_back(std::move(w));
    }
    return 0;
}

// The bytes an array's elements span, [low, high); empty for no elements.
struct Extent {
    std::uintptr_t low = 0, high = 0;
};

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

Extent extent_of(const void* data, std::size_t count) {
    if (count == 0) return {};
    const auto base = reinterpret_cast<std::uintptr_t>(data);
    return {base, base + count * sizeof(double)};
}

bool overlap(Extent a, Extent b) { return a.low < b.high && b.low < a.high; }

bool overlaps_storage(BankObject* bank, PyArrayObject* a) {
    const Extent e = extent_of(a);
    const std::size_t count = bank->lines * bank->blocks;
    return overlap(e, extent_of(bank->x, count * STATE_LENGTH)) || overlap(e, extent_of(bank->T, count));
}

// ---------------------------------------------------------------------------
// Construction

int parse_method(PyObject* obj, Method* method) {
    if (obj == nullptr) {
        *method = Method::euler;
        return 0;
    }
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "method must be a str, got %.200s", Py_TYPE(obj)->tp_name);
        return -1;
    }
    if (PyUnicode_CompareWithASCIIString(obj, "euler") == 0) {
        *method = Method::euler;
        return 0;
    }
    if (PyUnicode_CompareWithASCIIString(obj, "exponential") == 0) {
        *method = Method::exponential;
        return 0;
    }
    PyErr_Format(PyExc_ValueError, "method must be 'euler' or 'exponential', got %R", obj);
    return -1;
}

// A bank of S lines of B blocks whose storage is not yet filled.
PyObject* new_bank(std::size_t lines, std::size_t blocks, Method method) {
    const std::size_t count = lines * blocks;
    if (blocks != 0 && count / blocks != lines) return PyErr_NoMemory();
    if (count > SIZE_MAX / STATE_LENGTH / sizeof(double)) return PyErr_NoMemory();
    PyObject* self = DelayBankType.tp_alloc(&DelayBankType, 0);
    if (self == nullptr) return nullptr;
    BankObject* bank = as_bank(self);
    bank->lines = lines;
    bank->blocks = blocks;
    bank->method = method;
    bank->busy = false;
    bank->x = allocate_doubles(count * STATE_LENGTH);
    bank->T = allocate_doubles(count);
    if (bank->x == nullptr || bank->T == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

// (S, B) of an x0 shape, or -1 with ValueError.
int bank_shape(PyArrayObject* x0, std::size_t* lines, std::size_t* blocks) {
    const int nd = PyArray_NDIM(x0);
    const npy_intp* d = PyArray_DIMS(x0);
    if (nd < 1 || nd > 3 || d[nd - 1] != N) {
        PyErr_Format(PyExc_ValueError,
                     "DelayBank: x0 must have shape (S, B, 56), (S, 56) or (56,), got %s",
                     shape_of(x0).c_str());
        return -1;
    }
    *lines = nd >= 2 ? static_cast<std::size_t>(d[0]) : 1;
    *blocks = nd == 3 ? static_cast<std::size_t>(d[1]) : 1;
    if (*blocks == 0) {
        PyErr_Format(PyExc_ValueError, "DelayBank: a line needs at least one block, got x0 of shape %s",
                     shape_of(x0).c_str());
        return -1;
    }
    return 0;
}

// Element strides of T broadcast to (S, B), or -1 with ValueError.
int broadcast_T(PyArrayObject* T, std::size_t lines, std::size_t blocks, npy_intp* line_stride,
                npy_intp* block_stride) {
    const int nd = PyArray_NDIM(T);
    npy_intp d[2] = {1, 1};
    if (nd <= 2)
        for (int i = 0; i < nd; ++i) d[2 - nd + i] = PyArray_DIM(T, i);
    const npy_intp S = static_cast<npy_intp>(lines), B = static_cast<npy_intp>(blocks);
    if (nd > 2 || (d[0] != 1 && d[0] != S) || (d[1] != 1 && d[1] != B)) {
        PyErr_Format(PyExc_ValueError, "DelayBank: T must broadcast to (S, B) = %s, got %s",
                     shape_text({S, B}).c_str(), shape_of(T).c_str());
        return -1;
    }
    *block_stride = d[1] == 1 ? 0 : 1;
    *line_stride = d[0] == 1 ? 0 : d[1];
    return 0;
}

PyObject* bank_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"x0", "T", "method", nullptr};
    PyObject *x0_obj, *T_obj, *method_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:DelayBank", const_cast<char**>(keywords),
                                     &x0_obj, &T_obj, &method_obj))
        return nullptr;
    Method method;
    if (parse_method(method_obj, &method) < 0) return nullptr;
    const int contiguous = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED;
    Ref x0 = as_float64(x0_obj, "DelayBank", "x0", contiguous);
    if (!x0) return nullptr;
    Ref T = as_float64(T_obj, "DelayBank", "T", contiguous);
    if (!T) return nullptr;
    std::size_t lines, blocks;
    npy_intp t_line, t_block;
    if (bank_shape(as_array(x0.get()), &lines, &blocks) < 0) return nullptr;
    if (broadcast_T(as_array(T.get()), lines, blocks, &t_line, &t_block) < 0) return nullptr;
    std::vector<Ref> pins;
    if (pin(x0.get(), pins) < 0 || pin(T.get(), pins) < 0) return nullptr;
    Ref self = Ref::steal(new_bank(lines, blocks, method));
    if (!self) return nullptr;
    // Read again after the last allocation: the arrays must still be what
    // they were when checked.
    std::size_t lines_now, blocks_now;
    npy_intp t_line_now, t_block_now;
    PyArrayObject* xa = as_array(x0.get());
    PyArrayObject* Ta = as_array(T.get());
    if (bank_shape(xa, &lines_now, &blocks_now) < 0 ||
        broadcast_T(Ta, lines, blocks, &t_line_now, &t_block_now) < 0)
        return nullptr;
    if (lines_now != lines || blocks_now != blocks || t_line_now != t_line ||
        t_block_now != t_block || !PyArray_ISCARRAY_RO(xa) || !PyArray_ISCARRAY_RO(Ta) ||
        !is_native_float64(xa) || !is_native_float64(Ta)) {
        PyErr_SetString(PyExc_ValueError, "DelayBank: x0 or T changed while the bank was made");
        return nullptr;
    }
    BankObject* bank = as_bank(self.get());
    std::memcpy(bank->x, PyArray_DATA(xa), lines * blocks * STATE_LENGTH * sizeof(double));
    const double* t = static_cast<const double*>(PyArray_DATA(Ta));
    for (std::size_t s = 0; s < lines; ++s)
        for (std::size_t b = 0; b < blocks; ++b)
            bank->T[s * blocks + b] =
                t[static_cast<npy_intp>(s) * t_line + static_cast<npy_intp>(b) * t_block];
    return self.release();
}

void bank_dealloc(PyObject* self) {
    BankObject* bank = as_bank(self);
    free_doubles(bank->x);
    free_doubles(bank->T);
    Py_TYPE(self)->tp_free(self);
}

PyObject* bank_repr(PyObject* self) {
    BankObject* bank = as_bank(self);
    return PyUnicode_FromFormat("DelayBank(lines=%zu, blocks=%zu, method='%s')", bank->lines,
                                bank->blocks, method_name(bank->method));
}

// ---------------------------------------------------------------------------
// Views of the storage

// A writable view of bank storage that holds the bank.
PyObject* storage_view(PyObject* self, double* data, int nd, npy_intp* dims) {
    PyObject* view = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_DOUBLE), nd,
                                          dims, nullptr, data, NPY_ARRAY_CARRAY, nullptr);
    if (view == nullptr) return nullptr;
    if (PyArray_SetBaseObject(as_array(view), Py_NewRef(self)) < 0) {
        Py_DECREF(view);
        return nullptr;
    }
    return view;
}

PyObject* get_x(PyObject* self, void*) {
    BankObject* bank = as_bank(self);
    npy_intp dims[3] = {static_cast<npy_intp>(bank->lines), static_cast<npy_intp>(bank->blocks), N};
    return storage_view(self, bank->x, 3, dims);
}

PyObject* get_T(PyObject* self, void*) {
    BankObject* bank = as_bank(self);
    npy_intp dims[2] = {static_cast<npy_intp>(bank->lines), static_cast<npy_intp>(bank->blocks)};
    return storage_view(self, bank->T, 2, dims);
}

PyObject* get_method(PyObject* self, void*) {
    return PyUnicode_FromString(method_name(as_bank(self)->method));
}

PyObject* get_shape(PyObject* self, void*) {
    BankObject* bank = as_bank(self);
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(bank->lines),
                         static_cast<Py_ssize_t>(bank->blocks));
}

// ---------------------------------------------------------------------------
// step and run

struct Call {
    const char* where;   // "DelayBank.step" or "DelayBank.run"
    const char* inlet;   // "u" or "U"
    bool series;         // run: a leading axis of K steps
    bool every_block;
};

// Reads the layouts of the call's arrays from their fields, checks them, and
// fills `series` (the out fields only when `out` is given).  Makes no
// Python call and allocates nothing but an exception.  0, or -1 with
// ValueError or TypeError naming the expected and the given shape.
int read_layout(BankObject* bank, const Call& call, PyArrayObject* inlet, PyArrayObject* dt,
                PyArrayObject* out, bank::SeriesData* series, npy_intp out_dims[4], int* out_nd) {
    const npy_intp S = static_cast<npy_intp>(bank->lines), B = static_cast<npy_intp>(bank->blocks);
    if (!is_native_float64(inlet) || !is_native_float64(dt)) {
        PyErr_Format(PyExc_TypeError, "%s: %s and dt must stay float64 arrays during the call",
                     call.where, call.inlet);
        return -1;
    }
    // The inlet: [K,] [S,] 56.
    const int lead = call.series ? 1 : 0;
    const int nd = PyArray_NDIM(inlet);
    const npy_intp* d = PyArray_DIMS(inlet);
    const npy_intp* st = PyArray_STRIDES(inlet);
    const bool per_line = nd == lead + 2 && d[lead] == S && d[lead + 1] == N;
    const bool shared = nd == lead + 1 && d[lead] == N;
    if (!per_line && !shared) {
        if (call.series)
            PyErr_Format(PyExc_ValueError, "%s: U must have shape (K, S, 56) = (K, %zd, 56) or (K, 56), got %s",
                         call.where, static_cast<Py_ssize_t>(S), shape_of(inlet).c_str());
        else
            PyErr_Format(PyExc_ValueError, "%s: u must have shape (S, 56) = %s or (56,), got %s",
                         call.where, shape_text({S, N}).c_str(), shape_of(inlet).c_str());
        return -1;
    }
    const npy_intp K = call.series ? d[0] : 1;
    series->steps = static_cast<std::size_t>(K);
    series->inlet = PyArray_BYTES(inlet);
    series->inlet_step = call.series ? st[0] : 0;
    series->inlet_line = per_line ? st[lead] : 0;
    series->inlet_entry = st[nd - 1];

    // The step lengths: a number, [K] or [K, S] (run); a number or [S] (step).
    const int dnd = PyArray_NDIM(dt);
    const npy_intp* dd = PyArray_DIMS(dt);
    const npy_intp* ds = PyArray_STRIDES(dt);
    series->dt = PyArray_BYTES(dt);
    if (dnd == 0) {
        series->dt_step = series->dt_line = 0;
    } else if (call.series && dnd == 1 && dd[0] == K) {
        series->dt_step = ds[0];
        series->dt_line = 0;
    } else if (call.series && dnd == 2 && dd[0] == K && dd[1] == S) {
        series->dt_step = ds[0];
        series->dt_line = ds[1];
    } else if (!call.series && dnd == 1 && dd[0] == S) {
        series->dt_step = 0;
        series->dt_line = ds[0];
    } else {
        if (call.series)
            PyErr_Format(PyExc_ValueError,
                         "%s: dt must be a number or have shape (K,) = %s or (K, S) = %s, got %s",
                         call.where, shape_text({K}).c_str(), shape_text({K, S}).c_str(),
                         shape_of(dt).c_str());
        else
            PyErr_Format(PyExc_ValueError, "%s: dt must be a number or have shape (S,) = %s, got %s",
                         call.where, shape_text({S}).c_str(), shape_of(dt).c_str());
        return -1;
    }

    // The outlets: [K,] S, [B,] 56.
    int n = 0;
    if (call.series) out_dims[n++] = K;
    out_dims[n++] = S;
    if (call.every_block) out_dims[n++] = B;
    out_dims[n++] = N;
    *out_nd = n;
    series->every_block = call.every_block;
    if (out == nullptr) return 0;
    if (!is_native_float64(out)) {
        Ref given = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(out))));
        if (given)
            PyErr_Format(PyExc_TypeError, "%s: out must have dtype float64, got %U", call.where,
                         given.get());
        return -1;
    }
    if (PyArray_NDIM(out) != n || std::memcmp(PyArray_DIMS(out), out_dims, n * sizeof(npy_intp)) != 0) {
        PyErr_Format(PyExc_ValueError, "%s: out must have shape %s, got %s", call.where,
                     shape_text(n, out_dims).c_str(), shape_of(out).c_str());
        return -1;
    }
    if (!PyArray_ISWRITEABLE(out)) {
        PyErr_Format(PyExc_ValueError, "%s: out is read-only", call.where);
        return -1;
    }
    if (!PyArray_IS_C_CONTIGUOUS(out)) {
        PyErr_Format(PyExc_ValueError, "%s: out must be C-contiguous", call.where);
        return -1;
    }
    const npy_intp* os = PyArray_STRIDES(out);
    int i = 0;
    series->out = PyArray_BYTES(out);
    series->out_step = call.series ? os[i++] : 0;
    series->out_line = os[i++];
    series->out_block = call.every_block ? os[i++] : 0;
    return 0;
}

PyObject* advance(PyObject* self, const Call& call, PyObject* inlet_obj, PyObject* dt_obj,
                  PyObject* out_obj, PyObject* threads_obj) {
    BankObject* bank = as_bank(self);
    std::size_t threads = 0;  // 0: chosen from the work
    if (threads_obj != Py_None) {
        const Py_ssize_t n = PyNumber_AsSsize_t(threads_obj, PyExc_OverflowError);
        if (n == -1 && PyErr_Occurred()) return nullptr;
        if (n < 1 || n > MAX_THREADS) {
            PyErr_Format(PyExc_ValueError, "%s: threads must be None or from 1 to %zd, got %zd",
                         call.where, MAX_THREADS, n);
            return nullptr;
        }
        threads = static_cast<std::size_t>(n);
    }
    Ref inlet = as_float64(inlet_obj, call.where, call.inlet);
    if (!inlet) return nullptr;
    Ref dt = as_float64(dt_obj, call.where, "dt");
    if (!dt) return nullptr;
    Ref out;
    if (out_obj != Py_None) {
        if (!PyArray_Check(out_obj)) {
            PyErr_Format(PyExc_TypeError, "%s: out must be a numpy.ndarray or None, got %.200s",
                         call.where, Py_TYPE(out_obj)->tp_name);
            return nullptr;
        }
        out = Ref::borrow(out_obj);
    }
    std::vector<Ref> pins;
    if (pin(inlet.get(), pins) < 0 || pin(dt.get(), pins) < 0 || (out && pin(out.get(), pins) < 0))
        return nullptr;

    // First reading: the shape of the outlets, and which inputs need copies.
    bank::SeriesData series;
    npy_intp out_dims[4];
    int out_nd;
    if (read_layout(bank, call, as_array(inlet.get()), as_array(dt.get()),
                    out ? as_array(out.get()) : nullptr, &series, out_dims, &out_nd) < 0)
        return nullptr;
    if (out) {
        if (overlaps_storage(bank, as_array(out.get()))) {
            PyErr_Format(PyExc_ValueError, "%s: out must not share memory with the bank's x or T",
                         call.where);
            return nullptr;
        }
    } else {
        out = Ref::steal(PyArray_SimpleNew(out_nd, out_dims, NPY_DOUBLE));
        if (!out) return nullptr;
    }
    // Inputs that share memory with the outlets or the bank are read from
    // copies, so the result is that of separate arrays.
    for (Ref* input : {&inlet, &dt}) {
        PyArrayObject* a = as_array(input->get());
        if (overlap(extent_of(a), extent_of(as_array(out.get()))) || overlaps_storage(bank, a)) {
            Ref copy = Ref::steal(PyArray_NewCopy(a, NPY_CORDER));
            if (!copy) return nullptr;
            *input = std::move(copy);
        }
    }

    // Final reading, after the last allocation: what the loops will use.
    if (read_layout(bank, call, as_array(inlet.get()), as_array(dt.get()), as_array(out.get()),
                    &series, out_dims, &out_nd) < 0)
        return nullptr;
    PyArrayObject* oa = as_array(out.get());
    const Extent out_extent = extent_of(oa);
    if (overlaps_storage(bank, oa) || overlap(extent_of(as_array(inlet.get())), out_extent) ||
        overlap(extent_of(as_array(dt.get())), out_extent)) {
        PyErr_Format(PyExc_ValueError, "%s: the arrays changed while the call was prepared",
                     call.where);
        return nullptr;
    }
    if (bank->busy) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s: this bank is being stepped by another call; calls on one bank cannot "
                     "overlap",
                     call.where);
        return nullptr;
    }

    const bank::BankData data{bank->x, bank->T, bank->lines, bank->blocks};
    const KernelFunction kernel = kernel_of(bank->method);
    if (threads == 0)
        threads = bank::threads_for(bank->lines, bank->blocks, series.steps, bank::hardware_threads());
    const std::size_t work = bank->lines * bank->blocks * series.steps;
    bank->busy = true;
    if (threads > 1 || work >= KEEP_LOCK_BELOW) {
        Py_BEGIN_ALLOW_THREADS
        bank::run_bank(data, series, kernel, threads);
        Py_END_ALLOW_THREADS
    } else {
        bank::run_bank(data, series, kernel, 1);
    }
    bank->busy = false;
    return out.release();
}

// step and run take the same arguments; only the inlet's name and shape differ.
PyObject* parse_and_advance(PyObject* self, PyObject* args, PyObject* kwargs, const Call& call,
                            const char* format) {
    static const char* step_keywords[] = {"u", "dt", "out", "every_block", "threads", nullptr};
    static const char* run_keywords[] = {"U", "dt", "out", "every_block", "threads", nullptr};
    PyObject *inlet, *dt, *out = Py_None, *threads = Py_None;
    int every_block = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format,
                                     const_cast<char**>(call.series ? run_keywords : step_keywords),
                                     &inlet, &dt, &out, &every_block, &threads))
        return nullptr;
    Call with_flag = call;
    with_flag.every_block = every_block != 0;
    return advance(self, with_flag, inlet, dt, out, threads);
}

PyObject* bank_step(PyObject* self, PyObject* args, PyObject* kwargs) {
    return parse_and_advance(self, args, kwargs, Call{"DelayBank.step", "u", false, false},
                             "OO|$OpO:step");
}

PyObject* bank_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    return parse_and_advance(self, args, kwargs, Call{"DelayBank.run", "U", true, false},
                             "OO|$OpO:run");
}

int refuse_if_busy(BankObject* bank, const char* where) {
    if (!bank->busy) return 0;
    PyErr_Format(PyExc_RuntimeError, "%s: this bank is being stepped by another call", where);
    return -1;
}

// ---------------------------------------------------------------------------
// DelayBlock round trips and pickling

PyObject* delay_block_type() {
    Ref module = Ref::steal(PyImport_ImportModule("velmorad.delay"));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), "DelayBlock");
}

// (T, x) of a block, read from its pickle state: x's 56 values go to `x`.
int block_state(PyObject* block, PyObject* block_type, Py_ssize_t s, Py_ssize_t b, double* T,
                double* x) {
    const int is_block = PyObject_IsInstance(block, block_type);
    if (is_block < 0) return -1;
    if (!is_block) {
        PyErr_Format(PyExc_TypeError, "DelayBank.from_blocks: blocks[%zd][%zd] must be a DelayBlock, got %.200s",
                     s, b, Py_TYPE(block)->tp_name);
        return -1;
    }
    Ref reduced = Ref::steal(PyObject_CallMethod(block, "__reduce__", nullptr));
    if (!reduced) return -1;
    // (unpickle, (class, checksum, state)) or (unpickle, (class, checksum, None), state)
    PyObject* state = nullptr;
    if (PyTuple_Check(reduced.get()) && PyTuple_GET_SIZE(reduced.get()) >= 2) {
        PyObject* arguments = PyTuple_GET_ITEM(reduced.get(), 1);
        if (PyTuple_Check(arguments) && PyTuple_GET_SIZE(arguments) == 3)
            state = PyTuple_GET_ITEM(arguments, 2);
        if (state == Py_None && PyTuple_GET_SIZE(reduced.get()) >= 3)
            state = PyTuple_GET_ITEM(reduced.get(), 2);
    }
    if (state == nullptr || !PyTuple_Check(state) || PyTuple_GET_SIZE(state) < 2) {
        PyErr_Format(PyExc_ValueError,
                     "DelayBank.from_blocks: blocks[%zd][%zd] gave no (T, x) pickle state", s, b);
        return -1;
    }
    Ref hold = Ref::borrow(state);
    const double t = PyFloat_AsDouble(PyTuple_GET_ITEM(state, 0));
    if (t == -1.0 && PyErr_Occurred()) return -1;
    PyObject* xs = PyTuple_GET_ITEM(state, 1);
    if (!PyArray_Check(xs) || !is_native_float64(as_array(xs)) || PyArray_NDIM(as_array(xs)) != 1 ||
        PyArray_DIM(as_array(xs), 0) != N) {
        PyErr_Format(PyExc_ValueError,
                     "DelayBank.from_blocks: blocks[%zd][%zd] must have a (56,) float64 state, got %R",
                     s, b, PyArray_Check(xs) ? xs : reinterpret_cast<PyObject*>(Py_TYPE(xs)));
        return -1;
    }
    // No Python call between reading the layout and the copy.
    PyArrayObject* xa = as_array(xs);
    const char* data = PyArray_BYTES(xa);
    const npy_intp stride = PyArray_STRIDE(xa, 0);
    for (npy_intp i = 0; i < N; ++i) std::memcpy(x + i, data + i * stride, sizeof(double));
    *T = t;
    return 0;
}

PyObject* bank_from_blocks(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"blocks", "method", nullptr};
    PyObject *blocks_obj, *method_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:from_blocks", const_cast<char**>(keywords),
                                     &blocks_obj, &method_obj))
        return nullptr;
    Method method;
    if (parse_method(method_obj, &method) < 0) return nullptr;
    Ref block_type = Ref::steal(delay_block_type());
    if (!block_type) return nullptr;
    // Tuples of our own: calls into the blocks cannot change what we walk.
    Ref lines = Ref::steal(PySequence_Tuple(blocks_obj));
    if (!lines) return nullptr;
    const Py_ssize_t S = PyTuple_GET_SIZE(lines.get());
    if (S == 0) {
        PyErr_SetString(PyExc_ValueError, "DelayBank.from_blocks: needs at least one line of blocks");
        return nullptr;
    }
    std::vector<Ref> rows;
    Py_ssize_t B = -1;
    for (Py_ssize_t s = 0; s < S; ++s) {
        Ref row = Ref::steal(PySequence_Tuple(PyTuple_GET_ITEM(lines.get(), s)));
        if (!row) return nullptr;
        const Py_ssize_t n = PyTuple_GET_SIZE(row.get());
        if (B < 0) B = n;
        if (n == 0) {
            PyErr_Format(PyExc_ValueError,
                         "DelayBank.from_blocks: every line needs at least one block; line %zd "
                         "has none",
                         s);
            return nullptr;
        }
        if (n != B) {
            PyErr_Format(PyExc_ValueError,
                         "DelayBank.from_blocks: every line needs the same number of blocks; "
                         "line 0 has %zd, line %zd has %zd",
                         B, s, n);
            return nullptr;
        }
        rows.push_back(std::move(row));
    }
    std::vector<double> x(static_cast<std::size_t>(S * B) * STATE_LENGTH), T(static_cast<std::size_t>(S * B));
    for (Py_ssize_t s = 0; s < S; ++s)
        for (Py_ssize_t b = 0; b < B; ++b) {
            const std::size_t i = static_cast<std::size_t>(s * B + b);
            if (block_state(PyTuple_GET_ITEM(rows[s].get(), b), block_type.get(), s, b, &T[i],
                            &x[i * STATE_LENGTH]) < 0)
                return nullptr;
        }
    PyObject* self = new_bank(static_cast<std::size_t>(S), static_cast<std::size_t>(B), method);
    if (self == nullptr) return nullptr;
    std::memcpy(as_bank(self)->x, x.data(), x.size() * sizeof(double));
    std::memcpy(as_bank(self)->T, T.data(), T.size() * sizeof(double));
    return self;
}

PyObject* bank_to_blocks(PyObject* self, PyObject*) {
    BankObject* bank = as_bank(self);
    if (refuse_if_busy(bank, "DelayBank.to_blocks") < 0) return nullptr;
    // A snapshot first: making the blocks runs Python code.
    const std::size_t count = bank->lines * bank->blocks;
    npy_intp dims[2] = {static_cast<npy_intp>(count), N};
    Ref states = Ref::steal(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    if (!states) return nullptr;
    std::vector<double> T(bank->T, bank->T + count);
    std::memcpy(PyArray_DATA(as_array(states.get())), bank->x, count * STATE_LENGTH * sizeof(double));
    const std::size_t S = bank->lines, B = bank->blocks;
    Ref block_type = Ref::steal(delay_block_type());
    if (!block_type) return nullptr;
    Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(S)));
    if (!result) return nullptr;
    for (std::size_t s = 0; s < S; ++s) {
        Ref row = Ref::steal(PyList_New(static_cast<Py_ssize_t>(B)));
        if (!row) return nullptr;
        for (std::size_t b = 0; b < B; ++b) {
            const std::size_t i = s * B + b;
            Ref x = Ref::steal(PySequence_GetItem(states.get(), static_cast<Py_ssize_t>(i)));
            if (!x) return nullptr;
            Ref t = Ref::steal(PyFloat_FromDouble(T[i]));
            if (!t) return nullptr;
            PyObject* call_args[] = {x.get(), t.get()};
            PyObject* block = PyObject_Vectorcall(block_type.get(), call_args, 2, nullptr);
            if (block == nullptr) return nullptr;
            PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(b), block);
        }
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(s), row.release());
    }
    return result.release();
}

// DelayBank(x, T, method): the views go into the pickle as arrays (out of
// band under protocol 5) and the constructor copies them back.
PyObject* bank_reduce(PyObject* self, PyObject*) {
    BankObject* bank = as_bank(self);
    if (refuse_if_busy(bank, "DelayBank.__reduce__") < 0) return nullptr;
    Ref x = Ref::steal(get_x(self, nullptr));
    if (!x) return nullptr;
    Ref T = Ref::steal(get_T(self, nullptr));
    if (!T) return nullptr;
    return Py_BuildValue("(O(OOs))", reinterpret_cast<PyObject*>(Py_TYPE(self)), x.get(), T.get(),
                         method_name(bank->method));
}

// ---------------------------------------------------------------------------
// The type and the module

PyCFunction as_cfunction(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

const char step_doc[] =
    "step($self, u, dt, *, out=None, every_block=False, threads=None)\n--\n\n"
    "Advance every line by one step of dt days.\n\n"
    "u: (S, 56) inlets, one per line, or (56,) for every line.\n"
    "dt: a number or (S,) step lengths.\n"
    "Returns the (S, 56) outlets of each line's last block, or the (S, B, 56)\n"
    "outlets of every block with every_block=True; out, if given, must be a\n"
    "C-contiguous float64 array of that shape, and is written and returned.\n"
    "threads=None chooses from the work; an integer forces the count.";

const char run_doc[] =
    "run($self, U, dt, *, out=None, every_block=False, threads=None)\n--\n\n"
    "Advance every line through K steps of an inlet series.\n\n"
    "U: (K, S, 56) inlets, or (K, 56) for every line.\n"
    "dt: a number, (K,) or (K, S) step lengths.\n"
    "Returns (K, S, 56) outlets of each line's last block, or (K, S, B, 56)\n"
    "with every_block=True; out as for step.  Lines are split over threads\n"
    "when the work is large enough; the split never changes a bit.";

const char from_blocks_doc[] =
    "from_blocks($type, blocks, method='euler')\n--\n\n"
    "A bank from a sequence of S lines of B DelayBlocks each, read through\n"
    "their pickle state.";

const char to_blocks_doc[] =
    "to_blocks($self, /)\n--\n\n"
    "The bank as S lists of B new DelayBlocks with the same states and T.";

PyMethodDef bank_methods[] = {
    {"step", as_cfunction(bank_step), METH_VARARGS | METH_KEYWORDS, step_doc},
    {"run", as_cfunction(bank_run), METH_VARARGS | METH_KEYWORDS, run_doc},
    {"from_blocks", as_cfunction(bank_from_blocks), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     from_blocks_doc},
    {"to_blocks", bank_to_blocks, METH_NOARGS, to_blocks_doc},
    {"__reduce__", bank_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef bank_getset[] = {
    {"x", get_x, nullptr, "Writable (S, B, 56) view of the flow-weighted states.", nullptr},
    {"T", get_T, nullptr, "Writable (S, B) view of the time constants, in days.", nullptr},
    {"method", get_method, nullptr, "'euler' or 'exponential'.", nullptr},
    {"shape", get_shape, nullptr, "(S, B): lines and blocks per line.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char bank_doc[] =
    "DelayBank(x0, T, method='euler')\n--\n\n"
    "S independent lines of B delay blocks in series, stepped together.\n\n"
    "x0: (S, B, 56) flow-weighted initial states ((S, 56): B = 1; (56,):\n"
    "S = B = 1).  T: time constants in days, broadcast to (S, B).\n"
    "method='euler' gives the bits of DelayBlock.step chained block by block;\n"
    "'exponential' the exact solution for an inlet held over the step.";

PyTypeObject make_type() {
    PyTypeObject type{};
    const PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.ob_base = head[0];
    type.tp_name = "velmorad.bank.DelayBank";
    type.tp_basicsize = sizeof(BankObject);
    type.tp_dealloc = bank_dealloc;
    type.tp_repr = bank_repr;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = bank_doc;
    type.tp_methods = bank_methods;
    type.tp_getset = bank_getset;
    type.tp_new = bank_new;
    return type;
}

PyModuleDef bank_module = {
    PyModuleDef_HEAD_INIT,
    "bank",
    "Banks of first-order, flow-weighted delay blocks over the 56-state ASM2d vector,\n"
    "stepped many at a time.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyTypeObject DelayBankType = make_type();

}  // namespace velmorad

PyMODINIT_FUNC PyInit_bank() {
    using namespace velmorad;
    import_array();
    euler_kernel = kernel_variant_function(selected_kernel_variant());
    if (euler_kernel == nullptr) euler_kernel = &delay_kernel;
    if (PyType_Ready(&DelayBankType) < 0) return nullptr;
    PyObject* module = PyModule_Create(&bank_module);
    if (module == nullptr) return nullptr;
    if (PyModule_AddObjectRef(module, "DelayBank", reinterpret_cast<PyObject*>(&DelayBankType)) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
