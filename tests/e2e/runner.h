// Runs the real program as a caller does: the native build directly, the
// Windows build under Wine. Output goes to files, never pipes (Wine's helper
// processes would keep a pipe open).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

struct runResult {
  int code = -1;
  std::string out, err;
  std::chrono::milliseconds took{0};
};

struct runOptions {
  std::uint64_t fileSizeLimit = 0;     // bytes; 0 for none (native only)
  bool brokenStdout = false;           // standard output is a pipe nobody reads
  int* heldStdout = nullptr;           // standard output is a 4 KiB pipe; its read end is put here for the test to read
  unsigned closedStreams = 0;          // bit n set: descriptor n (0 to 2) is closed
  std::string path;                    // PATH for the program; empty keeps ours
  int uid = -1;                        // run as this user (when we are root)
  std::uint64_t addressSpaceLimit = 0; // bytes; 0 for none (native only)
  std::string stdinFile;               // standard input reads this file instead of /dev/null
  std::string stdoutFile;              // standard output appends to this file instead of the runner's
  std::string stderrFile;              // standard error likewise
  int umask = -1;                      // the program starts with this umask
  std::vector<std::string> env;        // "NAME=value" sets a variable, "NAME" alone takes it away
};

/// A program started and not yet waited for.
class runningProgram {
 public:
  runningProgram(int pid, std::string outName, std::string errName);
  runningProgram(runningProgram&& other) noexcept;
  runningProgram(const runningProgram&) = delete;
  ~runningProgram();
  /// Waits for the end, at most five minutes (then it is killed and code is -1).
  runResult wait();
  /// Sends a signal, as someone ending the run would.
  void signal(int number) const;

 private:
  int pid_;
  std::string outName_, errName_;
  std::chrono::steady_clock::time_point started_;
};

class target {
 public:
  virtual ~target() = default;
  virtual std::string name() const = 0;
  virtual bool isWine() const = 0;
  virtual runningProgram start(const std::vector<std::string>& args, const runOptions& options = {}) const = 0;
  runResult run(const std::vector<std::string>& args, const runOptions& options = {}) const {
    return start(args, options).wait();
  }
  /// The folder the program writes its report to, as this machine sees it.
  virtual std::filesystem::path reportDir() const = 0;
  /// The report folder as the program names it in its messages.
  virtual std::string reportDirName() const = 0;
  /// A path of this machine as the program is given it.
  virtual std::string programPath(const std::filesystem::path& p) const = 0;

  std::filesystem::path finalReport() const { return reportDir() / "marvolanmetadata.txt"; }
  std::filesystem::path tempReport() const { return reportDir() / "marvolanmetadata.tmp"; }
  std::string finalName() const { return reportDirName() + separator() + "marvolanmetadata.txt"; }
  std::string tempName() const { return reportDirName() + separator() + "marvolanmetadata.tmp"; }
  std::string separator() const { return isWine() ? "\\" : "/"; }
};

/// What a parameterised case prints for its build: its name.
inline void PrintTo(const std::shared_ptr<target>& t, std::ostream* os) { *os << (t ? t->name() : "none"); }

/// The folder the tests' program makes its report folders in, in place of
/// /tmp: the test process's own, open to every user as /tmp is.
std::filesystem::path testsTemporaryFolder();
/// The native build's report folder for a user, in that folder.
std::filesystem::path nativeReportDir(unsigned uid);

/// A program of the Windows build (a path inside its build folder), or "" when
/// there is no Windows build.
std::string windowsProgram(const std::string& name);

/// The targets this build can run: native always, Wine when MARVOLAN_WIN_EXE is set.
std::vector<std::shared_ptr<target>> availableTargets();
std::shared_ptr<target> nativeTarget();

/// Starts argv[0] with the rest, output to files.
runningProgram startProgram(const std::vector<std::string>& argv, const runOptions& options,
                            const std::vector<std::string>& extraEnv = {});
/// Runs argv[0] with the rest, output to files; the exit code, or 128 + signal.
inline runResult runProgram(const std::vector<std::string>& argv, const runOptions& options,
                            const std::vector<std::string>& extraEnv = {}) {
  return startProgram(argv, options, extraEnv).wait();
}

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& bytes);

/// What tests/support/needs finds missing of needs (each "<Debian
/// package>:<program>" or "<Debian package>:python:<module>"), in words, for
/// the test to skip that part by and say why; "" when all is installed. Where
/// the run must have everything (scripts/test) a missing need is the test's
/// failure, and "" is returned so that the test goes on to meet it.
std::string notInstalled(const std::vector<std::string>& needs);
