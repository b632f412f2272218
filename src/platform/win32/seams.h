// The Win32 side's own seams, for its unit tests: what the portable interface
// does not name, but a test needs to reach on Windows alone.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

/// The form of path the file calls hand to the system: a path whose full form
/// is long becomes that full form with the \\?\ prefix.
std::string systemPathOf(const std::string& path);

/// selectImages with its COM library named: loaded from the system folder
/// only, and a failure to load it is the dialog's failure.
selection selectImagesFrom(const std::wstring& comLibrary, const std::string& title, const std::string& filterName,
                           const std::vector<std::string>& patterns);

}  // namespace platform
