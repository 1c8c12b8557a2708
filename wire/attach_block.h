// What every attach block of the program says, whichever client API builds it.
#pragma once

#include <ibase.h>

namespace wire {

// A block whose strings are UTF-8 (the program's own text) carries this tag. Without it the
// client converts every string, the password and the path included, from the process locale,
// which in the C locale refuses every non-ASCII byte; with it the strings travel as they stand.
inline constexpr unsigned char kUtf8StringsTag = isc_dpb_utf8_filename;

}  // namespace wire
