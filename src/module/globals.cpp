// The process-wide record itself; module/globals.hpp says what each member
// holds and who fills it.
#include "module/globals.hpp"

namespace velmorad {

DelayGlobals delay_globals;

}  // namespace velmorad
