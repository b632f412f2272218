// The process on Windows: its standard streams, its start and its end.
#include <cwchar>

#include "platform/failure.h"
#include "program/platform/platform.h"
#include "program/platform/win32/identity.h"
#include "program/platform/commandLine.h"
#include "text.h"

namespace platform {

using win32::describeCode;
using win32::toUtf8;
using win32::widePath;

namespace {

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

bool linesOnError = false;

}  // namespace

standardStreams streamsOnto(const std::string& path) {
  // Most runs write to a pipe, a console or nowhere: only a stream that is a
  // file on disk can be the report, and only then is the name looked at.
  const auto onDisk = [](DWORD which, win32::fileIdentity& id) {
    const HANDLE h = GetStdHandle(which);
    return h && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK && win32::identify(h, id);
  };
  win32::fileIdentity out, err, named;
  const bool outIsFile = onDisk(STD_OUTPUT_HANDLE, out), errIsFile = onDisk(STD_ERROR_HANDLE, err);
  if (!outIsFile && !errIsFile) return {};
  const HANDLE file = win32::openToAsk(widePath(path));
  if (file == INVALID_HANDLE_VALUE) return {};
  standardStreams onto;
  if (win32::identify(file, named)) onto = {outIsFile && out == named, errIsFile && err == named};
  CloseHandle(file);
  return onto;
}

void silenceStreams(const standardStreams& which) {
  if (which.output) SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  if (which.error) SetStdHandle(STD_ERROR_HANDLE, nullptr);
}

void linesToStandardError() { linesOnError = true; }

bool standardOutputClosed() {
  // None given, or a handle that leads nowhere: what Wine makes of a closed
  // descriptor answers its type and status, and refuses only a write, even
  // one of no bytes, which writes nothing where the handle is good.
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  DWORD done = 0;
  return !WriteFile(h, "", 0, &done, nullptr) && GetLastError() == ERROR_INVALID_HANDLE;
}

void writeStdout(std::string_view bytes) { writeHandle(linesOnError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, bytes); }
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

failure readWhole(const std::string& path, std::string& out) {
  const bool standardInput = path == "-";
  const HANDLE h = standardInput ? GetStdHandle(STD_INPUT_HANDLE)
                                 : CreateFileW(widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return describeCode("open", path, GetLastError());
  struct closer {
    HANDLE h;
    bool keep;
    ~closer() {
      if (!keep) CloseHandle(h);
    }
  } closeOnReturn{h, standardInput};
  if (!standardInput) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
        info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      return describeCode("read", path, ERROR_ACCESS_DENIED);
    if (GetFileType(h) != FILE_TYPE_DISK && GetFileType(h) != FILE_TYPE_PIPE)
      return platform::describe("open", path, reason::notRegular, cause::notAFile);
  }
  out.clear();
  char block[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, block, sizeof block, &n, nullptr)) {
      const DWORD code = GetLastError();
      // The writer of a pipe closed its end: that is the list's end.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {};
      return describeCode("read", path, code);
    }
    if (n == 0) return {};
    out.append(block, n);
  }
}

}  // namespace platform
