// Which file a handle or a name leads to, for the report's hand-off and the
// streams' check.
#include "program/platform/win32/identity.h"

#include <cstring>

namespace platform::win32 {

namespace {

// A path without its \\?\ or \\?\UNC\ prefix.
std::wstring withoutLongPrefix(std::wstring p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
  if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
  return p;
}

// Where the system says an open handle ended up, as a plain path ("C:\x",
// "\\server\share\x"), or "" when it cannot say.
std::wstring finalPath(HANDLE h) {
  constexpr DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  const DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, flags);
  if (n == 0) return {};
  std::wstring p(n, L'\0');
  const DWORD got = GetFinalPathNameByHandleW(h, p.data(), n, flags);
  if (got == 0 || got >= n) return {};
  p.resize(got);
  return withoutLongPrefix(std::move(p));
}

// The full form of a path, without a \\?\ prefix.
std::wstring fullPath(const std::wstring& path) {
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  const DWORD got = n ? GetFullPathNameW(path.c_str(), n, full.data(), nullptr) : 0;
  if (got == 0 || got >= n) return withoutLongPrefix(path);
  full.resize(got);
  return withoutLongPrefix(std::move(full));
}

// Whether folder (ending in its separator) has an entry spelled exactly leaf.
bool holdsExactly(const std::wstring& folder, const std::wstring& leaf) {
  WIN32_FIND_DATAW found;
  const HANDLE search =
      FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool exact = false;
  do exact = leaf == found.cFileName;
  while (!exact && FindNextFileW(search, &found));
  FindClose(search);
  return exact;
}

}  // namespace

// Wine shows a Unix symbolic link as the file it points to, not as a reparse
// point: only where the open handle ended up tells. The folder may itself be
// reached through a link (a junction at C:\temp), so a handle that ended up
// somewhere else is compared with where the folder ends up before it counts.
// The system finds a name whatever its case, so a name that differs from
// where the handle ended up only in case is the same entry, unless the
// folder holds one spelled exactly as asked: that one then led elsewhere (a
// link to the other spelling, on a file system that tells case apart).
bool reachedThroughLink(HANDLE h, const std::wstring& name) {
  const std::wstring reached = finalPath(h);
  if (reached.empty()) return false;
  const std::wstring full = fullPath(name);
  if (reached == full) return false;
  const std::size_t cut = full.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return true;
  const std::wstring folder = full.substr(0, cut + 1);
  const HANDLE dir = CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return true;
  std::wstring inFolder = finalPath(dir);
  CloseHandle(dir);
  if (inFolder.empty()) return true;
  if (inFolder.back() != L'\\') inFolder += L'\\';
  const std::wstring leaf = full.substr(cut + 1);
  if (reached == inFolder + leaf) return false;
  const bool onlyCaseDiffers = reached.size() == inFolder.size() + leaf.size() &&
                               reached.compare(0, inFolder.size(), inFolder) == 0 &&
                               CompareStringOrdinal(reached.data() + inFolder.size(), static_cast<int>(leaf.size()),
                                                    leaf.data(), static_cast<int>(leaf.size()), TRUE) == CSTR_EQUAL;
  return !onlyCaseDiffers || holdsExactly(folder, leaf);
}

// Wine gives volume 0 for a handle it made from an inherited Unix descriptor:
// there, the id (the inode) is all there is to go by.
bool fileIdentity::operator==(const fileIdentity& o) const {
  return (volume == o.volume || volume == 0 || o.volume == 0) && std::memcmp(id, o.id, sizeof id) == 0;
}

// FileIdInfo also answers for the standard handles Wine makes from inherited
// Unix descriptors, which GetFileInformationByHandle does not.
bool identify(HANDLE h, fileIdentity& out) {
  // FileIdInfo (18) and its record are named only for Windows 8 and later in the headers.
  constexpr auto fileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
  struct {
    ULONGLONG VolumeSerialNumber;
    BYTE FileId[16];
  } info;
  if (GetFileInformationByHandleEx(h, fileIdInfo, &info, sizeof info)) {
    out.volume = info.VolumeSerialNumber;
    std::memcpy(out.id, &info.FileId, sizeof out.id);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION byHandle;
  if (!GetFileInformationByHandle(h, &byHandle)) return false;
  out.volume = byHandle.dwVolumeSerialNumber;
  const std::uint64_t index = std::uint64_t{byHandle.nFileIndexHigh} << 32 | byHandle.nFileIndexLow;
  std::memcpy(out.id, &index, sizeof index);
  return true;
}

HANDLE openToAsk(const std::wstring& name, DWORD access) {
  return CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Whether the file behind identity is the one name leads to (following links).
bool isFileAt(const fileIdentity& identity, const std::wstring& name) {
  const HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  fileIdentity there;
  const bool same = identify(h, there) && there == identity;
  CloseHandle(h);
  return same;
}

}  // namespace platform::win32
