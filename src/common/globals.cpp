// The process-wide record itself; common/globals.hpp says what each member
// holds and who fills it.
#include "common/globals.hpp"

namespace velmorad {

DelayGlobals delay_globals;

}  // namespace velmorad
