/*
 * Turns the argument words into a run, and the way the run ends into an exit code. run parses the
 * arguments, checks the report and list names, gathers images from the command line, the list or
 * the dialog, and hands them to reportOn, which checks them and starts the report. What comes back
 * is an ending: finish makes it a line on standard error and a code, while picked images first go
 * through forPerson for a message box. Order matters: the report's name is checked before it is
 * looked up, and the streams are settled before the banner. runGuarded catches what is thrown.
 */
#include "program/cli.h"

#include <algorithm>
#include <span>

#include "program/platform/platform.h"
#include "readers/metadata.h"
#include "program/report.h"
#include "text.h"
#include "version.h"

namespace {

// Reads what is left once the options are off. A first word that is neither -a nor -b is already
// an image. -a alone opens the dialog, as no words at all do. exists is asked only when at least
// two words follow -b.
invocation chooseMode(std::span<const std::string> args, const std::function<bool(const std::string&)>& exists) {
  using action = invocation::action;
  if (args.empty()) return {action::dialog};
  if (args[0] == "-a") {
    if (args.size() == 1) return {action::dialog};
    return {action::images, {args.begin() + 1, args.end()}};
  }
  if (args[0] != "-b") return {action::images, {args.begin(), args.end()}};
  if (args.size() == 1) return {action::usage, {}, "", "", "Usage: marvolan.exe -b <imagefile>"};
  if (args.size() == 2) return {action::images, {args[1]}};
  // Several words after -b are first taken as the pieces of one path that was
  // split at its separators: joined with a backslash, they are the one image
  // when that names something. A blank is never put back.
  std::string candidate = args[1];
  // "-b C: maps a.tif" gives C:\maps\a.tif: one image if that exists, else the three images C:,
  // maps and a.tif.
  for (std::size_t i = 2; i < args.size(); ++i) candidate += "\\" + args[i];
  if (exists(candidate)) return {action::images, {candidate}};
  return {action::images, {args.begin() + 1, args.end()}};
}

}  // namespace

// Options are cut off the front of a view one after another, so their order is fixed: in "-l list
// -o r" the -o comes too late and is read as an image path. What remains goes to chooseMode.
invocation parseArguments(const std::vector<std::string>& args,
                          const std::function<bool(const std::string&)>& exists) {
  // -o and the report's name come before everything else; the rest is read
  // as it would be without them.
  // Alone, these ask about the program; anywhere else they are image paths, as ever.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return {invocation::action::help};
  if (args.size() == 1 && args[0] == "--version") return {invocation::action::version};
  std::span<const std::string> rest(args);
  std::string report, list;
  bool json = false;
  // Called at each of the three places where -j may stand. It takes one at most: in "-j -j a.tif"
  // the second stays in rest and becomes an image path.
  const auto takeJson = [&] {
    if (json || rest.empty() || rest[0] != "-j") return;
    json = true;
    rest = rest.subspan(1);
  };
  takeJson();
  if (!rest.empty() && rest[0] == "-o") {
    // An empty name is refused like a missing one, because "" in report stands for the usual
    // report.
    if (rest.size() < 2 || rest[1].empty())
      return {invocation::action::usage, {}, "", "", "Usage: marvolan.exe -o <reportfile> -b <imagefile>"};
    report = rest[1];
    rest = rest.subspan(2);
  }
  takeJson();
  if (!rest.empty() && rest[0] == "-l") {
    if (rest.size() < 2 || rest[1].empty())
      return {invocation::action::usage, {}, report, "", "Usage: marvolan.exe -l <listfile>"};
    list = rest[1];
    rest = rest.subspan(2);
  }
  takeJson();
  invocation call = chooseMode(rest, exists);
  call.report = report;
  call.list = list;
  // The list names images already: neither a dialog nor a lone -b is wanting.
  if (!list.empty() && call.what != invocation::action::images) call = {invocation::action::images, {}, report, list};
  // Set last, since the line above may have replaced the whole invocation.
  call.json = json;
  return call;
}

// The list's images go in front of those already there: a list of a and b with c on the command
// line gives a, b, c. When the read fails, images is left as it was.
platform::failure readImageList(const std::string& list, std::vector<std::string>& images) {
  std::string text;
  if (platform::failure f = platform::readWhole(list, text)) return f;
  std::string_view rest(text);
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  std::vector<std::string> named;
  while (!rest.empty()) {
    // Without a final newline find gives npos, which min turns into the end of the text. This also
    // keeps end + 1 below from wrapping round to zero.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // With the CR gone, an empty CR LF line counts as empty too. A line of spaces does not, and is
    // kept as a path.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) named.emplace_back(line);
  }
  images.insert(images.begin(), named.begin(), named.end());
  return {};
}

// Stops at the first unfit path. Encoding is tested before characters, so a path with both
// troubles is reported as notUtf8.
unfitPath findUnfitPath(const std::vector<std::string>& paths) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!text::isValidUtf8(paths[i])) return {unfitPath::kind::notUtf8, i};
    // The cast matters where char is signed: a byte such as 0xC3 would be negative, so below 0x20,
    // and an accented name would be refused.
    for (const char c : paths[i])
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\'') return {unfitPath::kind::forbiddenCharacter, i};
  }
  return {};
}

namespace {

// unfit.index counts into paths, so this must be the same vector that findUnfitPath was given.
std::string unfitPathMessage(const std::vector<std::string>& paths, const unfitPath& unfit) {
  switch (unfit.what) {
    case unfitPath::kind::notUtf8: return "Invalid UTF-8 path.";
    case unfitPath::kind::forbiddenCharacter:
      return "Path contains invalid control or quote characters: " + text::quote(paths[unfit.index]);
    case unfitPath::kind::none: break;
  }
  return "";
}

}  // namespace

std::string checkPaths(const std::vector<std::string>& images) { return unfitPathMessage(images, findUnfitPath(images)); }

// For --version run prints what stands before the first blank line, so the two version lines must
// stay first and together.
std::string helpText() {
  return "Marvolan v" MARVOLAN_PROGRAM_VERSION " (Final Edition) - GeoTIFF, JPEG and PNG metadata reader\n"
         "Library interface " MARVOLAN_LIBRARY_VERSION "\n"
         "\n"
         "Usage: marvolan [-j] [-o <report>] [-l <list>] [-b] <image>...\n"
         "       marvolan [-a]           pick the images in a dialog\n"
         "\n"
         "  -b <image>...  read these images (the usual call)\n"
         "  -o <report>    write the report to this file; - for standard output\n"
         "  -l <list>      read the images named in this file, one a line; - for standard input\n"
         "  -j             write the report as JSON, with the georeferencing\n"
         "  --help, -h     show this; --version: show the versions\n"
         "\n"
         "Exit codes:\n"
         "  0  the report is in place        4  a path holds a quote or a control character\n"
         "  1  the dialog could not open     5  the report could not be started\n"
         "  2  -b, -o or -l without a name   6  the report could not be written or put in place\n"
         "  3  no images, or no list         9  an unexpected fault\n";
}

// The prefixes end in a colon and a blank because fail puts the detail straight after them. With
// no default here, a compiler can warn when a new exitCode is not handled.
std::string_view messagePrefix(exitCode code) {
  switch (code) {
    case exitCode::dialogFailed: return "Error opening file dialog: ";
    case exitCode::cannotCreateReport: return "Failed to create temp file: ";
    case exitCode::cannotPlaceReport: return "Failed to finalize output file: ";
    case exitCode::ok:
    case exitCode::usage:
    case exitCode::noImages:
    case exitCode::unfitPath:
    case exitCode::fault: break;
  }
  return "";
}

namespace {

// For failed outcomes only: success has no answer here, so callers ask failed() first. A failed
// write shares code 6 with a report that could not be put in place.
exitCode codeOf(reportFailure failure) {
  return failure == reportFailure::cannotCreate ? exitCode::cannotCreateReport : exitCode::cannotPlaceReport;
}

}  // namespace

namespace {

// Both checks come before runReport, so one unfit path stops the run with no image read. The
// ending keeps the index and the outcome as values because forPerson chooses its words by them.
ending reportOn(const std::vector<std::string>& images, const platform::reportLocation& where, reportFormat format) {
  if (images.empty()) return {exitCode::noImages, "No image files specified."};
  if (const unfitPath unfit = findUnfitPath(images)) return {exitCode::unfitPath, unfitPathMessage(images, unfit), {}, unfit};
  reportOutcome done = runReport(images, where, format);
  const exitCode code = done.failed() ? codeOf(done.failure) : exitCode::ok;
  // Copied rather than moved, so that done enters the ending with its own detail still in it.
  std::string detail = done.detail;
  return {code, std::move(detail), std::move(done)};
}

exitCode finish(const ending& end) { return end.code == exitCode::ok ? end.code : fail(end.code, end.detail); }

}  // namespace

namespace {

// Why an image could not be read, in words for a person: the reader's words
// where they are plain enough, what they mean where they are not.
std::string whyUnread(const listedImage& image) {
  // An empty answer makes forPerson leave out the brackets after the path. The last four cases use
  // the reader's own reason.
  switch (image.why) {
    case readError::none: return "";
    case readError::bigTiff: return "a BigTIFF, a large-file TIFF, which only the JSON report reads";
    case readError::notAnImage: return "it is not an image of the kind its name says";
    case readError::cutShort: return "the file ends too soon; it may have been cut short";
    case readError::damaged: return "no image size was found in it: it is damaged, or not an image of the kind its name says";
    case readError::fault: return "the file is damaged";
    case readError::missing:
    case readError::denied:
    case readError::unsupported:
    case readError::system: break;
  }
  return image.reason;
}

}  // namespace

personMessage forPerson(const ending& end, const std::vector<std::string>& picked, const std::string& report) {
  const auto number = [](std::size_t n) { return std::to_string(n); };
  const reportOutcome& done = end.report;
  switch (end.code) {
    // A run is ok once its report is in place, even when no image could be read: the box then
    // shows an error while the exit code stays 0.
    case exitCode::ok: {
      const imageTally& images = done.images;
      const std::size_t total = picked.size();
      std::string text = images.read == 0 ? (total == 1 ? "The image could not be read.\n"
                                                          : "None of the " + number(total) + " images could be read.\n")
                                          : "Read " + number(images.read) + " of " + number(total) +
                                                (total == 1 ? " image.\n" : " images.\n");
      // A photo is read, yet places nothing: said apart, so no one takes it for placed.
      const std::size_t photos = images.withoutGeoreferencing;
      // With three images read, one photo gives "1 of them carries no" and three give "None of
      // them carries"; a single image read gives "It carries no".
      if (photos > 0)
        text += (photos == images.read ? std::string(photos == 1 ? "It carries no" : "None of them carries")
                                       : number(photos) + (photos == 1 ? " of them carries no" : " of them carry no")) +
                " georeferencing, only a size: JPEG and PNG photos never do, and a TIFF only when it is a GeoTIFF.\n";
      // count is the full number, while first may hold fewer paths: 12 counted and 10 held end in
      // "and 2 more".
      const auto list = [&](const char* heading, const imageGroup& group) {
        if (group.count == 0) return;
        text += std::string("\n") + heading + " (" + number(group.count) + "):\n";
        for (const listedImage& each : group.first) {
          const std::string why = whyUnread(each);
          text += "    " + each.path + (why.empty() ? "" : " (" + why + ")") + "\n";
        }
        if (group.count > group.first.size()) text += "    and " + number(group.count - group.first.size()) + " more\n";
      };
      list("Not found", images.missing);
      list("Could not be read", images.unreadable);
      list("Not a TIFF, JPEG or PNG image", images.otherType);
      text += "\nThe report" + std::string(images.read < total ? ", which says why for each image," : "") + " is in " +
              report + ".";
      return {text, images.read == 0};
    }
    case exitCode::dialogFailed:
      return {"The window for picking images could not be opened.\n\n" + end.detail, true};
    case exitCode::unfitPath: {
      // reportOn stops at the first unfit name before it reads anything, so the other picked
      // images went unread too.
      const std::string othersNotRead =
          picked.size() > 1 ? " None of the " + number(picked.size()) + " picked images was read." : "";
      if (end.unfit.what == unfitPath::kind::notUtf8)
        return {"The name of a picked file cannot be read as text. Rename the file, then pick it again." + othersNotRead,
                true};
      // The index is checked before use; an ending that does not match picked falls back to its
      // plain detail.
      if (end.unfit.index < picked.size())
        return {"This picked file cannot be read:\n\n    " + picked[end.unfit.index] +
                    "\n\nIts name holds an apostrophe ('), a double quote (\") or a control character, which the "
                    "report cannot carry. Rename the file without them, then pick it again." +
                    othersNotRead,
                true};
      return {end.detail, true};
    }
    case exitCode::cannotCreateReport: {
      // The general advice, replaced below when the cause tells who holds the files.
      std::string advice = "Check that the folder of " + report + " is there and that you may write in it, then try again.";
      if (done.cause == platform::cause::heldByRun)
        advice = "Another run of Marvolan is still writing its report: wait for it to end, then try again.";
      else if (done.cause == platform::cause::heldByProgram)
        advice = "Close the program that has the report's files open, then try again.";
      return {"The report " + report + " could not be started:\n\n    " + done.what + "\n\n" + advice, true};
    }
    case exitCode::cannotPlaceReport: {
      // Asked first because both failures share this exit code, and the text below speaks of a
      // complete report that only lacks its place.
      if (done.failure == reportFailure::cannotWrite)
        return {"The report could not be written:\n\n    " + done.what + "\n\nMake room on the disk, then run Marvolan again.",
                true};
      std::string text = "The new report could not be put in place of " + report + ":\n\n    " + done.what + "\n\n";
      if (done.cause == platform::cause::overtaken)
        text += "Another run put its report there at the same moment. Run Marvolan again if you need this one.";
      else if (done.cause == platform::cause::replaced)
        text += "Its unfinished file was removed or replaced by another program. Run Marvolan again.";
      else
        text += "If a program has the report open, close it, then run Marvolan again.";
      // Added only when a complete copy is left to point to; keptAt may be empty, as when the
      // temporary file was removed.
      if (!done.keptAt.empty()) text += " Until then the complete new report is in " + done.keptAt + ".";
      return {text, true};
    }
    case exitCode::noImages: return {"No image was picked.", true};
    case exitCode::usage:
    case exitCode::fault: break;
  }
  return {end.detail, true};
}

namespace {

// A person who picked the images in the dialog sees no console: the end of
// the run is shown to them in their words, and the error stream keeps its own.
exitCode finishForPerson(const ending& end, const std::vector<std::string>& picked, const std::string& report) {
  const personMessage shown = forPerson(end, picked, report);
  // Waits until the box is closed, so the line on standard error and the exit code come after it.
  platform::showMessage("Marvolan", shown.text, shown.isError);
  return finish(end);
}

}  // namespace

exitCode run(const std::vector<std::string>& args) {
  invocation call = parseArguments(args, [](const std::string& path) { return platform::queryStatus(path).found; });
  // Answered before the report's place is worked out, so neither banner nor report is involved.
  if (call.what == invocation::action::help || call.what == invocation::action::version) {
    const std::string text = helpText();
    // The + 1 keeps the first of the two newlines, which ends the second version line.
    platform::writeStdout(call.what == invocation::action::help ? text : text.substr(0, text.find("\n\n") + 1));
    return exitCode::ok;
  }
  const reportFormat format = call.json ? reportFormat::json : reportFormat::text;
  const platform::reportLocation where = call.report.empty() ? usualReport(format) : namedReport(call.report);
  // A report name the caller gave is checked as the images are, before it is
  // looked up and before anyone picks a file; the banner comes first all the same.
  const std::string unfitName = checkPaths({call.report});
  // An unfit name is not looked up; its message waits in unfitName until the banner is out. A
  // refusal here ends the run before the banner could be written into the report's own file.
  if (unfitName.empty())
    if (const reportOutcome refused = refuseStreamsOntoReport(where); refused.failed())
      return fail(codeOf(refused.failure), refused.detail);
  // The report itself goes to standard output: every line that would go there goes to standard error.
  if (where.toStandardOutput) platform::linesToStandardError();
  platform::writeStdout("Marvolan v" MARVOLAN_PROGRAM_VERSION " (Final Edition) - GeoTIFF, JPEG and PNG metadata reader\n");
  // A usage error goes before an unfit report name, and its line has neither the cross nor a
  // prefix.
  if (call.what == invocation::action::usage) {
    platform::writeStderr(call.usage + "\n");
    return exitCode::usage;
  }
  if (!unfitName.empty()) return fail(exitCode::unfitPath, unfitName);
  if (!call.list.empty()) {
    if (std::string err = checkPaths({call.list}); !err.empty()) return fail(exitCode::unfitPath, err);
    // Keeps the report from replacing the list it is made from. No images are passed because the
    // list is not read yet. "-" on either side is a stream, so there are no two files to compare.
    if (!call.report.empty() && !where.toStandardOutput && call.list != "-")
      if (const std::string unfit = platform::unfitReportName(call.report, {}, call.list); !unfit.empty())
        return fail(exitCode::cannotCreateReport, platform::describe("open", call.report, unfit).text());
    if (const platform::failure f = readImageList(call.list, call.images))
      return fail(exitCode::noImages, "Cannot read the image list: " + f.text());
  }
  // Images named in the arguments or the list end without a message box. A list with no names in
  // it gets here too, and reportOn answers noImages.
  if (call.what != invocation::action::dialog) return finish(reportOn(call.images, where, format));

  const platform::selection chosen = platform::selectImages("Select one or more image files", "Images",
                                                            {"*.tif", "*.tiff", "*.jpg", "*.jpeg", "*.png"});
  if (chosen.result == platform::selection::outcome::failed)
    return finishForPerson({exitCode::dialogFailed, chosen.err.text()}, {}, where.final);
  // Closing the dialog without a choice is no failure: the code is 0 and no report is started.
  if (chosen.result == platform::selection::outcome::cancelled || chosen.paths.empty()) return exitCode::ok;
  return finishForPerson(reportOn(chosen.paths, where, format), chosen.paths, where.final);
}

// Does not end the process itself: the caller must return the code it gets back.
exitCode fail(exitCode code, const std::string& detail) {
  platform::writeStderr("\xE2\x9D\x8C " + std::string(messagePrefix(code)) + detail + "\n");
  return code;
}

int runGuarded(const std::function<exitCode()>& body) {
  // Destructors on the way here close the temporary report; it stays where it
  // is, and the final report is left as it was.
  try {
    // The enumerators' numbers are the process's exit codes, passed on unchanged. main calls
    // startProcess inside body, so a fault there ends in code 9 as well.
    return static_cast<int>(body());
  } catch (...) {
    platform::writeStderr("Fatal panic recovered: " + currentFault() + "\n");
    return static_cast<int>(exitCode::fault);
  }
}
