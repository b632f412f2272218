// The command line: which images to read, and whether their paths are fit to use.
#pragma once

#include <functional>
#include <string>
#include <vector>

/// What the arguments ask for.
struct invocation {
  enum class action { dialog, images, usage };
  action what = action::images;
  std::vector<std::string> images;
};

/// Chooses the mode from the first argument. exists answers the status query
/// used when the paths after -b may be one path split at its backslashes.
invocation parseArguments(const std::vector<std::string>& args,
                          const std::function<bool(const std::string&)>& exists);

/// The failure message for the first unfit path, or "" when all are fit.
std::string checkPaths(const std::vector<std::string>& images);

/// The whole run: banner, choice, checks, report. Ends through fail() on failure.
void run(const std::vector<std::string>& args);

/// Writes "❌ message" to standard error and ends the process with code at once.
[[noreturn]] void fail(const std::string& message, int code);

/// Runs body under the last-resort handler and returns the exit code: 0, or 9
/// after a "Fatal panic recovered" line when a fault escaped.
int runGuarded(const std::function<void()>& body);
