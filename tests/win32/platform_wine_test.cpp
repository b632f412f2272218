// What only the Win32 side does: long path forms, the dialog's COM library
// from the system folder alone, devices and pipes refused as images.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "program/platform/platform.h"
#include "platform/win32/seams.h"
#include "program/platform/win32/seams.h"
#include "support/tempDir.h"

namespace fs = std::filesystem;

namespace {

std::string pathOf(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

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
