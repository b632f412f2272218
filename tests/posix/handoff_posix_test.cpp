// The hand-off's narrow moments, made wide on purpose. This test program's own
// linkat, renameat, renameat2 and unlinkat stand in for the C library's (the
// program's definitions win at link time), so a test can act just before or
// after a step of the run's, or end the run there.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/platform.h"
#include "support/tempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::function<void()> beforeNextLink, beforeNextRename, afterNextRename, beforeNextNoReplace;
// Every call of the four counts as two steps, before and after; at step
// dieAt the process ends at once, as a killed run does.
int steps = 0, dieAt = 0;

void step() {
  if (dieAt > 0 && ++steps == dieAt) _exit(77);
}

// Runs a hook once, taking it out first so that what it calls runs plainly.
void runOnce(std::function<void()>& hook) {
  if (!hook) return;
  const std::function<void()> act = std::move(hook);
  hook = nullptr;
  act();
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder that start with a dot: the run's own private names.
std::vector<std::string> privateNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename().string());
  return names;
}

}  // namespace

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  runOnce(beforeNextLink);
  step();
  const int r = static_cast<int>(syscall(SYS_linkat, fromDir, from, toDir, to, flags));
  step();
  return r;
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  runOnce(beforeNextRename);
  step();
  const int r = static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, 0));
  step();
  runOnce(afterNextRename);
  return r;
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  runOnce(beforeNextNoReplace);
  step();
  const int r = static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
  step();
  return r;
}

extern "C" int unlinkat(int dir, const char* name, int flags) {
  step();
  const int r = static_cast<int>(syscall(SYS_unlinkat, dir, name, flags));
  step();
  return r;
}

namespace {

void writeText(platform::reportFile& file, const std::string& bytes) {
  ASSERT_EQ("", file.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).text());
}

// A run's temporary file, opened and filled, in a folder of its own with an old report.
struct heldReport {
  scopedTempDir dir;
  platform::reportLocation where{(dir.path() / "report.txt").string(), "report.tmp"};
  fs::path temp = dir.path() / "report.tmp";
  platform::reportFile file;

  explicit heldReport(const std::string& bytes) {
    std::ofstream(where.final) << "old";
    EXPECT_EQ("", file.open(where, 0ms).text());
    writeText(file, bytes);
  }
  std::string failure(std::string_view why) const {
    return "rename " + temp.string() + " " + where.final + ": " + std::string(why);
  }
};

void plant(const fs::path& at, const std::string& bytes) {
  const fs::path aside = at.string() + ".planted";
  std::ofstream(aside) << bytes;
  fs::rename(aside, at);
}

}  // namespace

TEST(reportFile, aRunKilledAtAnyStepNeverBlocksTheNext) {
  // A run is ended at each step of its hand-off in turn, from its first
  // change to the folder to its last; the next run then places its own
  // complete report, and nothing of anyone else's is lost.
  for (const std::string fixedTemp : {"report.tmp", ""}) {
    SCOPED_TRACE(fixedTemp.empty() ? "a report the caller named" : "the usual report");
    bool finished = false;
    for (int k = 1; !finished && k < 100; ++k) {
      SCOPED_TRACE(k);
      scopedTempDir dir;
      const platform::reportLocation where{(dir.path() / "report.txt").string(), fixedTemp};
      std::ofstream(where.final) << "old";
      std::ofstream(dir.path() / "notes") << "the user's";
      std::fflush(nullptr);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        steps = 0;
        dieAt = k;
        platform::reportFile file;
        const std::string bytes = "killed run";
        const bool ok = !file.open(where, 0ms) &&
                        !file.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}) &&
                        !file.place(10, 200ms);
        _exit(ok ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      ASSERT_TRUE(WIFEXITED(status));
      finished = WEXITSTATUS(status) != 77;
      EXPECT_TRUE(!finished || WEXITSTATUS(status) == 0);
      const std::string before = readAll(where.final);
      EXPECT_TRUE(before == "old" || before == "killed run" || !fs::exists(where.final)) << before;

      platform::reportFile next;
      ASSERT_EQ("", next.open(where, 10s).text());
      writeText(next, "next run");
      EXPECT_EQ("", next.place(10, 200ms).text());
      EXPECT_EQ("next run", readAll(where.final));
      EXPECT_EQ("the user's", readAll(dir.path() / "notes"));
      EXPECT_TRUE(privateNames(dir.path()).empty()) << privateNames(dir.path())[0];
    }
    EXPECT_TRUE(finished) << "a run that is never ended makes so many steps?";
  }
}

TEST(reportFile, aFolderSwappedForALinkIsNeverFollowed) {
  // Between steps someone renames the report's folder away and puts a link to
  // a private folder in its place: every later step stays in the folder the
  // run opened, and nothing in the private one changes.
  scopedTempDir dir;
  const fs::path job = dir.path() / "job", moved = dir.path() / "job-moved", secret = dir.path() / "private";
  fs::create_directories(job);
  fs::create_directories(secret);
  std::ofstream(secret / "report.txt") << "precious";
  for (const std::string fixedTemp : {"report.tmp", ""}) {
    SCOPED_TRACE(fixedTemp);
    platform::reportFile file;
    const platform::reportLocation where{(job / "report.txt").string(), fixedTemp};
    ASSERT_EQ("", file.open(where, 0ms).text());
    writeText(file, "ours");
    beforeNextRename = [&] {
      fs::rename(job, moved);
      fs::create_directory_symlink(secret, job);
    };
    EXPECT_EQ("", file.place(10, 200ms).text());
    EXPECT_EQ("ours", readAll(moved / "report.txt"));
    EXPECT_EQ("precious", readAll(secret / "report.txt"));
    EXPECT_EQ(std::vector<std::string>{"report.txt"}, [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(secret)) names.push_back(e.path().filename().string());
      return names;
    }());
    fs::remove(job);
    fs::rename(moved, job);
  }
}

TEST(reportFile, onlyTheRunsOwnFileIsPlacedAndWhatOthersPutThereStaysTheirs) {
  struct row {
    const char* name;
    std::function<void(heldReport&)> meanwhile;
    std::function<void(heldReport&)> check;
  };
  const row rows[] = {
      {"another file put at the temporary name before the rename",
       [](heldReport& h) { beforeNextRename = [&h] { plant(h.temp, "forged"); }; },
       [](heldReport& h) { EXPECT_EQ("forged", readAll(h.temp)); }},
      {"a symbolic link put at the temporary name before the rename",
       [](heldReport& h) {
         beforeNextRename = [&h] {
           std::ofstream(h.dir.path() / "victim") << "precious";
           fs::remove(h.temp);
           fs::create_symlink(h.dir.path() / "victim", h.temp);
         };
       },
       [](heldReport& h) {
         EXPECT_EQ("precious", readAll(h.dir.path() / "victim"));
         EXPECT_TRUE(fs::is_symlink(h.temp));
       }},
      {"another file put at the temporary name as the run lets go of it",
       [](heldReport& h) { beforeNextNoReplace = [&h] { plant(h.temp, "forged"); }; },
       [](heldReport& h) { EXPECT_EQ("forged", readAll(h.temp)); }},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    heldReport h("ours");
    each.meanwhile(h);
    EXPECT_EQ("", h.file.place(10, 200ms).text());
    EXPECT_FALSE(beforeNextRename || beforeNextNoReplace) << "the step was never reached";
    beforeNextRename = beforeNextNoReplace = nullptr;
    EXPECT_EQ("ours", readAll(h.where.final));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(h.where.final)));
    each.check(h);
    EXPECT_TRUE(privateNames(h.dir.path()).empty());
  }
}

TEST(reportFile, aFileThatLostItsNameCostsNothing) {
  // Taken away before the run names its file: the old report stays, and what
  // now has the temporary name is left alone.
  struct row {
    const char* name;
    std::function<void(heldReport&)> take;
    bool nameLeft;
  };
  const row rows[] = {
      {"removed", [](heldReport& h) { fs::remove(h.temp); }, false},
      {"replaced by another file", [](heldReport& h) { plant(h.temp, "forged"); }, true},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    heldReport h("ours");
    beforeNextLink = [&] { each.take(h); };
    EXPECT_EQ(h.failure("the temporary file was removed or replaced"), h.file.place(10, 200ms).text());
    EXPECT_EQ("old", readAll(h.where.final));
    if (each.nameLeft) {
      EXPECT_EQ("forged", readAll(h.temp));
    }
  }
}

TEST(reportFile, aPrivateNameTakenBeforeTheRenameCostsNotTheReport) {
  // Someone who watches the folder puts a file at the run's private name just
  // before it is renamed: that is not success, and the complete report is
  // still in the temporary file.
  heldReport h("ours");
  beforeNextRename = [&] {
    for (const std::string& name : privateNames(h.dir.path())) plant(h.dir.path() / name, "someone else's");
  };
  EXPECT_EQ(h.failure("the report name does not lead to the file that was written"), h.file.place(10, 200ms).text());
  EXPECT_EQ("ours", readAll(h.temp));
}

TEST(reportFile, aReportNameTakenRightAfterPlacingIsNotSuccess) {
  heldReport h("ours");
  afterNextRename = [&] { plant(h.where.final, "someone else's"); };
  EXPECT_EQ(h.failure("the report name does not lead to the file that was written"), h.file.place(10, 200ms).text());
}

TEST(reportFile, somethingThatIsNotAFileAtTheReportNameIsNeverRemoved) {
  // Ten attempts, and what the name holds stays; the report stays in its temporary file.
  heldReport h("ours");
  fs::remove(h.where.final);
  ASSERT_EQ(0, mkfifo(h.where.final.c_str(), 0600));
  EXPECT_EQ(h.failure("not a regular file; the complete report stays in " + h.temp.string()),
            h.file.place(2, 10ms).text());
  EXPECT_TRUE(fs::is_fifo(h.where.final));
  EXPECT_EQ("ours", readAll(h.temp));
  EXPECT_TRUE(privateNames(h.dir.path()).empty());
}
