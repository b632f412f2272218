// What the POSIX files of the platform layer share: the system's failures in
// the layer's words, and file identity.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/failure.h"

namespace platform::posix {

/// errno as a failure of verb on path, with its portable cause.
failure describeErrno(std::string_view verb, const std::string& path, int err);

/// Whether two status records are of one file, whatever its names.
inline bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }


}  // namespace platform::posix
