// What the Windows files of the platform layer share: text in UTF-16 and the
// system's failures in the layer's words.
#include "platform/win32/system.h"

#include <cstring>

#include "text.h"

namespace platform::win32 {

std::string toUtf8(const wchar_t* s, std::size_t length) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return text::fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(s), length));
}

std::wstring toWide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// A path for the wide file functions. A path whose full form is long gets the
// \\?\ form, which lifts the old 260-character limit on every Windows version;
// that form takes no relative parts, so the full form is what goes out.
std::wstring widePath(const std::string& path) {
  std::wstring w = toWide(path);
  // \\?\ and \\.\ paths already go to the system as they stand.
  if (w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0) return w;
  // A short path from a drive's root has no longer full form: the usual call needs no more.
  const bool fromDriveRoot = w.size() >= 3 && w[1] == L':' && (w[2] == L'\\' || w[2] == L'/');
  if (fromDriveRoot && w.size() < MAX_PATH - 12) return w;
  const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return w;
  full.resize(got);
  if (full.size() < MAX_PATH - 12) return w;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The system's own one-line message for an error code.
std::string systemReason(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : L"";
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  for (wchar_t& c : text)
    if (c == L'\r' || c == L'\n') c = L' ';
  return toUtf8(text.data(), text.size());
}

failure describeCode(std::string_view verb, const std::string& path, DWORD code) {
  const cause why = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? cause::missing
                    : code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? cause::denied
                                                                                      : cause::other;
  return platform::describe(verb, path, systemReason(code), why);
}

}  // namespace platform::win32
