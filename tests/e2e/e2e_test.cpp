// The real program, run as a caller runs it: exit code, both streams and the
// report's bytes, compared whole. Every test runs against the native build and,
// when there is one, the Windows build under Wine.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

// One report entry as the program writes it: the path, four labelled values,
// the error when there is one, and an empty line.
std::string entry(const std::string& path, const std::string& tie, const std::string& scale,
                  const std::string& width, const std::string& height, const std::string& error = "") {
  std::string e = path + "\r\nModel Tie Point               : " + tie + "\r\nPixel Scale                   : " + scale +
                  "\r\nImage Width                   : " + width + "\r\nImage Height                  : " + height +
                  "\r\n";
  if (!error.empty()) e += "Error                         : " + error + "\r\n";
  return e + "\r\n";
}

std::string geoTiffEntry(const std::string& path) {
  return entry(path, "0.000000 0.000000 0.000000 512.500000 300.250000 0.000000", "0.500000 0.500000 0.000000",
               "640", "480");
}

std::string sizeEntry(const std::string& path, const std::string& width, const std::string& height) {
  return entry(path, "N/A", "N/A", width, height);
}

std::string failedEntry(const std::string& path, const std::string& why) {
  return entry(path, "N/A", "N/A", "N/A", "N/A", why);
}

// After a fault inside a reader: four labels with nothing after them.
std::string emptyEntry(const std::string& path) { return entry(path, "", "", "", ""); }

std::string doubledBackslashes(std::string s) {
  for (std::size_t at = 0; (at = s.find('\\', at)) != std::string::npos; at += 2) s.insert(at, 1, '\\');
  return s;
}

// A folder in /tmp that every user can pass through, with a copy of the native
// program: runs made as other users reach both wherever the clone sits.
class sharedFolder {
 public:
  sharedFolder() {
    char made[] = "/tmp/marvolan-shared-XXXXXX";
    if (!mkdtemp(made)) throw std::runtime_error("mkdtemp failed");
    path_ = made;
    fs::permissions(path_, fs::perms::owner_all | fs::perms::others_exec);
    fs::copy_file(MARVOLAN_NATIVE_EXE, exe());
    fs::permissions(exe(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }
  sharedFolder(const sharedFolder&) = delete;
  sharedFolder& operator=(const sharedFolder&) = delete;
  ~sharedFolder() { fs::remove_all(path_); }
  fs::path exe() const { return path_ / "marvolan"; }
  /// A file every user can read, unless perms say otherwise.
  fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes,
                 fs::perms perms = fs::perms::owner_all | fs::perms::others_read) const {
    writeFile(path_ / name, std::string(bytes.begin(), bytes.end()));
    fs::permissions(path_ / name, perms);
    return path_ / name;
  }

 private:
  fs::path path_;
};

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
    // The native build uses its folder only while no one else can enter it.
    if (native()) fs::permissions(t->reportDir(), fs::perms::owner_all);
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
                sizeEntry(img("b.png"), "800", "600") + sizeEntry(img("c.JPEG"), "4000", "3000") +
                failedEntry(img("d.gif"), "Unsupported file type") + emptyEntry(img("e.png")),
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
    // Not joined: "My\Maps\sheet 1.png" names nothing, so three images, all missing.
    const runResult r = t->run({"-b", img("My"), "Maps", "sheet 1.png"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(banner + summary(3), r.out);
    EXPECT_EQ(img("My") + "\r\n? File not found\r\nMaps\r\n? File not found\r\nsheet 1.png\r\n? File not found\r\n",
              readFile(t->finalReport()));
    const runResult joined = t->run({"-b", img("My Maps"), "sheet 1.png"});
    EXPECT_EQ(0, joined.code) << joined.err;
    EXPECT_EQ(banner + "[1/1] Processed sheet 1.png\n" + summary(1), joined.out);
    EXPECT_EQ(sizeEntry(img("My Maps") + "\\sheet 1.png", "5", "6"), readFile(t->finalReport()));
  }
  const runResult apart = t->run({"-b", img("none"), "x.png"});
  EXPECT_EQ(0, apart.code);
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
    // Held until the run has ended, however long it takes.
    holder = std::thread([&] {
      runProgram({MARVOLAN_SOURCE_DIR "/scripts/wine-run", windowsProgram("tests/holdFile.exe"), t->finalName(), "until",
                  img("held"), img("release")},
                 {});
    });
    if (!waitFor(dir.path() / "held")) {
      holder.join();
      FAIL() << "the helper never held the report";
    }
  }
  const runResult r = t->run({"-b", img("a.tif")});
  writeFile(dir.path() / "release", "");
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
  // The hold ends only half a second after the run's temporary report is
  // complete, so the run must fail at least once and try again to succeed.
  dir.write("a.tif", geoTiff());
  std::thread holder;
  if (native()) {
    // A directory with something in it can be neither removed nor renamed over.
    fs::create_directories(t->finalReport() / "inside");
    holder = std::thread([&] {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (readFile(t->tempReport()) != geoTiffEntry(img("a.tif")) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      fs::remove_all(t->finalReport());
    });
  } else {
    writeFile(t->finalReport(), "old");
    holder = std::thread([&] {
      runProgram({MARVOLAN_SOURCE_DIR "/scripts/wine-run", windowsProgram("tests/holdFile.exe"), t->finalName(), "500",
                  img("held"), t->tempName()},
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
  EXPECT_GE(r.took.count(), 450) << "the run ended before the hold could have";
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
    // A short pause between reads leaves the runs their share of the machine.
    for (; !done; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      std::ifstream in(t->finalReport(), std::ios::binary);
      if (!in) continue;
      std::ostringstream s;
      s << in.rdbuf();
      const std::string seen = s.str();
      ++reads;
      if (seen != smallReport && seen != largeReport) ++bad;
    }
  });
  for (int run = 0; run < 12; ++run) {
    const runResult r = t->run(run % 2 ? small : large);
    EXPECT_EQ(0, r.code) << r.err;
  }
  done = true;
  reader.join();
  EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 12);
}

TEST_P(e2e, largeArrayReachesTheReportWhole) {
  // A million DOUBLEs, the file mostly a hole: the array's text goes from the
  // reader through the writer chain to the report as one line.
  constexpr std::uint32_t count = 1u << 20;
  const std::uint32_t at = tiffTailOffset(1);
  const fs::path file = dir.path() / "large.tif";
  {
    const auto head = tiffOf(byteOrder::little, {{33922, 12, count, valueBytes(byteOrder::little, at)}},
                             bytesOf(byteOrder::little).f64(1.5).bytes());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    const auto last = bytesOf(byteOrder::little).f64(-2.25).bytes();
    out.seekp(at + (count - 1) * 8);
    out.write(reinterpret_cast<const char*>(last.data()), 8);
  }
  const runResult r = t->run({"-b", img("large.tif")});
  EXPECT_EQ(0, r.code) << r.err;
  const std::string report = readFile(t->finalReport());
  const std::string start = img("large.tif") + "\r\nModel Tie Point               : 1.500000 0.000000 0.000000 ";
  const std::string end = " 0.000000 -2.250000\r\nPixel Scale                   : N/A\r\n"
                          "Image Width                   : N/A\r\nImage Height                  : N/A\r\n\r\n";
  EXPECT_EQ(start, report.substr(0, start.size()));
  ASSERT_GE(report.size(), end.size());
  EXPECT_EQ(end, report.substr(report.size() - end.size()));
  // Eight characters for every number, one more for the minus, a blank
  // between each two; then three lines of 37 bytes and an empty line.
  const std::size_t text = 8 * std::size_t{count} + 1 + (count - 1);
  EXPECT_EQ(img("large.tif").size() + 2 + 32 + text + 2 + 3 * 37 + 2, report.size());
}

TEST_P(e2e, runsSideBySideEachPlaceAWholeReport) {
  // Each run has a report of its own; a watcher reads the final report the
  // whole time. Every read must be one run's complete report (or nothing, in
  // the instant between remove and rename), and every run must succeed.
  const int runsPerRound = native() ? 3 : 2, rounds = native() ? 15 : 4;
  std::vector<std::vector<std::string>> lists(runsPerRound);
  std::vector<std::string> reports(runsPerRound);
  for (int k = 0; k < runsPerRound; ++k) {
    const std::string name = "run" + std::to_string(k) + ".png";
    dir.write(name, pngOf(100 + k, 200 + k));
    for (int i = 0; i < 250; ++i) {
      lists[k].push_back(img(name));
      reports[k] += sizeEntry(img(name), std::to_string(100 + k), std::to_string(200 + k));
    }
  }
  const auto known = [&](const std::string& seen) {
    return std::find(reports.begin(), reports.end(), seen) != reports.end();
  };

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::string badSample;
  std::thread watcher([&] {
    for (; !done; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      std::ifstream in(t->finalReport(), std::ios::binary);
      if (!in) continue;
      const std::string seen{std::istreambuf_iterator<char>(in), {}};
      ++reads;
      if (!known(seen) && bad++ == 0) badSample = seen.substr(0, 200) + " (" + std::to_string(seen.size()) + " bytes)";
    }
  });
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<runningProgram> running;
    for (int k = 0; k < runsPerRound; ++k) running.push_back(t->start(lists[k]));
    for (int k = 0; k < runsPerRound; ++k) {
      const runResult r = running[k].wait();
      EXPECT_EQ(0, r.code) << r.err;
      EXPECT_EQ("", r.err);
    }
    EXPECT_TRUE(known(readFile(t->finalReport())));
    EXPECT_FALSE(fs::exists(t->tempReport()));
  }
  done = true;
  watcher.join();
  EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads; the first: " << badSample;
  EXPECT_GT(reads.load(), rounds);
  std::printf("side by side (%s): %d rounds of %d runs; the watcher read the report %d times, %d not whole\n",
              t->name().c_str(), rounds, runsPerRound, reads.load(), bad.load());
}

TEST_P(e2e, closedStandardStreams) {
  dir.write("a.png", pngOf(2, 3));
  dir.write("b.tif", bytesOf(byteOrder::little).text("II").u16(42).u32(0xFFFFFFFF).bytes());
  dir.write("c.png", pngChunkFile("IHDR", 0xFFFFFFFF, bytesOf().fill(13).bytes()));
  // Neither progress lines nor the fault's recovery line may end up in the
  // report, whichever stream's number the report's file could have taken.
  for (const unsigned closed : {0b010u, 0b100u, 0b001u, 0b111u}) {
    SCOPED_TRACE("closed descriptors, as bits: " + std::to_string(closed));
    runOptions options;
    options.closedStreams = closed;
    const runResult r = t->run({img("a.png"), img("b.tif"), img("c.png")}, options);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(sizeEntry(img("a.png"), "2", "3") + failedEntry(img("b.tif"), "EOF") + emptyEntry(img("c.png")),
              readFile(t->finalReport()));
  }
}

TEST_P(e2e, plantedTempFileIsLeftUntouched) {
  // What stands at the temporary name must be a plain file of ours with no
  // other name, or the run stops before changing it. The file linked to sits
  // beside the report folder, on the same file system, so a hard link can be made.
  const fs::path victim = t->reportDir().parent_path() / ("marvolan-victim-" + std::to_string(getpid()));
  struct row {
    const char* name;
    std::function<void()> plant;
    std::string reason;
    fs::path untouched;
  };
  const row rows[] = {
      {"symbolic link", [&] { fs::create_symlink(victim, t->tempReport()); }, "the name is a symbolic link", victim},
      {"hard link", [&] { fs::create_hard_link(victim, t->tempReport()); }, "the file has other links", victim},
      {"another user's file",
       [&] {
         writeFile(t->tempReport(), "precious");
         ASSERT_EQ(0, chown(t->tempReport().c_str(), 65534, 65534));
         fs::permissions(t->tempReport(), fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                              ~fs::perms::others_exec);
       },
       "owned by another user", t->tempReport()},
  };
  dir.write("a.png", pngOf(1, 1));
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    // Only root can give a file away, and owners mean nothing to the Windows build.
    if (each.untouched == t->tempReport() && (geteuid() != 0 || !native())) continue;
    writeFile(victim, "precious");
    writeFile(t->finalReport(), "old");
    each.plant();
    const runResult r = t->run({"-b", img("a.png")});
    EXPECT_EQ(5, r.code);
    EXPECT_EQ(cross + "Failed to create temp file: open " + t->tempName() + ": " + each.reason + "\n", r.err);
    EXPECT_EQ("precious", readFile(each.untouched));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(each.untouched)));
    EXPECT_EQ("old", readFile(t->finalReport()));
    fs::remove(t->tempReport());
    fs::remove(victim);
  }
}

TEST_P(e2e, aRunWhoseTemporaryFileWasRemovedPlacesNothing) {
  // Run R is held on its output (a caller that does not read yet) while
  // someone removes its temporary file and run N writes and places a report.
  // Once released, R must not place N's file or remove N's report.
  dir.write("r.png", pngOf(5, 6));
  dir.write("n.png", pngOf(7, 8));
  // More progress lines than the pipe holds, so R waits for its reader; few
  // enough paths for a Windows command line.
  const std::vector<std::string> held(600, img("r.png"));
  writeFile(t->finalReport(), "old");
  int output = -1;
  runOptions options;
  options.heldStdout = &output;
  runningProgram r = t->start(held, options);
  ASSERT_GE(output, 0);
  struct closeAtEnd {
    int fd;
    ~closeAtEnd() { close(fd); }
  } closer{output};
  // R has its file once it has read an image and said so.
  int waiting = 0;
  for (int i = 0; i < 3000 && (ioctl(output, FIONREAD, &waiting) != 0 || waiting == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(waiting, 0) << "the held run wrote nothing in a minute";
  ASSERT_TRUE(fs::remove(t->tempReport()));

  const runResult n = t->run({"-b", img("n.png")});
  EXPECT_EQ(0, n.code) << n.err;
  const std::string placed = sizeEntry(img("n.png"), "7", "8");
  EXPECT_EQ(placed, readFile(t->finalReport()));

  std::atomic<bool> ended{false};
  std::thread reader([&] {
    char buf[65536];
    while (!ended) {
      pollfd p{output, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && read(output, buf, sizeof buf) <= 0) break;
    }
  });
  const runResult rEnd = r.wait();
  ended = true;
  reader.join();
  EXPECT_EQ(6, rEnd.code);
  EXPECT_EQ(cross + "Failed to finalize output file: rename " + t->tempName() + " " + t->finalName() +
                ": the temporary file was removed or replaced\n",
            rEnd.err);
  EXPECT_EQ(placed, readFile(t->finalReport()));
}

INSTANTIATE_TEST_SUITE_P(builds, e2e, testing::ValuesIn(availableTargets()),
                         [](const testing::TestParamInfo<std::shared_ptr<target>>& p) { return p.param->name(); });

// What only the native build can show: bytes Wine cannot pass, limits it cannot set.
class native : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t->reportDir());
    fs::permissions(t->reportDir(), fs::perms::owner_all);
    fs::remove_all(t->finalReport());
    fs::remove_all(t->tempReport());
  }
  void TearDown() override { SetUp(); }
  std::shared_ptr<target> t = nativeTarget();
  scopedTempDir dir;
};

// The Windows side refuses devices and pipes the same way (GetFileType), but
// Wine gives a run no device or pipe path to be handed, so only the native
// build can show it.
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
  EXPECT_EQ(failedEntry(args[1], "open " + args[1] + ": not a regular file") +
                failedEntry(args[2], "read " + args[2] + ": " + std::strerror(EISDIR)) +
                failedEntry(args[3], "open " + args[3] + ": not a regular file") +
                failedEntry(args[4], "open " + args[4] + ": not a regular file") +
                failedEntry(args[5], "open " + args[5] + ": " + std::strerror(ENXIO)),
            readFile(t->finalReport()));
}

TEST_F(native, unreadableImageIsReportedAndTheRunGoesOn) {
  // Root reads anything, so the run is made as nobody.
  sharedFolder shared;
  const fs::path locked = shared.write("locked.png", std::vector<std::uint8_t>(100, 'x'), fs::perms::none);
  const fs::path ok = shared.write("ok.png", pngOf(4, 5));
  runOptions options;
  fs::path reports = t->reportDir();
  if (geteuid() == 0) {
    options.uid = 65534;
    reports = nativeReportDir(65534);
    fs::remove_all(reports);
    const runResult reach = runProgram({"test", "-x", shared.exe().string(), "-a", "-r", ok.string()}, options);
    ASSERT_EQ(0, reach.code) << "nobody cannot reach " << shared.exe() << ": " << reach.err;
  }
  const runResult r = runProgram({shared.exe().string(), "-a", locked.string(), ok.string()}, options);
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(banner + "[1/2] Processed locked.png\n[2/2] Processed ok.png\n" +
                "\n\xE2\x9C\x85 Metadata for 2 image(s) written to " + (reports / "marvolanmetadata.txt").string() + "\n",
            r.out);
  EXPECT_EQ(failedEntry(locked.string(), "open " + locked.string() + ": " + std::strerror(EACCES)) +
                sizeEntry(ok.string(), "4", "5"),
            readFile(reports / "marvolanmetadata.txt"));
  if (options.uid >= 0) fs::remove_all(reports);
}

TEST_F(native, eachUserHasAReportFolderOfTheirOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run as other users";
  // Users taking turns on one machine: each run finds its own whole report in
  // its own folder, whoever ran before.
  sharedFolder shared;
  const unsigned first = 64101, second = 64102;
  struct row {
    unsigned uid;
    fs::path image;
    std::string width, height;
  };
  const row rows[] = {{first, shared.write("a.png", pngOf(1, 2)), "1", "2"},
                      {second, shared.write("b.png", pngOf(3, 4)), "3", "4"},
                      {first, shared.write("c.png", pngOf(5, 6)), "5", "6"}};
  for (const unsigned uid : {first, second}) fs::remove_all(nativeReportDir(uid));
  for (const row& each : rows) {
    SCOPED_TRACE(each.uid);
    runOptions as;
    as.uid = static_cast<int>(each.uid);
    const fs::path report = nativeReportDir(each.uid) / "marvolanmetadata.txt";
    const runResult r = runProgram({shared.exe().string(), "-b", each.image.string()}, as);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(banner + "[1/1] Processed " + each.image.filename().string() + "\n" +
                  "\n\xE2\x9C\x85 Metadata for 1 image(s) written to " + report.string() + "\n",
              r.out);
    EXPECT_EQ(sizeEntry(each.image.string(), each.width, each.height), readFile(report));
    struct stat folder;
    ASSERT_EQ(0, lstat(nativeReportDir(each.uid).c_str(), &folder));
    EXPECT_EQ(each.uid, folder.st_uid);
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0700), folder.st_mode);
  }
  EXPECT_EQ(sizeEntry(rows[1].image.string(), "3", "4"), readFile(nativeReportDir(second) / "marvolanmetadata.txt"));
  for (const unsigned uid : {first, second}) fs::remove_all(nativeReportDir(uid));
}

TEST_F(native, aReportFolderThatIsNotTheUsersOwnIsRefused) {
  // Whatever stands at the folder's name must be a folder of this user's,
  // closed to everyone else, or the run stops before writing anything there
  // or through it.
  const fs::path folder = t->reportDir(), elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  struct row {
    const char* name;
    std::function<void()> plant;
    std::string reason;
    bool needsRoot;
  };
  const row rows[] = {
      {"another user's folder, open to all",
       [&] {
         fs::create_directory(folder);
         ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534));
         fs::permissions(folder, fs::perms::all);
       },
       "belongs to another user", true},
      {"our folder, open to others",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
       },
       "is open to other users", false},
      {"a symbolic link to a folder of ours", [&] { fs::create_directory_symlink(elsewhere, folder); },
       "is not a real folder", false},
      {"a file", [&] { writeFile(folder, "precious"); }, "is not a real folder", false},
  };
  dir.write("a.png", pngOf(1, 1));
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    if (each.needsRoot && geteuid() != 0) continue;
    fs::remove_all(folder);
    each.plant();
    const runResult r = t->run({"-b", (dir.path() / "a.png").string()});
    EXPECT_EQ(5, r.code);
    EXPECT_EQ(cross + "Failed to create temp file: open " + t->tempName() + ": the folder " + folder.string() + " " +
                  each.reason + "\n",
              r.err);
    if (fs::is_directory(fs::symlink_status(folder))) {
      EXPECT_TRUE(fs::is_empty(folder));
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove_all(folder);
  }
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
}

TEST_F(native, faultOutsideTheReadersEndsWithCodeNine) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  // Running out of memory is a fault no reader contains: long Greek paths,
  // which the report's code-page conversion copies, and an address-space limit
  // that each run of a sweep meets at another place.
  std::vector<std::string> args = {"-a"};
  for (int i = 0; i < 10; ++i) {
    std::string path(1, static_cast<char>('a' + i));
    for (int k = 0; k < 50000; ++k) path += "\xCE\xB1";
    args.push_back(path);
  }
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
  // A file-size limit: the write that crosses it fails, at the last flush or
  // at one in the middle of the run; the program must not be killed for it.
  struct row {
    std::uint64_t limit;
    int images;
  };
  for (const row& each : {row{512, 40}, row{64 * 1024, 1500}}) {
    SCOPED_TRACE(each.limit);
    writeFile(t->finalReport(), "old report");
    std::vector<std::string> args = {"-a"};
    for (int i = 0; i < each.images; ++i)
      args.push_back((dir.path() / ("missing-" + std::to_string(i) + ".png")).string());
    runOptions limited;
    limited.fileSizeLimit = each.limit;
    const runResult r = t->run(args, limited);
    EXPECT_EQ(6, r.code);
    EXPECT_EQ(cross + "Failed to finalize output file: write " + t->tempName() + ": File too large\n", r.err);
    EXPECT_EQ("old report", readFile(t->finalReport()));
  }
}

TEST_F(native, closedOutputDoesNotStopTheRun) {
  dir.write("a.png", pngOf(2, 3));
  runOptions broken;
  broken.brokenStdout = true;
  const runResult r = t->run({"-b", (dir.path() / "a.png").string()}, broken);
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(sizeEntry((dir.path() / "a.png").string(), "2", "3"), readFile(t->finalReport()));
}

TEST_F(native, closedStreamWithNothingToStandInEndsBeforeTheReport) {
  if (geteuid() != 0 || !MARVOLAN_NATIVE_STATIC) GTEST_SKIP() << "needs root and a static program for chroot";
  // A root with no /dev, as in some containers: a closed standard output
  // cannot be put on /dev/null, so the next file opened would take its number.
  char made[] = "/tmp/marvolan-root-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(made));
  const fs::path root = made;
  struct removeAtEnd {
    fs::path p;
    ~removeAtEnd() { fs::remove_all(p); }
  } cleanup{root};
  fs::copy_file(MARVOLAN_NATIVE_EXE, root / "marvolan");
  fs::create_directory(root / "tmp");
  fs::permissions(root / "tmp", fs::perms::all | fs::perms::sticky_bit);
  const std::vector<std::uint8_t> png = pngOf(1, 1);
  writeFile(root / "a.png", std::string(png.begin(), png.end()));
  runOptions closed;
  closed.closedStreams = 0b010;
  const runResult r = runProgram({"/usr/sbin/chroot", root.string(), "/marvolan", "-b", "/a.png"}, closed);
  EXPECT_EQ(9, r.code);
  EXPECT_EQ("Fatal panic recovered: standard stream 1 is closed: open /dev/null: No such file or directory\n", r.err);
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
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
                "\n\xE2\x9C\x85 Metadata for 2 image(s) written to " + t->finalName() + "\n",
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

namespace {
std::shared_ptr<target> wineTarget() {
  for (const auto& each : availableTargets())
    if (each->isWine()) return each;
  return nullptr;
}
}  // namespace

TEST(wine, twoRunsWhileAReaderHoldsTheOldReport) {
  const std::shared_ptr<target> t = wineTarget();
  if (!t) GTEST_SKIP() << "no Windows build";
  scopedTempDir dir;
  const auto img = [&](const std::string& name) { return t->programPath(dir.path() / name); };
  std::vector<std::string> lists[2];
  std::string reports[2];
  for (int k = 0; k < 2; ++k) {
    const std::string name = "run" + std::to_string(k) + ".png";
    dir.write(name, pngOf(10 + k, 20 + k));
    for (int i = 0; i < 100; ++i) {
      lists[k].push_back(img(name));
      reports[k] += sizeEntry(img(name), std::to_string(10 + k), std::to_string(20 + k));
    }
  }
  fs::create_directories(t->reportDir());
  fs::remove(t->tempReport());
  writeFile(t->finalReport(), "old");
  // The reader lets go 300 ms after the first run's report is complete, well
  // inside the two seconds that run keeps trying to put it in place.
  runningProgram holder = startProgram({MARVOLAN_SOURCE_DIR "/scripts/wine-run", windowsProgram("tests/holdFile.exe"),
                                        t->finalName(), "300", img("held"), t->tempName()},
                                       {});
  ASSERT_TRUE(waitFor(dir.path() / "held")) << "the helper never held the report: " << holder.wait().err;
  runningProgram first = t->start(lists[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  runningProgram second = t->start(lists[1]);
  const runResult a = first.wait(), b = second.wait();
  EXPECT_EQ(0, holder.wait().code);
  EXPECT_EQ(0, a.code) << a.err;
  EXPECT_EQ(0, b.code) << b.err;
  const std::string placed = readFile(t->finalReport());
  EXPECT_TRUE(placed == reports[0] || placed == reports[1]) << placed.substr(0, 200);
  EXPECT_FALSE(fs::exists(t->tempReport()));
}

TEST(wine, reportFolderThatCannotBeMade) {
  const std::shared_ptr<target> t = wineTarget();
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

TEST(wine, rawCommandLinesGiveTheSystemsArguments) {
  const std::shared_ptr<target> t = wineTarget();
  if (!t) GTEST_SKIP() << "no Windows build";
  // Callers on Windows hand over one raw command line: whatever quotes,
  // backslashes, blanks and tabs it holds, the paths must be the words the
  // system's own CommandLineToArgvW finds in it.
  scopedTempDir dir;
  fs::create_directories(t->reportDir());
  const runResult r = runProgram({MARVOLAN_SOURCE_DIR "/scripts/wine-run", windowsProgram("tests/rawLines.exe"),
                                  t->programPath(windowsProgram("marvolan.exe")),
                                  t->programPath(dir.path()), "300"},
                                 {});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ("300 passed, 0 failed\r\n", r.out);
}
