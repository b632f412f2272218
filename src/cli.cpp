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

void run(const std::vector<std::string>& args) {
  invocation call = parseArguments(args, [](const std::string& path) { return platform::queryStatus(path).found; });
  const reportPaths where = defaultReportPaths();
  if (const reportOutcome refused = refuseStreamsOntoReport(where); refused.code != 0)
    fail(refused.message, refused.code);
  platform::writeStdout("Marvolan v2.3 (Final Edition) - GeoTIFF, JPEG and PNG metadata reader\n");
  if (call.what == invocation::action::usage) {
    platform::writeStderr("Usage: marvolan.exe -b <imagefile>\n");
    platform::exitProcess(2);
  }
  if (call.what == invocation::action::dialog) {
    platform::selection chosen = platform::selectImages("Select one or more image files", "Images",
                                                        {"*.tif", "*.tiff", "*.jpg", "*.jpeg", "*.png"});
    if (chosen.result == platform::selection::outcome::failed)
      fail("Error opening file dialog: " + chosen.err, 1);
    if (chosen.result == platform::selection::outcome::cancelled || chosen.paths.empty()) platform::exitProcess(0);
    call.images = std::move(chosen.paths);
  }
  if (call.images.empty()) fail("No image files specified.", 3);
  if (std::string err = checkPaths(call.images); !err.empty()) fail(err, 4);
  if (const reportOutcome done = runReport(call.images, where); done.code != 0) fail(done.message, done.code);
}

void fail(const std::string& message, int code) {
  platform::writeStderr("\xE2\x9D\x8C " + message + "\n");
  platform::exitProcess(code);
}

int runGuarded(const std::function<void()>& body) {
  // Destructors on the way here close the temporary report; it stays where it
  // is, and the final report is left as it was.
  std::string what;
  try {
    body();
    return 0;
  } catch (const std::bad_alloc&) {
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown fault";
  }
  platform::writeStderr("Fatal panic recovered: " + what + "\n");
  return 9;
}
