// What the Windows files of the platform layer share: text in the system's
// UTF-16, the system's failures in the layer's words, and file identity.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/failure.h"

namespace platform::win32 {

std::string toUtf8(const wchar_t* s, std::size_t length);
std::wstring toWide(const std::string& s);

/// A path for the wide file functions. A path whose full form is long gets the
/// \\?\ form, which lifts the old 260-character limit on every Windows version.
std::wstring widePath(const std::string& path);

/// The system's own one-line message for an error code.
std::string systemReason(DWORD code);
/// An error code as a failure of verb on path, with its portable cause.
failure describeCode(std::string_view verb, const std::string& path, DWORD code);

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

inline HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace platform::win32
