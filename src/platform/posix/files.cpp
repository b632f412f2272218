// Input files and status queries on POSIX systems: all the library asks of the system.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/failure.h"
#include "platform/platform.h"
#include "platform/posix/system.h"

namespace platform {

namespace posix {

failure describeErrno(std::string_view verb, const std::string& path, int err) {
  const cause why = err == ENOENT || err == ENOTDIR ? cause::missing
                    : err == EACCES || err == EPERM ? cause::denied
                    : err == EISDIR                 ? cause::notAFile
                                                    : cause::other;
  return platform::describe(verb, path, std::strerror(err), why);
}

}  // namespace posix

using posix::describeErrno;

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

fileStatus queryStatus(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode)};
}

bool namesDifferByCase() { return true; }

}  // namespace platform
