#include "report.h"

#include <array>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <string>

#include "platform/failure.h"
#include "platform/platform.h"
#include "writers.h"

namespace {

// The pieces of one report entry, in order: views of the path, the record and
// fixed texts, so a value of any size is never copied here.
struct entryLayout {
  std::array<std::string_view, 18> pieces;
  std::size_t count = 0;
  void add(std::initializer_list<std::string_view> more) {
    for (const std::string_view piece : more) pieces[count++] = piece;
  }
};

entryLayout layoutOf(const std::string& path, const imageMetadata* record) {
  entryLayout e;
  if (!record) {
    e.add({path, "\n? File not found\n"});
    return e;
  }
  // Labels padded to 30 characters, so every value starts in column 33.
  e.add({path, "\n", "Model Tie Point               : ", record->modelTiePoint, "\n",
         "Pixel Scale                   : ", record->pixelScale, "\n", "Image Width                   : ",
         record->imageWidth, "\n", "Image Height                  : ", record->imageHeight, "\n"});
  if (!record->errorText.empty()) e.add({"Error                         : ", record->errorText, "\n"});
  e.add({"\n"});
  return e;
}

}  // namespace

std::string writeEntry(byteWriter& report, std::string& joined, const std::string& path, const imageMetadata* record) {
  // What the chain does to a piece does not depend on where the piece ends,
  // so the small pieces go through as one write: the chain's work per write
  // is paid once per entry, not once per line.
  constexpr std::size_t aloneFrom = 4096;
  joined.clear();
  const entryLayout e = layoutOf(path, record);
  for (std::size_t k = 0; k < e.count; ++k) {
    const std::string_view piece = e.pieces[k];
    if (piece.size() < aloneFrom) {
      joined += piece;
      continue;
    }
    if (!joined.empty())
      if (writeResult w = report.write(joined); !w.err.empty()) return w.err;
    joined.clear();
    if (writeResult w = report.write(piece); !w.err.empty()) return w.err;
  }
  if (joined.empty()) return "";
  writeResult w = report.write(joined);
  return w.err;
}

std::string entryBytes(const std::string& path, const imageMetadata* record) {
  stringWriter bytes;
  windows1253Writer codePage(bytes);
  crlfWriter report(codePage);
  std::string joined;
  writeEntry(report, joined, path, record);
  return std::move(bytes.all);
}

std::string_view lastElement(std::string_view path) {
  const auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
  std::string_view rest = path;
  while (!rest.empty() && isSeparator(rest.back())) rest.remove_suffix(1);
  // A drive letter is no part of a name.
  if (rest.size() >= 2 && rest[1] == ':' && ((rest[0] | 0x20) >= 'a' && (rest[0] | 0x20) <= 'z')) rest.remove_prefix(2);
  const std::size_t at = rest.find_last_of("\\/");
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty() && !path.empty() && isSeparator(path.back())) return path.substr(path.size() - 1);
  return rest;
}

namespace {

// How long a run waits for another run to finish with the temporary file: a
// run holds it only for its own reading and a few seconds of placing.
constexpr std::chrono::seconds turnPatience{120};

reportOutcome cannotCreate(const std::string& err) { return {reportFailure::cannotCreate, err}; }
reportOutcome cannotFinalize(const std::string& err) { return {reportFailure::cannotPlace, err}; }

// Each entry through the chain, and a progress line for each image read.
// Lost bytes would make a short report look complete: the first failed write
// ends the run before anything is placed.
std::string writeEntries(const std::vector<std::string>& images, byteWriter& report) {
  std::string joined, progress;
  char total[24];
  const std::string_view totalText(total, std::to_chars(total, total + sizeof total, images.size()).ptr);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string& path = images[i];
    const platform::fileStatus status = platform::queryStatus(path);
    const bool found = status.found;
    imageMetadata record;
    if (found) record = extractMetadata(path, status);
    if (std::string err = writeEntry(report, joined, path, found ? &record : nullptr); !err.empty()) return err;
    if (found) {
      char number[24];
      progress.clear();
      progress.push_back('[');
      progress.append(number, std::to_chars(number, number + sizeof number, i + 1).ptr);
      progress.append("/").append(totalText).append("] Processed ").append(lastElement(path)).append("\n");
      platform::writeStdout(progress);
    }
  }
  return "";
}

}  // namespace

reportPaths defaultReportPaths() {
  const std::string directory = platform::reportDirectory();
  return {platform::joinPath(directory, "marvolanmetadata.tmp"), platform::joinPath(directory, "marvolanmetadata.txt"),
          directory};
}

reportPaths namedReportPaths(const std::string& report) { return {report + ".tmp", report, ""}; }

reportOutcome refuseStreamsOntoReport(const reportPaths& where) {
  for (const std::string& path : {where.temp, where.final}) {
    const unsigned onto = platform::streamsOnto(path);
    if (onto == 0) continue;
    platform::silenceStreams(onto);
    const char* which = onto & 2 ? "standard output" : "standard error";
    return cannotCreate(platform::describe("open", path, std::string(which) + " is this file").text());
  }
  return {};
}

reportOutcome placeReport(platform::outputFile& temp, const reportPaths& where) {
  if (const platform::failure f = temp.stage(where.final)) return cannotFinalize(f.text());
  // A reader may still hold the old report open, so remove and rename are
  // retried. The temporary file stays open meanwhile: it is what keeps the
  // next run waiting.
  platform::placeResult placed;
  for (int attempt = 0; attempt < 10; ++attempt) {
    placed = temp.replace(where.final);
    if (!placed.err || placed.refused) break;
    platform::sleepMilliseconds(200);
  }
  if (placed.err) {
    temp.unstage();
    return cannotFinalize(placed.err.text());
  }
  if (const platform::failure f = temp.confirmAt(where.final)) return cannotFinalize(f.text());
  temp.close();
  return {};
}

reportOutcome runReport(const std::vector<std::string>& images, const reportPaths& where) {
  if (!where.ownFolder.empty()) {
    if (const platform::failure f = platform::prepareReportDirectory(where.ownFolder))
      return cannotCreate(platform::describe("open", where.temp, f.reason).text());
  } else if (const platform::fileStatus there = platform::queryStatus(where.final); there.found && there.isFolder) {
    // A folder at the name a caller gave would only fail the rename, after
    // all the reading: a name that cannot serve is refused before anything is done.
    return cannotCreate(platform::describe("open", where.final, "the report name is a folder").text());
  }
  // Runs side by side take turns: the temporary file stays this run's from
  // here until its report is in place, so no other run can empty or refill it.
  platform::outputFile temp;
  if (const platform::failure f = platform::claimInTurn(temp, where.temp, turnPatience)) return cannotCreate(f.text());
  {
    bufferedFileWriter file(temp);
    windows1253Writer codePage(file);
    crlfWriter report(codePage);
    if (std::string err = writeEntries(images, report); !err.empty()) return cannotFinalize(err);
    if (std::string err = file.flush(); !err.empty()) return cannotFinalize(err);
  }
  if (reportOutcome placed = placeReport(temp, where); placed.failed()) return placed;
  std::string summary = "Metadata for " + std::to_string(images.size()) + " image(s) written to " + where.final;
  platform::writeStdout("\n\xE2\x9C\x85 " + summary + "\n");
  return {reportFailure::none, std::move(summary)};
}
