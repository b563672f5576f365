// The layouts of a step or run: where the loops read the inlets and step
// lengths and write the outlets, read from the arrays' fields and checked
// against the bank's shape.
#pragma once

#include "bank/bank_object.hpp"

#include "bank/bank_loops.hpp"

namespace velmorad::bank {

struct Call {
    const char* where;  // "DelayBank.step" or "DelayBank.run"
    const char* inlet;  // "u" or "U"
    bool series;        // run: a leading axis of K steps
    bool every_block;
};

// The shape of a call's outlets: [K,] S, [B,] 56.
struct OutShape {
    npy_intp dims[4];
    int nd;
};

// Reads the layouts of the call's arrays, checks them, and fills `series`
// (the outlet fields only when `out` is given) and `shape`.  Makes no Python
// call and allocates nothing but an exception.  0, or -1 with ValueError or
// TypeError naming the expected and the given shape.
int read_layout(const BankObject* bank, const Call& call, PyArrayObject* inlet, PyArrayObject* dt,
                PyArrayObject* out, SeriesData* series, OutShape* shape);

}  // namespace velmorad::bank
