// The library's one header that knows there are two systems: reading files.
// posix/ and win32/ implement it; the readers are written against it alone.
// What only the program needs of the system (the report's hand-off, the
// process, the dialog) is program/platform/platform.h, over this one.
//
// Paths are UTF-8 texts. Every failure comes back as one platform::failure:
// the operation, the path and the system's own reason, written as
// "open C:\temp\x.tif: The system cannot find the file specified.".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/failure.h"

namespace platform {

/// How many bytes a read delivered; err is set only when the system failed
/// (operation "read"). Fewer bytes with no err means the file ended: unlike
/// the readers' own reads, running short is not an error here.
struct partialRead {
  std::size_t got = 0;
  failure err;
};

/// What a status query learned about a path: whether it names anything, and
/// whether it is a regular file and of what size, so that opening it need not
/// ask again.
struct fileStatus {
  bool found = false;
  bool regular = false;
  std::uint64_t size = 0;
  bool isFolder = false;
};

/// A regular file open for reading at explicit offsets. Closed by its destructor.
class inputFile {
 public:
  inputFile() = default;
  inputFile(const inputFile&) = delete;
  inputFile& operator=(const inputFile&) = delete;
  ~inputFile();

  /// Opens path without blocking on devices or pipes; anything but a regular
  /// file is refused. A status that says the path was a regular file gives the
  /// size, which reads never pass. Fails with operation "open" (or "read"
  /// for a directory, as the system reports it at the first read).
  failure open(const std::string& path, const fileStatus& known = {});
  /// The path's status and open together, as queryStatus then open would
  /// give them, with one lookup of the name where the system allows (POSIX:
  /// open, then the open file's status; the name's status only when the open
  /// fails). opened is open's result.
  fileStatus openQuerying(const std::string& path, failure& opened);
  std::uint64_t size() const { return size_; }
  /// Reads up to dst.size() bytes at offset; fewer only at the end of the file or on failure.
  partialRead readAt(std::uint64_t offset, std::span<std::uint8_t> dst);

 private:
  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;
  [[maybe_unused]] std::uint64_t position_ = 0;  // where the system's file position is (Windows only)
  std::string path_;
};

/// The status query: found when path names an existing file or directory.
fileStatus queryStatus(const std::string& path);
/// Whether two names that differ only in case name two files: yes on POSIX
/// systems, no on Windows.
bool namesDifferByCase();

}  // namespace platform
