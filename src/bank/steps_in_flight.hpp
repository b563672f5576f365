// The calls that are stepping a bank now, process-wide.  Pure C++.
//
// Two things need to know them:
//  - a call must not read memory that another call is writing (a torn
//    state, or time constants changed under the loops), nor write memory
//    that another call reads or writes, so each call records the byte
//    ranges it writes (its bank's storage and its outlets) and reads (its
//    inlets and step lengths), and every bank call checks its arrays, and a
//    bank its own storage, against them;
//  - fork.  A call does its loops with the interpreter lock released, so
//    another thread may fork meanwhile.  The fork waits until no call is
//    inside its loops (the memory the child copies then holds whole steps),
//    and the child, which has none of the parent's calls, finds every bank
//    free again, holding its state after the steps done before the fork.
//
// The record is written with the interpreter lock held; its own mutex
// makes it consistent for a fork from a thread that does not hold it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmorad::bank {

// The bytes [low, high) of an array; empty (low == high) for no elements.
struct Extent {
    std::uintptr_t low = 0, high = 0;
};

inline bool overlap(Extent a, Extent b) { return a.low < b.high && b.low < a.high; }

inline Extent extent_of(const void* data, std::size_t doubles) {
    if (doubles == 0) return {};
    const auto base = reinterpret_cast<std::uintptr_t>(data);
    return {base, base + doubles * sizeof(double)};
}

// A call's claim on a bank: the bank's busy flag, the memory it writes (the
// bank's storage and the outlets) and the memory it reads (the inlets and
// the step lengths).  The claim lives in the call's frame and is linked into
// the record while the call steps the bank, so recording it allocates
// nothing.
struct Stepping {
    bool* busy;
    Extent states, time_constants, volumes, out;  // written
    Extent last_inlets;                           // written (linear banks)
    Extent inlet, dt;                             // read
    Stepping* next = nullptr;
};

// Links the claim into the record and sets its busy flag.
void begin_stepping(Stepping* claim) noexcept;
// Unlinks the claim and clears its flag.
void end_stepping(Stepping* claim) noexcept;
// Whether `e` overlaps memory that a call under way writes: the storage of
// the bank it steps, or its outlets.  What a new call reads must not.
bool is_being_written(Extent e) noexcept;
// Whether `e` overlaps memory that a call under way reads or writes.  What
// a new call writes (its outlets, its own bank's storage) must not.
bool is_in_use(Extent e) noexcept;

// Brackets the loops that run with the interpreter lock released: a fork
// waits until no such loops run, and none start while it forks.
void enter_unlocked_loops() noexcept;
void leave_unlocked_loops() noexcept;

}  // namespace velmorad::bank
