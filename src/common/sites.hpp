// Where failures are reported: the function name, line and file name that a
// traceback entry shows for each failing statement of the module.  Kept in one
// place so the bodies read `return fail(sites::step_length)` and the table can
// be checked at a glance against the tracebacks users see.
//
// Part of the base layer, with common/refs.hpp and common/globals.hpp:
// every folder may include it, and it includes nothing at all.
#pragma once

namespace velmorad {

struct Site {
    const char* function;
    int line;
    const char* file;
};

namespace sites {

// The module's source file name as tracebacks show it, and the file name of
// the pickling support functions.
inline constexpr const char MODULE_FILE[] = "velmorad/delay.cpp";
inline constexpr const char STRINGSOURCE[] = "<stringsource>";

inline constexpr const char INIT_FUNCTION[] = "velmorad.delay.DelayBlock.__init__";
inline constexpr const char STEP_FUNCTION[] = "velmorad.delay.DelayBlock.step";
inline constexpr const char IMPORT_FUNCTION[] = "init velmorad.delay";
inline constexpr const char REDUCE_FUNCTION[] = "velmorad.delay.DelayBlock.__reduce_cython__";
inline constexpr const char SETSTATE_FUNCTION[] = "velmorad.delay.DelayBlock.__setstate_cython__";
inline constexpr const char UNPICKLE_FUNCTION[] = "velmorad.delay.__pyx_unpickle_DelayBlock";
inline constexpr const char SET_STATE_FUNCTION[] =
    "velmorad.delay.__pyx_unpickle_DelayBlock__set_state";

// DelayBlock.__init__
inline constexpr Site init_arguments{INIT_FUNCTION, 15, MODULE_FILE};
inline constexpr Site init_convert_T{INIT_FUNCTION, 17, MODULE_FILE};
inline constexpr Site init_length{INIT_FUNCTION, 19, MODULE_FILE};
inline constexpr Site init_contiguous{INIT_FUNCTION, 21, MODULE_FILE};
inline constexpr Site init_zeros{INIT_FUNCTION, 23, MODULE_FILE};

// DelayBlock.step
inline constexpr Site step_arguments{STEP_FUNCTION, 29, MODULE_FILE};
inline constexpr Site step_convert_dt{STEP_FUNCTION, 31, MODULE_FILE};
inline constexpr Site step_view_u{STEP_FUNCTION, 29, MODULE_FILE};
inline constexpr Site step_length{STEP_FUNCTION, 48, MODULE_FILE};
inline constexpr Site step_contiguous{STEP_FUNCTION, 50, MODULE_FILE};
inline constexpr Site step_zeros{STEP_FUNCTION, 52, MODULE_FILE};
// The check that the block's own state can be handed to the kernel.
inline constexpr Site step_state{STEP_FUNCTION, 54, MODULE_FILE};

// DelayBlock.__reduce_cython__ (installed as __reduce__ too)
inline constexpr Site reduce_state{REDUCE_FUNCTION, 5, STRINGSOURCE};
inline constexpr Site reduce_dict_lookup{REDUCE_FUNCTION, 6, STRINGSOURCE};
inline constexpr Site reduce_dict_truth{REDUCE_FUNCTION, 7, STRINGSOURCE};
inline constexpr Site reduce_dict_append{REDUCE_FUNCTION, 8, STRINGSOURCE};
inline constexpr Site reduce_with_setstate{REDUCE_FUNCTION, 13, STRINGSOURCE};
inline constexpr Site reduce_with_state{REDUCE_FUNCTION, 15, STRINGSOURCE};

// DelayBlock.__setstate_cython__ (installed as __setstate__ too)
inline constexpr Site setstate_arguments{SETSTATE_FUNCTION, 16, STRINGSOURCE};
inline constexpr Site setstate_body{SETSTATE_FUNCTION, 17, STRINGSOURCE};

// __pyx_unpickle_DelayBlock
inline constexpr Site unpickle_arguments{UNPICKLE_FUNCTION, 4, STRINGSOURCE};
inline constexpr Site unpickle_checksum{UNPICKLE_FUNCTION, 6, STRINGSOURCE};
inline constexpr Site unpickle_new{UNPICKLE_FUNCTION, 7, STRINGSOURCE};
inline constexpr Site unpickle_state{UNPICKLE_FUNCTION, 9, STRINGSOURCE};

// The state writer behind both
inline constexpr Site set_state_fields{SET_STATE_FUNCTION, 12, STRINGSOURCE};
inline constexpr Site set_state_dict{SET_STATE_FUNCTION, 13, STRINGSOURCE};

// Import (the module's exec function).
inline constexpr Site import_guards{IMPORT_FUNCTION, 1, MODULE_FILE};
inline constexpr Site import_numpy{IMPORT_FUNCTION, 2, MODULE_FILE};
inline constexpr Site import_step{IMPORT_FUNCTION, 29, MODULE_FILE};
inline constexpr Site import_reduce{IMPORT_FUNCTION, 1, STRINGSOURCE};
inline constexpr Site import_setstate{IMPORT_FUNCTION, 16, STRINGSOURCE};
inline constexpr Site import_unpickle{IMPORT_FUNCTION, 4, STRINGSOURCE};

}  // namespace sites
}  // namespace velmorad
