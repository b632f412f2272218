// Standard streams and limits: closed or broken streams, faults, write failures.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/fixture.h"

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

TEST_P(e2e, aReportToAClosedStandardOutputIsAFailure) {
  // With -o - the report is the output: sent to a closed stream it would reach
  // no one, so the run stops before it reads an image, and says why.
  dir.write("a.png", pngOf(2, 3));
  runOptions closed;
  closed.closedStreams = 0b010;
  const runResult r = t->run({"-o", "-", "-b", img("a.png")}, closed);
  EXPECT_EQ(5, r.code);
  EXPECT_EQ(banner + cross + "Failed to create temp file: open -: standard output is closed\n", r.err);
  EXPECT_EQ(std::vector<fs::path>{dir.path() / "a.png"}, std::vector<fs::path>(fs::directory_iterator(dir.path()), {}));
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
    // Below what the loader needs, the process dies before its first line:
    // the sweep has not reached the run yet.
    if (r.code > 128 && r.out.empty()) continue;
    EXPECT_EQ(9, r.code);
    EXPECT_EQ("Fatal panic recovered: out of memory\n", r.err);
    EXPECT_EQ("old", readFile(t->finalReport()));
    ++faults;
    if (fs::exists(t->tempReport())) ++faultsWithTemp;
  }
  EXPECT_GT(faults, 0);
  EXPECT_GT(faultsWithTemp, 0) << "no fault came after the temporary report was made";
}

TEST_F(native, progressLinesReachATerminalAndNothingBreaksOnTheNullDevice) {
  // Standard output on the null device is not written to; any other
  // character device, a terminal here, gets every line.
  dir.write("a.png", pngOf(2, 3));
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0) << std::strerror(errno);
  ASSERT_EQ(0, grantpt(terminal));
  ASSERT_EQ(0, unlockpt(terminal));
  runOptions options;
  options.stdoutFile = ptsname(terminal);
  const runResult r = t->run({"-a", (dir.path() / "a.png").string()}, options);
  EXPECT_EQ(0, r.code) << r.err;
  std::string seen;
  char buf[4096];
  for (pollfd ready{terminal, POLLIN, 0}; poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN);) {
    const ssize_t n = ::read(terminal, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(terminal);
  EXPECT_NE(std::string::npos, seen.find("[1/1] Processed a.png")) << seen;
  EXPECT_NE(std::string::npos, seen.find("Metadata for 1 image(s) written to")) << seen;

  options.stdoutFile = "/dev/null";
  const runResult quiet = t->run({"-a", (dir.path() / "a.png").string()}, options);
  EXPECT_EQ(0, quiet.code) << quiet.err;
  EXPECT_EQ(sizeEntry((dir.path() / "a.png").string(), "2", "3"), readFile(t->finalReport()));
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
    EXPECT_EQ(cross + "Failed to finalize output file: write " + t->tempName() +
                  ": File too large; the report was not complete and is removed\n",
              r.err);
    EXPECT_EQ("old report", readFile(t->finalReport()));
    // A short report left under the temporary name could be taken for a whole one.
    EXPECT_FALSE(fs::exists(t->tempReport()));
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

TEST_P(e2e, aStreamThatIsTheReportIsRefusedBeforeAByteIsWritten) {
  // Output sent into the report's own files would be spliced into the
  // entries: the run stops before it writes anything anywhere.
  dir.write("a.png", pngOf(2, 3));
  const std::string refused = cross + "Failed to create temp file: open ";
  struct row {
    const char* name;
    fs::path file;
    bool isStdout;
    std::string named;
  };
  const row rows[] = {{"standard output into the temporary file", t->tempReport(), true, t->tempName()},
                      {"standard output appended to the report", t->finalReport(), true, t->finalName()},
                      {"standard error appended to the report", t->finalReport(), false, t->finalName()}};
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    clearReports();
    writeFile(t->finalReport(), "old");
    if (each.file == t->tempReport()) writeFile(t->tempReport(), "");
    runOptions options;
    (each.isStdout ? options.stdoutFile : options.stderrFile) = each.file.string();
    const runResult r = t->run({"-b", img("a.png")}, options);
    EXPECT_EQ(5, r.code);
    const std::string message =
        refused + each.named + ": " + (each.isStdout ? "standard output" : "standard error") + " is this file\n";
    if (each.isStdout) {
      EXPECT_EQ(message, r.err);
    } else {
      EXPECT_EQ("", r.out);
    }
    EXPECT_EQ("old", readFile(t->finalReport()));
    if (each.file == t->tempReport()) {
      EXPECT_EQ("", readFile(t->tempReport()));
    }
  }
}
