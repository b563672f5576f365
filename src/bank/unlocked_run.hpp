// The loops of a step or run, with the interpreter lock released when that
// pays and is allowed, in slices of whole steps between signal checks.
#pragma once

#include "bank/bank_object.hpp"

#include "bank/bank_loops.hpp"

namespace velmorad::bank {

// Steps every line of `data` through the series; the memory of the outlets
// is held in place by the caller.  0, or -1 with the exception a signal handler raised between two slices
// (KeyboardInterrupt on Ctrl-C), with a note saying how many steps were
// done: every line then holds its state after those steps, and the outlets
// of those steps are written.
int run_series(const BankData& data, const SeriesData& series, KernelFunction kernel,
               std::size_t threads, const char* where);

}  // namespace velmorad::bank
