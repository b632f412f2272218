// Planted files and operators: what others put in the report folder or take from it, and other users.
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

#include "e2e/fixture.h"

TEST_P(e2e, plantedTempFileIsLeftUntouched) {
  // What stands at the temporary name must be a plain file of ours with no
  // other name, or the run stops before changing it. The file linked to sits
  // beside the report folder, on the same file system, so a hard link can be made.
  const fs::path victim = t->reportDir().parent_path() / ("marvolan-victim-" + std::to_string(getpid()));
  const fs::path caseVariant = t->reportDir() / "MARVOLANMETADATA.TMP";
  struct row {
    const char* name;
    std::function<void()> plant;
    std::string reason;
    fs::path untouched;
  };
  const row rows[] = {
      {"symbolic link", [&] { fs::create_symlink(victim, t->tempReport()); }, "the name is a symbolic link", victim},
      {"hard link", [&] { fs::create_hard_link(victim, t->tempReport()); }, "the file has other links", victim},
      // Wine finds names without case, but the link leads to another file.
      {"symbolic link to the name in capitals",
       [&] {
         writeFile(caseVariant, "precious");
         fs::create_symlink(caseVariant.filename(), t->tempReport());
       },
       "the name is a symbolic link", caseVariant},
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
    fs::remove(caseVariant);
  }
}

TEST_P(e2e, aRunWhoseTemporaryFileWasTakenPlacesNothing) {
  // Run R is held on its output (a caller that does not read yet) while
  // someone takes its temporary file away. Once released, R must place no
  // one's file, and must not cost the report in place.
  dir.write("r.png", pngOf(5, 6));
  struct row {
    const char* name;
    std::function<void()> take;
    std::string report;  // what the report holds once R has ended
  };
  const row rows[] = {
      {"removed", [&] { ASSERT_TRUE(fs::remove(t->tempReport())); }, "old"},
      {"removed, and another run starts on a new one",
       [&] {
         ASSERT_TRUE(fs::remove(t->tempReport()));
         writeFile(t->tempReport(), "");
       },
       "old"},
      {"replaced by another file",
       [&] {
         const fs::path forged = t->reportDir() / "forged";
         writeFile(forged, "forged");
         fs::rename(forged, t->tempReport());
       },
       "old"},
  };
  // More progress lines than the pipe holds, so R waits for its reader; few
  // enough paths for a Windows command line.
  const std::vector<std::string> held(600, img("r.png"));
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    clearReports();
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
    // R holds its file once it has said it read an image: more than the banner is waiting.
    int waiting = 0;
    for (int i = 0; i < 3000 && (ioctl(output, FIONREAD, &waiting) != 0 || waiting <= int(banner.size())); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(waiting, int(banner.size())) << "the held run read no image in a minute";
    ASSERT_TRUE(fs::exists(t->tempReport()));
    each.take();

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
    EXPECT_EQ(each.report, readFile(t->finalReport()));
  }
}

TEST_P(e2e, aLinkAtTheReportNameNeverLeadsOutOfTheFolder) {
  // Whatever a link at the report's name leads to is never removed or
  // written. Linux removes the link itself and places the report; under Wine
  // only the link's target could be removed, so the run refuses the name.
  const fs::path victim = t->reportDir().parent_path() / ("marvolan-victim-" + std::to_string(getpid()));
  dir.write("a.png", pngOf(2, 3));
  struct row {
    const char* name;
    fs::path target;
  };
  const row rows[] = {{"to a file outside the folder", victim}, {"to the temporary name", t->tempReport()}};
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    clearReports();
    writeFile(victim, "precious");
    fs::create_symlink(each.target, t->finalReport());
    const runResult r = t->run({"-b", img("a.png")});
    EXPECT_EQ("precious", readFile(victim));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(victim)));
    if (native()) {
      EXPECT_EQ(0, r.code) << r.err;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t->finalReport())));
      EXPECT_EQ(sizeEntry(img("a.png"), "2", "3"), readFile(t->finalReport()));
      EXPECT_FALSE(fs::exists(fs::symlink_status(t->tempReport())));
    } else {
      EXPECT_EQ(6, r.code);
      EXPECT_EQ(cross + "Failed to finalize output file: remove " + t->finalName() +
                    ": the name is a symbolic link; the complete report stays in " + t->tempName() + "\n",
                r.err);
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(t->finalReport())));
      // The complete report stays in the temporary file, as after any failed placing.
      EXPECT_EQ(sizeEntry(img("a.png"), "2", "3"), readFile(t->tempReport()));
    }
    fs::remove(t->finalReport());
    fs::remove(victim);
  }
}

TEST_F(native, aFolderMadeUnderAnyUmaskIsTheUsersOwn) {
  // The folder is made by the run itself, as on a first run.
  fs::remove_all(t->reportDir());
  dir.write("a.png", pngOf(2, 3));
  runOptions options;
  options.umask = 0777;
  for (int run = 0; run < 2; ++run) {
    const runResult r = t->run({"-b", (dir.path() / "a.png").string()}, options);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(fs::perms::owner_all, fs::status(t->reportDir()).permissions() & fs::perms::all);
    EXPECT_EQ(sizeEntry((dir.path() / "a.png").string(), "2", "3"), readFile(t->finalReport()));
  }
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

TEST_F(native, aReportFolderOfOursOpenToOthersIsClosedAgain) {
  // As an earlier build could leave it: the folder is the user's own, so the
  // run closes it and goes on; what others opened in it holds no run back.
  const fs::path folder = t->reportDir();
  fs::remove_all(folder);
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  dir.write("a.png", pngOf(1, 1));
  const runResult r = t->run({"-b", (dir.path() / "a.png").string()});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(sizeEntry((dir.path() / "a.png").string(), "1", "1"), readFile(t->finalReport()));
  EXPECT_EQ(fs::perms::owner_all, fs::status(folder).permissions());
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

TEST(wine, aNameInAnotherCaseIsTheSameFileAndALinkIsNot) {
  // The system finds names whatever their case: what stands at the report's
  // or the temporary name in other capitals is that name, replaced or taken
  // as usual, run after run. A link at the temporary name is refused, and
  // one that leads nowhere makes nothing at its end.
  const std::shared_ptr<target> t = wineTarget();
  if (!t) GTEST_SKIP() << "no Windows build";
  scopedTempDir dir;
  const fs::path folder = t->reportDir(), image = dir.path() / "a.png";
  writeFile(image, std::string(reinterpret_cast<const char*>(pngOf(2, 3).data()), pngOf(2, 3).size()));
  const std::string entry = sizeEntry(t->programPath(image), "2", "3");
  // Every name in folder that is name whatever its case, and what it holds.
  const auto spellings = [](const fs::path& in, const std::string& name) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(in)) {
      std::string lower = e.path().filename().string();
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == name) found.push_back(readFile(e.path()));
    }
    return found;
  };
  const auto clear = [&] {
    for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
  };
  struct row {
    const char* name;
    fs::path planted;
    std::vector<std::string> args;
    fs::path report;
  };
  const row rows[] = {
      {"the usual report", folder / "MarvolanMetadata.txt", {"-b", t->programPath(image)}, folder / "marvolanmetadata.txt"},
      {"the usual temporary file", folder / "MARVOLANMETADATA.TMP", {"-b", t->programPath(image)},
       folder / "marvolanmetadata.txt"},
      {"a report the caller named", dir.path() / "REPORT.TXT",
       {"-o", t->programPath(dir.path() / "report.txt"), "-b", t->programPath(image)}, dir.path() / "report.txt"},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    clear();
    writeFile(each.planted, "old");
    for (int run = 0; run < 2; ++run) {
      const runResult r = t->run(each.args);
      EXPECT_EQ(0, r.code) << r.err;
      EXPECT_EQ(std::vector<std::string>{entry}, spellings(each.report.parent_path(), each.report.filename().string()));
      EXPECT_TRUE(spellings(folder, "marvolanmetadata.tmp").empty());
    }
    fs::remove(dir.path() / "report.txt");
    fs::remove(dir.path() / "REPORT.TXT");
  }

  // A link at the temporary name, whether it leads somewhere or nowhere.
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "a link that leads nowhere" : "a link to a file");
    clear();
    const fs::path target = dir.path() / "target";
    fs::remove(target);
    if (!dangling) writeFile(target, "precious");
    fs::create_symlink(target, folder / "marvolanmetadata.tmp");
    const runResult r = t->run({"-b", t->programPath(image)});
    EXPECT_EQ(5, r.code);
    EXPECT_EQ(cross + "Failed to create temp file: open " + t->tempName() + ": the name is a symbolic link\n", r.err);
    EXPECT_EQ(!dangling, fs::exists(target));
    if (!dangling) {
      EXPECT_EQ("precious", readFile(target));
    }
  }
  clear();
}

TEST_F(native, namesThatLeadToAStreamAreNeverReplaced) {
  // As root a rename would replace the system's own links: /dev/stdout is a
  // link to where standard output goes, and stays one. Here the streams are
  // files, so the run refuses them as streams onto the report (and says so
  // only where it does no harm); standard input is the null device.
  dir.write("a.png", pngOf(2, 3));
  const std::string image = (dir.path() / "a.png").string();
  const runResult in = t->run({"-o", "/dev/stdin", "-b", image});
  EXPECT_EQ(5, in.code);
  EXPECT_EQ(cross + "Failed to create temp file: open /dev/stdin: the report name is not a regular file\n", in.err);
  const runResult out = t->run({"-o", "/dev/stdout", "-b", image});
  EXPECT_EQ(5, out.code);
  EXPECT_EQ(cross + "Failed to create temp file: open /dev/stdout: standard output is this file\n", out.err);
  EXPECT_EQ(5, t->run({"-o", "/dev/stderr", "-b", image}).code);
  for (const std::string name : {"/dev/stdout", "/dev/stderr", "/dev/stdin"}) EXPECT_TRUE(fs::is_symlink(name)) << name;
}

TEST_F(native, aDropFolderThatMayOnlyBeWrittenIntoTakesTheReport) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run as another user";
  // A folder others may write into but not list (1733), as a drop box is:
  // the report is placed there by a user who cannot read the folder.
  sharedFolder shared;
  const fs::path image = shared.write("a.png", pngOf(2, 3));
  const fs::path drop = shared.exe().parent_path() / "drop";
  fs::create_directory(drop);
  ASSERT_EQ(0, ::chmod(drop.c_str(), 01733));
  runOptions as;
  as.uid = 64103;
  const runResult r = runProgram({shared.exe().string(), "-o", (drop / "r.txt").string(), "-b", image.string()}, as);
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(sizeEntry(image.string(), "2", "3"), readFile(drop / "r.txt"));
}

TEST_F(native, anotherUsersFileInAStickyFolderIsRefusedBeforeAnImageIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run as another user";
  // In a folder like /tmp only a name's owner may replace it: the rename would
  // fail after the images were read, and the run's temporary file would stay.
  sharedFolder shared;
  const fs::path image = shared.write("a.png", pngOf(2, 3));
  const fs::path common = shared.exe().parent_path() / "common";
  fs::create_directory(common);
  ASSERT_EQ(0, ::chmod(common.c_str(), 01777));
  writeFile(common / "r.txt", "root's");
  runOptions as;
  as.uid = 64103;
  const runResult r = runProgram({shared.exe().string(), "-o", (common / "r.txt").string(), "-b", image.string()}, as);
  EXPECT_EQ(5, r.code);
  EXPECT_EQ(banner, r.out);
  EXPECT_EQ(cross + "Failed to create temp file: open " + (common / "r.txt").string() +
                ": the report name is another user's, in a folder where only they may replace it\n",
            r.err);
  EXPECT_EQ("root's", readFile(common / "r.txt"));
  EXPECT_EQ(std::vector<fs::path>{common / "r.txt"}, std::vector<fs::path>(fs::directory_iterator(common), {}));
}
