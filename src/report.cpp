#include "report.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "entry.h"
#include "marvolan.h"
#include "platform/failure.h"
#include "platform/platform.h"
#include "writers.h"

bool extractMetadata(const std::string& path, imageMetadata& record) {
  marvolan_record* read = nullptr;
  // A fault inside a reader comes back in the record. What the library itself
  // fails at is no image's fault, and ends the run as any such fault does:
  // memory for the record, or a path it refuses (none does: every path was
  // checked as UTF-8 before the run began).
  switch (marvolan_read_file_texts(path.c_str(), &read)) {
    case MARVOLAN_OK: break;
    case MARVOLAN_OUT_OF_MEMORY: throw std::bad_alloc();
    default: throw std::invalid_argument("the library refused the path " + path);
  }
  const std::unique_ptr<marvolan_record, void (*)(marvolan_record*)> held(read, marvolan_free_record);
  if (!marvolan_found(read)) return false;
  if (const std::string_view fault = marvolan_fault(read); !fault.empty())
    platform::writeStderr("Recovering from panic in extractMetadata: " + std::string(fault) + "\n");
  record.modelTiePoint.assign(marvolan_text(read, MARVOLAN_TIE_POINT));
  record.pixelScale.assign(marvolan_text(read, MARVOLAN_PIXEL_SCALE));
  record.imageWidth.assign(marvolan_text(read, MARVOLAN_WIDTH));
  record.imageHeight.assign(marvolan_text(read, MARVOLAN_HEIGHT));
  record.errorText.assign(marvolan_text(read, MARVOLAN_ERROR));
  return true;
}

std::string_view lastElement(std::string_view path) {
  const auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
  std::string_view rest = path;
  while (!rest.empty() && isSeparator(rest.back())) rest.remove_suffix(1);
  // A drive letter is no part of a name.
  if (rest.size() >= 2 && rest[1] == ':' && ((rest[0] | 0x20) >= 'a' && (rest[0] | 0x20) <= 'z')) rest.remove_prefix(2);
  std::size_t at = rest.size();
  while (at > 0 && !isSeparator(rest[at - 1])) --at;
  rest.remove_prefix(at);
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
  // Kept from image to image, so that their room is reused.
  std::string joined, progress;
  imageMetadata record;
  char total[24];
  const std::string_view totalText(total, std::to_chars(total, total + sizeof total, images.size()).ptr);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string& path = images[i];
    const bool found = extractMetadata(path, record);
    if (std::string err = writeEntry(report, joined, path, found ? &record : nullptr); !err.empty()) return err;
    // The room of a rare huge value is not kept for the rest of the run.
    if (record.modelTiePoint.capacity() + record.pixelScale.capacity() + record.errorText.capacity() > 64 * 1024)
      record = imageMetadata{};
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
