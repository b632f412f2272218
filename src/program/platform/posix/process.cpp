// The process on POSIX systems: its standard streams, its start and its end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <stdexcept>

#include "program/platform/platform.h"
#include "platform/posix/system.h"

namespace platform {

namespace {

// Writes all of bytes to fd, going on after interruptions; failures end it quietly.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

using posix::describeErrno;

standardStreams streamsOnto(const std::string& path) {
  // Most runs write to a pipe, a terminal or /dev/null: only a stream that is
  // a regular file can be the report, and only then is the name looked at.
  struct stat out, err, file;
  const bool outIsFile = ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode);
  const bool errIsFile = ::fstat(STDERR_FILENO, &err) == 0 && S_ISREG(err.st_mode);
  if ((!outIsFile && !errIsFile) || ::stat(path.c_str(), &file) != 0) return {};
  return {outIsFile && posix::sameFile(out, file), errIsFile && posix::sameFile(err, file)};
}

namespace {
standardStreams silenced;
bool linesOnError = false;
bool outputClosed = false;
}  // namespace

void silenceStreams(const standardStreams& which) {
  silenced.output = silenced.output || which.output;
  silenced.error = silenced.error || which.error;
}

void linesToStandardError() { linesOnError = true; }

bool standardOutputClosed() { return outputClosed; }

void writeStdout(std::string_view bytes) {
  if (linesOnError)
    writeStderr(bytes);
  else if (!silenced.output)
    writeAll(STDOUT_FILENO, bytes);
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
    outputClosed = outputClosed || fd == STDOUT_FILENO;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0)
      throw std::runtime_error("standard stream " + std::to_string(fd) + " is closed: " +
                               posix::describeErrno("open", "/dev/null", errno).text());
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

failure readWhole(const std::string& path, std::string& out) {
  const bool standardInput = path == "-";
  const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return describeErrno("open", path, errno);
  struct closer {
    int fd;
    bool keep;
    ~closer() {
      if (!keep) ::close(fd);
    }
  } closeOnReturn{fd, standardInput};
  struct stat st;
  if (::fstat(fd, &st) != 0) return describeErrno("open", path, errno);
  if (!standardInput) {
    if (S_ISDIR(st.st_mode)) return describeErrno("read", path, EISDIR);
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode))
      return platform::describe("open", path, reason::notRegular, cause::notAFile);
  }
  out.clear();
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return describeErrno("read", path, errno);
    if (n == 0) return {};
    out.append(block, static_cast<std::size_t>(n));
  }
}

}  // namespace platform
