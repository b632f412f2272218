// Input files and status queries on Windows.
#include <algorithm>

#include "platform/failure.h"
#include "platform/platform.h"
#include "platform/win32/system.h"
#include "platform/win32/seams.h"

namespace platform {

using win32::describeCode;
using win32::toUtf8;
using win32::toWide;
using win32::widePath;
using win32::asHandle;

inputFile::~inputFile() {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
}

failure inputFile::open(const std::string& path, const fileStatus& known) {
  path_ = path;
  const HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return describeCode("open", path, GetLastError());
  handle_ = reinterpret_cast<std::intptr_t>(h);
  position_ = 0;
  // Devices and pipes (NUL, COM1, \\.\pipe\...) can block or never end: only disk files are read.
  if (GetFileType(h) != FILE_TYPE_DISK) return platform::describe("open", path, reason::notRegular, cause::notAFile);
  if (known.regular) {
    size_ = known.size;
    return {};
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) return describeCode("open", path, GetLastError());
  size_ = static_cast<std::uint64_t>(size.QuadPart);
  return {};
}

fileStatus inputFile::openQuerying(const std::string& path, failure& opened) {
  // The name's attributes come without a wineserver call under Wine, and an
  // open of a name that is not there costs one: the status first, as ever.
  const fileStatus status = queryStatus(path);
  if (status.found) opened = open(path, status);
  return status;
}

partialRead inputFile::readAt(std::uint64_t offset, std::span<std::uint8_t> dst) {
  partialRead r;
  while (r.got < dst.size()) {
    // A read where the file position already is goes without an offset: an
    // offset makes Wine post a completion notice, a wineserver round trip per
    // read, and the usual read is one from the start of a file just opened.
    OVERLAPPED at = {};
    const std::uint64_t pos = offset + r.got;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(dst.size() - r.got, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(asHandle(handle_), dst.data() + r.got, want, &n, pos == position_ ? nullptr : &at)) {
      const DWORD code = GetLastError();
      if (code != ERROR_HANDLE_EOF) r.err = describeCode("read", path_, code);
      position_ = ~std::uint64_t{0};  // not known after a failure
      break;
    }
    position_ = pos + n;
    if (n == 0) break;
    r.got += n;
  }
  return r;
}

fileStatus queryStatus(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(widePath(path).c_str(), GetFileExInfoStandard, &data)) return {};
  const bool regular = !(data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
  return {true, regular, std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow,
          (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

bool namesDifferByCase() { return false; }

std::string systemPathOf(const std::string& path) {
  const std::wstring w = widePath(path);
  return toUtf8(w.data(), w.size());
}

}  // namespace platform
