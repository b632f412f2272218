// The hand-off's narrow moments, made wide on purpose. This test program's own
// open, openat, flock, ftruncate, renameat, unlinkat and getrandom stand in
// for the C library's (the program's definitions win at link time), so a
// test can act just before or after a step of the run's, end the run there,
// or see what the system's random source gave; its fstatat can fail as a
// failing disk's would.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <stdexcept>

#include <grp.h>

#include "program/platform/platform.h"
#include "support/tempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::function<void()> beforeNextRename, afterNextRename, afterNextFolderOpen;
std::function<void(const char*)> beforeNextOpenat, beforeNextFstatat;
// A status query of this name, in any folder, fails with EIO.
std::string failStatusOf;
// What the last call of getrandom gave, and how many calls there were.
std::uint64_t lastDrawn = 0;
int draws = 0;
// Every call of the hooked ones counts as two steps, before and after; at
// step dieAt the process ends at once, as a killed run does.
int steps = 0, dieAt = 0, renames = 0;

void step() {
  if (dieAt > 0 && ++steps == dieAt) _exit(77);
}

// Runs a hook once, taking it out first so that what it calls runs plainly.
template <class... argument>
void runOnce(std::function<void(argument...)>& hook, argument... args) {
  if (!hook) return;
  const std::function<void(argument...)> act = std::move(hook);
  hook = nullptr;
  act(args...);
}

// The mode an open's caller passes after the flags, when it makes a file.
mode_t modeAfter(int flags, va_list args) {
  return flags & (O_CREAT | O_TMPFILE) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder that start with a dot.
std::vector<std::string> privateNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename().string());
  return names;
}

const std::regex ownTemporary(R"(\.marvolan-[0-9a-f]{16}\.tmp)");

}  // namespace

extern "C" int open(const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeAfter(flags, args);
  va_end(args);
  const int r = static_cast<int>(syscall(SYS_openat, AT_FDCWD, name, flags, mode));
  if (flags & O_DIRECTORY) runOnce(afterNextFolderOpen);
  return r;
}

extern "C" int openat(int dir, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeAfter(flags, args);
  va_end(args);
  runOnce(beforeNextOpenat, name);
  step();
  const int r = static_cast<int>(syscall(SYS_openat, dir, name, flags, mode));
  step();
  return r;
}

extern "C" int flock(int fd, int operation) {
  step();
  const int r = static_cast<int>(syscall(SYS_flock, fd, operation));
  step();
  return r;
}

extern "C" int ftruncate(int fd, off_t length) {
  step();
  const int r = static_cast<int>(syscall(SYS_ftruncate, fd, length));
  step();
  return r;
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  ++renames;
  runOnce(beforeNextRename);
  step();
  const int r = static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, 0));
  step();
  runOnce(afterNextRename);
  return r;
}

extern "C" ssize_t getrandom(void* bits, size_t size, unsigned int flags) {
  const ssize_t r = syscall(SYS_getrandom, bits, size, flags);
  ++draws;
  if (r >= static_cast<ssize_t>(sizeof lastDrawn)) std::memcpy(&lastDrawn, bits, sizeof lastDrawn);
  return r;
}

extern "C" int unlinkat(int dir, const char* name, int flags) {
  step();
  const int r = static_cast<int>(syscall(SYS_unlinkat, dir, name, flags));
  step();
  return r;
}

extern "C" int fstatat(int dir, const char* name, struct stat* st, int flags) {
  runOnce(beforeNextFstatat, name);
  if (!failStatusOf.empty() && failStatusOf == name) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_newfstatat, dir, name, st, flags));
}

namespace {

void writeText(platform::reportFile& file, const std::string& bytes) {
  ASSERT_EQ("", file.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).text());
}

// A run's temporary file, opened and filled, in a folder of its own with an
// old report: the usual report's fixed temporary name, or one made afresh.
struct heldReport {
  scopedTempDir dir;
  platform::reportLocation where;
  fs::path temp;
  platform::reportFile file;

  explicit heldReport(const std::string& bytes, const std::string& fixedTemp = "report.tmp")
      : where{(dir.path() / "report.txt").string(), fixedTemp} {
    std::ofstream(where.final) << "old";
    EXPECT_EQ("", file.open(where, 0ms).text());
    temp = file.tempPath();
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

// Runs body as a user whom a missing right stops: when the tests run as
// root (as CI does), whom no mode ever stops, in a child process as nobody
// (65534, on every Debian), with folder handed to that user first; else as
// the user themselves.
void asUnprivileged(const fs::path& folder, const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  ASSERT_EQ(0, ::chown(folder.c_str(), 65534, 65534));
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    body();
    std::fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(0, WEXITSTATUS(status)) << "as nobody: 1 for a failure (above), 2 for no way to become nobody";
}

const char* kindOf(const std::string& fixedTemp) {
  return fixedTemp.empty() ? "a report the caller named" : "the usual report";
}

}  // namespace

TEST(reportFile, aRunKilledAtAnyStepNeverBlocksTheNext) {
  // A run is ended at each step of its hand-off in turn, from its first
  // change to the folder to its last; the next run then places its own
  // complete report, and nothing of anyone else's is lost. What the dead run
  // leaves is at most its own temporary file.
  for (const std::string fixedTemp : {"report.tmp", ""}) {
    SCOPED_TRACE(kindOf(fixedTemp));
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
      EXPECT_TRUE(before == "old" || before == "killed run") << before;

      platform::reportFile next;
      ASSERT_EQ("", next.open(where, 10s).text());
      writeText(next, "next run");
      EXPECT_EQ("", next.place(10, 200ms).text());
      EXPECT_EQ("next run", readAll(where.final));
      EXPECT_EQ("the user's", readAll(dir.path() / "notes"));
      const std::vector<std::string> left = privateNames(dir.path());
      EXPECT_LE(left.size(), fixedTemp.empty() ? 1u : 0u);
      for (const std::string& name : left) EXPECT_TRUE(std::regex_match(name, ownTemporary)) << name;
    }
    EXPECT_TRUE(finished) << "a run that is never ended makes so many steps?";
  }
}

TEST(reportFile, aFolderSwappedForALinkIsNeverFollowed) {
  // Right after the run opens the report's folder, or just before it places
  // its file, someone renames the folder away and puts a link to a private
  // folder in its place: the temporary file is made, and every later step
  // done, in the folder the run opened, and nothing in the private one changes.
  scopedTempDir dir;
  const fs::path job = dir.path() / "job", moved = dir.path() / "job-moved", secret = dir.path() / "private";
  fs::create_directories(job);
  fs::create_directories(secret);
  std::ofstream(secret / "report.txt") << "precious";
  const auto swap = [&] {
    fs::rename(job, moved);
    fs::create_directory_symlink(secret, job);
  };
  struct row {
    const char* name;
    std::function<void()>& hook;
  };
  const row moments[] = {{"right after the folder is opened", afterNextFolderOpen},
                         {"just before the rename", beforeNextRename}};
  for (const std::string fixedTemp : {"report.tmp", ""})
    for (const row& moment : moments) {
      SCOPED_TRACE(kindOf(fixedTemp));
      SCOPED_TRACE(moment.name);
      platform::reportFile file;
      const platform::reportLocation where{(job / "report.txt").string(), fixedTemp};
      moment.hook = swap;
      ASSERT_EQ("", file.open(where, 0ms).text());
      writeText(file, "ours");
      EXPECT_EQ("", file.place(10, 200ms).text());
      EXPECT_FALSE(moment.hook) << "the step was never reached";
      moment.hook = nullptr;
      EXPECT_EQ("ours", readAll(moved / "report.txt"));
      EXPECT_EQ("precious", readAll(secret / "report.txt"));
      EXPECT_EQ(std::vector<std::string>{"report.txt"}, [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(secret)) names.push_back(e.path().filename().string());
        return names;
      }());
      if (fs::exists(moved)) {
        fs::remove(job);
        fs::rename(moved, job);
      }
    }
}

TEST(reportFile, aLinkPutAtTheTemporaryNameJustBeforeItIsOpenedIsNeverFollowed) {
  // After every look the run takes at the name and before its open: the open
  // itself never follows it. The fixed name is refused; a name made afresh
  // is given up for another one, and the link is left as it is.
  for (const std::string fixedTemp : {"report.tmp", ""}) {
    SCOPED_TRACE(kindOf(fixedTemp));
    scopedTempDir dir;
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "precious";
    fs::create_directory(dir.path() / "job");
    const platform::reportLocation where{(dir.path() / "job" / "report.txt").string(), fixedTemp};
    std::string linked;
    beforeNextOpenat = [&](const char* name) {
      linked = name;
      fs::create_symlink(victim, dir.path() / "job" / name);
    };
    platform::reportFile file;
    const platform::failure opened = file.open(where, 0ms);
    ASSERT_FALSE(beforeNextOpenat) << "the step was never reached";
    if (fixedTemp.empty()) {
      ASSERT_EQ("", opened.text());
      EXPECT_NE((dir.path() / "job" / linked).string(), file.tempPath());
      writeText(file, "ours");
      EXPECT_EQ("", file.place(10, 200ms).text());
      EXPECT_EQ("ours", readAll(where.final));
    } else {
      // The first name opened is the turn's file, before the fixed one: neither is followed.
      EXPECT_EQ("open " + (dir.path() / "job" / linked).string() + ": the name is a symbolic link", opened.text());
    }
    EXPECT_TRUE(fs::is_symlink(dir.path() / "job" / linked));
    EXPECT_EQ("precious", readAll(victim));
  }
}

TEST(reportFile, aNamedReportsTemporaryNameIsTheSystemsRandomBits) {
  // From getrandom, not from a generator every process starts alike.
  scopedTempDir dir;
  draws = 0;
  platform::reportFile file;
  ASSERT_EQ("", file.open({(dir.path() / "report.txt").string(), ""}, 0ms).text());
  EXPECT_EQ(1, draws);
  char name[40];
  std::snprintf(name, sizeof name, ".marvolan-%016llx.tmp", static_cast<unsigned long long>(lastDrawn));
  EXPECT_EQ((dir.path() / name).string(), file.tempPath());
}

TEST(reportFile, aTemporaryFileThatLostItsNameIsNeverPlaced) {
  // Taken away before the run places it: what now has the temporary name is
  // not the run's to move, and the old report stays.
  struct row {
    const char* name;
    std::function<void(heldReport&)> take;
    bool nameLeft;
  };
  const row rows[] = {
      {"removed", [](heldReport& h) { fs::remove(h.temp); }, false},
      {"replaced by another file", [](heldReport& h) { plant(h.temp, "forged"); }, true},
      {"replaced by a link to a file",
       [](heldReport& h) {
         std::ofstream(h.dir.path() / "victim") << "forged";
         fs::remove(h.temp);
         fs::create_symlink(h.dir.path() / "victim", h.temp);
       },
       true},
  };
  for (const std::string fixedTemp : {"report.tmp", ""})
    for (const row& each : rows) {
      SCOPED_TRACE(kindOf(fixedTemp));
      SCOPED_TRACE(each.name);
      heldReport h("ours", fixedTemp);
      each.take(h);
      EXPECT_EQ(h.failure("the temporary file was removed or replaced"), h.file.place(10, 200ms).text());
      EXPECT_EQ("old", readAll(h.where.final));
      if (each.nameLeft) {
        EXPECT_EQ("forged", readAll(h.temp));
      }
    }
}

TEST(reportFile, aReportNameTakenAroundTheRenameIsNotSuccess) {
  // What a process that may write the folder can still do: put its own file
  // at the temporary name in the instant between the run's last look and its
  // rename, or at the report's name right after it. Either way the run does
  // not claim the report is its own.
  struct row {
    const char* name;
    std::function<void(heldReport&)> meanwhile;
  };
  const row rows[] = {
      {"another file at the temporary name just before the rename",
       [](heldReport& h) { beforeNextRename = [&h] { plant(h.temp, "someone else's"); }; }},
      {"another file at the report's name right after it",
       [](heldReport& h) { afterNextRename = [&h] { plant(h.where.final, "someone else's"); }; }},
  };
  for (const std::string fixedTemp : {"report.tmp", ""})
    for (const row& each : rows) {
      SCOPED_TRACE(kindOf(fixedTemp));
      SCOPED_TRACE(each.name);
      heldReport h("ours", fixedTemp);
      each.meanwhile(h);
      EXPECT_EQ(h.failure("another file took the report name before this report was confirmed"),
                h.file.place(10, 200ms).text());
      EXPECT_FALSE(beforeNextRename || afterNextRename) << "the step was never reached";
      beforeNextRename = afterNextRename = nullptr;
      EXPECT_EQ("someone else's", readAll(h.where.final));
    }
}

TEST(reportFile, aStatusQueryThatFailsIsReportedAsItself) {
  // Whether a name still leads to the run's file is asked of the system; when
  // the asking fails, nothing is known to have been removed or taken, and the
  // run says what failed instead.
  struct row {
    const char* name;
    std::function<void(heldReport&)> fail;
    std::function<std::string(const heldReport&)> expected;
    std::string left;  // what the report's name holds afterwards
  };
  const row rows[] = {
      {"the temporary name's, before the rename",
       [](heldReport& h) { failStatusOf = h.temp.filename().string(); },
       [](const heldReport& h) {
         return "stat " + h.temp.string() + ": " + std::strerror(EIO) + "; the complete report stays in " + h.temp.string();
       },
       "old"},
      {"the report name's, after the rename",
       [](heldReport&) { afterNextRename = [] { failStatusOf = "report.txt"; }; },
       [](const heldReport& h) { return "stat " + h.where.final + ": " + std::strerror(EIO); }, "ours"},
  };
  for (const std::string fixedTemp : {"report.tmp", ""})
    for (const row& each : rows) {
      SCOPED_TRACE(kindOf(fixedTemp));
      SCOPED_TRACE(each.name);
      heldReport h("ours", fixedTemp);
      each.fail(h);
      const std::string got = h.file.place(2, 10ms).text();
      failStatusOf.clear();
      afterNextRename = nullptr;
      EXPECT_EQ(each.expected(h), got);
      EXPECT_EQ(each.left, readAll(h.where.final));
    }
}

TEST(reportFile, somethingThatIsNotAFileAtTheReportNameIsNeverReplaced) {
  // Every attempt, and what the name holds stays; the report stays in its temporary file.
  heldReport h("ours");
  fs::remove(h.where.final);
  ASSERT_EQ(0, mkfifo(h.where.final.c_str(), 0600));
  EXPECT_EQ(h.failure("not a regular file; the complete report stays in " + h.temp.string()),
            h.file.place(2, 10ms).text());
  EXPECT_TRUE(fs::is_fifo(h.where.final));
  EXPECT_EQ("ours", readAll(h.temp));
}

TEST(reportFile, whatNoLaterAttemptCanMendIsNotTriedAgain) {
  // A name too long for the file system: one rename, not ten over two
  // seconds; the complete report stays in its temporary file.
  scopedTempDir dir;
  const platform::reportLocation where{(dir.path() / std::string(256, 'r')).string(), ""};
  platform::reportFile file;
  ASSERT_EQ("", file.open(where, 0ms).text());
  writeText(file, "ours");
  renames = 0;
  const platform::failure f = file.place(10, 200ms);
  EXPECT_EQ(1, renames);
  EXPECT_EQ(file.tempPath(), f.keptAt);
  EXPECT_NE(std::string::npos, f.reason.find(std::strerror(ENAMETOOLONG))) << f.text();
  EXPECT_EQ("ours", readAll(file.tempPath()));
}

TEST(reportFile, aLockOnTheFolderHoldsNoReportOfTheCallersBack) {
  // The caller's own `flock jobs/42 marvolan -o jobs/42/r.txt`, or another
  // user who may open the folder: -o runs need nothing they can hold. (The
  // usual report's turns are on a file that only its owner could ever open.)
  scopedTempDir dir;
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(0, ::flock(folder, LOCK_EX));
  platform::reportFile file;
  const platform::reportLocation where{(dir.path() / "report.txt").string(), ""};
  ASSERT_EQ("", file.open(where, 0ms).text());
  writeText(file, "ours");
  EXPECT_EQ("", file.place(10, 200ms).text());
  EXPECT_EQ("ours", readAll(where.final));
  ::close(folder);
}

namespace {

// Another user (nobody) who opened the folder and every file in it they could
// while it was open to others, and locks each: held until the end of the test.
class otherUsersHold {
 public:
  explicit otherUsersHold(const fs::path& folder) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
      char held = 0;
      const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      if (dir >= 0 && ::flock(dir, LOCK_EX | LOCK_NB) == 0) ++held;
      if (DIR* list = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(list)) {
          const int fd = ::openat(dir, e->d_name, O_RDONLY | O_NONBLOCK);
          if (fd >= 0 && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
              ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ++held;
        }
      }
      if (::write(ready[1], &held, 1) != 1) _exit(1);
      char none;
      while (::read(release[0], &none, 1) > 0) {
      }
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    if (::read(ready[0], &held_, 1) != 1) held_ = -1;
    ::close(ready[0]);
  }
  otherUsersHold(const otherUsersHold&) = delete;
  otherUsersHold& operator=(const otherUsersHold&) = delete;
  ~otherUsersHold() {
    ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  /// How many locks they hold, or -1 when they could not start.
  int held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  char held_ = 0;
};

}  // namespace

TEST(reportFile, noOtherUserCanHoldTheTurn) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  // The user's own report folder, left open to others by an earlier build or
  // by hand: another user opened it and every file in it they could, and
  // locks them all. Closing the folder (the run's doing, or by hand) ends
  // nothing they opened, yet no run waits for them: the turn is on a file no
  // one else could ever open, or on one made afresh.
  struct row {
    const char* name;
    bool closedByHand;     // the folder is closed again after they opened it, before any run
    bool turnFileIsOpen;   // a turn's file stands there, open to others
  };
  const row rows[] = {
      {"a folder an earlier build left open", false, false},
      {"the same folder, closed by hand", true, false},
      {"a turn's file left open to others, in a folder closed by hand", true, true},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    scopedTempDir dir;
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    const fs::path folder = dir.path() / "reports";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
    const platform::reportLocation where{(folder / "report.txt").string(), "report.tmp", true};
    for (const char* name : {"report.txt", "report.tmp"}) std::ofstream(folder / name) << "old";
    if (each.turnFileIsOpen) std::ofstream(folder / "marvolan.lock");
    for (const char* name : {"report.txt", "report.tmp", "marvolan.lock"}) ::chmod((folder / name).c_str(), 0644);
    otherUsersHold other(folder);
    ASSERT_GE(other.held(), each.turnFileIsOpen ? 4 : 3);
    if (each.closedByHand) {
      ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
    }
    for (const std::string run : {"first run", "second run"}) {
      platform::reportFile file;
      const std::string opened = file.open(where, 0ms).text();
      EXPECT_EQ("", opened) << run;
      if (!opened.empty()) break;
      writeText(file, run);
      EXPECT_EQ("", file.place(10, 200ms).text());
      EXPECT_EQ(run, readAll(where.final));
    }
    struct stat st;
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
  }
}

TEST(reportFile, noOtherUserCanWriteIntoTheReport) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  // The fixed temporary file left open to others (made 0666 by an earlier
  // build under a umask of 0) in a report folder open to others: another
  // user opened it for writing then. A run that reuses that file, even with
  // its mode set again, writes its report into a file the other user can
  // still write: after the run ends with 0, their bytes are in the report.
  scopedTempDir dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const fs::path folder = dir.path() / "reports";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
  const platform::reportLocation where{(folder / "report.txt").string(), "report.tmp", true};
  std::ofstream(folder / "report.tmp") << "old";
  ASSERT_EQ(0, ::chmod((folder / "report.tmp").c_str(), 0666));
  int ready[2], release[2];
  ASSERT_EQ(0, ::pipe(ready));
  ASSERT_EQ(0, ::pipe(release));
  std::fflush(nullptr);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
    const int fd = ::open((folder / "report.tmp").c_str(), O_RDWR);
    const char opened = fd >= 0 ? 1 : 0;
    if (::write(ready[1], &opened, 1) != 1) _exit(1);
    char none;
    while (::read(release[0], &none, 1) > 0) {
    }
    // After the run: written at the start of whatever file they opened.
    if (fd >= 0 && ::pwrite(fd, "FOREIGN", 7, 0) != 7) _exit(1);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char opened = 0;
  ASSERT_EQ(1, ::read(ready[0], &opened, 1));
  ::close(ready[0]);
  ASSERT_EQ(1, opened) << "the other user could not open the file";
  {
    platform::reportFile file;
    EXPECT_EQ("", file.open(where, 0ms).text());
    writeText(file, "the run's report");
    EXPECT_EQ("", file.place(10, 200ms).text());
  }
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(other, ::waitpid(other, &status, 0));
  EXPECT_EQ(0, status);
  EXPECT_EQ("the run's report", readAll(where.final));
}

TEST(reportFile, theTurnLastsUntilTheReportIsConfirmed) {
  // Between a run's rename and its confirmation the fixed name is free again:
  // a run that took it then could place its own report first, and the one
  // before would have to report a failure it did not have.
  scopedTempDir dir;
  const platform::reportLocation where{(dir.path() / "report.txt").string(), "report.tmp"};
  platform::reportFile first, second;
  ASSERT_EQ("", first.open(where, 0ms).text());
  writeText(first, "first");
  // The confirmation's look at the report's name is the first after the rename.
  std::string confirmed;
  afterNextRename = [&] {
    beforeNextFstatat = [&](const char* name) {
      confirmed = name;
      EXPECT_EQ("open " + (dir.path() / "report.tmp").string() + ": another run has held it for 0 s",
                second.open(where, 0ms).text());
    };
  };
  EXPECT_EQ("", first.place(10, 200ms).text());
  EXPECT_EQ("report.txt", confirmed) << "the step was never reached";
  EXPECT_EQ("first", readAll(where.final));
  platform::reportFile third;
  EXPECT_EQ("", third.open(where, 0ms).text());
}

TEST(reportFile, modesDoNotDependOnTheUmask) {
  // The fixed temporary file is its owner's to read and write whatever the
  // umask, and one an earlier build left without those rights (0400) serves
  // again: tried as a user whom a missing right stops.
  for (const mode_t mask : {0022, 0277, 0777}) {
    SCOPED_TRACE(mask);
    scopedTempDir dir;
    asUnprivileged(dir.path(), [&] {
      const platform::reportLocation where{(dir.path() / "report.txt").string(), "report.tmp"};
      const fs::path temp = dir.path() / "report.tmp";
      std::ofstream(temp) << "a leftover";
      ASSERT_EQ(0, ::chmod(temp.c_str(), 0400));
      const mode_t before = ::umask(mask);
      for (int run = 0; run < 2; ++run) {
        platform::reportFile file;
        ASSERT_EQ("", file.open(where, 0ms).text());
        struct stat st;
        ASSERT_EQ(0, ::stat(temp.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        writeText(file, "run " + std::to_string(run));
        EXPECT_EQ("", file.place(10, 200ms).text());
      }
      ::umask(before);
      EXPECT_EQ("run 1", readAll(where.final));
    });
  }
}

TEST(reportFile, aReportFolderLeftWithoutItsOwnersRightsServesAgain) {
  // The user's own report folder, left 0000 by an earlier build ended
  // between making it and setting its mode, is made 0700 again and used;
  // tried as a user whom a missing right stops.
  scopedTempDir dir;
  asUnprivileged(dir.path(), [&] {
    const fs::path own = dir.path() / "own";
    ASSERT_EQ(0, ::mkdir(own.c_str(), 0));
    ASSERT_EQ(0, ::chmod(own.c_str(), 0));
    const platform::reportLocation where{(own / "report.txt").string(), "report.tmp", true};
    platform::reportFile file;
    ASSERT_EQ("", file.open(where, 0ms).text());
    struct stat st;
    ASSERT_EQ(0, ::lstat(own.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    writeText(file, "ours");
    EXPECT_EQ("", file.place(10, 200ms).text());
    EXPECT_EQ("ours", readAll(where.final));
  });
}

TEST(reportFile, twoProcessesMakeTwoNames) {
  // Names come from the system's random source, not from a generator that
  // every process starts alike.
  scopedTempDir dir;
  const platform::reportLocation where{(dir.path() / "report.txt").string(), ""};
  std::string names[2];
  for (std::string& name : names) {
    int out[2];
    ASSERT_EQ(0, ::pipe(out));
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      platform::reportFile file;
      const bool ok = !file.open(where, 0ms);
      const std::string made = file.tempPath();
      _exit(ok && ::write(out[1], made.data(), made.size()) == static_cast<ssize_t>(made.size()) ? 0 : 1);
    }
    ::close(out[1]);
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_GT(n, 0);
    name.assign(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(names[0], names[1]);
}
