/*
 * Starts programs for the tests and gathers their exit code, output and running time. A target
 * puts its own program before the arguments and calls startProgram, which builds the command and
 * environment, spawns the child and hands its pid and two temporary output files to a
 * runningProgram. Its wait() reaps the child, reads both files and deletes them. The pid also
 * holds the state: above 0 for a child not yet waited for, 0 for one that could not be started, -1
 * once waited for or moved from.
 */
#include "e2e/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", the same as an empty one; a test that must tell them
// apart checks that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The clock starts here, right after the spawn, so the time taken and the five-minute limit count
// from the start of the program and not from the call of wait().
runningProgram::runningProgram(int pid, std::string outName, std::string errName)
    : pid_(pid), outName_(std::move(outName)), errName_(std::move(errName)), started_(std::chrono::steady_clock::now()) {}

// The source is left with -1, so its destructor neither waits for the child nor deletes the output
// files that now belong to the new object. Vectors of running programs rely on this when they
// grow.
runningProgram::runningProgram(runningProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), outName_(std::move(other.outName_)), errName_(std::move(other.errName_)),
      started_(other.started_) {}

// A program nobody waited for is waited for here, which may block until the limit; otherwise a
// zombie and two temporary files would stay behind. Pid 0 goes this way too, for the sake of its
// files.
runningProgram::~runningProgram() {
  if (pid_ >= 0) wait();
}

void runningProgram::signal(int number) const {
  // Pid 0 must not get through: kill(0, ...) signals the caller's whole process group, the test
  // itself included.
  if (pid_ > 0) kill(pid_, number);
}

runResult runningProgram::wait() {
  runResult r;
  // A second call finds -1 and gets an empty result with code -1, as the output files are already
  // gone.
  if (pid_ < 0) return r;
  int status = 127 << 8;  // what a program that could not be started ends with
  const auto limit = started_ + std::chrono::minutes(5);
  // A program that never started skips the loop and the kill, and its preset status is read below
  // as exit code 127.
  pid_t done = pid_ == 0 ? 1 : 0;
  // waitpid has no time limit of its own, so it is polled every 5 ms. If the limit passes first,
  // done is still 0 and the child is killed.
  while (pid_ > 0 && (done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    r.code = -1;
  } else {
    // A child ended by SIGKILL from a test gives 128 + 9 = 137. Real codes are never negative,
    // which keeps -1 free for the time limit.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // From here on the destructor does nothing and signal() cannot reach a process that has been
  // given the same pid since.
  pid_ = -1;
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  // This is empty when the options sent standard output to a pipe or to another file.
  r.out = readFile(outName_);
  r.err = readFile(errName_);
  if (r.code == -1) r.err += "[test runner: no end after five minutes, killed]";
  unlink(outName_.c_str());
  unlink(errName_.c_str());
  return r;
}

namespace {

// The folder in place of /tmp where the tests' program makes its report
// folders: one for each test process, open to every user as /tmp is, and
// removed with what is in it when the process ends (by the process that made
// it, not a child of it).
class testsSharedFolder {
 public:
  testsSharedFolder() : owner_(getpid()) {
    char made[] = "/tmp/marvolan-tests-XXXXXX";
    if (!mkdtemp(made)) throw std::runtime_error("mkdtemp failed");
    path_ = made;
    // mkdtemp makes the folder for its owner alone, so runs under another uid could not enter it
    // before this.
    fs::permissions(path_, fs::perms::all | fs::perms::sticky_bit);
  }
  ~testsSharedFolder() {
    // With an error code remove_all reports failures without throwing; an exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    if (getpid() == owner_) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  pid_t owner_;
  fs::path path_;
};

}  // namespace

fs::path testsTemporaryFolder() {
  // Made on the first call, even if several threads make it at once, and removed at normal process
  // exit.
  static const testsSharedFolder folder;
  return folder.path();
}

runningProgram startProgram(const std::vector<std::string>& argv, const runOptions& options,
                            const std::vector<std::string>& extraEnv) {
  // Everything the child needs is made here: posix_spawn runs no code of ours
  // in it, which is the only safe way in a process with threads. Limits and
  // the user change come from util-linux's prlimit and setpriv.
  std::vector<std::string> command;
  // Each wrapper replaces itself with the next, so the pid stays that of the program in the end.
  // With all options set the order is prlimit, sh, setpriv, program: limits and umask are set
  // before the user changes.
  if (options.fileSizeLimit || options.addressSpaceLimit) {
    command.push_back("prlimit");
    if (options.fileSizeLimit) command.push_back("--fsize=" + std::to_string(options.fileSizeLimit));
    if (options.addressSpaceLimit) command.push_back("--as=" + std::to_string(options.addressSpaceLimit));
  }
  if (options.umask >= 0) {
    char mask[16];
    std::snprintf(mask, sizeof mask, "%04o", options.umask);
    // sh takes the first word after the script as $0 and the others as "$@", so the command passes
    // through with its arguments unsplit.
    command.insert(command.end(), {"sh", "-c", std::string("umask ") + mask + " && exec \"$0\" \"$@\""});
  }
  if (options.uid >= 0) {
    const std::string id = std::to_string(options.uid);
    command.insert(command.end(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These pointers lead into the strings of command, which must not change or go away before the
  // spawn.
  for (std::string& a : command) args.push_back(a.data());
  args.push_back(nullptr);

  // Every program started here that reads it makes its usual report in the
  // test's own folder; the shipped program ignores it (seams_e2e_test.cpp).
  std::vector<std::string> changed = options.env;
  if (!options.path.empty()) changed.push_back("PATH=" + options.path);
  // Names are compared up to the '='. An entry "HOME" without one therefore hides the inherited
  // HOME=..., and as the loop below copies only entries with '=', the variable is gone for the
  // child.
  const auto isChanged = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string& c : changed)
      if (std::string_view(c).substr(0, c.find('=')) == name) return true;
    return false;
  };
  // A test that names this variable itself keeps its own choice; otherwise an inherited value is
  // replaced as well.
  if (!isChanged("MARVOLAN_TEST_TMP")) changed.push_back("MARVOLAN_TEST_TMP=" + testsTemporaryFolder().string());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!isChanged(*e)) env.emplace_back(*e);
  for (const std::string& c : changed)
    if (c.find('=') != std::string::npos) env.push_back(c);
  // These are added without taking out an entry of the same name, so they suit names not set
  // elsewhere, such as a marker for a test's own runs.
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  char outName[] = "/tmp/marvolan-e2e-out-XXXXXX";
  char errName[] = "/tmp/marvolan-e2e-err-XXXXXX";
  const int outFd = mkstemp(outName), errFd = mkstemp(errName);
  int stdoutPipe[2] = {-1, -1};
  // With the read end closed before the start, the program's first write already meets a broken
  // pipe.
  if (options.brokenStdout && pipe(stdoutPipe) == 0) close(stdoutPipe[0]);
  // Close-on-exec keeps the read end out of the child, which would otherwise count as a reader of
  // its own pipe. The copy made by dup2 as descriptor 1 does not inherit the flag.
  if (options.heldStdout && pipe2(stdoutPipe, O_CLOEXEC) == 0) {
    // The smallest pipe there is: a program that is not read from waits soon.
    fcntl(stdoutPipe[1], F_SETPIPE_SZ, 4096);
    *options.heldStdout = stdoutPipe[0];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                   options.stdinFile.empty() ? "/dev/null" : options.stdinFile.c_str(), O_RDONLY, 0);
  // The child carries out these actions in the order they are added, so a file named in the
  // options replaces this choice, and the closing of streams comes last and wins over both.
  posix_spawn_file_actions_adddup2(&actions, stdoutPipe[1] >= 0 ? stdoutPipe[1] : outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  if (!options.stdoutFile.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutFile.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!options.stderrFile.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrFile.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  // The shift binds tighter than the &: closedStreams 5 closes descriptors 0 and 2.
  for (int fd = 0; fd <= 2; ++fd)
    if (options.closedStreams >> fd & 1) posix_spawn_file_actions_addclose(&actions, fd);
  // The program decides for itself what SIGPIPE and SIGXFSZ do.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags the two signal sets are ignored, and the child would inherit the test
  // process's blocked signals and any ignored SIGPIPE or SIGXFSZ.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  const int spawned = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(outFd);
  close(errFd);
  // Were this write end kept open here, a test reading the held pipe would never see its end.
  if (stdoutPipe[1] >= 0) close(stdoutPipe[1]);
  if (spawned != 0) {
    // The message goes to the file for standard error, so wait() returns it in err together with
    // code 127.
    writeFile(errName, std::string("[test runner: cannot start ") + args[0] + ": " + std::strerror(spawned) + "]");
    pid = 0;
  }
  return runningProgram(pid, outName, errName);
}

namespace {

class nativeRun final : public target {
 public:
  std::string name() const override { return "native"; }
  bool isWine() const override { return false; }
  runningProgram start(const std::vector<std::string>& args, const runOptions& options) const override {
    std::vector<std::string> argv = {MARVOLAN_NATIVE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return startProgram(argv, options);
  }
  // The folder depends on the effective user, so a test that runs the program under another uid
  // must ask nativeReportDir for that uid.
  fs::path reportDir() const override { return nativeReportDir(geteuid()); }
  std::string reportDirName() const override { return reportDir().string(); }
  std::string programPath(const fs::path& p) const override { return p.string(); }
};

class wineRun final : public target {
 public:
  explicit wineRun(std::string exe) : exe_(std::move(exe)) {}
  std::string name() const override { return "wine"; }
  bool isWine() const override { return true; }
  runningProgram start(const std::vector<std::string>& args, const runOptions& options) const override {
    std::vector<std::string> argv = {MARVOLAN_SOURCE_DIR "/scripts/wine-run", exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    return startProgram(argv, options);
  }
  fs::path reportDir() const override { return prefix() / "drive_c" / "temp"; }
  std::string reportDirName() const override { return "C:\\temp"; }
  // Wine shows the whole Unix file system as drive Z.
  std::string programPath(const fs::path& p) const override {
    // The path is made absolute first because drive Z begins at the root: /tmp/x/a.tif becomes
    // Z:\tmp\x\a.tif.
    std::string s = "Z:" + fs::absolute(p).string();
    for (char& c : s)
      if (c == '/') c = '\\';
    return s;
  }
  static fs::path prefix() {
    const char* p = std::getenv("WINEPREFIX");
    return p ? fs::path(p) : fs::path(MARVOLAN_SOURCE_DIR) / "build" / "wineprefix";
  }

 private:
  std::string exe_;
};

}  // namespace

fs::path nativeReportDir(unsigned uid) { return testsTemporaryFolder() / ("marvolan-" + std::to_string(uid)); }

std::shared_ptr<target> nativeTarget() { return std::make_shared<nativeRun>(); }

std::string windowsProgram(const std::string& name) {
  const std::string folder = MARVOLAN_WIN_BUILD_DIR;
  return folder.empty() ? "" : folder + "/" + name;
}

std::vector<std::shared_ptr<target>> availableTargets() {
  std::vector<std::shared_ptr<target>> all = {nativeTarget()};
  if (const std::string exe = windowsProgram("marvolan.exe"); !exe.empty()) all.push_back(std::make_shared<wineRun>(exe));
  return all;
}

std::string notInstalled(const std::vector<std::string>& needs) {
  std::vector<std::string> command = {MARVOLAN_SOURCE_DIR "/tests/support/needs"};
  command.insert(command.end(), needs.begin(), needs.end());
  const runResult r = runProgram(command, {});
  // "SKIP: not installed: ...", said without the word ctest's wrapped tests print.
  if (r.code == 77) return r.out.substr(6, r.out.find_last_not_of('\n') - 5);
  if (r.code != 0) ADD_FAILURE() << r.out << r.err;
  return "";
}
