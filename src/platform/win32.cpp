#define _CRT_RAND_S
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shobjidl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/commandLine.h"
#include "platform/failure.h"
#include "platform/platform.h"
#include "platform/turns.h"
#include "platform/win32.h"
#include "text.h"

namespace platform {
namespace {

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

// What tells one file from every other, whatever its names: the volume and
// the file's id. FileIdInfo also answers for the standard handles Wine makes
// from inherited Unix descriptors, which GetFileInformationByHandle does not.
// Wine gives volume 0 for a handle it made from an inherited Unix descriptor:
// there, the id (the inode) is all there is to go by.
struct fileIdentity {
  std::uint64_t volume = 0;
  std::uint8_t id[16] = {};
  bool operator==(const fileIdentity& o) const {
    return (volume == o.volume || volume == 0 || o.volume == 0) && std::memcmp(id, o.id, sizeof id) == 0;
  }
};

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

// A handle to what a name leads to, for asking about it only: such an open
// is never refused for sharing, so a file another program holds still answers.
HANDLE openToAsk(const std::wstring& name, DWORD access = FILE_READ_ATTRIBUTES) {
  return CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

void writeHandle(DWORD which, std::string_view bytes) {
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(h, bytes.data(), chunk, &done, nullptr) || done == 0) return;
    bytes.remove_prefix(done);
  }
}

}  // namespace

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

// The report's hand-off. The folder is held from the start without delete
// sharing, so no one can rename or remove it, or put a link in its place,
// while the run works in it; the run's file is placed by its handle, so what
// is placed is the very file written. What a run killed at any step leaves:
// its temporary file, which the next run empties (the fixed one) or clears
// (one made afresh beside a report the caller named, once no one holds it);
// the hold on it ends with the process.

struct reportFile::state {
  HANDLE folder = INVALID_HANDLE_VALUE;
  HANDLE file = INVALID_HANDLE_VALUE;
  std::string shownFolder;          // the folder as the report's path writes it, with its separator
  std::string finalPath, tempPath;  // as messages write them

  ~state() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
  }
};

namespace {

// Readers may look in, but no second writer gets a handle while the run's is
// open. Delete access lets the run place the very file it wrote by its handle.
constexpr DWORD tempAccess = GENERIC_READ | GENERIC_WRITE | DELETE;
constexpr DWORD tempSharing = FILE_SHARE_READ | FILE_SHARE_DELETE;

constexpr std::wstring_view ownPrefix = L".marvolan-", ownSuffix = L".tmp";

// A name of the run's own: random, so no one can plant a file there first.
std::string randomName() {
  unsigned int words[2] = {};
  for (unsigned int& w : words)
    if (rand_s(&w) != 0) w = static_cast<unsigned int>(GetTickCount64() ^ GetCurrentProcessId() ^ reinterpret_cast<std::uintptr_t>(&w));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%08x%08x", words[0], words[1]);
  return ".marvolan-" + std::string(hex) + ".tmp";
}

bool isOwnName(std::wstring_view name) {
  if (name.size() != ownPrefix.size() + 16 + ownSuffix.size() || name.substr(0, ownPrefix.size()) != ownPrefix ||
      name.substr(ownPrefix.size() + 16) != ownSuffix)
    return false;
  for (const wchar_t c : name.substr(ownPrefix.size(), 16))
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  return true;
}

// Whether name leads to the file held open as held (and, when asked, not
// through a link): the file ids decide, never the names.
bool namesHeldFile(HANDLE held, const std::wstring& name, bool notThroughLink) {
  const HANDLE named = openToAsk(name);
  if (named == INVALID_HANDLE_VALUE) return false;
  fileIdentity ours, theirs;
  const bool same = identify(held, ours) && identify(named, theirs) && ours == theirs &&
                    !(notThroughLink && reachedThroughLink(named, name));
  CloseHandle(named);
  return same;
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

// A run holds its temporary file with delete sharing; whoever holds it
// without is another program (a viewer), not a run.
bool heldByProgram(const std::wstring& name) {
  const HANDLE probe = CreateFileW(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

void makeFolders(const std::string& directory) {
  const std::wstring w = toWide(directory);
  for (std::size_t at = w.find_first_of(L"\\/", 3);; at = w.find_first_of(L"\\/", at + 1)) {
    CreateDirectoryW(w.substr(0, at).c_str(), nullptr);
    if (at == std::wstring::npos) return;
  }
}

// Held without delete sharing, the folder cannot be renamed, removed or
// replaced until the run ends. Where someone already holds it with delete
// access it is used as it is.
failure holdFolder(reportFile::state& s, const std::string& failedName) {
  const std::wstring folder = widePath(s.shownFolder.empty() ? "." : s.shownFolder);
  s.folder = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (s.folder == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
    s.folder = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (s.folder == INVALID_HANDLE_VALUE) return describeCode("open", failedName, GetLastError());
  return {};
}

// Checks a temporary file just opened: a plain file on disk with no other
// name, reached as itself and not through a link.
failure fitTemp(HANDLE h, const std::string& path, const std::wstring& name) {
  if (GetFileType(h) != FILE_TYPE_DISK) return platform::describe("open", path, reason::notRegular);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return describeCode("open", path, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return platform::describe("open", path, reason::notRegular);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT || reachedThroughLink(h, name))
    return platform::describe("open", path, reason::symbolicLink);
  if (info.nNumberOfLinks > 1) return platform::describe("open", path, reason::otherLinks);
  return {};
}

// One attempt at the fixed temporary name. It is made exclusively where
// nothing is and opened only where something is, so no attempt ever makes a
// file at the end of a link.
turnAttempt claimFixedTemp(reportFile::state& s) {
  const std::wstring name = widePath(s.tempPath);
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD code = 0;
  for (int tries = 0; tries < 3 && h == INVALID_HANDLE_VALUE; ++tries) {
    h = CreateFileW(name.c_str(), tempAccess, tempSharing, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    h = CreateFileW(name.c_str(), tempAccess, tempSharing, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) code = GetLastError();
    if (h != INVALID_HANDLE_VALUE || code != ERROR_FILE_NOT_FOUND) break;
  }
  if (h == INVALID_HANDLE_VALUE) {
    if (code == ERROR_SHARING_VIOLATION) return {true, heldByProgram(name), {}};
    // There and not there, time after time: a link that leads nowhere.
    if (code == ERROR_FILE_NOT_FOUND) return {false, false, platform::describe("open", s.tempPath, reason::symbolicLink)};
    return {false, false, describeCode("open", s.tempPath, code)};
  }
  s.file = h;
  if (failure f = fitTemp(h, s.tempPath, name)) return {false, false, f};
  if (!SetEndOfFile(h)) return {false, false, describeCode("open", s.tempPath, GetLastError())};
  return {};
}

// Clears temporary files made afresh that no one holds any more: a run
// holds its own from the moment it makes it until it has placed it.
void clearLeftovers(const reportFile::state& s) {
  const std::wstring folder = widePath(s.shownFolder.empty() ? "." : s.shownFolder);
  std::wstring prefix = folder;
  if (!prefix.empty() && prefix.back() != L'\\' && prefix.back() != L'/') prefix += L'\\';
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileExW((prefix + L".marvolan-*").c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (!isOwnName(found.cFileName)) continue;
    const std::wstring name = prefix + found.cFileName;
    const HANDLE h = CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
        !reachedThroughLink(h, name)) {
      FILE_DISPOSITION_INFO remove = {TRUE};
      SetFileInformationByHandle(h, FileDispositionInfo, &remove, sizeof remove);
    }
    CloseHandle(h);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// A temporary file made afresh beside a report the caller named.
failure makeTemp(reportFile::state& s) {
  for (int tries = 0;; ++tries) {
    s.tempPath = s.shownFolder + randomName();
    const std::wstring name = widePath(s.tempPath);
    s.file = CreateFileW(name.c_str(), tempAccess, tempSharing, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (s.file != INVALID_HANDLE_VALUE) return fitTemp(s.file, s.tempPath, name);
    const DWORD code = GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || tries == 8)
      return describeCode("open", s.tempPath, code);
  }
}

// One attempt to put the held file in place: the old report goes by a handle
// of its own, checked first. A name that leads elsewhere is removed as itself
// where the system shows it as a link, and refused where it does not (Wine
// would delete what it points to); refused is then set.
failure placeOnce(const reportFile::state& s, const std::string& both, bool& refused) {
  const std::wstring target = widePath(s.finalPath);
  if (const HANDLE old = openToAsk(target, DELETE | FILE_READ_ATTRIBUTES); old != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(old, &info);
    const bool isLink = known && info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if (!isLink && reachedThroughLink(old, target)) {
      CloseHandle(old);
      refused = true;
      return platform::describe("remove", s.finalPath, reason::symbolicLink);
    }
    if (known && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      FILE_DISPOSITION_INFO remove = {TRUE};
      SetFileInformationByHandle(old, FileDispositionInfo, &remove, sizeof remove);
    }
    CloseHandle(old);
  }
  const std::size_t nameBytes = target.size() * sizeof(wchar_t);
  std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(rename->FileName, target.data(), nameBytes);
  if (!SetFileInformationByHandle(s.file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())))
    return describeCode("rename", both, GetLastError());
  return {};
}

}  // namespace

reportFile::reportFile() = default;
reportFile::~reportFile() = default;

const std::string& reportFile::tempPath() const {
  static const std::string none;
  return s_ ? s_->tempPath : none;
}

failure reportFile::open(const reportLocation& where, std::chrono::milliseconds patience) {
  s_ = std::make_unique<state>();
  state& s = *s_;
  const std::size_t cut = where.final.find_last_of("\\/");
  s.shownFolder = cut != std::string::npos                           ? where.final.substr(0, cut + 1)
                  : where.final.size() >= 2 && where.final[1] == ':' ? where.final.substr(0, 2)
                                                                     : "";
  s.finalPath = where.final;
  s.tempPath = s.shownFolder + where.fixedTemp;
  if (where.ownFolder) makeFolders(s.shownFolder.substr(0, s.shownFolder.size() - 1));
  if (failure f = holdFolder(s, where.ownFolder ? s.tempPath : s.finalPath)) return f;
  if (!where.fixedTemp.empty()) return waitForTurn([&] { return claimFixedTemp(s); }, s.tempPath, patience);
  // A temporary file of its own is written and placed side by side with other runs'.
  clearLeftovers(s);
  return makeTemp(s);
}

failure reportFile::write(std::span<const std::uint8_t> data) {
  const HANDLE h = s_ ? s_->file : INVALID_HANDLE_VALUE;
  while (!data.empty()) {
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(h, data.data(), chunk, &done, nullptr)) return describeCode("write", tempPath(), GetLastError());
    if (done == 0) return describeCode("write", tempPath(), ERROR_WRITE_FAULT);
    data = data.subspan(done);
  }
  return {};
}

void reportFile::discard() {
  if (!s_ || s_->file == INVALID_HANDLE_VALUE) return;
  // By the handle: the file goes, whatever its name leads to by now.
  FILE_DISPOSITION_INFO remove = {TRUE};
  SetFileInformationByHandle(s_->file, FileDispositionInfo, &remove, sizeof remove);
  CloseHandle(s_->file);
  s_->file = INVALID_HANDLE_VALUE;
}

failure reportFile::place(int attempts, std::chrono::milliseconds pause) {
  state& s = *s_;
  const std::string both = s.tempPath + " " + s.finalPath;
  // The rename goes by handle and can only place this very file. But if
  // someone removed it, or put another file at its name, while it was held,
  // it must not cost the old report: under Wine a file removed from the Unix
  // side is not delete-pending, and its rename would move whatever now has
  // its name.
  FILE_STANDARD_INFO standard;
  if ((GetFileInformationByHandleEx(s.file, FileStandardInfo, &standard, sizeof standard) && standard.DeletePending) ||
      !namesHeldFile(s.file, widePath(s.tempPath), false))
    return platform::describe("rename", both, reason::replaced);
  failure last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    bool refused = false;
    last = placeOnce(s, both, refused);
    if (!last || refused) break;
    Sleep(static_cast<DWORD>(pause.count()));
  }
  if (last) return keptIn(last, s.tempPath);
  // A rename by handle over a name that is a link to the file's own name
  // reports success under Wine and changes nothing: ask the name itself.
  if (!namesHeldFile(s.file, widePath(s.finalPath), true)) return platform::describe("rename", both, reason::notPlaced);
  CloseHandle(s.file);
  s.file = INVALID_HANDLE_VALUE;
  return {};
}

std::string unfitReportName(const std::string& final, const std::vector<std::string>& images) {
  const HANDLE there = openToAsk(widePath(final));
  if (there == INVALID_HANDLE_VALUE) return "";
  std::string why;
  BY_HANDLE_FILE_INFORMATION info;
  fileIdentity identity;
  if (GetFileType(there) != FILE_TYPE_DISK) {
    why = "the report name is not a regular file";
  } else if (GetFileInformationByHandle(there, &info) && info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    why = "the report name is a folder";
  } else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && identify(there, identity)) {
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    if (!self.empty() && isFileAt(identity, self)) why = "the report name is this program";
    for (std::size_t i = 0; why.empty() && i < images.size(); ++i)
      if (isFileAt(identity, widePath(images[i]))) why = "the report name is the image " + images[i];
  }
  CloseHandle(there);
  return why;
}

fileStatus queryStatus(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(widePath(path).c_str(), GetFileExInfoStandard, &data)) return {};
  const bool regular = !(data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
  return {true, regular, std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow,
          (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

bool namesDifferByCase() { return false; }

void sleepMilliseconds(int ms) { Sleep(static_cast<DWORD>(ms)); }

std::string systemPathOf(const std::string& path) {
  const std::wstring w = widePath(path);
  return toUtf8(w.data(), w.size());
}

std::string reportDirectory() { return "C:\\temp"; }

std::string joinPath(const std::string& directory, const std::string& name) { return directory + "\\" + name; }

standardStreams streamsOnto(const std::string& path) {
  // Most runs write to a pipe, a console or nowhere: only a stream that is a
  // file on disk can be the report, and only then is the name looked at.
  const auto onDisk = [](DWORD which, fileIdentity& id) {
    const HANDLE h = GetStdHandle(which);
    return h && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK && identify(h, id);
  };
  fileIdentity out, err, named;
  const bool outIsFile = onDisk(STD_OUTPUT_HANDLE, out), errIsFile = onDisk(STD_ERROR_HANDLE, err);
  if (!outIsFile && !errIsFile) return {};
  const HANDLE file = openToAsk(widePath(path));
  if (file == INVALID_HANDLE_VALUE) return {};
  standardStreams onto;
  if (identify(file, named)) onto = {outIsFile && out == named, errIsFile && err == named};
  CloseHandle(file);
  return onto;
}

void silenceStreams(const standardStreams& which) {
  if (which.output) SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  if (which.error) SetStdHandle(STD_ERROR_HANDLE, nullptr);
}

void writeStdout(std::string_view bytes) { writeHandle(STD_OUTPUT_HANDLE, bytes); }
void writeStderr(std::string_view bytes) { writeHandle(STD_ERROR_HANDLE, bytes); }

void exitProcess(int code) { ExitProcess(static_cast<UINT>(code)); }

std::vector<std::string> startProcess(int, char**) {
  // The C runtime's argv is in the ANSI code page; the wide command line holds
  // every name intact. It is split here rather than by CommandLineToArgvW,
  // whose shell32 would bring the GUI and COM libraries into every run.
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  const wchar_t* line = GetCommandLineW();
  const std::vector<std::u16string> words =
      splitCommandLine(std::u16string_view(reinterpret_cast<const char16_t*>(line), wcslen(line)));
  std::vector<std::string> args;
  for (std::size_t i = 1; i < words.size(); ++i) args.push_back(text::fromUtf16(words[i]));
  return args;
}

namespace {

// The COM functions the dialog needs, from ole32 loaded when the dialog opens:
// linked in, ole32 would load itself and the GUI libraries it needs into every
// run, though most runs never show a dialog.
struct comFunctions {
  decltype(&CoInitializeEx) initialize = nullptr;
  decltype(&CoUninitialize) uninitialize = nullptr;
  decltype(&CoCreateInstance) createInstance = nullptr;
  decltype(&CoTaskMemFree) taskMemFree = nullptr;
};

template <class function>
bool find(HMODULE module, const char* name, function& f) {
  f = reinterpret_cast<function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return f != nullptr;
}

failure loadCom(const std::wstring& library, comFunctions& com) {
  // Only from the system folder: never a library of that name that lies
  // beside the program or in the working folder.
  const std::string name = toUtf8(library.data(), library.size());
  const HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return describeCode("load", name, GetLastError());
  if (!find(module, "CoInitializeEx", com.initialize) || !find(module, "CoUninitialize", com.uninitialize) ||
      !find(module, "CoCreateInstance", com.createInstance) || !find(module, "CoTaskMemFree", com.taskMemFree))
    return describeCode("load", name, GetLastError());
  return {};
}

// The system's text for a COM failure, with the code itself, which is what
// tells the failures that share a text apart.
failure comFailure(const char* what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return {what, "", systemReason(static_cast<DWORD>(hr)) + " (" + code + ")"};
}

template <class comObject>
struct released {
  comObject* p = nullptr;
  ~released() {
    if (p) p->Release();
  }
};

// Sets up the dialog: several files, existing ones only, one filter, the title.
failure configure(IFileOpenDialog& dialog, const std::string& title, const std::string& filterName,
                  const std::vector<std::string>& patterns) {
  std::wstring patternList;
  for (const std::string& p : patterns) patternList += (patternList.empty() ? L"" : L";") + toWide(p);
  const std::wstring name = toWide(filterName), wideTitle = toWide(title);
  const COMDLG_FILTERSPEC filter = {name.c_str(), patternList.c_str()};
  FILEOPENDIALOGOPTIONS options = 0;
  dialog.GetOptions(&options);
  HRESULT hr = dialog.SetOptions(options | FOS_ALLOWMULTISELECT | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST |
                                 FOS_FORCEFILESYSTEM);
  if (SUCCEEDED(hr)) hr = dialog.SetFileTypes(1, &filter);
  if (SUCCEEDED(hr)) hr = dialog.SetTitle(wideTitle.c_str());
  return FAILED(hr) ? comFailure("set up the open-file dialog", hr) : failure{};
}

// The chosen files' full paths, in the dialog's order.
failure chosenPaths(IFileOpenDialog& dialog, const comFunctions& com, std::vector<std::string>& paths) {
  released<IShellItemArray> items;
  HRESULT hr = dialog.GetResults(&items.p);
  DWORD count = 0;
  if (SUCCEEDED(hr)) hr = items.p->GetCount(&count);
  for (DWORD i = 0; SUCCEEDED(hr) && i < count; ++i) {
    released<IShellItem> item;
    wchar_t* path = nullptr;
    if (SUCCEEDED(hr = items.p->GetItemAt(i, &item.p)) && SUCCEEDED(hr = item.p->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
      paths.push_back(toUtf8(path, wcslen(path)));
      com.taskMemFree(path);
    }
  }
  return FAILED(hr) ? comFailure("read the chosen files", hr) : failure{};
}

}  // namespace

selection selectImagesFrom(const std::wstring& comLibrary, const std::string& title, const std::string& filterName,
                           const std::vector<std::string>& patterns) {
  selection s;
  s.result = selection::outcome::failed;
  comFunctions com;
  if ((s.err = loadCom(comLibrary, com))) return s;
  if (const HRESULT init = com.initialize(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE); FAILED(init)) {
    s.err = comFailure("CoInitializeEx", init);
    return s;
  }
  struct comScope {
    decltype(&CoUninitialize) uninitialize;
    ~comScope() { uninitialize(); }
  } scope{com.uninitialize};

  released<IFileOpenDialog> dialog;
  if (const HRESULT hr = com.createInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p));
      FAILED(hr)) {
    s.err = comFailure("create the open-file dialog", hr);
    return s;
  }
  if ((s.err = configure(*dialog.p, title, filterName, patterns))) return s;
  const HRESULT shown = dialog.p->Show(nullptr);
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
    s.result = selection::outcome::cancelled;
    return s;
  }
  if (FAILED(shown)) {
    s.err = comFailure("show the open-file dialog", shown);
    return s;
  }
  if ((s.err = chosenPaths(*dialog.p, com, s.paths))) {
    s.paths.clear();
    return s;
  }
  s.result = selection::outcome::chosen;
  return s;
}

selection selectImages(const std::string& title, const std::string& filterName,
                       const std::vector<std::string>& patterns) {
  return selectImagesFrom(L"ole32.dll", title, filterName, patterns);
}

void showMessage(const std::string& title, const std::string& text, bool isError) {
  // user32 is loaded for the message alone, as ole32 is for the dialog: runs
  // started by other programs never show one.
  const HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  decltype(&MessageBoxW) messageBox = nullptr;
  if (!user32 || !find(user32, "MessageBoxW", messageBox)) return;
  const UINT style = MB_OK | MB_SETFOREGROUND | (isError ? MB_ICONERROR : MB_ICONINFORMATION);
  messageBox(nullptr, toWide(text).c_str(), toWide(title).c_str(), style);
}

}  // namespace platform
