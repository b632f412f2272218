// The platform layer where the two systems must agree: holding the report's
// temporary file, and the path form handed to the system.
#include "program/platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "program/platform/seams.h"
#include "support/tempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string pathOf(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(platform::reportFile& file, const std::string& bytes) {
  ASSERT_EQ("", file.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).text());
}

// The names a run leaves in its folder with the report: on POSIX, runs that
// take turns keep the file they take them on.
std::vector<std::string> leftWith(const std::string& fixedTemp, const std::string& report) {
#ifndef _WIN32
  if (!fixedTemp.empty()) return {"marvolan.lock", report};
#endif
  (void)fixedTemp;
  return {report};
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(pathOf(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(reportFile, aRunHoldingTheTurnMakesTheNextWait) {
  scopedTempDir dir;
  const platform::reportLocation where{pathOf(dir.path() / "report.txt"), "report.tmp"};
  const std::string temp = pathOf(dir.path() / "report.tmp");
  platform::reportFile first, second;
  ASSERT_EQ("", first.open(where, 0ms).text());
  EXPECT_EQ(temp, first.tempPath());
  writeText(first, "a whole report");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("open " + temp + ": another run has held it for 0 s", second.open(where, 300ms).text());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // The first run places its report while the second one waits: the second
  // then has the temporary name to itself, empty.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ("", first.place(10, 200ms).text());
  });
  platform::reportFile third;
  EXPECT_EQ("", third.open(where, 10s).text());
  release.join();
  EXPECT_EQ("a whole report", readAll(where.final));
  EXPECT_EQ(0u, fs::file_size(temp));
}

TEST(reportFile, placesItsFileOverTheOldReportAndLeavesNothingElse) {
  struct row {
    const char* name;
    std::string fixedTemp;
  };
  const row rows[] = {{"the usual report, with its fixed temporary name", "report.tmp"},
                      {"a report the caller named", ""}};
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    scopedTempDir dir;
    const platform::reportLocation where{pathOf(dir.path() / "report.txt"), each.fixedTemp};
    std::ofstream(where.final) << "old";
    {
      platform::reportFile file;
      ASSERT_EQ("", file.open(where, 0ms).text());
      writeText(file, "new");
      EXPECT_EQ("", file.place(10, 200ms).text());
    }
    EXPECT_EQ("new", readAll(where.final));
    EXPECT_EQ(leftWith(each.fixedTemp, "report.txt"), namesIn(dir.path()));
  }
}

TEST(reportFile, aNamedReportsTemporaryFileIsMadeAfreshForEachRun) {
  // Never a name someone may already use: a user's report.txt.tmp is left alone,
  // and two runs on one report name each write a file of their own.
  scopedTempDir dir;
  const platform::reportLocation where{pathOf(dir.path() / "report.txt"), ""};
  std::ofstream(dir.path() / "report.txt.tmp") << "the user's";
  platform::reportFile first, second;
  ASSERT_EQ("", first.open(where, 0ms).text());
  ASSERT_EQ("", second.open(where, 0ms).text());
  EXPECT_EQ(0u, first.tempPath().find(pathOf(dir.path() / ".marvolan-"))) << first.tempPath();
  EXPECT_NE(first.tempPath(), second.tempPath());
  writeText(first, "first");
  writeText(second, "second");
  EXPECT_EQ("", first.place(10, 200ms).text());
  EXPECT_EQ("", second.place(10, 200ms).text());
  EXPECT_EQ("second", readAll(where.final));
  EXPECT_EQ("the user's", readAll(dir.path() / "report.txt.tmp"));
}

TEST(reportFile, aNameAlreadyTakenIsLeftAloneAndAnotherTried) {
  // The temporary file of a report the caller named is made exclusively: a
  // file or a link already at the name the random bits give is never opened,
  // and the run draws again. The seam makes the source repeat a draw.
  scopedTempDir dir;
  const platform::reportLocation where{pathOf(dir.path() / "report.txt"), ""};
  const std::uint64_t bits = 0x0123456789abcdefull;
  platform::seams::nextDraws = {bits};
  std::string taken;
  {
    platform::reportFile probe;
    ASSERT_EQ("", probe.open(where, 0ms).text());
    taken = probe.tempPath();
    probe.discard();
  }
  ASSERT_EQ(std::vector<std::string>{}, namesIn(dir.path()));
  struct row {
    const char* name;
    bool link;
  };
#ifdef _WIN32
  const row rows[] = {{"a file", false}};
#else
  const row rows[] = {{"a file", false}, {"a link to a file", true}};
#endif
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    const fs::path victim = dir.path() / "victim", at = fs::u8path(taken);
    std::ofstream(each.link ? victim : at) << "someone's";
    if (each.link) fs::create_symlink(victim, at);
    platform::seams::nextDraws = {bits};
    platform::reportFile file;
    ASSERT_EQ("", file.open(where, 0ms).text());
    EXPECT_TRUE(platform::seams::nextDraws.empty()) << "the planted draw was never taken";
    EXPECT_NE(taken, file.tempPath());
    writeText(file, "ours");
    EXPECT_EQ("", file.place(10, 200ms).text());
    EXPECT_EQ("ours", readAll(where.final));
    EXPECT_EQ("someone's", readAll(at));
    EXPECT_EQ(each.link, fs::is_symlink(at));
    fs::remove(at);
    fs::remove(victim);
    fs::remove(where.final);
  }
}

TEST(reportFile, nothingIsRemovedForTheLookOfItsName) {
  // Files named like a run's temporary file, whoever made them, are not the
  // run's to remove: only what it made itself goes.
  scopedTempDir dir;
  const platform::reportLocation where{pathOf(dir.path() / "report.txt"), ""};
  const fs::path alike = dir.path() / ".marvolan-0123456789abcdef.tmp", longer = alike.string() + ".keep";
  std::ofstream(alike) << "the user's";
  std::ofstream(longer) << "the user's too";
  for (int run = 0; run < 2; ++run) {
    platform::reportFile file;
    ASSERT_EQ("", file.open(where, 0ms).text());
    writeText(file, "new");
    EXPECT_EQ("", file.place(10, 200ms).text());
  }
  EXPECT_EQ("the user's", readAll(alike));
  EXPECT_EQ("the user's too", readAll(longer));
  EXPECT_EQ((std::vector<std::string>{".marvolan-0123456789abcdef.tmp", ".marvolan-0123456789abcdef.tmp.keep",
                                      "report.txt"}),
            namesIn(dir.path()));
}

TEST(reportFile, whatTheFixedTemporaryFileHeldBeforeIsGone) {
  // A run killed while writing leaves a long report at the fixed name: the
  // next run's report is its own bytes alone.
  scopedTempDir dir;
  const platform::reportLocation where{pathOf(dir.path() / "report.txt"), "report.tmp"};
  std::ofstream(dir.path() / "report.tmp") << std::string(10000, 'x');
  platform::reportFile file;
  ASSERT_EQ("", file.open(where, 0ms).text());
  writeText(file, "short");
  EXPECT_EQ("", file.place(10, 200ms).text());
  EXPECT_EQ("short", readAll(where.final));
}

TEST(reportFile, aFailedWriteLeavesNoReportBehind) {
  // The run's own file goes. Another file renamed over the temporary name
  // while the run wrote is not the run's to remove: it stays.
  for (const std::string fixedTemp : {"report.tmp", ""})
    for (const bool renamedOver : {false, true}) {
      SCOPED_TRACE(fixedTemp);
      SCOPED_TRACE(renamedOver ? "another file renamed over it" : "nothing else");
      scopedTempDir dir;
      const platform::reportLocation where{pathOf(dir.path() / "report.txt"), fixedTemp};
      std::ofstream(where.final) << "old";
      platform::reportFile file;
      ASSERT_EQ("", file.open(where, 0ms).text());
      writeText(file, "part of a rep");
      const fs::path temp = fs::u8path(file.tempPath()), aside = dir.path() / "aside";
      std::vector<std::string> left = leftWith(fixedTemp, "report.txt");
      fs::path theirs;
      if (renamedOver) {
        std::ofstream(aside) << "someone else's";
        std::error_code refused;
        fs::rename(aside, temp, refused);
        // Windows refuses to rename over a file held open: then nothing of
        // anyone else's can have the name.
#ifndef _WIN32
        ASSERT_FALSE(refused) << refused.message();
#endif
        theirs = refused ? aside : temp;
        left.push_back(pathOf(theirs.filename()));
      }
      file.discard();
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, namesIn(dir.path()));
      EXPECT_EQ("old", readAll(where.final));
      if (renamedOver) {
        EXPECT_EQ("someone else's", readAll(theirs));
      }
    }
}

TEST(unfitReportName, onlyAFileOfNoImageNorOfTheProgramOrNothingMayBeReplaced) {
  scopedTempDir dir;
  const std::string image = dir.write("a.tif", std::string("II*")), other = dir.write("b.txt", std::string("x"));
  EXPECT_EQ("", platform::unfitReportName(other, {image}));
  EXPECT_EQ("", platform::unfitReportName(pathOf(dir.path() / "new.txt"), {image}));
  EXPECT_EQ("the report name is the image " + image, platform::unfitReportName(image, {other, image}));
  EXPECT_EQ("the report name is a folder", platform::unfitReportName(pathOf(dir.path()), {image}));
#ifndef _WIN32
  EXPECT_EQ("the report name is this program", platform::unfitReportName(fs::read_symlink("/proc/self/exe").string(), {}));
  EXPECT_EQ("the report name is not a regular file", platform::unfitReportName("/dev/null", {}));
  // A second name of an image is that image.
  fs::create_hard_link(image, dir.path() / "twin");
  EXPECT_EQ("the report name is the image " + image, platform::unfitReportName(pathOf(dir.path() / "twin"), {image}));
  EXPECT_EQ("the report name is the image list", platform::unfitReportName(other, {image}, other));
  // A link is replaced as itself, unless it leads to what the caller meant
  // to write to: a device or a stream, as /dev/stdout does.
  fs::create_symlink(other, dir.path() / "to-a-file");
  fs::create_symlink("/dev/null", dir.path() / "to-a-device");
  fs::create_symlink(dir.path(), dir.path() / "to-a-folder");
  EXPECT_EQ("", platform::unfitReportName(pathOf(dir.path() / "to-a-file"), {image}));
  fs::create_symlink(image, dir.path() / "to-the-image");
  EXPECT_EQ("the report name is the image " + image, platform::unfitReportName(pathOf(dir.path() / "to-the-image"), {image}));
  fs::create_symlink(dir.path() / "gone", dir.path() / "to-nothing");
  EXPECT_EQ("", platform::unfitReportName(pathOf(dir.path() / "to-nothing"), {image}));
  EXPECT_EQ("the report name is not a regular file", platform::unfitReportName(pathOf(dir.path() / "to-a-device"), {}));
  EXPECT_EQ("the report name is a folder", platform::unfitReportName(pathOf(dir.path() / "to-a-folder"), {}));
#else
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ("the report name is this program", platform::unfitReportName(pathOf(fs::path(std::wstring(self, n))), {}));
  // Names the system gives to something else than a file of their own: devices
  // in every folder and with any extension, wildcards, a trailing dot or blank
  // that the system drops, and the short (8.3) name of another file.
  const std::string inDir = pathOf(dir.path()) + "\\";
  for (const std::string device : {"NUL", "CON", "con.txt", "LPT1", "COM9.log", "CONOUT$"})
    EXPECT_EQ("the report name is a device", platform::unfitReportName(inDir + device, {})) << device;
  EXPECT_EQ("the report name is a device", platform::unfitReportName("NUL", {}));
  EXPECT_EQ("the report name is a device", platform::unfitReportName("\\\\.\\pipe\\x", {}));
  EXPECT_EQ("the report name holds a wildcard", platform::unfitReportName(inDir + "r*.txt", {}));
  EXPECT_EQ("the report name holds a wildcard", platform::unfitReportName(inDir + "r?.txt", {}));
  EXPECT_EQ("the report name ends in a dot or a blank", platform::unfitReportName(inDir + "r.txt.", {}));
  EXPECT_EQ("the report name ends in a dot or a blank", platform::unfitReportName(inDir + "r.txt ", {}));
  EXPECT_EQ("", platform::unfitReportName(inDir + "console.txt", {}));
  EXPECT_EQ("", platform::unfitReportName(inDir + "LPT.txt", {}));
  const std::string longName = dir.write("a long report name.txt", std::string("old"));
  const std::wstring wideLong = fs::path(std::u8string(longName.begin(), longName.end())).wstring();
  wchar_t shortName[MAX_PATH];
  const DWORD got = GetShortPathNameW(wideLong.c_str(), shortName, MAX_PATH);
  ASSERT_GT(got, 0u);
  const std::string spelledShort = pathOf(fs::path(std::wstring(shortName, got)));
  ASSERT_NE(spelledShort, longName) << "no short name to try";
  EXPECT_EQ("the report name is the short name of a long report name.txt", platform::unfitReportName(spelledShort, {}));
  EXPECT_EQ("", platform::unfitReportName(longName, {}));
#endif
}

TEST(unfitReportName, aNameTheSystemWouldRefuseAtTheRenameIsRefusedFirst) {
  scopedTempDir dir;
  const std::string inDir = pathOf(dir.path()) + (fs::path::preferred_separator == '\\' ? "\\" : "/");
  struct row {
    std::string name;
    std::string why;
  };
#ifndef _WIN32
  const row rows[] = {
      {inDir + std::string(256, 'r'), "the report name is longer than the file system allows (255 bytes)"},
      {inDir + std::string(255, 'r'), ""},
      {inDir + "a|b:c<d>.txt", ""},
  };
#else
  const std::string device = "the report name is a device", refused = "the report name holds a character no name may hold";
  const row rows[] = {
      {inDir + std::string(256, 'r'), "the report name is longer than the file system allows (255 characters)"},
      {inDir + std::string(255, 'r'), ""},
      // 255 characters of two bytes each in UTF-8, and one of four (two UTF-16 units) too many.
      {inDir + [] { std::string s; for (int i = 0; i < 255; ++i) s += "\xCE\xB1"; return s; }(), ""},
      {inDir + std::string(254, 'r') + "\xF0\x9F\x98\x80", "the report name is longer than the file system allows (255 characters)"},
      {inDir + "a|b.txt", refused},
      {inDir + "x:y.txt", refused},
      {inDir + "r.txt:stream", refused},
      {inDir + "r<x.txt", "the report name holds a wildcard"},
      {inDir + "r>x.txt", "the report name holds a wildcard"},
      {inDir + "sub*\\r.txt", "the report name holds a wildcard"},
      {inDir + "CON:", device},
      {"CON:", device},
      {"PRN:", device},
      {"LPT1:", device},
      {"CONOUT$:", device},
      {"CON:.txt", device},
      {"con .txt", device},
      {"C:CON", device},
      {inDir + "COM\xC2\xB9.txt", device},
      {inDir + "COM\xC2\xB9x.txt", ""},
      {"C:r.txt", ""},
      {"\\\\?\\" + inDir + "r.txt", ""},
  };
#endif
  for (const row& each : rows) EXPECT_EQ(each.why, platform::unfitReportName(each.name, {})) << each.name;
}

TEST(inputFile, readsAtEveryOffsetInAnyOrder) {
  // Reads in order, back, past the end and from the start again: the bytes
  // at each offset, whatever the reads before left the file position at.
  scopedTempDir dir;
  std::string bytes;
  for (int k = 0; k < 300; ++k) bytes += static_cast<char>(k);
  const std::string path = dir.write("bytes.bin", bytes);
  platform::inputFile f;
  ASSERT_FALSE(f.open(path));
  struct read {
    std::uint64_t offset;
    std::size_t size;
  };
  for (const read r : {read{0, 10}, read{10, 10}, read{5, 20}, read{250, 100}, read{300, 1}, read{0, 300}, read{299, 1},
                       read{0, 1}}) {
    SCOPED_TRACE(r.offset);
    std::string got(r.size, '\0');
    const platform::partialRead done = f.readAt(r.offset, {reinterpret_cast<std::uint8_t*>(got.data()), got.size()});
    EXPECT_FALSE(done.err);
    const std::string want = bytes.substr(std::min<std::size_t>(r.offset, bytes.size()), r.size);
    EXPECT_EQ(want, got.substr(0, done.got));
  }
}

TEST(inputFile, openQueryingGivesWhatTheStatusAndTheOpenGive) {
  // One lookup of the name instead of two must not change a thing: found or
  // not, the status, and the open's failure, for everything a path can name.
  scopedTempDir dir;
  std::vector<std::string> paths = {dir.write("a.tif", std::string(100, 'x')), dir.write("empty.tif", std::string()),
                                    pathOf(dir.path() / "missing.tif"), pathOf(dir.path())};
#ifndef _WIN32
  const std::string fifo = pathOf(dir.path() / "fifo.tif");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // A socket is found by its name but cannot be opened.
  const std::string socketPath = pathOf(dir.path() / "socket.tif");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address)) << socketPath;
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.tif");
  paths.insert(paths.end(), {fifo, socketPath, pathOf(dir.path() / "dangling.tif")});
#else
  paths.push_back("NUL");
#endif
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const platform::fileStatus byName = platform::queryStatus(path);
    platform::inputFile named;
    const platform::failure namedOpen = byName.found ? named.open(path, byName) : platform::failure{};
    platform::inputFile file;
    platform::failure opened;
    const platform::fileStatus together = file.openQuerying(path, opened);
    EXPECT_EQ(byName.found, together.found);
    if (!byName.found) continue;
    EXPECT_EQ(byName.regular, together.regular);
    EXPECT_EQ(byName.isFolder, together.isFolder);
    EXPECT_EQ(namedOpen.text(), opened.text());
    if (byName.regular) {
      EXPECT_EQ(byName.size, file.size());
    }
  }
#ifndef _WIN32
  ::close(listener);
#endif
}
