// The program's Win32 seams, for its unit tests: what the portable interface
// does not name, but a test needs to reach on Windows alone.
#pragma once

#include <string>
#include <vector>

#include "program/platform/platform.h"

namespace platform {

/// selectImages with its COM library named: loaded from the system folder
/// only, and a failure to load it is the dialog's failure.
selection selectImagesFrom(const std::wstring& comLibrary, const std::string& title, const std::string& filterName,
                           const std::vector<std::string>& patterns);

}  // namespace platform
