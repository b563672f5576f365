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
    std::size_t every = 1;  // run: the outlets of every `every`-th step only
    // The entries an outlet row keeps, in order (entry_count of them), or
    // all 56 when has_entries is false.
    bool has_entries = false;
    std::size_t entry_count = STATE_LENGTH;
    std::size_t entries[STATE_LENGTH] = {};
};

// The shape of a call's outlets: [K / every,] S, [B,] E, with E = 56 or
// the number of entries chosen.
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
