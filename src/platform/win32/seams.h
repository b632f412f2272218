// The Win32 side's own seams, for its unit tests: what the portable interface
// does not name, but a test needs to reach on Windows alone.
#pragma once

#include <string>

#include "platform/platform.h"

namespace platform {

/// The form of path the file calls hand to the system: a path whose full form
/// is long becomes that full form with the \\?\ prefix.
std::string systemPathOf(const std::string& path);

}  // namespace platform
