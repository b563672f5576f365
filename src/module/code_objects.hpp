// The code objects of the module's functions.
//
// They exist for introspection only: a function's `__code__` gives its
// argument count, argument and local names, file name and source lines.  They
// hold no instructions of the function, only placeholder code that the line
// table maps onto the function's source lines and that raises RuntimeError if
// anything runs it.
#pragma once

namespace velmorad {

// At import: the four code objects, into delay_globals.code_objects in
// FunctionId order.  0, or -1 with an exception set.
int init_code_objects();

}  // namespace velmorad
