// The report's hand-off on Windows.
//
// The folder is held from the start without delete sharing, so no one can
// rename or remove it, or put a link in its place, while the run works in
// it; the run's file is placed by its handle, so what is placed is the very
// file written, and it is confirmed by identity after the rename. The rules:
// - The usual report's fixed temporary name is held without write sharing:
//   a second run cannot open it until the first lets go, which is its turn.
//   Only a plain file on disk with one name, reached as itself, is used; it
//   is emptied before a byte is written.
// - A report the caller named gets a temporary file made exclusively
//   (CREATE_NEW) under a random name beside it; such runs take no turns.
// - Nothing is removed by the look of its name. A killed run leaves at most
//   its temporary file: the fixed one is reused by the next run, one made
//   afresh stays until someone removes it.
#define _CRT_RAND_S
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/failure.h"
#include "program/platform/platform.h"
#include "program/platform/seams.h"
#include "program/platform/turns.h"
#include "program/platform/win32/identity.h"

namespace platform {

using win32::describeCode;
using win32::fileIdentity;
using win32::identify;
using win32::isFileAt;
using win32::openToAsk;
using win32::reachedThroughLink;
using win32::toWide;
using win32::widePath;

struct reportFile::state {
  HANDLE folder = INVALID_HANDLE_VALUE;
  HANDLE file = INVALID_HANDLE_VALUE;
  bool toOutput = false;            // the report goes to standard output: nothing to place
  bool oneStep = true;              // the system may have a rename that replaces in one step, until it says not
  std::string shownFolder;          // the folder as the report's path writes it, with its separator
  std::string finalPath, tempPath;  // as messages write them

  ~state() {
    if (file != INVALID_HANDLE_VALUE && !toOutput) CloseHandle(file);
    if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
  }
};

namespace {

// Readers may look in, but no second writer gets a handle while the run's is
// open. Delete access lets the run place the very file it wrote by its handle.
constexpr DWORD tempAccess = GENERIC_READ | GENERIC_WRITE | DELETE;
constexpr DWORD tempSharing = FILE_SHARE_READ | FILE_SHARE_DELETE;

// A name of the run's own: random, so no one can plant a file there first.
std::string randomName() {
  unsigned int words[2] = {};
  for (unsigned int& w : words)
    if (rand_s(&w) != 0) w = static_cast<unsigned int>(GetTickCount64() ^ GetCurrentProcessId() ^ reinterpret_cast<std::uintptr_t>(&w));
  seams::drawn(words, sizeof words);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%08x%08x", words[0], words[1]);
  return ".marvolan-" + std::string(hex) + ".tmp";
}

// What name leads to: the file held open as held (and, when asked, not
// through a link), something else or nothing, or unknown where a status
// query failed (the system's code in code): the file ids decide, never the
// names, and a failed query says nothing of what the name holds.
enum class leadsTo { heldFile, elsewhere, unknown };
leadsTo whereNameLeads(HANDLE held, const std::wstring& name, bool notThroughLink, DWORD& code) {
  const HANDLE named = openToAsk(name);
  if (named == INVALID_HANDLE_VALUE) {
    code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? leadsTo::elsewhere : leadsTo::unknown;
  }
  fileIdentity ours, theirs;
  leadsTo found = leadsTo::unknown;
  if (!identify(held, ours) || !identify(named, theirs))
    code = GetLastError();
  else
    found = ours == theirs && !(notThroughLink && reachedThroughLink(named, name)) ? leadsTo::heldFile : leadsTo::elsewhere;
  CloseHandle(named);
  return found;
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
// replaced until the run ends. A folder the user may only write into is held
// without asking to list it; where someone already holds it with delete
// access it is used as it is.
failure holdFolder(reportFile::state& s, const std::string& failedName) {
  const std::wstring folder = widePath(s.shownFolder.empty() ? "." : s.shownFolder);
  const auto hold = [&](DWORD access, DWORD sharing) {
    return CreateFileW(folder.c_str(), access, sharing, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  };
  s.folder = hold(FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (s.folder == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
    s.folder = hold(FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (s.folder == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
    s.folder = hold(FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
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
  // What a killed run left there goes before a byte of this run's is written.
  if (!SetEndOfFile(h)) return {false, false, describeCode("open", s.tempPath, GetLastError())};
  return {};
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

// Renames the held file to target by its handle, replacing what is there:
// by kind, FileRenameInfo, or FileRenameInfoEx with flags (read where the
// older kind reads its one byte, ReplaceIfExists). False with the system's
// code, as GetLastError gives it.
bool renameHeld(HANDLE file, const std::wstring& target, FILE_INFO_BY_HANDLE_CLASS kind, DWORD flags) {
  const std::size_t nameBytes = target.size() * sizeof(wchar_t);
  std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  std::memcpy(buffer.data(), &flags, sizeof flags);
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(rename->FileName, target.data(), nameBytes);
  return SetFileInformationByHandle(file, kind, rename, static_cast<DWORD>(buffer.size()));
}

// FileRenameInfoEx and its flags are named only for Windows 10 1607 and later in the headers.
constexpr auto fileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD replaceIfExists = 0x1, posixSemantics = 0x2;

// Where the system has it (Windows 10 1607 and later, on NTFS), one rename
// puts the file in place of the old report: no moment without a report at
// the name, a reader who shares deleting keeps reading the old one, and one
// who does not keeps it whole, the rename failing instead. Elsewhere (older
// systems, FAT, Wine 8) the system answers that it has no such rename, and
// oneStep is cleared for the old way. Set when it answered either way.
bool placeInOneStep(reportFile::state& s, const std::wstring& target, DWORD& code) {
  if (!s.oneStep) return false;
  if (renameHeld(s.file, target, fileRenameInfoEx, replaceIfExists | posixSemantics)) return code = 0, true;
  code = GetLastError();
  if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) return true;
  s.oneStep = false;
  return false;
}

// Whether the name the old report was opened by, as old, leads elsewhere
// through a link the system does not show as one (Wine shows a Unix link as
// its target); known and info are what the handle answered.
bool throughHiddenLink(HANDLE old, const std::wstring& target, BY_HANDLE_FILE_INFORMATION& info, bool& known) {
  known = GetFileInformationByHandle(old, &info);
  const bool isLink = known && info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  return !isLink && reachedThroughLink(old, target);
}

// The old report by a handle that may remove it, sharing no writing: the
// run whose report it is holds it for writing until it has confirmed it,
// and the rename leaves the fixed temporary name free before then, so a
// next run that took that name must wait its turn here, not remove a report
// that is not yet confirmed. A reader who shares deleting does not stop it.
// held is set where the name leads to a file someone holds for writing:
// another run's report, or, through a link Wine does not show as one, the
// run's own file (then the name is a link, refused as one: see placeOnce).
HANDLE openOldReport(const std::wstring& target, bool& held) {
  const HANDLE old = CreateFileW(target.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  held = old == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
  return old;
}

// Whether the report's name leads elsewhere through a link the system does
// not show as one, asked by a handle that is never refused for sharing.
bool nameIsHiddenLink(const std::wstring& target) {
  const HANDLE asked = openToAsk(target);
  if (asked == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool known = false;
  const bool hidden = throughHiddenLink(asked, target, info, known);
  CloseHandle(asked);
  return hidden;
}

// One attempt to put the held file in place: in one step where the system
// can, else after the old report went by a handle of its own, checked first.
// A name that leads elsewhere is replaced or removed as itself where the
// system shows it as a link, and refused where it does not (Wine would
// delete what it points to); refused is then set.
failure placeOnce(reportFile::state& s, const std::string& both, bool& refused) {
  const std::wstring target = widePath(s.finalPath);
  const auto linkRefused = [&] {
    refused = true;
    return platform::describe("remove", s.finalPath, reason::symbolicLink);
  };
  BY_HANDLE_FILE_INFORMATION info;
  bool known = false, held = false;
  HANDLE old = openOldReport(target, held);
  if (held) return nameIsHiddenLink(target) ? linkRefused() : describeCode("rename", both, ERROR_SHARING_VIOLATION);
  if (s.oneStep) {
    const bool elsewhere = old != INVALID_HANDLE_VALUE && throughHiddenLink(old, target, info, known);
    if (old != INVALID_HANDLE_VALUE) CloseHandle(old);
    if (elsewhere) return linkRefused();
    DWORD code = 0;
    if (placeInOneStep(s, target, code)) return code == 0 ? failure{} : describeCode("rename", both, code);
    old = openOldReport(target, held);
    if (held) return nameIsHiddenLink(target) ? linkRefused() : describeCode("rename", both, ERROR_SHARING_VIOLATION);
  }
  if (old != INVALID_HANDLE_VALUE) {
    if (throughHiddenLink(old, target, info, known)) {
      CloseHandle(old);
      return linkRefused();
    }
    if (known && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      FILE_DISPOSITION_INFO remove = {TRUE};
      SetFileInformationByHandle(old, FileDispositionInfo, &remove, sizeof remove);
    }
    CloseHandle(old);
  }
  if (!renameHeld(s.file, target, FileRenameInfo, TRUE)) return describeCode("rename", both, GetLastError());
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
  if (where.toStandardOutput) {
    s.toOutput = true;
    s.file = GetStdHandle(STD_OUTPUT_HANDLE);
    s.finalPath = s.tempPath = where.final;
    return {};
  }
  const std::size_t cut = where.final.find_last_of("\\/");
  s.shownFolder = cut != std::string::npos                           ? where.final.substr(0, cut + 1)
                  : where.final.size() >= 2 && where.final[1] == ':' ? where.final.substr(0, 2)
                                                                     : "";
  s.finalPath = where.final;
  s.tempPath = s.shownFolder + where.fixedTemp;
  if (where.ownFolder) makeFolders(s.shownFolder.substr(0, s.shownFolder.size() - 1));
  if (failure f = holdFolder(s, where.ownFolder ? s.tempPath : s.finalPath)) return f;
  if (!where.fixedTemp.empty()) return waitForTurn([&] { return claimFixedTemp(s); }, s.tempPath, patience);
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
  if (!s_ || s_->file == INVALID_HANDLE_VALUE || s_->toOutput) return;
  // By the handle: the file goes, whatever its name leads to by now.
  FILE_DISPOSITION_INFO remove = {TRUE};
  SetFileInformationByHandle(s_->file, FileDispositionInfo, &remove, sizeof remove);
  CloseHandle(s_->file);
  s_->file = INVALID_HANDLE_VALUE;
}

failure reportFile::place(int attempts, std::chrono::milliseconds pause) {
  state& s = *s_;
  if (s.toOutput) return {};
  const std::string both = s.tempPath + " " + s.finalPath;
  // The rename goes by handle and can only place this very file. But if
  // someone removed it, or put another file at its name, while it was held,
  // it must not cost the old report: under Wine a file removed from the Unix
  // side is not delete-pending, and its rename would move whatever now has
  // its name.
  FILE_STANDARD_INFO standard;
  if (GetFileInformationByHandleEx(s.file, FileStandardInfo, &standard, sizeof standard) && standard.DeletePending)
    return platform::describe("rename", both, reason::replaced, cause::replaced);
  DWORD code = 0;
  switch (whereNameLeads(s.file, widePath(s.tempPath), false, code)) {
    case leadsTo::heldFile: break;
    case leadsTo::elsewhere: return platform::describe("rename", both, reason::replaced, cause::replaced);
    case leadsTo::unknown: return keptIn(describeCode("stat", s.tempPath, code), s.tempPath);
  }
  failure last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    bool refused = false;
    last = placeOnce(s, both, refused);
    if (!last || refused) break;
    Sleep(static_cast<DWORD>(pause.count()));
  }
  if (last) return keptIn(last, s.tempPath);
  seams::reached(seams::step::placed);
  // A rename by handle over a name that is a link to the file's own name
  // reports success under Wine and changes nothing: ask the name itself.
  switch (whereNameLeads(s.file, widePath(s.finalPath), true, code)) {
    case leadsTo::heldFile: break;
    case leadsTo::elsewhere: return platform::describe("rename", both, reason::notPlaced, cause::notPlaced);
    // Renamed, but not confirmed: the report's name most likely holds it, and no one can say so.
    case leadsTo::unknown: return describeCode("stat", s.finalPath, code);
  }
  CloseHandle(s.file);
  s.file = INVALID_HANDLE_VALUE;
  return {};
}

namespace {

// Why a name, by its spelling alone, would not name a file of its own:
// Windows gives the device names to devices in every folder, whatever follows
// them (an extension, blanks, a colon), reads * and ? (and < and >) as
// wildcards, drops a trailing dot or blank, so that the file made would have
// another name, refuses | and a colon anywhere but after the drive letter (a
// colon names a stream of a file), and holds at most 255 UTF-16 units in a
// name. Each would otherwise be found only at the rename, after the images
// were read and the temporary file made.
std::string unfitSpelling(const std::string& final) {
  if (final.rfind("\\\\.\\", 0) == 0 || final.rfind("//./", 0) == 0) return "the report name is a device";
  // The path's own parts are no part of a name: the long-path prefix and the drive.
  std::string rest = final;
  if (rest.rfind("\\\\?\\", 0) == 0 || rest.rfind("//?/", 0) == 0) rest.erase(0, 4);
  if (rest.size() >= 2 && rest[1] == ':' && ((rest[0] | 0x20) >= 'a' && (rest[0] | 0x20) <= 'z')) rest.erase(0, 2);
  const std::size_t cut = rest.find_last_of("\\/");
  const std::string leaf = rest.substr(cut == std::string::npos ? 0 : cut + 1);
  if (rest.find_first_of("*?<>") != std::string::npos) return "the report name holds a wildcard";
  if (!leaf.empty() && (leaf.back() == '.' || leaf.back() == ' ')) return "the report name ends in a dot or a blank";
  std::string stem = leaf.substr(0, leaf.find_first_of(".:"));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : devices)
    if (stem == device) return "the report name is a device";
  // COM1 to COM9 and LPT1 to LPT9, and with a superscript 1, 2 or 3 too.
  const std::string number = stem.size() > 3 ? stem.substr(3) : "";
  const bool digit = (number.size() == 1 && number[0] >= '0' && number[0] <= '9') ||
                     number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
  if (digit && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0)) return "the report name is a device";
  if (rest.find_first_of("|:") != std::string::npos) return "the report name holds a character no name may hold";
  if (toWide(leaf).size() > 255) return "the report name is longer than the file system allows (255 characters)";
  return "";
}

// The name an existing file's last element has, where final spells it by its
// short (8.3) name; "" where it is spelled as itself (in any case).
std::string longNameOf(const std::string& final) {
  const std::wstring given = widePath(final);
  const DWORD n = GetLongPathNameW(given.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring full(n, L'\0');
  const DWORD got = GetLongPathNameW(given.c_str(), full.data(), n);
  if (got == 0 || got >= n) return "";
  full.resize(got);
  const auto leafOf = [](const std::wstring& p) { return p.substr(p.find_last_of(L"\\/:") + 1); };
  const std::wstring asGiven = leafOf(given), asStored = leafOf(full);
  if (CompareStringOrdinal(asGiven.data(), static_cast<int>(asGiven.size()), asStored.data(),
                           static_cast<int>(asStored.size()), TRUE) == CSTR_EQUAL)
    return "";
  return win32::toUtf8(asStored.data(), asStored.size());
}

}  // namespace

std::string unfitReportName(const std::string& final, const std::vector<std::string>& images, const std::string& list) {
  if (std::string why = unfitSpelling(final); !why.empty()) return why;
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
    fileIdentity input;
    const HANDLE standardInput = GetStdHandle(STD_INPUT_HANDLE);
    if (standardInput && standardInput != INVALID_HANDLE_VALUE && GetFileType(standardInput) == FILE_TYPE_DISK &&
        identify(standardInput, input) && input == identity)
      why = "the report name is standard input";
    if (why.empty() && !self.empty() && isFileAt(identity, self)) why = "the report name is this program";
    if (why.empty() && !list.empty() && isFileAt(identity, widePath(list))) why = "the report name is the image list";
    for (std::size_t i = 0; why.empty() && i < images.size(); ++i)
      if (isFileAt(identity, widePath(images[i]))) why = "the report name is the image " + images[i];
    if (const std::string stored = why.empty() ? longNameOf(final) : ""; !stored.empty())
      why = "the report name is the short name of " + stored;
  }
  CloseHandle(there);
  return why;
}

std::string reportDirectory() { return "C:\\temp"; }

void sleepMilliseconds(int ms) { Sleep(static_cast<DWORD>(ms)); }

std::string joinPath(const std::string& directory, const std::string& name) { return directory + "\\" + name; }

}  // namespace platform
