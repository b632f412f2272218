// What the Windows files of the platform layer share: text in the system's
// UTF-16 and the system's failures in the layer's words.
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

inline HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace platform::win32
