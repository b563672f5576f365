// The arrays of a bank call: conversion of arguments, pins that keep their
// memory in place while the interpreter lock is released, and the byte
// ranges they span.
#pragma once

#include "bank/bank_object.hpp"

#include <initializer_list>

#include "bank/steps_in_flight.hpp"
#include "common/ndarray.hpp"
#include "common/refs.hpp"

namespace velmorad::bank {

// The object as a float64 ndarray: the object itself when it is one (any
// layout), else a copy converted under NumPy's safe casting.  A TypeError
// names the argument and the dtype given.
Ref as_float64(PyObject* obj, const char* where, const char* argument, int requirements = 0);

// Pins of the arrays of a call.  A pinned array's memory cannot be freed or
// moved until the pins go: the call holds the array, and a weak reference
// to every ndarray it is a view of, which makes NumPy refuse to resize them
// (resize(refcheck=False) included).  Memory that belongs to no ndarray is
// held only where its owner keeps it in place while it is exported: bytes,
// a bytearray, a bank's storage.  The owner of any other memory (ctypes,
// mmap, a foreign pointer) can free it whatever we hold, even from Python
// code that the call itself runs (a conversion, a warning's handler): an
// input of that kind is read from a copy made at once, and an outlet array
// of that kind is refused.
class Pins {
public:
    // Pins `array`: 1 when its memory is held in place, 0 when it is not
    // (then *owner, when given, is the object that owns the memory,
    // borrowed), -1 with an exception when a weak reference fails.
    int add(PyObject* array, PyObject** owner = nullptr);

private:
    Ref refs_;  // a list of the weak references, made on first use
};

// Pins the array, or, when its memory cannot be held, replaces it by a copy
// and pins that.  0, or -1 with an exception.
int hold_or_copy(Ref& array, Pins& pins);

// A C-contiguous copy of the float64 array `from`, made with the
// interpreter lock held throughout (NumPy's own copy releases it for large
// arrays, and another thread could meanwhile free the memory, or start
// stepping a bank that holds it).  Null with an exception.
Ref copy_holding_the_lock(PyArrayObject* from);

Extent extent_of(PyArrayObject* a);

// Whether `a` shares memory with the bank's storage: x, T, the volumes, the
// last inlets.
bool overlaps_storage(BankObject* bank, PyArrayObject* a);
// Whether `a` shares memory that a call under way writes (the storage of
// the bank it steps, or its outlets): what a call reads must not.
bool is_being_written(PyArrayObject* a);
// Whether `a` shares memory that a call under way reads or writes: what a
// call writes must not.
bool is_in_use(PyArrayObject* a);
// The end of the refusals of both: "DelayBank: x0 or T " VELMORAD_IN_USE_BY_A_CALL.
#define VELMORAD_IN_USE_BY_A_CALL "shares memory with a call under way (a bank it steps, or its U, dt or out)"
// The same two questions of a bank's own storage, which its own calls write
// and its pickling and to_blocks read.
bool storage_is_being_written(BankObject* bank);
bool storage_is_in_use(BankObject* bank);

// "(2, 3, 56)", "(56,)", "()", in a buffer of its own: messages are
// formatted without allocating, so that a refusal with the memory nearly
// exhausted is still a refusal.
class ShapeText {
public:
    ShapeText(int nd, const npy_intp* dims) noexcept;
    const char* c_str() const noexcept { return text_; }

private:
    static constexpr int MAX_DIMS = 64;  // NumPy's most
    char text_[MAX_DIMS * 22 + 8];
};

inline ShapeText shape_text(int nd, const npy_intp* dims) noexcept { return ShapeText(nd, dims); }
inline ShapeText shape_text(std::initializer_list<npy_intp> dims) noexcept {
    return ShapeText(static_cast<int>(dims.size()), dims.begin());
}
inline ShapeText shape_of(PyArrayObject* a) noexcept {
    return ShapeText(PyArray_NDIM(a), PyArray_DIMS(a));
}

}  // namespace velmorad::bank
