#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <stdexcept>

#include "platform/failure.h"
#include "platform/platform.h"
#include "platform/turns.h"

extern char** environ;

namespace platform {
namespace {

failure describeErrno(std::string_view verb, const std::string& path, int err) {
  const cause why = err == ENOENT || err == ENOTDIR ? cause::missing
                    : err == EACCES || err == EPERM ? cause::denied
                    : err == EISDIR                 ? cause::notAFile
                                                    : cause::other;
  return platform::describe(verb, path, std::strerror(err), why);
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

inputFile::~inputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

namespace {

// Only regular files are read.
failure readable(const std::string& path, const struct stat& st) {
  // A directory opens fine and fails on the first read, as the system reports it.
  if (S_ISDIR(st.st_mode)) return describeErrno("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return platform::describe("open", path, reason::notRegular, cause::notAFile);
  return {};
}

}  // namespace

failure inputFile::open(const std::string& path, const fileStatus& known) {
  path_ = path;
  // O_NONBLOCK keeps a FIFO from waiting for a writer; it changes nothing for a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return describeErrno("open", path, errno);
  handle_ = fd;
  // The run's status query came just before: reads stay within the size it
  // gave, and the open does not block, so a file swapped in between can be
  // neither waited on nor read without end.
  if (known.regular) {
    size_ = known.size;
    return {};
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return describeErrno("open", path, errno);
  size_ = static_cast<std::uint64_t>(st.st_size);
  return readable(path, st);
}

fileStatus inputFile::openQuerying(const std::string& path, failure& opened) {
  path_ = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    opened = describeErrno("open", path, errno);
    // A name the open could not take may still name something: found, then, with the open's failure.
    return queryStatus(path);
  }
  handle_ = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    opened = describeErrno("open", path, errno);
    return {true};
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  opened = readable(path, st);
  return {true, S_ISREG(st.st_mode), size_, S_ISDIR(st.st_mode)};
}

partialRead inputFile::readAt(std::uint64_t offset, std::span<std::uint8_t> dst) {
  partialRead r;
  while (r.got < dst.size()) {
    const ssize_t n = ::pread(static_cast<int>(handle_), dst.data() + r.got, dst.size() - r.got,
                              static_cast<off_t>(offset + r.got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.err = describeErrno("read", path_, errno);
      break;
    }
    if (n == 0) break;
    r.got += static_cast<std::size_t>(n);
  }
  return r;
}

// The report's hand-off. Every step names files relative to one descriptor
// of the report's folder, opened first: a folder renamed away and replaced
// by a link meanwhile is never followed. Runs take turns on the folder
// (flock on that descriptor), so no run creates, clears or places names
// there while another does. What a step could leave behind if the run died
// right after it, and who clears it:
// - the temporary file: the next run empties the fixed one; one made afresh
//   (a report the caller named) is cleared, as below;
// - a private name on the run's file (".marvolan-<16 hex digits>.placing"
//   while placing, ".leaving" while its temporary name is dropped), or a
//   temporary file made afresh (".tmp"): a live run holds a lock on each of
//   its files, so the next run that holds the turn removes every such name
//   whose file no one locks;
// - the fixed temporary name still on a report that was placed: the next run
//   drops that name, and the report keeps its own.

struct reportFile::state {
  int folder = -1;
  int file = -1;
  bool fixedTemp = false;
  bool turnHeld = false;
  std::chrono::milliseconds patience{0};
  std::string shownFolder;          // the folder as the report's path writes it, with its separator
  std::string finalName, tempName;  // names in the folder
  std::string finalPath, tempPath;  // as messages write them

  ~state() {
    if (file >= 0) ::close(file);
    if (folder >= 0) ::close(folder);  // ends the turn
  }
};

namespace {

constexpr std::string_view ownPrefix = ".marvolan-";
constexpr std::string_view tempSuffix = ".tmp", stagingSuffix = ".placing", leavingSuffix = ".leaving";

// A name of the run's own: random, so that runs in other PID namespaces or
// on other hosts sharing the folder never meet on one, and no one can plant
// a file there in advance.
std::string randomName(std::string_view suffix) {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    bits = (static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull) ^
           (static_cast<std::uint64_t>(now.tv_sec) << 20) ^ static_cast<std::uint64_t>(::getpid()) ^
           reinterpret_cast<std::uintptr_t>(&bits);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
  return std::string(ownPrefix).append(hex).append(suffix);
}

bool isOwnName(std::string_view name) {
  if (name.substr(0, ownPrefix.size()) != ownPrefix) return false;
  name.remove_prefix(ownPrefix.size());
  if (name.size() < 16) return false;
  for (const char c : name.substr(0, 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  name.remove_prefix(16);
  return name == tempSuffix || name == stagingSuffix || name == leavingSuffix;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether name in folder, itself and not through a link, is the open file fd.
bool namesFile(int folder, const std::string& name, int fd) {
  struct stat held, named;
  return fd >= 0 && ::fstat(fd, &held) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameFile(held, named);
}

// rename that never replaces: 0 or errno. Where the file system cannot say
// so, a link and an unlink do the same.
int renameNoReplace(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
  ::unlinkat(folder, from.c_str(), 0);
  return 0;
}

// Removes name only while it is the run's own file. A name someone else may
// know is first moved to a private one and looked at there, so a file put at
// it meanwhile is never removed: it gets its name back.
void dropName(const reportFile::state& s, const std::string& name) {
  if (isOwnName(name)) {
    if (namesFile(s.folder, name, s.file)) ::unlinkat(s.folder, name.c_str(), 0);
    return;
  }
  const std::string aside = randomName(leavingSuffix);
  if (renameNoReplace(s.folder, name, aside) != 0) return;
  if (namesFile(s.folder, aside, s.file))
    ::unlinkat(s.folder, aside.c_str(), 0);
  else
    renameNoReplace(s.folder, aside, name);
}

turnAttempt takeTurn(reportFile::state& s) {
  if (::flock(s.folder, LOCK_EX | LOCK_NB) == 0) {
    s.turnHeld = true;
    return {};
  }
  if (errno == EWOULDBLOCK || errno == EINTR) return {true, false, {}};
  // A file system that keeps no locks (some network ones) cannot hold a
  // turn: runs there go as they come, each still placing only its own file.
  return {};
}

void endTurn(reportFile::state& s) {
  if (s.turnHeld) ::flock(s.folder, LOCK_UN);
  s.turnHeld = false;
}

// Under the turn no other run is making or placing names here, and a live
// run still locks every file it made: a name of the run's own kind whose file
// no one locks was left by a run that died, or that could not place its report.
void clearLeftovers(const reportFile::state& s) {
  const int listing = ::openat(s.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* const entries = ::fdopendir(listing);
  if (!entries) {
    ::close(listing);
    return;
  }
  while (const dirent* e = ::readdir(entries)) {
    if (!isOwnName(e->d_name)) continue;
    const int fd = ::openat(s.folder, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && namesFile(s.folder, e->d_name, fd))
      ::unlinkat(s.folder, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(entries);
}

// mkdir with exactly mode, whatever the umask: a umask of 0777 would leave a
// folder that not even its owner can enter. Returns 0 or errno.
int makeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return errno;
  ::chmod(path.c_str(), mode);
  return 0;
}

// The system's report folder: made with its missing parents, opened as
// itself (never through a link), and used only while it is the user's own
// and closed to everyone else.
failure openOwnFolder(reportFile::state& s, const std::string& directory) {
  // Parents are made only when they are missing: the usual run makes nothing.
  if (makeFolder(directory, 0700) == ENOENT) {
    for (std::size_t at = directory.find('/', 1); at != std::string::npos; at = directory.find('/', at + 1))
      makeFolder(directory.substr(0, at), 0755);
    makeFolder(directory, 0700);
  }
  const std::string folder = "the folder " + directory;
  s.folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (s.folder < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return platform::describe("open", s.tempPath, folder + " is not a real folder");
    return describeErrno("open", s.tempPath, errno);
  }
  struct stat st;
  if (::fstat(s.folder, &st) != 0) return describeErrno("open", s.tempPath, errno);
  if (st.st_uid != ::geteuid()) return platform::describe("open", s.tempPath, folder + " belongs to another user");
  if (st.st_mode & (S_IRWXG | S_IRWXO)) return platform::describe("open", s.tempPath, folder + " is open to other users");
  return {};
}

// The fixed temporary name, emptied for this run: only a plain file of this
// user's with no other name, never through a link.
failure claimFixedTemp(reportFile::state& s) {
  const char* const name = s.tempName.c_str();
  struct stat there, report;
  if (::fstatat(s.folder, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(there.st_mode)) return platform::describe("open", s.tempPath, reason::symbolicLink);
    if (!S_ISREG(there.st_mode)) return platform::describe("open", s.tempPath, reason::notRegular);
    // A run that died between placing its report and dropping this name left
    // both names on one file: the report keeps its own.
    if (::fstatat(s.folder, s.finalName.c_str(), &report, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(there, report))
      ::unlinkat(s.folder, name, 0);
  }
  s.file = ::openat(s.folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (s.file < 0) return errno == ELOOP ? platform::describe("open", s.tempPath, reason::symbolicLink) : describeErrno("open", s.tempPath, errno);
  struct stat st;
  if (::fstat(s.file, &st) != 0) return describeErrno("open", s.tempPath, errno);
  if (!S_ISREG(st.st_mode)) return platform::describe("open", s.tempPath, reason::notRegular);
  if (st.st_uid != ::geteuid()) return platform::describe("open", s.tempPath, reason::otherUser);
  if (st.st_nlink > 1) return platform::describe("open", s.tempPath, reason::otherLinks);
  // Marks the file as a live run's, for the clearing of leftovers.
  if (::flock(s.file, LOCK_EX | LOCK_NB) != 0)
    return platform::describe("open", s.tempPath, errno == EWOULDBLOCK ? "another program holds it locked" : std::strerror(errno));
  // An empty file is left alone: on ext4 a truncation to zero makes the
  // close start writing the file back at once, which costs every run.
  if (st.st_size > 0 && ::ftruncate(s.file, 0) != 0) return describeErrno("open", s.tempPath, errno);
  return {};
}

// A temporary file made afresh beside a report the caller named.
failure makeTemp(reportFile::state& s) {
  for (int tries = 0;; ++tries) {
    s.tempName = randomName(tempSuffix);
    s.tempPath = s.shownFolder + s.tempName;
    s.file = ::openat(s.folder, s.tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (s.file >= 0) break;
    if (errno != EEXIST || tries == 8) return describeErrno("open", s.tempPath, errno);
  }
  ::flock(s.file, LOCK_EX | LOCK_NB);
  return {};
}

// Gives the held file a private name beside it. Linking the descriptor, not
// a path, makes that name this very file whatever its temporary name leads
// to by now; a file that has lost every name cannot get one again (ENOENT).
// Linking a descriptor directly takes a privilege older kernels want;
// /proc does it for anyone; without /proc the temporary name is linked and
// then checked. Returns 0 or errno.
int linkHeldFile(const reportFile::state& s, const std::string& name) {
  if (::linkat(s.file, "", s.folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != EPERM && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOENT) return errno;
  const std::string self = "/proc/self/fd/" + std::to_string(s.file);
  if (::access("/proc/self/fd", X_OK) == 0)
    return ::linkat(AT_FDCWD, self.c_str(), s.folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  if (::linkat(s.folder, s.tempName.c_str(), s.folder, name.c_str(), 0) != 0) return errno;
  if (namesFile(s.folder, name, s.file)) return 0;
  ::unlinkat(s.folder, name.c_str(), 0);
  return ENOENT;
}

// One attempt to put the staged file in place. Only a file or a link at the
// report's name is removed (a link as itself, never what it leads to).
failure placeOnce(const reportFile::state& s, const std::string& staged, const std::string& both) {
  struct stat there;
  if (::fstatat(s.folder, s.finalName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(there.st_mode)) return describeErrno("rename", both, EISDIR);
    if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) return platform::describe("rename", both, reason::notRegular);
    ::unlinkat(s.folder, s.finalName.c_str(), 0);
  }
  if (::renameat(s.folder, staged.c_str(), s.folder, s.finalName.c_str()) != 0) return describeErrno("rename", both, errno);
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
  const std::size_t cut = where.final.find_last_of('/');
  s.shownFolder = cut == std::string::npos ? "" : where.final.substr(0, cut + 1);
  s.finalName = where.final.substr(cut == std::string::npos ? 0 : cut + 1);
  s.finalPath = where.final;
  s.fixedTemp = !where.fixedTemp.empty();
  s.tempName = where.fixedTemp;
  s.tempPath = s.shownFolder + s.tempName;
  s.patience = patience;
  if (where.ownFolder) {
    if (failure f = openOwnFolder(s, s.shownFolder.substr(0, s.shownFolder.size() - 1))) return f;
  } else {
    s.folder = ::open(s.shownFolder.empty() ? "." : s.shownFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.folder < 0) return describeErrno("open", s.finalPath, errno);
  }
  if (failure f = waitForTurn([&] { return takeTurn(s); }, s.fixedTemp ? s.tempPath : s.finalPath, patience)) return f;
  clearLeftovers(s);
  if (s.fixedTemp) return claimFixedTemp(s);
  // A temporary file of its own is written side by side with other runs';
  // the turn is taken again to place it.
  const failure made = makeTemp(s);
  endTurn(s);
  return made;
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
  if (!s_ || s_->file < 0) return;
  dropName(*s_, s_->tempName);
  ::close(s_->file);
  s_->file = -1;
}

failure reportFile::place(int attempts, std::chrono::milliseconds pause) {
  state& s = *s_;
  if (!s.turnHeld)
    if (failure f = waitForTurn([&] { return takeTurn(s); }, s.finalPath, s.patience)) return keptIn(f, s.tempPath);
  const std::string both = s.tempPath + " " + s.finalPath;
  std::string staged;
  for (int tries = 0; tries < 8; ++tries) {
    staged = randomName(stagingSuffix);
    if (const int err = linkHeldFile(s, staged); err != EEXIST) {
      if (err == ENOENT) return platform::describe("rename", both, reason::replaced);
      if (err != 0) return keptIn(describeErrno("rename", both, err), s.tempPath);
      break;
    }
  }
  failure last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    last = placeOnce(s, staged, both);
    if (!last) break;
    sleepMilliseconds(static_cast<int>(pause.count()));
  }
  if (last) {
    // The private name goes while the temporary name still holds the report.
    if (!namesFile(s.folder, s.tempName, s.file)) return keptIn(last, s.shownFolder + staged);
    dropName(s, staged);
    return keptIn(last, s.tempPath);
  }
  // Confirmed before the turn passes on, so no later run can have replaced it yet.
  if (!namesFile(s.folder, s.finalName, s.file)) return platform::describe("rename", both, reason::notPlaced);
  dropName(s, s.tempName);
  ::close(s.file);
  s.file = -1;
  endTurn(s);
  return {};
}

std::string unfitReportName(const std::string& final, const std::vector<std::string>& images) {
  struct stat there, other;
  // Nothing there: the folder's open says whether the name can serve.
  if (::lstat(final.c_str(), &there) != 0 || S_ISLNK(there.st_mode)) return "";
  if (S_ISDIR(there.st_mode)) return "the report name is a folder";
  if (!S_ISREG(there.st_mode)) return "the report name is not a regular file";
  if (::stat("/proc/self/exe", &other) == 0 && sameFile(there, other)) return "the report name is this program";
  for (const std::string& image : images)
    if (::stat(image.c_str(), &other) == 0 && sameFile(there, other)) return "the report name is the image " + image;
  return "";
}

fileStatus queryStatus(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode)};
}

bool namesDifferByCase() { return true; }

void sleepMilliseconds(int ms) {
  struct timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// /tmp is shared by every user: each has a folder of their own there, which
// no one else may create, enter or replace, as tools that keep per-user state
// in /tmp do. A folder another user made first is refused, never used.
std::string reportDirectory() { return "/tmp/marvolan-" + std::to_string(::geteuid()); }

std::string joinPath(const std::string& directory, const std::string& name) { return directory + "/" + name; }

standardStreams streamsOnto(const std::string& path) {
  // Most runs write to a pipe, a terminal or /dev/null: only a stream that is
  // a regular file can be the report, and only then is the name looked at.
  struct stat out, err, file;
  const bool outIsFile = ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode);
  const bool errIsFile = ::fstat(STDERR_FILENO, &err) == 0 && S_ISREG(err.st_mode);
  if ((!outIsFile && !errIsFile) || ::stat(path.c_str(), &file) != 0) return {};
  const auto same = [&file](const struct stat& st) { return st.st_dev == file.st_dev && st.st_ino == file.st_ino; };
  return {outIsFile && same(out), errIsFile && same(err)};
}

namespace {
standardStreams silenced;
}  // namespace

void silenceStreams(const standardStreams& which) {
  silenced.output = silenced.output || which.output;
  silenced.error = silenced.error || which.error;
}

void writeStdout(std::string_view bytes) {
  if (!silenced.output) writeAll(STDOUT_FILENO, bytes);
}
void writeStderr(std::string_view bytes) {
  if (!silenced.error) writeAll(STDERR_FILENO, bytes);
}

void exitProcess(int code) { std::_Exit(code); }

std::vector<std::string> startProcess(int argc, char** argv) {
  // A closed standard stream would hand its number to the next file opened, and
  // progress lines would land in the report: put /dev/null in its place first,
  // and without one stop before anything is opened.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0)
      throw std::runtime_error("standard stream " + std::to_string(fd) + " is closed: " +
                               describeErrno("open", "/dev/null", errno).text());
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  // Lines to the null device are read by nobody: a batch with its output
  // thrown away does without a system call per image.
  struct stat out, null;
  if (::fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(out.st_mode) && ::stat("/dev/null", &null) == 0 &&
      S_ISCHR(null.st_mode) && out.st_rdev == null.st_rdev)
    silenced.output = true;
  // A caller that stops reading our output must not end the run: the report still goes in place.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit becomes a failed write, reported as such, instead of a silent end.
  std::signal(SIGXFSZ, SIG_IGN);
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

namespace {

// A program run to its end with its standard output collected: how it ended
// (waitpid's status), or why it could not be run.
struct finishedProgram {
  failure err;
  int status = 0;
  std::string output, errors;
};

// What zenity says when it is not there to run: how to get it.
constexpr std::string_view zenityMissing = "not installed (on Debian: apt-get install zenity)";

finishedProgram runCollecting(const char* const* args) {
  finishedProgram done;
  // Its standard error is collected too: a program's own warnings are not ours to pass on.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    done.err = {"pipe", "", std::strerror(errno)};
    return done;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    done.err = {"pipe", "", std::strerror(errno)};
    ::close(out[0]);
    ::close(out[1]);
    return done;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, const_cast<char**>(args), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    done.err = {args[0], "", spawned == ENOENT ? std::string(zenityMissing) : std::strerror(spawned)};
    return done;
  }
  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&done.output, &done.errors};
  char buf[4096];
  for (int open = 2; open > 0;) {
    if (::poll(streams, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (streams[k].fd < 0 || !(streams[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(streams[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        into[k]->append(buf, static_cast<std::size_t>(n));
        continue;
      }
      ::close(streams[k].fd);
      streams[k].fd = -1;
      --open;
    }
  }
  for (const pollfd& p : streams)
    if (p.fd >= 0) ::close(p.fd);
  while (::waitpid(pid, &done.status, 0) < 0 && errno == EINTR) {
  }
  return done;
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace

void showMessage(const std::string& title, const std::string& text, bool isError) {
  const std::string titleArg = "--title=" + title, textArg = "--text=" + text;
  // --no-markup: a path is shown as it is, never read as markup.
  const char* args[] = {"zenity", isError ? "--error" : "--info", "--no-markup", titleArg.c_str(), textArg.c_str(),
                        nullptr};
  runCollecting(args);
}

// The dialog is zenity's: it answers with the chosen paths, one a line, and
// exit code 1 for a cancel, which is also how it ends when it cannot open
// the display: only its own words tell the two apart.
selection selectImages(const std::string& title, const std::string& filterName,
                       const std::vector<std::string>& patterns) {
  selection s;
  s.result = selection::outcome::failed;
  const char* const x11 = std::getenv("DISPLAY");
  const char* const wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    s.err = {"zenity", "", "no display to show the dialog on (DISPLAY is not set)"};
    return s;
  }
  std::string filter = filterName + " |";
  for (const std::string& p : patterns) filter += " " + p;
  const std::string titleArg = "--title=" + title, filterArg = "--file-filter=" + filter;
  const char* args[] = {"zenity", "--file-selection", "--multiple", "--separator=\n",
                        titleArg.c_str(), filterArg.c_str(), nullptr};
  const finishedProgram run = runCollecting(args);
  if (run.err) {
    s.err = run.err;
  } else if (!WIFEXITED(run.status)) {
    s.err = {"zenity", "", "ended by a signal"};
  } else if (WEXITSTATUS(run.status) == 1 && run.errors.find("annot open display") != std::string::npos) {
    s.err = {"zenity", "", std::string("cannot open the display ") + (x11 && *x11 ? x11 : wayland)};
  } else if (WEXITSTATUS(run.status) == 1) {
    s.result = selection::outcome::cancelled;
  } else if (WEXITSTATUS(run.status) != 0) {
    // posix_spawnp reports a missing program this way when the exec fails in the child.
    const int code = WEXITSTATUS(run.status);
    s.err = {"zenity", "", code == 127 ? std::string(zenityMissing) : "exited with code " + std::to_string(code)};
  } else {
    s.result = selection::outcome::chosen;
    s.paths = nonEmptyLines(run.output);
  }
  return s;
}

}  // namespace platform
