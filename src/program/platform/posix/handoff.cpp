// The report's hand-off on POSIX systems.
//
// Every step names files relative to one descriptor of the report's folder,
// opened first: a folder renamed away and replaced by a link meanwhile is
// never followed. The run's file is placed by one rename, and confirmed by
// identity after it. The rules, each checkable below:
// - The usual report lives in the user's own folder (0700, made so whatever
//   the umask, and closed again if found open), with its fixed temporary
//   name. Runs take turns on a file in that folder that only its owner could
//   ever have opened (flock on "marvolan.lock", 0600 from its making), from
//   before the fixed name is touched until the report is placed and confirmed.
// - A report the caller named gets a temporary file made exclusively under
//   a random name beside it (".marvolan-<16 hex digits>.tmp"). Such runs take
//   no turns: each places its own file, the last rename wins, and a run whose
//   report was overtaken before it could confirm it says so.
// - Nothing is removed by the look of its name. A killed run leaves at most
//   its temporary file: the fixed one is replaced by the next run, one made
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
  int turn = -1;                    // the turn's file, locked while the run holds its turn
  bool fixedTemp = false;
  bool toOutput = false;            // the report goes to standard output: nothing to place
  std::string shownFolder;          // the folder as the report's path writes it, with its separator
  std::string finalName, tempName;  // names in the folder
  std::string finalPath, tempPath;  // as messages write them

  ~state() {
    if (file >= 0 && !toOutput) ::close(file);
    if (turn >= 0) ::close(turn);  // ends the turn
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

// What name in folder, itself and not through a link, leads to: the open
// file fd, something else or nothing, or unknown where a status query failed
// (its errno in err): a failed query says nothing of what the name holds.
enum class leadsTo { heldFile, elsewhere, unknown };
leadsTo whereNameLeads(int folder, const std::string& name, int fd, int& err) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0) return err = errno, leadsTo::unknown;
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? leadsTo::elsewhere : (err = errno, leadsTo::unknown);
  return sameFile(held, named) ? leadsTo::heldFile : leadsTo::elsewhere;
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
  // Open to others, as an earlier build could leave it or a person make it: it
  // is closed again. Whatever others opened in it meanwhile gives them no hold
  // on a run's turn, which is taken on a file no one else could ever open.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) && ::fchmod(s.folder, 0700) != 0)
    return platform::describe("open", s.tempPath, folder + " is open to other users");
  return {};
}

// The folder of a report the caller named. O_PATH needs no right to list the
// folder, so a drop folder that may only be written into (1733) serves.
failure openNamedFolder(reportFile::state& s) {
  s.folder = ::open(s.shownFolder.empty() ? "." : s.shownFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (s.folder < 0) return describeErrno("open", s.finalPath, errno);
  return {};
}

constexpr const char* turnName = "marvolan.lock";

// One attempt at the turn: a lock on the turn's file, ended with the process,
// so a killed run never holds it. A lock needs an open file, and no other
// user could ever open this one: it is made 0600 by a run, in a folder of the
// user's own (a descriptor of the folder itself, kept from a time it was
// open to others, opens nothing in it now). One found open to others or with
// another name could be held through a descriptor opened then: it is removed
// and made afresh. A file system that keeps no locks cannot hold a turn: runs
// there go as they come, each still placing only its own file.
turnAttempt takeTurn(reportFile::state& s) {
  const std::string path = s.shownFolder + turnName;
  for (int tries = 0; tries < 4; ++tries) {
    if (s.turn >= 0) ::close(s.turn);
    const mode_t before = ::umask(077);
    s.turn = ::openat(s.folder, turnName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    ::umask(before);
    if (s.turn < 0)
      return {false, false, errno == ELOOP ? platform::describe("open", path, reason::symbolicLink) : describeErrno("open", path, errno)};
    struct stat st;
    if (::fstat(s.turn, &st) != 0) return {false, false, describeErrno("open", path, errno)};
    if (!S_ISREG(st.st_mode)) return {false, false, platform::describe("open", path, reason::notRegular)};
    if (st.st_uid != ::geteuid()) return {false, false, platform::describe("open", path, reason::otherUser)};
    int err = 0;
    if ((st.st_mode & 077) != 0 || st.st_nlink != 1) {
      if (whereNameLeads(s.folder, turnName, s.turn, err) == leadsTo::heldFile) ::unlinkat(s.folder, turnName, 0);
      continue;
    }
    if (::flock(s.turn, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK || errno == EINTR) return {true, false, {}};
      return {};
    }
    // Made afresh by another run between this run's open and its lock: the
    // turn is on the file the name leads to now.
    if (whereNameLeads(s.folder, turnName, s.turn, err) == leadsTo::heldFile) return {};
  }
  return {true, false, {}};
}

// The fixed temporary name, under the turn: the file is made afresh for this
// run, exclusively, so that no one holds it but the run. A file left there
// (by a killed run, or by an earlier build that reused it) could be held
// open by another user who opened it while it or the folder was open to
// them, and would then be written after the run ended; it goes, as a plain
// file of this user's with no other name. A link, another user's file, a
// file with another name or anything else at the name is refused, never
// followed or removed.
failure claimFixedTemp(reportFile::state& s) {
  const char* const name = s.tempName.c_str();
  for (int tries = 0;; ++tries) {
    struct stat st;
    if (::fstatat(s.folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return platform::describe("open", s.tempPath, reason::symbolicLink);
      if (!S_ISREG(st.st_mode)) return platform::describe("open", s.tempPath, reason::notRegular);
      if (st.st_uid != ::geteuid()) return platform::describe("open", s.tempPath, reason::otherUser);
      // A run of an earlier build that died between placing its report and
      // dropping this name left both names on one file: the report keeps its
      // own. Any other second name is someone's: the run stops.
      struct stat report;
      if (st.st_nlink > 1 && !(::fstatat(s.folder, s.finalName.c_str(), &report, AT_SYMLINK_NOFOLLOW) == 0 &&
                               sameFile(st, report)))
        return platform::describe("open", s.tempPath, reason::otherLinks);
      if (::unlinkat(s.folder, name, 0) != 0 && errno != ENOENT) return describeErrno("open", s.tempPath, errno);
    } else if (errno != ENOENT) {
      return describeErrno("open", s.tempPath, errno);
    }
    const int fd = ::openat(s.folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    // Made at the name between the look and the make (by the user's own hand: no run, under the turn): look again.
    if (fd < 0 && errno == EEXIST && tries < 3) continue;
    if (fd < 0) return describeErrno("open", s.tempPath, errno);
    s.file = fd;
    // Its owner's to read and write whatever the umask it was made under.
    if (::fchmod(fd, 0600) != 0) return describeErrno("open", s.tempPath, errno);
    return {};
  }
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
  int err = 0;
  switch (whereNameLeads(s.folder, s.tempName, s.file, err)) {
    case leadsTo::heldFile: break;
    case leadsTo::elsewhere: return platform::describe("rename", both, reason::replaced, cause::replaced);
    case leadsTo::unknown: return describeErrno("stat", s.tempPath, err);
  }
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
  int err = 0;
  if (whereNameLeads(s.folder, s.tempName, s.file, err) == leadsTo::heldFile) ::unlinkat(s.folder, s.tempName.c_str(), 0);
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
  int err = 0;
  switch (whereNameLeads(s.folder, s.finalName, s.file, err)) {
    case leadsTo::heldFile: break;
    case leadsTo::elsewhere: return platform::describe("rename", both, reason::overtaken, cause::overtaken);
    // Renamed, but not confirmed: the report's name most likely holds it, and no one can say so.
    case leadsTo::unknown: return describeErrno("stat", s.finalPath, err);
  }
  ::close(s.file);
  s.file = -1;
  if (s.turn >= 0) ::close(s.turn);
  s.turn = -1;
  return {};
}

std::string unfitReportName(const std::string& final, const std::vector<std::string>& images, const std::string& list) {
  const std::size_t cut = final.find_last_of('/');
  const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : final.substr(0, cut);
  // A name its file system cannot hold would be found only at the rename,
  // after the images were read and the temporary file made.
  const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (longest > 0 && final.size() - (cut == std::string::npos ? 0 : cut + 1) > static_cast<std::size_t>(longest))
    return "the report name is longer than the file system allows (" + std::to_string(longest) + " bytes)";
  struct stat there, other;
  // The file the usual report's runs take turns on is no report's to take: a
  // report put there would end the turn of the run that holds it, and let the
  // next run take a second one beside it. Asked of the folders, as the file
  // need not be there.
  struct stat named, ours;
  if (final.substr(cut == std::string::npos ? 0 : cut + 1) == turnName && ::stat(folder.c_str(), &named) == 0 &&
      ::stat(reportDirectory().c_str(), &ours) == 0 && sameFile(named, ours))
    return "the report name is the file runs of the usual report take turns on";
  // Nothing there: the folder's open says whether the name can serve.
  if (::lstat(final.c_str(), &there) != 0) return "";
  // In a folder with the sticky bit (/tmp), what another user put there may be
  // replaced only by them or by the folder's owner: the rename would fail.
  struct stat in;
  if (there.st_uid != ::geteuid() && ::geteuid() != 0 && ::stat(folder.c_str(), &in) == 0 && (in.st_mode & S_ISVTX) &&
      in.st_uid != ::geteuid())
    return "the report name is another user's, in a folder where only they may replace it";
  // A link is replaced as itself, unless it leads to what the caller more
  // likely meant: a folder, a device or a stream (/dev/stdout,
  // /proc/self/fd/1), standard input, an image, the list or the program. One
  // that leads nowhere is free.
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
