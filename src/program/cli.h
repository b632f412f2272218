// The driver: what the command line asks for, whether its paths are fit to
// use, the run itself, and the exit code each way it can end has.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"
#include "program/report.h"

/// What the arguments ask for.
struct invocation {
  enum class action { dialog, images, usage, help, version };
  action what = action::images;
  std::vector<std::string> images = {};
  std::string report = {};  // the report file named with -o; "" for the usual one
  std::string list = {};    // the file named with -l, whose lines are images before any on the command line
  std::string usage = {};   // for action::usage, the line that says how to call
  bool json = false;        // -j: the full report, as JSON
};

/// Takes -o and the report's name, then -l and a list file's name, when they
/// come first (-j, for the JSON report, before either, between them or after
/// them), then chooses the mode from the next argument. With a list,
/// the images are the list's and then any the arguments name; no dialog opens. exists answers the status query used when the
/// paths after -b may be one path split at its separators.
invocation parseArguments(const std::vector<std::string>& args,
                          const std::function<bool(const std::string&)>& exists);

/// The images a list file names, one a line (UTF-8; LF or CR LF; empty lines
/// and a byte-order mark are passed over), appended to images.
platform::failure readImageList(const std::string& list, std::vector<std::string>& images);

/// The first path that cannot be passed on, and why: not UTF-8, or holding a
/// control character or a quote.
struct unfitPath {
  enum class kind { none, notUtf8, forbiddenCharacter };
  kind what = kind::none;
  std::size_t index = 0;  // which path
  explicit operator bool() const { return what != kind::none; }
};
unfitPath findUnfitPath(const std::vector<std::string>& paths);

/// The failure message for the first unfit path, or "" when all are fit.
std::string checkPaths(const std::vector<std::string>& images);

/// What --help prints: how to call, and the exit codes.
std::string helpText();

/// Every way a run ends, as its exit code. Callers tell them apart by the code
/// alone, so each kind of failure has its own.
enum class exitCode : int {
  ok = 0,
  dialogFailed = 1,
  usage = 2,
  noImages = 3,
  unfitPath = 4,
  cannotCreateReport = 5,
  cannotPlaceReport = 6,
  fault = 9,
};

/// What the failure message of code starts with; "" where the detail says it all.
std::string_view messagePrefix(exitCode code);

/// What the person who picked the images is told at the end, in a message
/// box: in plain words what happened and, on a failure, what to do. Paths
/// stand as they are, never quoted.
struct personMessage {
  std::string text;
  bool isError = false;
};

/// How a run ended: its code and standard error's words for it (the detail
/// after the code's prefix), with what happened as values: the report run's
/// outcome, or which path was unfit.
struct ending {
  exitCode code = exitCode::ok;
  std::string detail;
  reportOutcome report = {};
  unfitPath unfit = {};
};

/// The message for a run that ended so, with the images the person picked and
/// the report's path.
personMessage forPerson(const ending& end, const std::vector<std::string>& picked, const std::string& report);

/// The whole run: banner, choice, checks, report. Returns how it ended; the
/// process itself is ended only by main.
exitCode run(const std::vector<std::string>& args);

/// Writes "❌ " with code's message (its prefix, then detail) to standard
/// error, and returns code for the run to end with at once.
exitCode fail(exitCode code, const std::string& detail);

/// Runs body under the last-resort handler and returns the exit code: body's,
/// or 9 after a "Fatal panic recovered" line when a fault escaped.
int runGuarded(const std::function<exitCode()>& body);
