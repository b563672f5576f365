// The arrays of a bank call: conversion of arguments, pins that keep their
// memory in place while the interpreter lock is released, and the byte
// ranges they span.
#pragma once

#include "bank/bank_object.hpp"

#include <initializer_list>
#include <string>
#include <vector>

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
// held only where its owner keeps it in place while it is exported (bytes,
// bytearray, a bank's storage); memory of
// any other owner (ctypes, mmap, a foreign pointer) can be freed by its
// owner whatever we hold: an input of that kind is read from a copy made at
// once, and an outlet array of that kind is written with the interpreter
// lock held.
class Pins {
public:
    // Pins `array`: 1 when its memory is held in place, 0 when it is not, -1
    // with an exception when a weak reference fails.
    int add(PyObject* array);

private:
    std::vector<Ref> refs_;
};

// Pins the array, or, when its memory cannot be held, replaces it by a copy
// and pins that.  0, or -1 with an exception.
int hold_or_copy(Ref& array, Pins& pins);

Extent extent_of(PyArrayObject* a);

// Whether `a` shares memory with the bank's x or T.
bool overlaps_storage(BankObject* bank, PyArrayObject* a);
// Whether `a` shares memory with a bank that a call is stepping.
bool overlaps_stepped_bank(PyArrayObject* a);

// "(2, 3, 56)", "(56,)", "()".
std::string shape_text(int nd, const npy_intp* dims);
std::string shape_text(std::initializer_list<npy_intp> dims);
std::string shape_of(PyArrayObject* a);

}  // namespace velmorad::bank
