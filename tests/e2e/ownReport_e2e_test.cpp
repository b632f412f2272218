// A report the caller names with -o: written exactly like the usual one, in
// the caller's folder, so callers side by side never read each other's.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <functional>

#include "e2e/fixture.h"

namespace {

std::string usual(const target& t) { return t.finalName(); }

}  // namespace

TEST_P(e2e, aReportTheCallerNamedIsWrittenLikeTheUsualOne) {
  dir.write("a.tif", geoTiff());
  fs::create_directory(dir.path() / "job");
  const fs::path report = dir.path() / "job" / "report.txt";
  writeFile(t->finalReport(), "old");
  const runResult r = t->run({"-o", t->programPath(report), "-b", img("a.tif")});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(banner + "[1/1] Processed a.tif\n\n\xE2\x9C\x85 Metadata for 1 image(s) written to " + t->programPath(report) +
                "\n",
            r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(geoTiffEntry(img("a.tif")), readFile(report));
  EXPECT_FALSE(fs::exists(report.string() + ".tmp"));
  EXPECT_EQ("old", readFile(t->finalReport()));
  // The same bytes as the usual report of the same call.
  const runResult plain = t->run({"-b", img("a.tif")});
  EXPECT_EQ(0, plain.code) << plain.err;
  EXPECT_EQ(readFile(report), readFile(t->finalReport()));
  EXPECT_NE(std::string::npos, plain.out.find(usual(*t)));
}

TEST_P(e2e, aReportNameThatCannotServeIsRefused) {
  dir.write("a.png", pngOf(2, 3));
  const std::string missingFolder = t->programPath(dir.path() / "missing" / "r.txt");
  struct row {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;  // what standard error starts with
  };
  const row rows[] = {
      {"no name", {"-o"}, 2, "Usage: marvolan.exe -o <reportfile> -b <imagefile>\n"},
      {"a folder that is not there", {"-o", missingFolder, "-b", img("a.png")}, 5,
       cross + "Failed to create temp file: open " + missingFolder + ": "},
      {"a folder's name", {"-o", t->programPath(dir.path()), "-b", img("a.png")}, 5,
       cross + "Failed to create temp file: open " + t->programPath(dir.path()) + ": the report name is a folder\n"},
      {"a quote in the name", {"-o", img("it's.txt"), "-b", img("a.png")}, 4,
       cross + "Path contains invalid control or quote characters: \"" + doubledBackslashes(img("it's.txt")) + "\"\n"},
  };
  writeFile(t->finalReport(), "old");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const runResult got = t->run(r.args);
    EXPECT_EQ(r.code, got.code);
    EXPECT_EQ(0u, got.err.find(r.err)) << got.err;
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    EXPECT_FALSE(fs::exists(dir.path() / "it's.txt"));
    EXPECT_EQ("old", readFile(t->finalReport()));
  }
}

TEST_P(e2e, aNameTheSystemWouldRefuseIsRefusedBeforeAnImageIsRead) {
  // Found only at the rename, such a name would cost the images' reading and
  // leave the run's temporary file behind; each is refused first, nothing made.
  dir.write("a.png", pngOf(2, 3));
  struct row {
    std::string name;
    std::string nativeReason, wineReason;  // "" where that system takes the name
  };
  const std::string device = "the report name is a device", refused = "the report name holds a character no name may hold";
  const row rows[] = {
      {std::string(256, 'r'), "the report name is longer than the file system allows (255 bytes)",
       "the report name is longer than the file system allows (255 characters)"},
      {"a|b.txt", "", refused},
      {"x:y.txt", "", refused},
      {"r<x.txt", "", "the report name holds a wildcard"},
      {"r>x.txt", "", "the report name holds a wildcard"},
      {"CON:", "", device},
      {"PRN:", "", device},
      {"LPT1:", "", device},
      {"CONOUT$:", "", device},
      {"CON:.txt", "", device},
      {"con .txt", "", device},
  };
  for (const row& each : rows) {
    const std::string& reason = native() ? each.nativeReason : each.wineReason;
    if (reason.empty()) continue;
    SCOPED_TRACE(each.name);
    const std::string report = img(each.name);
    const runResult r = t->run({"-o", report, "-b", img("a.png")});
    EXPECT_EQ(5, r.code);
    EXPECT_EQ(banner, r.out);
    EXPECT_EQ(cross + "Failed to create temp file: open " + report + ": " + reason + "\n", r.err);
    EXPECT_EQ(std::vector<fs::path>{dir.path() / "a.png"}, std::vector<fs::path>(fs::directory_iterator(dir.path()), {}));
  }
}

TEST_P(e2e, aLinkToAFolderAtTheReportNameIsRefusedAsTheFolder) {
  // Whoever named it more likely meant the folder: the link is not replaced,
  // and nothing is made in the folder or beside the link.
  dir.write("a.png", pngOf(2, 3));
  fs::create_directory(dir.path() / "folder");
  fs::create_directory_symlink(dir.path() / "folder", dir.path() / "link");
  const std::string report = img("link");
  const runResult r = t->run({"-o", report, "-b", img("a.png")});
  EXPECT_EQ(5, r.code);
  EXPECT_EQ(banner, r.out);
  EXPECT_EQ(cross + "Failed to create temp file: open " + report + ": the report name is a folder\n", r.err);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
  EXPECT_EQ(3, std::distance(fs::directory_iterator(dir.path()), {}));
}

TEST_P(e2e, theFileTheUsualRunsTakeTurnsOnIsNoReportsToTake) {
  // A report put there would end the turn of a run that holds it and let the
  // next run take a second beside it: refused before anything is made, the
  // turn's file left as it is. Windows holds the turn on the temporary file.
  if (!native()) GTEST_SKIP() << "the turn is a held file on Windows";
  dir.write("a.png", pngOf(2, 3));
  ASSERT_EQ(0, t->run({"-b", img("a.png")}).code);
  const fs::path turn = t->reportDir() / "marvolan.lock";
  ASSERT_TRUE(fs::exists(turn));
  const runResult r = t->run({"-o", turn.string(), "-b", img("a.png")});
  EXPECT_EQ(5, r.code);
  EXPECT_EQ(cross + "Failed to create temp file: open " + turn.string() +
                ": the report name is the file runs of the usual report take turns on\n",
            r.err);
  EXPECT_EQ("", readFile(turn));
  EXPECT_EQ(0, t->run({"-b", img("a.png")}).code) << "the next run takes its turn";
}

TEST_P(e2e, aNamedReportNeverCostsAFileTheCallerDidNotName) {
  // What stands at the name must be nothing, a file or a link, and never one
  // of the run's own images or the program itself: anything else is refused
  // before a byte is written. Names beside it are never the run's to take.
  dir.write("a.png", pngOf(2, 3));
  const fs::path self = dir.path() / (native() ? "marvolan" : "marvolan.exe");
  fs::copy_file(native() ? fs::path(MARVOLAN_NATIVE_EXE) : fs::path(windowsProgram("marvolan.exe")), self);
  const std::string selfBytes = readFile(self), image = readFile(dir.path() / "a.png");
  // Runs the copy of the program, so that a failure costs only the copy.
  const auto runSelf = [&](const std::vector<std::string>& args) {
    std::vector<std::string> command = {self.string()};
    if (!native()) command = {MARVOLAN_SOURCE_DIR "/scripts/wine-run", self.string()};
    command.insert(command.end(), args.begin(), args.end());
    return runProgram(command, {});
  };
  struct row {
    const char* name;
    std::function<void()> make;
    fs::path at;
    std::string reason;  // "" where the run goes ahead
    bool nativeOnly;
  };
  const fs::path fifo = dir.path() / "fifo", socketName = dir.path() / "socket", device = dir.path() / "null";
  int listener = -1;
  const row rows[] = {
      {"one of the images", [] {}, dir.path() / "a.png", "the report name is the image " + img("a.png"), false},
      {"the program itself", [] {}, self, "the report name is this program", false},
      {"a FIFO", [&] { ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600)); }, fifo, "the report name is not a regular file", true},
      {"a socket",
       [&] {
         listener = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketName.c_str());
         ASSERT_EQ(0, bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address));
       },
       socketName, "the report name is not a regular file", true},
      {"a device node",
       [&] {
         if (geteuid() == 0) {
           ASSERT_EQ(0, mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)));
         }
       },
       device, "the report name is not a regular file", true},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    if (each.nativeOnly && !native()) continue;
    each.make();
    if (!fs::exists(fs::symlink_status(each.at))) continue;  // a device node needs root
    const auto before = fs::symlink_status(each.at).type();
    const runResult r = runSelf({"-o", t->programPath(each.at), "-b", img("a.png")});
    EXPECT_EQ(5, r.code) << r.err;
    EXPECT_EQ(cross + "Failed to create temp file: open " + t->programPath(each.at) + ": " + each.reason + "\n", r.err);
    EXPECT_EQ(before, fs::symlink_status(each.at).type());
  }
  if (listener >= 0) close(listener);
  EXPECT_EQ(selfBytes, readFile(self));
  EXPECT_EQ(image, readFile(dir.path() / "a.png"));

  // A user's file named like the report with ".tmp" is left as it is.
  const fs::path report = dir.path() / "r.txt", victim = dir.path() / "victim";
  writeFile(victim, "precious");
  writeFile(dir.path() / "r.txt.tmp", "the user's notes");
  runResult r = t->run({"-o", t->programPath(report), "-b", img("a.png")});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(sizeEntry(img("a.png"), "2", "3"), readFile(report));
  EXPECT_EQ("the user's notes", readFile(dir.path() / "r.txt.tmp"));
  EXPECT_EQ("precious", readFile(victim));

  // A link at the report's name itself is never followed.
  fs::remove(report);
  fs::create_symlink(victim, report);
  r = t->run({"-o", t->programPath(report), "-b", img("a.png")});
  EXPECT_EQ("precious", readFile(victim));
  if (native()) {
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(sizeEntry(img("a.png"), "2", "3"), readFile(report));
  } else {
    EXPECT_EQ(6, r.code);
    EXPECT_EQ(0u, r.err.find(cross + "Failed to finalize output file: remove " + t->programPath(report) +
                             ": the name is a symbolic link; the complete report stays in " +
                             t->programPath(dir.path() / ".marvolan-")))
        << r.err;
  }
}

TEST_P(e2e, callersSideBySideEachReadTheirOwnReport) {
  // Two callers, each with a report of its own, start their runs at the same
  // moment round after round; each then reads its report.
  dir.write("a.png", pngOf(2, 3));
  dir.write("b.png", pngOf(4, 5));
  const int rounds = native() ? 100 : 20;
  int others = 0;
  for (int round = 0; round < rounds; ++round) {
    runningProgram a = t->start({"-o", img("a.txt"), "-b", img("a.png")});
    runningProgram b = t->start({"-o", img("b.txt"), "-b", img("b.png")});
    const runResult aEnd = a.wait(), bEnd = b.wait();
    ASSERT_EQ(0, aEnd.code) << aEnd.err;
    ASSERT_EQ(0, bEnd.code) << bEnd.err;
    others += readFile(dir.path() / "a.txt") != sizeEntry(img("a.png"), "2", "3");
    others += readFile(dir.path() / "b.txt") != sizeEntry(img("b.png"), "4", "5");
  }
  EXPECT_EQ(0, others);
  std::printf("callers side by side (%s): %d rounds of 2 runs, %d reports not the caller's own\n", t->name().c_str(),
              rounds, others);
}

TEST_P(e2e, theExampleCallerReadsTheReportBack) {
  // examples/caller.py, as docs/integrators.md shows it, against this build: it names
  // its images relative to its working folder, and its report in a folder of
  // its own there. Two callers side by side in one folder each read their
  // own report, and a name the report's code page cannot hold (café) comes
  // back as the caller gave it.
  dir.write("a.tif", geoTiff());
  dir.write("b.png", pngOf(2, 3));
  dir.write("c.txt", std::string("x"));
  dir.write("caf\xC3\xA9.png", pngOf(4, 5));
  const auto caller = [&](const std::vector<std::string>& images) {
    std::vector<std::string> command = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path().string(), "python3",
                                        MARVOLAN_SOURCE_DIR "/examples/caller.py"};
    if (native())
      command.push_back(MARVOLAN_NATIVE_EXE);
    else
      command.insert(command.end(), {MARVOLAN_SOURCE_DIR "/scripts/wine-run", windowsProgram("marvolan.exe")});
    command.push_back("--");
    command.insert(command.end(), images.begin(), images.end());
    return startProgram(command, {});
  };
  runningProgram first = caller({"a.tif", "missing.tif", "b.png", "c.txt"});
  runningProgram second = caller({"caf\xC3\xA9.png"});
  const runResult r = first.wait(), other = second.wait();
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(
      "a.tif\t0.000000 0.000000 0.000000 512.500000 300.250000 0.000000\t0.500000 0.500000 0.000000\t640\t480\t\n"
      "missing.tif\tmissing\n"
      "b.png\tN/A\tN/A\t2\t3\t\n"
      "c.txt\tN/A\tN/A\tN/A\tN/A\tUnsupported file type\n",
      r.out);
  EXPECT_EQ(0, other.code) << other.err;
  EXPECT_EQ("caf\xC3\xA9.png\tN/A\tN/A\t4\t5\t\n", other.out);
  // Each call's report folder is gone with it.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_NE(0u, e.path().filename().string().rfind("marvolan-call-", 0)) << e.path();
}
