// The real program, run as a caller runs it: exit code, both streams and the
// report's bytes, compared whole. Every test runs against the native build and,
// when there is one, the Windows build under Wine.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/runner.h"
#include "support/builders.h"
#include "support/tempDir.h"

namespace fs = std::filesystem;

namespace {

const std::string banner = "Marvolan v2.3 (Final Edition) - GeoTIFF, JPEG and PNG metadata reader\n";
const std::string cross = "\xE2\x9D\x8C ";

std::vector<std::uint8_t> geoTiff() {
  constexpr auto le = byteOrder::little;
  const std::uint32_t tail = tiffTailOffset(4);
  bytesOf values(le);
  for (double v : {0.5, 0.5, 0.0, 0.0, 0.0, 0.0, 512.5, 300.25, 0.0}) values.f64(v);
  return tiffOf(le,
                {{256, 3, 1, bytesOf(le).u16(640).u16(0).bytes()},
                 {257, 3, 1, bytesOf(le).u16(480).u16(0).bytes()},
                 {33550, 12, 3, valueBytes(le, tail)},
                 {33922, 12, 6, valueBytes(le, tail + 24)}},
                values.bytes());
}

std::string geoTiffEntry(const std::string& path) {
  return path +
         "\r\n"
         "Model Tie Point               : 0.000000 0.000000 0.000000 512.500000 300.250000 0.000000\r\n"
         "Pixel Scale                   : 0.500000 0.500000 0.000000\r\n"
         "Image Width                   : 640\r\n"
         "Image Height                  : 480\r\n"
         "\r\n";
}

std::string sizeEntry(const std::string& path, const std::string& width, const std::string& height) {
  return path + "\r\nModel Tie Point               : N/A\r\nPixel Scale                   : N/A\r\n" +
         "Image Width                   : " + width + "\r\nImage Height                  : " + height + "\r\n\r\n";
}

std::string doubledBackslashes(std::string s) {
  for (std::size_t at = 0; (at = s.find('\\', at)) != std::string::npos; at += 2) s.insert(at, 1, '\\');
  return s;
}

// Waits up to half a minute for a file to appear.
bool waitFor(const fs::path& p) {
  for (int i = 0; i < 1500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(p);
}

class e2e : public testing::TestWithParam<std::shared_ptr<target>> {
 protected:
  void SetUp() override {
    t = GetParam();
    fs::create_directories(t->reportDir());
    clearReports();
  }
  void TearDown() override { clearReports(); }
  void clearReports() {
    fs::permissions(t->reportDir(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(t->finalReport());
    fs::remove_all(t->tempReport());
  }
  std::string img(const std::string& name) const { return t->programPath(dir.path() / name); }
  std::string summary(int count) const {
    return "\n\xE2\x9C\x85 Metadata for " + std::to_string(count) + " image(s) written to " + t->finalName() + "\n";
  }
  bool native() const { return !t->isWine(); }

  std::shared_ptr<target> t;
  scopedTempDir dir;
};

}  // namespace

TEST_P(e2e, singleGeoTiffReport) {
  dir.write("a.tif", geoTiff());
  const runResult r = t->run({"-b", img("a.tif")});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(banner + "[1/1] Processed a.tif\n" + summary(1), r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(geoTiffEntry(img("a.tif")), readFile(t->finalReport()));
  EXPECT_FALSE(fs::exists(t->tempReport()));
}

TEST_P(e2e, mixedListCountsEveryPosition) {
  dir.write("a.tif", geoTiff());
  dir.write("b.png", pngOf(800, 600));
  dir.write("c.JPEG", jpegOf(4000, 3000));
  dir.write("d.gif", std::string("GIF89a"));
  dir.write("e.png", pngChunkFile("IHDR", 0xFFFFFFFF, bytesOf().fill(13).bytes()));
  const runResult r =
      t->run({img("a.tif"), img("missing.tif"), img("b.png"), img("c.JPEG"), img("d.gif"), img("e.png")});
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(banner +
                "[1/6] Processed a.tif\n[3/6] Processed b.png\n[4/6] Processed c.JPEG\n[5/6] Processed d.gif\n"
                "[6/6] Processed e.png\n" +
                summary(6),
            r.out);
  EXPECT_EQ(0u, r.err.find("Recovering from panic in extractMetadata: ")) << r.err;
  EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  EXPECT_EQ(geoTiffEntry(img("a.tif")) + img("missing.tif") + "\r\n? File not found\r\n" +
                sizeEntry(img("b.png"), "800", "600") + sizeEntry(img("c.JPEG"), "4000", "3000") + img("d.gif") +
                "\r\nModel Tie Point               : N/A\r\nPixel Scale                   : N/A\r\n"
                "Image Width                   : N/A\r\nImage Height                  : N/A\r\n"
                "Error                         : Unsupported file type\r\n\r\n" +
                img("e.png") +
                "\r\nModel Tie Point               : \r\nPixel Scale                   : \r\n"
                "Image Width                   : \r\nImage Height                  : \r\n\r\n",
            readFile(t->finalReport()));
}

TEST_P(e2e, onlyMissingFile) {
  const runResult r = t->run({"-a", img("gone.png")});
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(banner + summary(1), r.out);
  EXPECT_EQ(img("gone.png") + "\r\n? File not found\r\n", readFile(t->finalReport()));
}

TEST_P(e2e, pathOutsideTheCodePageKeepsEveryLineEnd) {
  dir.write("caf\xC3\xA9 \xCE\xA9.png", pngOf(3, 4));
  const runResult r = t->run({"-b", img("caf\xC3\xA9 \xCE\xA9.png")});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(banner + "[1/1] Processed caf\xC3\xA9 \xCE\xA9.png\n" + summary(1), r.out);
  std::string shown = img("caf? \xD9.png");
  EXPECT_EQ(sizeEntry(shown, "3", "4"), readFile(t->finalReport()));
}

TEST_P(e2e, splitPathIsJoinedWhenItNamesAFile) {
  if (native()) {
    // On Linux a backslash is part of a name, so the joined path names this file.
    dir.write("pre\\post.png", pngOf(5, 6));
    const runResult r = t->run({"-b", img("pre"), "post.png"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(sizeEntry(img("pre") + "\\post.png", "5", "6"), readFile(t->finalReport()));
  } else {
    fs::create_directory(dir.path() / "My Maps");
    dir.write("My Maps/sheet 1.png", pngOf(5, 6));
    const runResult r = t->run({"-b", img("My"), "Maps", "sheet 1.png"});
    EXPECT_EQ(0, r.code);
    EXPECT_NE(img("My") + "\\Maps\\sheet 1.png", img("My Maps") + "\\sheet 1.png");
    // Not joined: "My\Maps\sheet 1.png" names nothing, so three images, all missing.
    EXPECT_EQ(banner + summary(3), r.out);
    const runResult joined = t->run({"-b", img("My Maps"), "sheet 1.png"});
    EXPECT_EQ(sizeEntry(img("My Maps") + "\\sheet 1.png", "5", "6"), readFile(t->finalReport()));
  }
  const runResult apart = t->run({"-b", img("none"), "x.png"});
  EXPECT_EQ(img("none") + "\r\n? File not found\r\nx.png\r\n? File not found\r\n", readFile(t->finalReport()));
}

TEST_P(e2e, longPath) {
  // Past the old 260-character limit of Windows paths.
  fs::path deep = dir.path();
  for (int i = 0; i < 6; ++i) deep /= std::string(50, static_cast<char>('a' + i));
  fs::create_directories(deep);
  const std::string name = (deep / "long.png").string().substr(dir.path().string().size() + 1);
  dir.write(name, pngOf(11, 12));
  ASSERT_GT(img(name).size(), 300u);
  const runResult r = t->run({"-b", img(name)});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(sizeEntry(img(name), "11", "12"), readFile(t->finalReport()));
}

TEST_P(e2e, usageWithoutPath) {
  writeFile(t->finalReport(), "old");
  const runResult r = t->run({"-b"});
  EXPECT_EQ(2, r.code);
  EXPECT_EQ(banner, r.out);
  EXPECT_EQ("Usage: marvolan.exe -b <imagefile>\n", r.err);
  EXPECT_EQ("old", readFile(t->finalReport()));
}

TEST_P(e2e, unfitPathStopsBeforeAnythingIsCreated) {
  dir.write("ok.png", pngOf(1, 1));
  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<row> rows = {
      {{img("ok.png"), img("it's.png")},
       cross + "Path contains invalid control or quote characters: \"" +
           doubledBackslashes(img("it's.png")) + "\"\n"},
      {{"-b", "a\tb.png"}, cross + "Path contains invalid control or quote characters: \"a\\tb.png\"\n"},
      {{"-a", "x\x1b[1m.png"}, cross + "Path contains invalid control or quote characters: \"x\\x1b[1m.png\"\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.err);
    if (t->isWine()) fs::remove_all(t->reportDir());
    else writeFile(t->finalReport(), "old");
    const runResult got = t->run(r.args);
    EXPECT_EQ(4, got.code);
    EXPECT_EQ(banner, got.out);
    EXPECT_EQ(r.err, got.err);
    if (t->isWine()) {
      EXPECT_FALSE(fs::exists(t->reportDir()));
      fs::create_directories(t->reportDir());
    } else {
      EXPECT_EQ("old", readFile(t->finalReport()));
      EXPECT_FALSE(fs::exists(t->tempReport()));
    }
  }
}

TEST_P(e2e, tempFileCannotBeCreated) {
  writeFile(t->finalReport(), "old");
  fs::create_directory(t->tempReport());
  dir.write("a.png", pngOf(1, 1));
  const runResult r = t->run({"-b", img("a.png")});
  EXPECT_EQ(5, r.code);
  EXPECT_EQ(banner, r.out);
  EXPECT_EQ(0u, r.err.find(cross + "Failed to create temp file: open " + t->tempName() + ": ")) << r.err;
  EXPECT_EQ("old", readFile(t->finalReport()));
}

TEST_P(e2e, finalReportHeldTheWholeRun) {
  dir.write("a.tif", geoTiff());
  std::thread holder;
  fs::path held = t->finalReport();
  if (native()) {
    // A directory with something in it can be neither removed nor renamed over.
    fs::create_directories(held / "inside");
  } else {
    writeFile(held, "old");
    holder = std::thread([&] {
      runProgram({MARVOLAN_SOURCE_DIR "/scripts/wine-run", std::getenv("MARVOLAN_HOLD_EXE"),
                  t->finalName(), "6000", img("held")},
                 {});
    });
    if (!waitFor(dir.path() / "held")) {
      holder.join();
      FAIL() << "the helper never held the report";
    }
  }
  const runResult r = t->run({"-b", img("a.tif")});
  if (holder.joinable()) holder.join();
  EXPECT_EQ(6, r.code);
  EXPECT_GE(r.took.count(), 2000);
  EXPECT_EQ(banner + "[1/1] Processed a.tif\n", r.out);
  EXPECT_EQ(0u, r.err.find(cross + "Failed to finalize output file: rename " + t->tempName() + " " + t->finalName() +
                           ": "))
      << r.err;
  EXPECT_EQ(geoTiffEntry(img("a.tif")), readFile(t->tempReport()));
}

TEST_P(e2e, finalReportHeldBrieflyIsReplacedOnALaterAttempt) {
  dir.write("a.tif", geoTiff());
  std::thread holder;
  if (native()) {
    fs::create_directories(t->finalReport() / "inside");
    holder = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      fs::remove_all(t->finalReport());
    });
  } else {
    writeFile(t->finalReport(), "old");
    holder = std::thread([&] {
      runProgram({MARVOLAN_SOURCE_DIR "/scripts/wine-run", std::getenv("MARVOLAN_HOLD_EXE"), t->finalName(), "700",
                  img("held")},
                 {});
    });
    if (!waitFor(dir.path() / "held")) {
      holder.join();
      FAIL() << "the helper never held the report";
    }
  }
  const runResult r = t->run({"-b", img("a.tif")});
  holder.join();
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(geoTiffEntry(img("a.tif")), readFile(t->finalReport()));
}

TEST_P(e2e, readerNeverSeesAPartialReport) {
  // Two runs with different reports, alternating, while a reader keeps reading:
  // between runs the report is missing at most, never cut short or mixed.
  dir.write("a.tif", geoTiff());
  dir.write("b.png", pngOf(800, 600));
  std::vector<std::string> small = {"-b", img("b.png")};
  std::vector<std::string> large = {img("a.tif")};
  for (int i = 0; i < 300; ++i) large.push_back(img("b.png"));
  const std::string smallReport = sizeEntry(img("b.png"), "800", "600");
  std::string largeReport = geoTiffEntry(img("a.tif"));
  for (int i = 0; i < 300; ++i) largeReport += smallReport;

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(t->finalReport(), std::ios::binary);
      if (!in) continue;
      std::ostringstream s;
      s << in.rdbuf();
      const std::string seen = s.str();
      ++reads;
      if (seen != smallReport && seen != largeReport) ++bad;
    }
  });
  for (int run = 0; run < 12; ++run) EXPECT_EQ(0, t->run(run % 2 ? small : large).code);
  done = true;
  reader.join();
  EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 12);
}

INSTANTIATE_TEST_SUITE_P(builds, e2e, testing::ValuesIn(availableTargets()),
                         [](const testing::TestParamInfo<std::shared_ptr<target>>& p) { return p.param->name(); });

// What only the native build can show: bytes Wine cannot pass, limits it cannot set.
class native : public testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(t->finalReport());
    fs::remove_all(t->tempReport());
  }
  void TearDown() override { SetUp(); }
  std::shared_ptr<target> t = nativeTarget();
  scopedTempDir dir;
};

TEST_F(native, onlyRegularFilesAreRead) {
  const fs::path d = dir.path();
  ASSERT_EQ(0, mkfifo((d / "fifo.tif").c_str(), 0600));
  fs::create_directory(d / "folder.png");
  fs::create_symlink("/dev/zero", d / "zero.jpg");
  fs::create_symlink("/dev/null", d / "null.tif");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (d / "socket.png").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr));

  const std::vector<std::string> names = {"fifo.tif", "folder.png", "zero.jpg", "null.tif", "socket.png"};
  std::vector<std::string> args = {"-a"};
  for (const auto& n : names) args.push_back((d / n).string());
  const runResult r = t->run(args);
  close(sock);
  EXPECT_EQ(0, r.code);
  const auto failed = [](const std::string& path, const std::string& why) {
    return path + "\r\nModel Tie Point               : N/A\r\nPixel Scale                   : N/A\r\n" +
           "Image Width                   : N/A\r\nImage Height                  : N/A\r\n" +
           "Error                         : " + why + "\r\n\r\n";
  };
  EXPECT_EQ(failed(args[1], "open " + args[1] + ": not a regular file") +
                failed(args[2], "read " + args[2] + ": " + std::strerror(EISDIR)) +
                failed(args[3], "open " + args[3] + ": not a regular file") +
                failed(args[4], "open " + args[4] + ": not a regular file") +
                failed(args[5], "open " + args[5] + ": " + std::strerror(ENXIO)),
            readFile(t->finalReport()));
}

TEST_F(native, unreadableImageIsReportedAndTheRunGoesOn) {
  const fs::path locked = dir.path() / "locked.png";
  writeFile(locked, std::string(100, 'x'));
  fs::permissions(locked, fs::perms::none);
  dir.write("ok.png", pngOf(4, 5));
  runOptions options;
  // Root reads anything: run as nobody, who may pass through the folder but not read the file.
  if (geteuid() == 0) {
    options.uid = 65534;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(dir.path() / "ok.png", fs::perms::others_read, fs::perm_options::add);
  }
  const runResult r = t->run({"-a", locked.string(), (dir.path() / "ok.png").string()}, options);
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(banner + "[1/2] Processed locked.png\n[2/2] Processed ok.png\n" +
                "\n\xE2\x9C\x85 Metadata for 2 image(s) written to /tmp/marvolanmetadata.txt\n",
            r.out);
  const std::string report = readFile(t->finalReport());
  EXPECT_NE(std::string::npos, report.find("Error                         : open " + locked.string() + ": " +
                                           std::strerror(EACCES) + "\r\n"))
      << report;
  EXPECT_NE(std::string::npos, report.find("Image Width                   : 4\r\n"));
}

TEST_F(native, faultOutsideTheReadersEndsWithCodeNine) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  // Running out of memory is a fault no reader contains: long paths, and an
  // address-space limit that each run of a sweep meets at another place.
  std::vector<std::string> args = {"-a"};
  for (int i = 0; i < 10; ++i) args.push_back(std::string(100000, static_cast<char>('a' + i)));
  int faults = 0, faultsWithTemp = 0;
  for (std::uint64_t kib = 2500; kib <= 8000; kib += 250) {
    SCOPED_TRACE(kib);
    writeFile(t->finalReport(), "old");
    fs::remove(t->tempReport());
    runOptions limited;
    limited.addressSpaceLimit = kib * 1024;
    const runResult r = t->run(args, limited);
    if (r.code == 0) continue;
    EXPECT_EQ(9, r.code);
    EXPECT_EQ("Fatal panic recovered: out of memory\n", r.err);
    EXPECT_EQ("old", readFile(t->finalReport()));
    ++faults;
    if (fs::exists(t->tempReport())) ++faultsWithTemp;
  }
  EXPECT_GT(faults, 0);
  EXPECT_GT(faultsWithTemp, 0) << "no fault came after the temporary report was made";
}

TEST_F(native, invalidUtf8Path) {
  const runResult r = t->run({"-b", "caf\xE9.png"});
  EXPECT_EQ(4, r.code);
  EXPECT_EQ(cross + "Invalid UTF-8 path.\n", r.err);
  EXPECT_FALSE(fs::exists(t->tempReport()));
}

TEST_F(native, writeFailureKeepsTheOldReport) {
  writeFile(t->finalReport(), "old report");
  std::vector<std::string> args = {"-a"};
  for (int i = 0; i < 40; ++i) args.push_back((dir.path() / ("missing-" + std::to_string(i) + ".png")).string());
  runOptions limited;
  limited.fileSizeLimit = 512;
  const runResult r = t->run(args, limited);
  EXPECT_EQ(6, r.code);
  EXPECT_EQ(cross + "Failed to finalize output file: write " + t->tempName() + ": File too large\n", r.err);
  EXPECT_EQ("old report", readFile(t->finalReport()));
}

TEST_F(native, tempNameThatIsALinkIsRefused) {
  const fs::path victim = dir.path() / "victim";
  writeFile(victim, "precious");
  fs::create_symlink(victim, t->tempReport());
  dir.write("a.png", pngOf(1, 1));
  const runResult r = t->run({"-b", (dir.path() / "a.png").string()});
  EXPECT_EQ(5, r.code);
  EXPECT_EQ(0u, r.err.find(cross + "Failed to create temp file: open " + t->tempName() + ": ")) << r.err;
  EXPECT_EQ("precious", readFile(victim));
}

TEST_F(native, closedOutputDoesNotStopTheRun) {
  dir.write("a.png", pngOf(2, 3));
  runOptions broken;
  broken.brokenStdout = true;
  const runResult r = t->run({"-b", (dir.path() / "a.png").string()}, broken);
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(sizeEntry((dir.path() / "a.png").string(), "2", "3"), readFile(t->finalReport()));
}

// The dialog on Linux is zenity; a stand-in on PATH answers as it would.
TEST_F(native, dialog) {
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  dir.write("a.png", pngOf(7, 8));
  dir.write("b.png", pngOf(9, 10));
  const fs::path argsSeen = dir.path() / "args";
  const auto fakeZenity = [&](const std::string& body) {
    writeFile(bin / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsSeen.string() + "'\n" + body);
    fs::permissions(bin / "zenity", fs::perms::owner_all);
  };
  runOptions onPath;
  onPath.path = bin.string() + ":/usr/bin:/bin";

  fakeZenity("printf '%s\\n%s\\n' '" + (dir.path() / "a.png").string() + "' '" + (dir.path() / "b.png").string() +
             "'\n");
  runResult r = t->run({}, onPath);
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(banner + "[1/2] Processed a.png\n[2/2] Processed b.png\n" +
                "\n\xE2\x9C\x85 Metadata for 2 image(s) written to /tmp/marvolanmetadata.txt\n",
            r.out);
  EXPECT_EQ(
      "--file-selection\n--multiple\n--separator=\n\n--title=Select one or more image files\n"
      "--file-filter=Images | *.tif *.tiff *.jpg *.jpeg *.png\n",
      readFile(argsSeen));

  writeFile(t->finalReport(), "old");
  fakeZenity("exit 1\n");
  r = t->run({"-a"}, onPath);
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(banner, r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("old", readFile(t->finalReport()));

  fakeZenity("exit 0\n");
  r = t->run({}, onPath);
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(banner, r.out);

  fakeZenity("exit 5\n");
  r = t->run({}, onPath);
  EXPECT_EQ(1, r.code);
  EXPECT_EQ(cross + "Error opening file dialog: zenity exited with code 5\n", r.err);

  fs::remove(bin / "zenity");
  onPath.path = bin.string();
  r = t->run({}, onPath);
  EXPECT_EQ(1, r.code);
  EXPECT_EQ(0u, r.err.find(cross + "Error opening file dialog: zenity: ")) << r.err;
  EXPECT_EQ("old", readFile(t->finalReport()));
}

TEST(wine, reportFolderThatCannotBeMade) {
  std::shared_ptr<target> t;
  for (const auto& each : availableTargets())
    if (each->isWine()) t = each;
  if (!t) GTEST_SKIP() << "no Windows build";
  // A file where the folder should be: the folder cannot be made, so neither can the temporary file.
  const fs::path folder = t->reportDir();
  fs::create_directories(folder);
  const fs::path aside = folder.string() + ".aside";
  fs::remove_all(aside);
  fs::rename(folder, aside);
  writeFile(folder, "not a folder");
  const runResult r = t->run({"-b", "Z:\\nothing.png"});
  fs::remove(folder);
  fs::rename(aside, folder);
  EXPECT_EQ(5, r.code);
  EXPECT_EQ(0u, r.err.find(cross + "Failed to create temp file: open C:\\temp\\marvolanmetadata.tmp: ")) << r.err;
}
