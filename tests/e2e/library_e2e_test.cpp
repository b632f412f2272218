// The library's callers, run for real: the C example against the shared
// library and the static archive, the Python example through ctypes, and on
// Windows the C example against marvolan.dll under Wine. Each must give, for
// the same paths, exactly the report the program writes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/fixture.h"

namespace {

// The test images, and files that stand for what callers meet: a missing
// file, a folder, a file of another type, a reader fault, a name with an
// upper-case extension.
std::vector<fs::path> imagesFor(const scopedTempDir& dir) {
  std::vector<fs::path> images;
  for (const auto& e : fs::directory_iterator(MARVOLAN_SOURCE_DIR "/tests/data")) {
    const std::string ext = e.path().extension().string();
    if (ext == ".tif" || ext == ".jpg" || ext == ".png") images.push_back(e.path());
  }
  std::sort(images.begin(), images.end());
  fs::copy_file(MARVOLAN_SOURCE_DIR "/tests/data/geo-be.tif", dir.path() / "geo.TIF");
  dir.write("notes.txt", std::string("text"));
  // An IHDR of 2^32 - 1 bytes is a fault the reader raises.
  dir.write("fault.png", pngChunkFile("IHDR", 0xFFFFFFFFu, bytesOf().fill(13).bytes()));
  fs::create_directory(dir.path() / "folder.tif");
  for (const char* name : {"geo.TIF", "notes.txt", "fault.png", "folder.tif", "missing.png"})
    images.push_back(dir.path() / name);
  return images;
}

}  // namespace

TEST(library, itsCallersGetTheProgramsReport) {
  scopedTempDir dir;
  const std::vector<fs::path> images = imagesFor(dir);
  std::vector<std::string> paths;
  for (const fs::path& p : images) paths.push_back(p.string());

  const std::shared_ptr<target> t = nativeTarget();
  std::vector<std::string> args = {"-o", (dir.path() / "report.txt").string(), "-a"};
  args.insert(args.end(), paths.begin(), paths.end());
  const runResult tool = t->run(args);
  ASSERT_EQ(0, tool.code) << tool.err;
  const std::string report = readFile(dir.path() / "report.txt");

  struct caller {
    const char* name;
    std::vector<std::string> command;
  };
  const caller callers[] = {
      {"C, shared library", {MARVOLAN_READ_SHARED}},
      {"C, static archive", {MARVOLAN_READ_STATIC}},
      {"Python, ctypes", {"python3", MARVOLAN_SOURCE_DIR "/examples/read.py", MARVOLAN_LIBRARY}},
  };
  for (const caller& c : callers) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = c.command;
    command.insert(command.end(), paths.begin(), paths.end());
    const runResult r = runProgram(command, {});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(report, r.out);
    // A fault inside a reader is the record's; the library writes nothing.
    EXPECT_EQ("", r.err);
  }
}

TEST(library, theDllsCallerGetsTheProgramsReportUnderWine) {
  const std::shared_ptr<target> t = wineTarget();
  if (!t) GTEST_SKIP() << "no Windows build";
  scopedTempDir dir;
  const std::vector<fs::path> images = imagesFor(dir);
  std::vector<std::string> paths;
  for (const fs::path& p : images) paths.push_back(t->programPath(p));
  std::vector<std::string> args = {"-o", t->programPath(dir.path() / "report.txt"), "-a"};
  args.insert(args.end(), paths.begin(), paths.end());
  const runResult tool = t->run(args);
  ASSERT_EQ(0, tool.code) << tool.err;

  std::vector<std::string> command = {MARVOLAN_SOURCE_DIR "/scripts/wine-run", windowsProgram("readExample.exe")};
  command.insert(command.end(), paths.begin(), paths.end());
  const runResult r = runProgram(command, {});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(readFile(dir.path() / "report.txt"), r.out);
  EXPECT_EQ("", r.err);
}
