// The report's hand-off on POSIX systems.
//
// Every step names files relative to one descriptor of the report's folder,
// opened first: a folder renamed away and replaced by a link meanwhile is
// never followed. The run's file is placed by one rename, and confirmed by
// identity after it. The rules, each checkable below:
// - The usual report lives in the user's own folder (0700, made so whatever
//   the umask), with its fixed temporary name. Runs take turns on that
//   folder (flock), which only its owner can open, from before the fixed
//   name is touched until the report is placed and confirmed.
// - A report the caller named gets a temporary file made exclusively under
//   a random name beside it (".marvolan-<16 hex digits>.tmp"). Such runs take
//   no turns: each places its own file, the last rename wins, and a run whose
//   report was overtaken before it could confirm it says so.
// - Nothing is removed by the look of its name. A killed run leaves at most
//   its temporary file: the fixed one is reused by the next run, one made
//   afresh stays until someone removes it.
// - Just before the rename, the temporary name must still lead to the file
//   that was written; just after it, the report's name must.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/failure.h"
#include "program/platform/platform.h"
#include "platform/posix/system.h"
#include "program/platform/seams.h"
#include "program/platform/turns.h"

namespace platform {

using posix::describeErrno;
using posix::sameFile;

struct reportFile::state {
  int folder = -1;
  int file = -1;
  bool fixedTemp = false;
  bool toOutput = false;            // the report goes to standard output: nothing to place
  std::string shownFolder;          // the folder as the report's path writes it, with its separator
  std::string finalName, tempName;  // names in the folder
  std::string finalPath, tempPath;  // as messages write them

  ~state() {
    if (file >= 0 && !toOutput) ::close(file);  // ends the turn, if the run held one
    if (folder >= 0) ::close(folder);
  }
};

namespace {

// A name of the run's own: random, so that runs in other PID namespaces or
// on other hosts sharing the folder never meet on one, and no one can plant
// a file there in advance.
std::string randomName() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    bits = (static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull) ^
           (static_cast<std::uint64_t>(now.tv_sec) << 20) ^ static_cast<std::uint64_t>(::getpid()) ^
           reinterpret_cast<std::uintptr_t>(&bits);
  }
  seams::drawn(&bits, sizeof bits);
  char name[40];
  std::snprintf(name, sizeof name, ".marvolan-%016llx.tmp", static_cast<unsigned long long>(bits));
  return name;
}

// Whether name in folder, itself and not through a link, is the open file fd.
bool namesFile(int folder, const std::string& name, int fd) {
  struct stat held, named;
  return fd >= 0 && ::fstat(fd, &held) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameFile(held, named);
}

// The system's report folder: made with its missing parents, opened as
// itself (never through a link), and used only while it is the user's own
// and closed to everyone else.
failure openOwnFolder(reportFile::state& s, const std::string& directory) {
  // Parents are made only when they are missing: the usual run makes nothing.
  // Each folder has exactly its mode from the moment it exists, whatever the
  // umask (under 0777 it would be unusable by its owner); the umask is set
  // for the one system call, so nothing else the process makes is touched.
  const auto makeFolder = [](const std::string& path, mode_t mode) {
    const mode_t before = ::umask(0);
    const int made = ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
    ::umask(before);
    return made;
  };
  if (makeFolder(directory, 0700) == ENOENT) {
    for (std::size_t at = directory.find('/', 1); at != std::string::npos; at = directory.find('/', at + 1))
      makeFolder(directory.substr(0, at), 0755);
    makeFolder(directory, 0700);
  }
  const std::string folder = "the folder " + directory;
  const auto open = [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
  s.folder = open();
  // An earlier build could leave the folder without its owner's rights, if
  // it was ended between making it and setting its mode: it is the user's
  // own, so its mode is set again. In /tmp, whose sticky bit keeps others
  // from renaming what the user made, the name still leads to that folder.
  struct stat st;
  if (s.folder < 0 && errno == EACCES && ::lstat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0700 && ::chmod(directory.c_str(), 0700) == 0)
    s.folder = open();
  if (s.folder < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return platform::describe("open", s.tempPath, folder + " is not a real folder");
    // Made first by another user, and closed to this one: say whose it is.
    if (err == EACCES && ::lstat(directory.c_str(), &st) == 0 && st.st_uid != ::geteuid())
      return platform::describe("open", s.tempPath, folder + " belongs to another user");
    return describeErrno("open", s.tempPath, err);
  }
  if (::fstat(s.folder, &st) != 0) return describeErrno("open", s.tempPath, errno);
  if (st.st_uid != ::geteuid()) return platform::describe("open", s.tempPath, folder + " belongs to another user");
  if (st.st_mode & (S_IRWXG | S_IRWXO)) return platform::describe("open", s.tempPath, folder + " is open to other users");
  return {};
}

// The folder of a report the caller named. O_PATH needs no right to list the
// folder, so a drop folder that may only be written into (1733) serves.
failure openNamedFolder(reportFile::state& s) {
  s.folder = ::open(s.shownFolder.empty() ? "." : s.shownFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (s.folder < 0) return describeErrno("open", s.finalPath, errno);
  return {};
}

// One attempt at the turn: a lock on the folder's descriptor, ended with the
// process, so a killed run never holds it. A file system that keeps no locks
// cannot hold a turn: runs there go as they come, each still placing only
// its own file.
turnAttempt takeTurn(const reportFile::state& s) {
  if (::flock(s.folder, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK || errno == EINTR) return {true, false, {}};
  return {};
}

// The fixed temporary name, under the turn: the file there is opened (made if
// missing) and emptied for this run. Only a plain file of this user's with no
// other name, never through a link.
failure claimFixedTemp(reportFile::state& s) {
  const char* const name = s.tempName.c_str();
  struct stat st;
  if (::fstatat(s.folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return platform::describe("open", s.tempPath, reason::symbolicLink);
    if (!S_ISREG(st.st_mode)) return platform::describe("open", s.tempPath, reason::notRegular);
    // A run of an earlier build that died between placing its report and
    // dropping this name left both names on one file: the report keeps its own.
    struct stat report;
    if (st.st_nlink > 1 && ::fstatat(s.folder, s.finalName.c_str(), &report, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(st, report))
      ::unlinkat(s.folder, name, 0);
  }
  constexpr int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::openat(s.folder, name, flags, 0600);
  // A file left without its owner's rights (made under a umask of 0277 by an
  // earlier build, or by a run killed before it set the mode below) is given
  // them back: the folder is the user's alone.
  if (fd < 0 && errno == EACCES && ::fstatat(s.folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == ::geteuid() && ::fchmodat(s.folder, name, 0600, 0) == 0)
    fd = ::openat(s.folder, name, flags, 0600);
  if (fd < 0)
    return errno == ELOOP ? platform::describe("open", s.tempPath, reason::symbolicLink)
                          : describeErrno("open", s.tempPath, errno);
  s.file = fd;
  if (::fstat(fd, &st) != 0) return describeErrno("open", s.tempPath, errno);
  if (!S_ISREG(st.st_mode)) return platform::describe("open", s.tempPath, reason::notRegular);
  if (st.st_uid != ::geteuid()) return platform::describe("open", s.tempPath, reason::otherUser);
  if (st.st_nlink > 1) return platform::describe("open", s.tempPath, reason::otherLinks);
  // Its owner's to read and write whatever the umask it was made under.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return describeErrno("open", s.tempPath, errno);
  // An empty file is left alone: on ext4 a truncation to zero makes the
  // close start writing the file back at once, which costs every run.
  if (st.st_size > 0 && ::ftruncate(fd, 0) != 0) return describeErrno("open", s.tempPath, errno);
  return {};
}

// A temporary file made afresh beside a report the caller named.
failure makeTemp(reportFile::state& s) {
  for (int tries = 0;; ++tries) {
    s.tempName = randomName();
    s.tempPath = s.shownFolder + s.tempName;
    s.file = ::openat(s.folder, s.tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (s.file >= 0) return {};
    if (errno != EEXIST || tries == 8) return describeErrno("open", s.tempPath, errno);
  }
}

// One attempt to put the written file in place. What the report's name holds
// is replaced only if it is a file or a link (a link as itself, never what it
// leads to); the temporary name must still lead to the written file.
// lasting is set for a failure no later attempt can mend (a name too long,
// a file system that is read-only, a folder the user may not change): the
// attempts are there for what goes away, such as a folder at the name.
failure placeOnce(const reportFile::state& s, const std::string& both, bool& lasting) {
  struct stat there;
  if (::fstatat(s.folder, s.finalName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(there.st_mode)) return describeErrno("rename", both, EISDIR);
    if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) return platform::describe("rename", both, reason::notRegular);
  }
  if (!namesFile(s.folder, s.tempName, s.file)) return platform::describe("rename", both, reason::replaced, cause::replaced);
  if (::renameat(s.folder, s.tempName.c_str(), s.folder, s.finalName.c_str()) != 0) {
    const int err = errno;
    lasting = err == ENAMETOOLONG || err == EROFS || err == EXDEV || err == EPERM || err == EACCES;
    return describeErrno("rename", both, err);
  }
  return {};
}

}  // namespace

reportFile::reportFile() = default;
reportFile::~reportFile() = default;

const std::string& reportFile::tempPath() const {
  static const std::string none;
  return s_ ? s_->tempPath : none;
}

failure reportFile::open(const reportLocation& where, std::chrono::milliseconds patience) {
  s_ = std::make_unique<state>();
  state& s = *s_;
  if (where.toStandardOutput) {
    s.toOutput = true;
    s.file = STDOUT_FILENO;
    s.finalPath = s.tempPath = where.final;
    return {};
  }
  const std::size_t cut = where.final.find_last_of('/');
  s.shownFolder = cut == std::string::npos ? "" : where.final.substr(0, cut + 1);
  s.finalName = where.final.substr(cut == std::string::npos ? 0 : cut + 1);
  s.finalPath = where.final;
  s.fixedTemp = !where.fixedTemp.empty();
  s.tempName = where.fixedTemp;
  s.tempPath = s.shownFolder + s.tempName;
  if (!s.fixedTemp) {
    if (failure f = openNamedFolder(s)) return f;
    return makeTemp(s);
  }
  if (where.ownFolder) {
    if (failure f = openOwnFolder(s, s.shownFolder.substr(0, s.shownFolder.size() - 1))) return f;
  } else {
    s.folder = ::open(s.shownFolder.empty() ? "." : s.shownFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.folder < 0) return describeErrno("open", s.tempPath, errno);
  }
  if (failure f = waitForTurn([&] { return takeTurn(s); }, s.tempPath, patience)) return f;
  return claimFixedTemp(s);
}

failure reportFile::write(std::span<const std::uint8_t> data) {
  const int fd = s_ ? s_->file : -1;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return describeErrno("write", tempPath(), errno);
    if (n == 0) return describeErrno("write", tempPath(), EIO);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void reportFile::discard() {
  if (!s_ || s_->file < 0 || s_->toOutput) return;
  state& s = *s_;
  // Emptied first, so that nothing of it is taken for a report even if its
  // name cannot go; the name goes only while it still leads to this file.
  ::ftruncate(s.file, 0);
  if (namesFile(s.folder, s.tempName, s.file)) ::unlinkat(s.folder, s.tempName.c_str(), 0);
  ::close(s.file);
  s.file = -1;
}

failure reportFile::place(int attempts, std::chrono::milliseconds pause) {
  state& s = *s_;
  if (s.toOutput) return {};
  const std::string both = s.tempPath + " " + s.finalPath;
  failure last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    bool lasting = false;
    last = placeOnce(s, both, lasting);
    // A file that lost its name cannot be placed by any later attempt, and
    // what now has that name is not the run's to move.
    if (!last || last.cause == cause::replaced || lasting) break;
    sleepMilliseconds(static_cast<int>(pause.count()));
  }
  if (last) return last.cause == cause::replaced ? last : keptIn(last, s.tempPath);
  // Confirmed under the turn, so no later run of the usual report can have
  // replaced it yet; a -o run's report can be overtaken, and says so.
  if (!namesFile(s.folder, s.finalName, s.file))
    return platform::describe("rename", both, reason::overtaken, cause::overtaken);
  ::close(s.file);
  s.file = -1;
  if (s.fixedTemp) ::flock(s.folder, LOCK_UN);
  return {};
}

std::string unfitReportName(const std::string& final, const std::vector<std::string>& images, const std::string& list) {
  struct stat there, other;
  // Nothing there: the folder's open says whether the name can serve.
  if (::lstat(final.c_str(), &there) != 0) return "";
  // A link is replaced as itself, unless it leads to what the caller more
  // likely meant: a device or a stream (/dev/stdout, /proc/self/fd/1), standard
  // input, an image, the list or the program. One that leads nowhere is free.
  if (S_ISLNK(there.st_mode) && ::stat(final.c_str(), &there) != 0) return "";
  if (S_ISDIR(there.st_mode)) return "the report name is a folder";
  if (!S_ISREG(there.st_mode)) return "the report name is not a regular file";
  if (::fstat(STDIN_FILENO, &other) == 0 && sameFile(there, other)) return "the report name is standard input";
  if (::stat("/proc/self/exe", &other) == 0 && sameFile(there, other)) return "the report name is this program";
  if (!list.empty() && ::stat(list.c_str(), &other) == 0 && sameFile(there, other)) return "the report name is the image list";
  for (const std::string& image : images)
    if (::stat(image.c_str(), &other) == 0 && sameFile(there, other)) return "the report name is the image " + image;
  return "";
}

// /tmp is shared by every user: each has a folder of their own there, which
// no one else may create, enter or replace, as tools that keep per-user state
// in /tmp do. A folder another user made first is refused, never used.
std::string reportDirectory() { return seams::sharedFolder("/tmp") + "/marvolan-" + std::to_string(::geteuid()); }

void sleepMilliseconds(int ms) {
  struct timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::string joinPath(const std::string& directory, const std::string& name) { return directory + "/" + name; }

}  // namespace platform
