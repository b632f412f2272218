#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <stdexcept>

#include "platform/failure.h"
#include "platform/platform.h"

extern char** environ;

namespace platform {
namespace {

failure describe(std::string_view verb, const std::string& path, int err) {
  return platform::describe(verb, path, std::strerror(err));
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
  if (S_ISDIR(st.st_mode)) return describe("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return platform::describe("open", path, reason::notRegular);
  return {};
}

}  // namespace

failure inputFile::open(const std::string& path, const fileStatus& known) {
  path_ = path;
  // O_NONBLOCK keeps a FIFO from waiting for a writer; it changes nothing for a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return describe("open", path, errno);
  handle_ = fd;
  // The run's status query came just before: reads stay within the size it
  // gave, and the open does not block, so a file swapped in between can be
  // neither waited on nor read without end.
  if (known.regular) {
    size_ = known.size;
    return {};
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return describe("open", path, errno);
  size_ = static_cast<std::uint64_t>(st.st_size);
  return readable(path, st);
}

fileStatus inputFile::openQuerying(const std::string& path, failure& opened) {
  path_ = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    opened = describe("open", path, errno);
    // A name the open could not take may still name something: found, then, with the open's failure.
    return queryStatus(path);
  }
  handle_ = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    opened = describe("open", path, errno);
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
      r.err = describe("read", path_, errno);
      break;
    }
    if (n == 0) break;
    r.got += static_cast<std::size_t>(n);
  }
  return r;
}

outputFile::~outputFile() {
  unstage();
  close();
}

claimResult outputFile::claim(const std::string& path) {
  close();
  path_ = path;
  // The report folder may be reachable by other users: never write through a
  // link someone else planted, and truncate only once the file is known to
  // be ours and no other run is writing it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return {false, errno == ELOOP ? describe("open", path, reason::symbolicLink) : describe("open", path, errno)};
  handle_ = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) return {false, describe("open", path, errno)};
  if (!S_ISREG(st.st_mode)) return {false, describe("open", path, reason::notRegular)};
  if (st.st_uid != ::geteuid()) return {false, describe("open", path, reason::otherUser)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close();
    if (err == EWOULDBLOCK) return {true, {}};
    return {false, describe("open", path, err)};
  }
  // The run that held the lock may have placed this file since we opened it:
  // then the name is free again, and the next try takes it. Its count of
  // names is only looked at now, since a run that is placing its file gives
  // it a second name for a moment.
  struct stat named;
  if (::fstat(fd, &st) != 0) return {false, describe("open", path, errno)};
  if (st.st_nlink == 0 || ::lstat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino) {
    close();
    return {true, {}};
  }
  if (st.st_nlink > 1) return {false, describe("open", path, reason::otherLinks)};
  // An empty file is left alone: on ext4 a truncation to zero makes the
  // close start writing the file back at once, which costs every run.
  if (named.st_size > 0 && ::ftruncate(fd, 0) != 0) return {false, describe("open", path, errno)};
  return {};
}

failure outputFile::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return describe("write", path_, errno);
    if (n == 0) return describe("write", path_, EIO);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// Whether name, itself and not through a link, is the open file fd.
bool namesHeldFile(int fd, const std::string& name) {
  struct stat held, named;
  return fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(name.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Gives the open file fd a new name. Linking the descriptor itself, not a
// path, is what makes the name this very file: once the file has lost every
// name it cannot get a new one (ENOENT). Unprivileged callers of older
// kernels may not link a descriptor directly, but may through /proc.
int linkDescriptor(int fd, const std::string& name) {
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != EPERM && errno != EINVAL && errno != EOPNOTSUPP) return errno;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace

failure outputFile::stage(const std::string& to) {
  const int fd = static_cast<int>(handle_);
  struct stat held;
  const failure replaced = describe("rename", path_ + " " + to, reason::replaced);
  if (handle_ < 0 || ::fstat(fd, &held) != 0 || held.st_nlink == 0) return replaced;
  // A name of this run's own in the same folder: the process id tells the
  // runs apart, and one left by a run that died with the same id is ours to drop.
  const std::size_t cut = path_.find_last_of('/');
  const std::string folder = cut == std::string::npos ? "" : path_.substr(0, cut + 1);
  const std::string name = folder + ".marvolan-" + std::to_string(::getpid()) + ".placing";
  int err = linkDescriptor(fd, name);
  if (err == EEXIST && ::unlink(name.c_str()) == 0) err = linkDescriptor(fd, name);
  if (err == 0) {
    staged_ = name;
    return {};
  }
  // Without /proc on an older kernel there is no way to name a descriptor:
  // fall back on the name, checked just before it is used.
  return namesHeldFile(fd, path_) ? failure{} : replaced;
}

placeResult outputFile::replace(const std::string& to) {
  // unlink removes a link itself, never what it leads to.
  ::unlink(to.c_str());
  return {false, renameOver(to)};
}

failure outputFile::renameOver(const std::string& to) {
  const std::string& from = staged_.empty() ? path_ : staged_;
  if (::rename(from.c_str(), to.c_str()) != 0) return describe("rename", path_ + " " + to, errno);
  // The run's temporary name goes too, but only while it still is this
  // file: a file someone put there since is theirs.
  if (!staged_.empty() && namesHeldFile(static_cast<int>(handle_), path_)) ::unlink(path_.c_str());
  staged_.clear();
  return {};
}

void outputFile::unstage() {
  if (!staged_.empty()) ::unlink(staged_.c_str());
  staged_.clear();
}

failure outputFile::confirmAt(const std::string& to) const {
  if (namesHeldFile(static_cast<int>(handle_), to)) return {};
  return describe("rename", path_ + " " + to, reason::notPlaced);
}

failure outputFile::close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return describe("close", path_, errno);
  return {};
}

fileStatus queryStatus(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode)};
}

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

namespace {

// mkdir with exactly mode, whatever the umask: a umask of 0777 would leave a
// folder that not even its owner can enter. Returns 0 or errno.
int makeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return errno;
  ::chmod(path.c_str(), mode);
  return 0;
}

}  // namespace

failure prepareReportDirectory(const std::string& directory) {
  // Parents are made only when they are missing: the usual run makes nothing.
  if (makeFolder(directory, 0700) == ENOENT) {
    for (std::size_t at = directory.find('/', 1); at != std::string::npos; at = directory.find('/', at + 1))
      makeFolder(directory.substr(0, at), 0755);
    makeFolder(directory, 0700);
  }
  struct stat st;
  // A folder that could not be made shows up as the claim's own failure.
  if (::lstat(directory.c_str(), &st) != 0) return {};
  const std::string folder = "the folder " + directory;
  if (!S_ISDIR(st.st_mode)) return {"", "", folder + " is not a real folder"};
  if (st.st_uid != ::geteuid()) return {"", "", folder + " belongs to another user"};
  if (st.st_mode & (S_IRWXG | S_IRWXO)) return {"", "", folder + " is open to other users"};
  return {};
}

unsigned streamsOnto(const std::string& path) {
  // Most runs write to a pipe, a terminal or /dev/null: only a stream that is
  // a regular file can be the report, and only then is the name looked at.
  struct stat streams[3];
  bool isFile[3] = {false, false, false}, any = false;
  for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd) {
    isFile[fd] = ::fstat(fd, &streams[fd]) == 0 && S_ISREG(streams[fd].st_mode);
    any = any || isFile[fd];
  }
  struct stat file;
  if (!any || ::stat(path.c_str(), &file) != 0) return 0;
  unsigned mask = 0;
  for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd)
    if (isFile[fd] && streams[fd].st_dev == file.st_dev && streams[fd].st_ino == file.st_ino) mask |= 1u << fd;
  return mask;
}

namespace {
unsigned silenced = 0;
}  // namespace

void silenceStreams(unsigned mask) { silenced |= mask; }

void writeStdout(std::string_view bytes) {
  if (!(silenced >> STDOUT_FILENO & 1)) writeAll(STDOUT_FILENO, bytes);
}
void writeStderr(std::string_view bytes) {
  if (!(silenced >> STDERR_FILENO & 1)) writeAll(STDERR_FILENO, bytes);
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
                               describe("open", "/dev/null", errno).text());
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
    silenced |= 1u << STDOUT_FILENO;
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
  std::string output;
};

finishedProgram runCollecting(const char* const* args) {
  finishedProgram done;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    done.err = {"pipe", "", std::strerror(errno)};
    return done;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, const_cast<char**>(args), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    done.err = {args[0], "", std::strerror(spawned)};
    return done;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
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
// exit code 1 for a cancel.
selection selectImages(const std::string& title, const std::string& filterName,
                       const std::vector<std::string>& patterns) {
  std::string filter = filterName + " |";
  for (const std::string& p : patterns) filter += " " + p;
  const std::string titleArg = "--title=" + title, filterArg = "--file-filter=" + filter;
  const char* args[] = {"zenity", "--file-selection", "--multiple", "--separator=\n",
                        titleArg.c_str(), filterArg.c_str(), nullptr};
  const finishedProgram run = runCollecting(args);
  selection s;
  s.result = selection::outcome::failed;
  if (run.err) {
    s.err = run.err;
  } else if (!WIFEXITED(run.status)) {
    s.err = {"zenity", "", "ended by a signal"};
  } else if (WEXITSTATUS(run.status) == 1) {
    s.result = selection::outcome::cancelled;
  } else if (WEXITSTATUS(run.status) != 0) {
    // posix_spawnp reports a missing program this way when the exec fails in the child.
    const int code = WEXITSTATUS(run.status);
    s.err = {"zenity", "", code == 127 ? "not found" : "exited with code " + std::to_string(code)};
  } else {
    s.result = selection::outcome::chosen;
    s.paths = nonEmptyLines(run.output);
  }
  return s;
}

}  // namespace platform
