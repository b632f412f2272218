// What only the Win32 side does: long path forms, the dialog's COM library
// from the system folder alone, devices and pipes refused as images.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "program/platform/platform.h"
#include "program/platform/seams.h"
#include "platform/win32/seams.h"
#include "platform/win32/system.h"
#include "program/platform/win32/seams.h"
#include "support/tempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string pathOf(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Puts replacement in place of a KERNEL32 function in this program's import
// table, which every call of the program's goes through, and puts the
// function back at the end: a test can make the system's answer fail where
// the program asks for it. original is what the table held.
class swappedImport {
 public:
  swappedImport(const char* function, void* replacement) {
    auto* const base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name && !slot_; ++d) {
      if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), "KERNEL32.dll") != 0) continue;
      auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
      auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
      for (; names->u1.AddressOfData && !slot_; ++names, ++addresses)
        if (!IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal) &&
            std::strcmp(reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name, function) == 0)
          slot_ = reinterpret_cast<void**>(&addresses->u1.Function);
    }
    if (!slot_) throw std::runtime_error(std::string("no import of ") + function);
    original = exchange(replacement);
  }
  swappedImport(const swappedImport&) = delete;
  swappedImport& operator=(const swappedImport&) = delete;
  ~swappedImport() { exchange(original); }
  void* original = nullptr;

 private:
  void* exchange(void* with) {
    DWORD was = 0;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &was);
    void* const held = *slot_;
    *slot_ = with;
    VirtualProtect(slot_, sizeof *slot_, was, &was);
    return held;
  }
  void** slot_ = nullptr;
};

fs::path thisProgram() {
  wchar_t name[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, name, MAX_PATH);
  return fs::path(std::wstring(name, n));
}

}  // namespace

TEST(systemPathOf, longFormsComeFromTheFullPath) {
  scopedTempDir dir;
  // A working folder of about 150 characters and a relative name of 120: only
  // together are they past the old limit.
  fs::path work = dir.path();
  while (pathOf(work).size() < 150) work /= "deep";
  fs::create_directories(work);
  const fs::path before = fs::current_path();
  fs::current_path(work);
  const std::string name = "maps\\" + std::string(115, 'n') + ".tif";
  const std::string full = pathOf(work) + "\\" + name;
  struct row {
    std::string path, expected;
  };
  const row rows[] = {
      {name, "\\\\?\\" + full},
      {"short.tif", "short.tif"},
      {"\\\\.\\" + std::string(300, 'd'), "\\\\.\\" + std::string(300, 'd')},
      {"\\\\?\\C:\\" + std::string(300, 'q'), "\\\\?\\C:\\" + std::string(300, 'q')},
      {"\\\\server\\share\\" + std::string(300, 's'), "\\\\?\\UNC\\server\\share\\" + std::string(300, 's')},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.expected, platform::systemPathOf(r.path));
  }
  fs::current_path(before);
}

TEST(selectImagesFrom, aComLibraryThatCannotBeLoadedIsTheDialogsFailure) {
  // A library of that name beside the program is never the one tried: only
  // the system folder is searched, where there is none. Tried beside the
  // program, it would be found and refused as no library, for another reason.
  const fs::path beside = thisProgram().parent_path() / "marvolan-beside.dll";
  std::ofstream(beside) << "not a library";
  const platform::selection nowhere = platform::selectImagesFrom(L"marvolan-nowhere.dll", "title", "Images", {"*.tif"});
  EXPECT_EQ(platform::selection::outcome::failed, nowhere.result);
  EXPECT_EQ("load", nowhere.err.operation);
  EXPECT_EQ("marvolan-nowhere.dll", nowhere.err.path);
  EXPECT_FALSE(nowhere.err.reason.empty());
  const platform::selection besideOnly = platform::selectImagesFrom(L"marvolan-beside.dll", "title", "Images", {"*.tif"});
  EXPECT_EQ(platform::selection::outcome::failed, besideOnly.result);
  EXPECT_EQ("load marvolan-beside.dll: " + nowhere.err.reason, besideOnly.err.text());
  fs::remove(beside);
}

TEST(inputFile, devicesAndPipesAreNotRead) {
  // A pipe or a device could block a read or never end.
  const std::wstring pipeName = L"\\\\.\\pipe\\marvolan-test-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE pipe = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
  const std::string pipePath(pipeName.begin(), pipeName.end());
  for (const std::string& path : {pipePath, std::string("NUL")}) {
    SCOPED_TRACE(path);
    platform::inputFile f;
    EXPECT_EQ("open " + path + ": not a regular file", f.open(path).text());
  }
  CloseHandle(pipe);
}

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(platform::reportFile& file, const std::string& bytes) {
  ASSERT_EQ("", file.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).text());
}

}  // namespace

TEST(reportFile, theFolderIsHeldSoNoOneCanSwapIt) {
  // The temporary file is made by its path, in a folder the run holds from
  // the start without delete sharing: no one can rename it away (to put a
  // link in its place) until the run ends.
  scopedTempDir dir;
  const fs::path job = dir.path() / "job", moved = dir.path() / "job-moved";
  fs::create_directory(job);
  for (const std::string fixedTemp : {"report.tmp", ""}) {
    SCOPED_TRACE(fixedTemp);
    {
      platform::reportFile file;
      ASSERT_EQ("", file.open({pathOf(job / "report.txt"), fixedTemp}, 0ms).text());
      EXPECT_FALSE(MoveFileExW(job.wstring().c_str(), moved.wstring().c_str(), 0));
      writeText(file, "ours");
      EXPECT_EQ("", file.place(10, 200ms).text());
    }
    EXPECT_EQ("ours", readAll(job / "report.txt"));
    EXPECT_TRUE(MoveFileExW(job.wstring().c_str(), moved.wstring().c_str(), 0)) << "the test can tell";
    fs::rename(moved, job);
  }
}

// Without the old report opened for deletion sharing no writing, the second
// run's attempt marked the first run's report for deletion (the first run's
// delete sharing allows it), its own rename then failed, the first run's
// confirmation still found its file and it ended with success, and the
// report went when the first run closed it: exit 0 and no report.
TEST(reportFile, theTurnLastsUntilTheReportIsConfirmed) {
  // Between the rename and its confirmation the fixed name is free again: a
  // run that took it then must not replace the report before it is
  // confirmed, or the run before would report a failure it did not have.
  scopedTempDir dir;
  const platform::reportLocation where{pathOf(dir.path() / "report.txt"), "report.tmp"};
  platform::reportFile first, second;
  ASSERT_EQ("", first.open(where, 0ms).text());
  writeText(first, "first");
  bool reached = false;
  platform::seams::atStep = [&](platform::seams::step) {
    reached = true;
    ASSERT_EQ("", second.open(where, 0ms).text());
    writeText(second, "second");
    EXPECT_NE("", second.place(1, 0ms).text());
  };
  EXPECT_EQ("", first.place(10, 200ms).text());
  EXPECT_TRUE(reached) << "the step was never reached";
  EXPECT_EQ("first", readAll(where.final));
}

namespace {

// The icon the message box shows, read from the box itself while it is up,
// which is then closed: a hook on this thread sees the box before it is shown.
HHOOK boxHook = nullptr;
HICON shownIcon = nullptr;
bool boxSeen = false;

LRESULT CALLBACK onBox(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_ACTIVATE) {
    const HWND box = reinterpret_cast<HWND>(wParam);
    wchar_t kind[32] = {};
    GetClassNameW(box, kind, 32);
    if (std::wstring(kind) == L"#32770") {
      boxSeen = true;
      // The box's icon is the one static control that shows an icon.
      for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (const auto icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0)); icon) shownIcon = icon;
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
  }
  return CallNextHookEx(boxHook, code, wParam, lParam);
}

}  // namespace

TEST(showMessage, theIconSaysWhetherItIsAnError) {
  // The system's own error and information icons, by the outcome.
  for (const bool isError : {true, false}) {
    SCOPED_TRACE(isError);
    boxSeen = false;
    shownIcon = nullptr;
    boxHook = SetWindowsHookExW(WH_CBT, onBox, nullptr, GetCurrentThreadId());
    ASSERT_NE(nullptr, boxHook);
    platform::showMessage("Marvolan", "text", isError);
    UnhookWindowsHookEx(boxHook);
    if (!boxSeen) GTEST_SKIP() << "no message box could be shown";
    EXPECT_EQ(LoadIconW(nullptr, isError ? IDI_ERROR : IDI_INFORMATION), shownIcon);
    EXPECT_NE(LoadIconW(nullptr, isError ? IDI_INFORMATION : IDI_ERROR), shownIcon);
  }
}

namespace {

// While set, every status query of a file by its handle fails, as a failing disk's would.
bool statusFails = false;
// Set once the next rename by handle has been made.
bool failStatusAfterRename = false;
swappedImport* byHandle = nullptr;
swappedImport* byHandleEx = nullptr;
swappedImport* setByHandle = nullptr;

BOOL WINAPI failingByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
  if (statusFails) return SetLastError(ERROR_IO_DEVICE), FALSE;
  return reinterpret_cast<decltype(&GetFileInformationByHandle)>(byHandle->original)(h, info);
}
BOOL WINAPI failingByHandleEx(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  if (statusFails) return SetLastError(ERROR_IO_DEVICE), FALSE;
  return reinterpret_cast<decltype(&GetFileInformationByHandleEx)>(byHandleEx->original)(h, kind, info, size);
}
BOOL WINAPI renamingThenFailing(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  const BOOL done = reinterpret_cast<decltype(&SetFileInformationByHandle)>(setByHandle->original)(h, kind, info, size);
  if (done && kind == FileRenameInfo && failStatusAfterRename) statusFails = true;
  return done;
}

}  // namespace

TEST(reportFile, aStatusQueryThatFailsIsReportedAsItself) {
  // Whether a name still leads to the run's file is asked of the system; when
  // the asking fails, nothing is known to have been removed or taken, and the
  // run says what failed instead.
  using namespace std::chrono_literals;
  swappedImport one("GetFileInformationByHandle", reinterpret_cast<void*>(&failingByHandle));
  swappedImport ex("GetFileInformationByHandleEx", reinterpret_cast<void*>(&failingByHandleEx));
  swappedImport set("SetFileInformationByHandle", reinterpret_cast<void*>(&renamingThenFailing));
  byHandle = &one;
  byHandleEx = &ex;
  setByHandle = &set;
  for (const bool afterRename : {false, true})
    for (const std::string fixedTemp : {"report.tmp", ""}) {
      SCOPED_TRACE(afterRename ? "the report name's, after the rename" : "the temporary name's, before the rename");
      SCOPED_TRACE(fixedTemp);
      scopedTempDir dir;
      const platform::reportLocation where{pathOf(dir.path() / "report.txt"), fixedTemp};
      std::ofstream(where.final) << "old";
      std::string got, temp;
      {
        platform::reportFile file;
        ASSERT_EQ("", file.open(where, 0ms).text());
        ASSERT_EQ("", file.write({reinterpret_cast<const std::uint8_t*>("ours"), 4}).text());
        statusFails = !afterRename;
        failStatusAfterRename = afterRename;
        got = file.place(2, 10ms).text();
        statusFails = failStatusAfterRename = false;
        temp = file.tempPath();
      }  // its handle, which shares no writing, closed before the report is read
      EXPECT_EQ(afterRename ? platform::win32::describeCode("stat", where.final, ERROR_IO_DEVICE).text()
                            : platform::win32::describeCode("stat", temp, ERROR_IO_DEVICE).text() +
                                  "; the complete report stays in " + temp,
                got);
      std::ifstream in(where.final);
      EXPECT_EQ(afterRename ? "ours" : "old", std::string(std::istreambuf_iterator<char>(in), {}));
    }
}

namespace {

// A system with the rename that replaces in one step, made of Wine's: a
// FileRenameInfoEx is passed on as a FileRenameInfo, which Wine does with one
// Unix rename. (Wine's refuses a name a reader holds open, even with delete
// sharing, as Windows' does, so only a name no one holds can show it.)
// Without it, Wine answers that it has no such rename.
bool oneStepRename = false;
int removals = 0;
swappedImport* setInfo = nullptr;

BOOL WINAPI withOneStepRename(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  const auto original = reinterpret_cast<decltype(&SetFileInformationByHandle)>(setInfo->original);
  if (kind == FileDispositionInfo) ++removals;
  if (kind != static_cast<FILE_INFO_BY_HANDLE_CLASS>(22) || !oneStepRename) return original(h, kind, info, size);
  std::vector<std::uint8_t> plain(static_cast<const std::uint8_t*>(info), static_cast<const std::uint8_t*>(info) + size);
  DWORD flags = 0;
  std::memcpy(&flags, plain.data(), sizeof flags);
  if (flags != 0x3) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  std::memset(plain.data(), 0, sizeof flags);
  reinterpret_cast<FILE_RENAME_INFO*>(plain.data())->ReplaceIfExists = TRUE;
  return original(h, FileRenameInfo, plain.data(), size);
}

}  // namespace

TEST(reportFile, whereTheSystemReplacesInOneStepTheOldReportIsNeverRemovedFirst) {
  // One rename puts the new report in place of the old: a run killed at any
  // moment leaves one or the other at the name. Where the system has no such
  // rename (Wine 8), the old report is removed first, then the new one renamed.
  using namespace std::chrono_literals;
  swappedImport set("SetFileInformationByHandle", reinterpret_cast<void*>(&withOneStepRename));
  setInfo = &set;
  for (const bool oneStep : {true, false})
    for (const std::string fixedTemp : {"report.tmp", ""}) {
      SCOPED_TRACE(oneStep ? "a system with the rename in one step" : "Wine as it is");
      SCOPED_TRACE(fixedTemp);
      scopedTempDir dir;
      const platform::reportLocation where{pathOf(dir.path() / "report.txt"), fixedTemp};
      std::ofstream(where.final) << "old";
      oneStepRename = oneStep;
      removals = 0;
      {
        platform::reportFile file;
        ASSERT_EQ("", file.open(where, 0ms).text());
        ASSERT_EQ("", file.write({reinterpret_cast<const std::uint8_t*>("new"), 3}).text());
        EXPECT_EQ("", file.place(10, 10ms).text());
      }
      oneStepRename = false;
      EXPECT_EQ(oneStep ? 0 : 1, removals) << "removals of the old report";
      std::ifstream in(where.final);
      EXPECT_EQ("new", std::string(std::istreambuf_iterator<char>(in), {}));
    }
}
