// Which file a handle or a name leads to, whatever its names: what the
// program's Windows files (the hand-off, the streams' check) ask of the system
// beyond what the library's files do.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/system.h"

namespace platform::win32 {

/// Whether an open handle was reached through a link rather than as the name
/// itself (Wine shows a Unix symbolic link as the file it points to).
bool reachedThroughLink(HANDLE h, const std::wstring& name);

/// What tells one file from every other, whatever its names: the volume and
/// the file's id.
struct fileIdentity {
  std::uint64_t volume = 0;
  std::uint8_t id[16] = {};
  bool operator==(const fileIdentity& o) const;
};
bool identify(HANDLE h, fileIdentity& out);

/// A handle to what a name leads to, for asking about it only: such an open
/// is never refused for sharing, so a file another program holds still answers.
HANDLE openToAsk(const std::wstring& name, DWORD access = FILE_READ_ATTRIBUTES);

/// Whether the file behind identity is the one name leads to (following links).
bool isFileAt(const fileIdentity& identity, const std::wstring& name);

}  // namespace platform::win32
