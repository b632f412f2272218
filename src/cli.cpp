#include "cli.h"

#include <exception>
#include <new>

#include "platform/platform.h"
#include "report.h"
#include "text.h"

invocation parseArguments(const std::vector<std::string>& args,
                          const std::function<bool(const std::string&)>& exists) {
  if (args.empty()) return {invocation::action::dialog, {}};
  if (args[0] == "-a") {
    if (args.size() == 1) return {invocation::action::dialog, {}};
    return {invocation::action::images, {args.begin() + 1, args.end()}};
  }
  if (args[0] != "-b") return {invocation::action::images, args};
  if (args.size() == 1) return {invocation::action::usage, {}};
  if (args.size() == 2) return {invocation::action::images, {args[1]}};
  // A caller that did not quote a path with blanks hands it over in pieces; a
  // backslash join is tried first, and kept only when it names something.
  std::string candidate = args[1];
  for (std::size_t i = 2; i < args.size(); ++i) candidate += "\\" + args[i];
  if (exists(candidate)) return {invocation::action::images, {candidate}};
  return {invocation::action::images, {args.begin() + 1, args.end()}};
}

std::string checkPaths(const std::vector<std::string>& images) {
  for (const std::string& path : images) {
    if (!text::isValidUtf8(path)) return "Invalid UTF-8 path.";
    for (const char c : path) {
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\'')
        return "Path contains invalid control or quote characters: " + text::quote(path);
    }
  }
  return "";
}

std::string_view messagePrefix(exitCode code) {
  switch (code) {
    case exitCode::dialogFailed: return "Error opening file dialog: ";
    case exitCode::cannotCreateReport: return "Failed to create temp file: ";
    case exitCode::cannotPlaceReport: return "Failed to finalize output file: ";
    // Listed one by one rather than under a default, so that a compiler can warn when a new exit
    // code is added and not considered here.
    case exitCode::ok:
    case exitCode::usage:
    case exitCode::noImages:
    case exitCode::unfitPath:
    case exitCode::fault: break;
  }
  return "";
}

namespace {

// Meant for a failure only: whatever is not cannotCreate becomes cannotPlaceReport, so cannotWrite
// shares code 6 and a value meaning no failure would get it too. Both callers test failed() first.
exitCode codeOf(reportFailure failure) {
  return failure == reportFailure::cannotCreate ? exitCode::cannotCreateReport : exitCode::cannotPlaceReport;
}

}  // namespace

exitCode run(const std::vector<std::string>& args) {
  invocation call = parseArguments(args, [](const std::string& path) { return platform::queryStatus(path).found; });
  const reportPaths where = defaultReportPaths();
  if (const reportOutcome refused = refuseStreamsOntoReport(where); refused.failed())
    return fail(codeOf(refused.failure), refused.detail);
  platform::writeStdout("Marvolan v2.3 (Final Edition) - GeoTIFF, JPEG and PNG metadata reader\n");
  if (call.what == invocation::action::usage) {
    platform::writeStderr("Usage: marvolan.exe -b <imagefile>\n");
    return exitCode::usage;
  }
  if (call.what == invocation::action::dialog) {
    platform::selection chosen = platform::selectImages("Select one or more image files", "Images",
                                                        {"*.tif", "*.tiff", "*.jpg", "*.jpeg", "*.png"});
    if (chosen.result == platform::selection::outcome::failed) return fail(exitCode::dialogFailed, chosen.err.text());
    if (chosen.result == platform::selection::outcome::cancelled || chosen.paths.empty()) return exitCode::ok;
    call.images = std::move(chosen.paths);
  }
  if (call.images.empty()) return fail(exitCode::noImages, "No image files specified.");
  if (std::string err = checkPaths(call.images); !err.empty()) return fail(exitCode::unfitPath, err);
  if (const reportOutcome done = runReport(call.images, where); done.failed()) return fail(codeOf(done.failure), done.detail);
  return exitCode::ok;
}

exitCode fail(exitCode code, const std::string& detail) {
  // The prefix is made a std::string because + does not join a string_view to a literal. For
  // cannotCreateReport the line reads "Failed to create temp file: " and the detail after the
  // mark; for noImages the detail follows the mark directly.
  platform::writeStderr("\xE2\x9D\x8C " + std::string(messagePrefix(code)) + detail + "\n");
  return code;
}

int runGuarded(const std::function<exitCode()>& body) {
  // Destructors on the way here close the temporary report; it stays where it
  // is, and the final report is left as it was.
  std::string what;
  try {
    return static_cast<int>(body());
  } catch (const std::bad_alloc&) {
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown fault";
  }
  platform::writeStderr("Fatal panic recovered: " + what + "\n");
  return static_cast<int>(exitCode::fault);
}
