#include "runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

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

runResult runProgram(const std::vector<std::string>& argv, const runOptions& options,
                     const std::vector<std::string>& extraEnv) {
  char outName[] = "/tmp/marvolan-e2e-out-XXXXXX";
  char errName[] = "/tmp/marvolan-e2e-err-XXXXXX";
  const int outFd = mkstemp(outName), errFd = mkstemp(errName);
  int brokenPipe[2] = {-1, -1};
  if (options.brokenStdout && pipe(brokenPipe) == 0) close(brokenPipe[0]);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(options.brokenStdout ? brokenPipe[1] : outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    // The default action of SIGPIPE and SIGXFSZ is left to the program itself.
    signal(SIGPIPE, SIG_DFL);
    if (options.fileSizeLimit) {
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.addressSpaceLimit) {
      const struct rlimit limit = {options.addressSpaceLimit, options.addressSpaceLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.uid >= 0 && (setgid(static_cast<gid_t>(options.uid)) != 0 || setuid(static_cast<uid_t>(options.uid)) != 0))
      _exit(126);
    if (!options.path.empty()) setenv("PATH", options.path.c_str(), 1);
    for (const std::string& e : extraEnv) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (brokenPipe[1] >= 0) close(brokenPipe[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  runResult r;
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readFile(outName);
  r.err = readFile(errName);
  close(outFd);
  close(errFd);
  unlink(outName);
  unlink(errName);
  return r;
}

namespace {

class nativeRun final : public target {
 public:
  std::string name() const override { return "native"; }
  bool isWine() const override { return false; }
  runResult run(const std::vector<std::string>& args, const runOptions& options) const override {
    std::vector<std::string> argv = {MARVOLAN_NATIVE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, options);
  }
  fs::path reportDir() const override { return "/tmp"; }
  std::string reportDirName() const override { return "/tmp"; }
  std::string programPath(const fs::path& p) const override { return p.string(); }
};

class wineRun final : public target {
 public:
  explicit wineRun(std::string exe) : exe_(std::move(exe)) {}
  std::string name() const override { return "wine"; }
  bool isWine() const override { return true; }
  runResult run(const std::vector<std::string>& args, const runOptions& options) const override {
    std::vector<std::string> argv = {MARVOLAN_SOURCE_DIR "/scripts/wine-run", exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, options);
  }
  fs::path reportDir() const override { return prefix() / "drive_c" / "temp"; }
  std::string reportDirName() const override { return "C:\\temp"; }
  // Wine shows the whole Unix file system as drive Z.
  std::string programPath(const fs::path& p) const override {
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

std::shared_ptr<target> nativeTarget() { return std::make_shared<nativeRun>(); }

std::vector<std::shared_ptr<target>> availableTargets() {
  std::vector<std::shared_ptr<target>> all = {nativeTarget()};
  if (const char* exe = std::getenv("MARVOLAN_WIN_EXE"); exe && *exe) all.push_back(std::make_shared<wineRun>(exe));
  return all;
}
