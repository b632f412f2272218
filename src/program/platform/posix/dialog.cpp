// The dialog and the message box on POSIX systems: zenity's, run as a program
// of its own, so that no GUI library is ever loaded into the process.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "program/platform/platform.h"

extern char** environ;

namespace platform {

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
