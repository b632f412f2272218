#include "program/report.h"

#include <charconv>
#include <chrono>
#include <string>

#include "entry.h"
#include "jsonEntry.h"
#include "platform/failure.h"
#include "program/fileWriter.h"
#include "program/platform/platform.h"
#include "readers/metadata.h"
#include "version.h"
#include "writers.h"

bool readForReport(const std::string& path, depth wanted, bool bigTiff, imageReading& reading, bool structure) {
  if (!extractMetadata(path, wanted, reading, bigTiff, structure)) return false;
  if (!reading.fault.empty()) platform::writeStderr("Recovering from panic in extractMetadata: " + reading.fault + "\n");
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

reportOutcome failedWith(reportFailure kind, const platform::failure& f) {
  reportOutcome out;
  out.failure = kind;
  out.detail = f.text();
  out.what = f.what();
  out.cause = f.cause;
  out.keptAt = f.keptAt;
  return out;
}
reportOutcome cannotCreate(const platform::failure& f) { return failedWith(reportFailure::cannotCreate, f); }

// Counts an image into its group, keeping the first few names.
void tally(imageGroup& group, const std::string& path, readError why = readError::none, const std::string& reason = "") {
  if (group.count++ < 3) group.first.push_back({path, why, reason});
}

// Each image read as deep as its entry needs and its entry written by
// writeOne(index, path, found, reading), with a progress line for each image
// read. Lost bytes would make a short report look complete: the first failed
// write ends the run before anything is placed.
template <class entryWriter>
std::string writeEntries(const std::vector<std::string>& images, depth wanted, bool bigTiff, bool structure,
                         imageTally& seen,
                         entryWriter writeOne) {
  // Kept from image to image, so that their room is reused.
  std::string progress;
  imageReading reading;
  const imageMetadata& record = reading.record;
  char total[24];
  const std::string_view totalText(total, std::to_chars(total, total + sizeof total, images.size()).ptr);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string& path = images[i];
    const bool found = readForReport(path, wanted, bigTiff, reading, structure);
    if (std::string err = writeOne(i, path, found, reading); !err.empty()) return err;
    if (!found)
      tally(seen.missing, path);
    else if (!hasReader(path))
      tally(seen.otherType, path);
    else if (record.error == readError::fault)  // a fault the reader could not go past
      tally(seen.unreadable, path, readError::fault);
    else if (record.error != readError::none)
      tally(seen.unreadable, path, record.error, record.errorText);
    else {
      ++seen.read;
      seen.withoutGeoreferencing += record.modelTiePoint == notAvailable;
    }
    // Formatted into one kept buffer: the plain std::to_string concatenation
    // costs 507 instructions more per image (callgrind, 2,000 GeoTIFFs with
    // -o and standard output to a file: 8,838 against 9,345 per image).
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

platform::reportLocation usualReport(reportFormat format) {
  if (format == reportFormat::json)
    return {platform::joinPath(platform::reportDirectory(), "marvolanmetadata.json"), "marvolanmetadata.json.tmp", true};
  return {platform::joinPath(platform::reportDirectory(), "marvolanmetadata.txt"), "marvolanmetadata.tmp", true};
}

platform::reportLocation namedReport(const std::string& report) {
  if (report == "-") return {"-", "", false, true};
  return {report, "", false};
}

reportOutcome refuseStreamsOntoReport(const platform::reportLocation& where) {
  if (where.toStandardOutput) return {};
  std::vector<std::string> names = {where.final};
  if (!where.fixedTemp.empty()) names.insert(names.begin(), platform::joinPath(platform::reportDirectory(), where.fixedTemp));
  for (const std::string& path : names) {
    const platform::standardStreams onto = platform::streamsOnto(path);
    if (!onto.any()) continue;
    platform::silenceStreams(onto);
    const char* which = onto.output ? "standard output" : "standard error";
    return cannotCreate(platform::describe("open", path, std::string(which) + " is this file"));
  }
  return {};
}

namespace {

// The usual report: its entries through the chain to Windows-1253 with CR LF.
// A BigTIFF keeps the entry it has always had, which its callers rely on.
std::string writeText(const std::vector<std::string>& images, bufferedFileWriter& file, imageTally& seen) {
  windows1253Writer codePage(file);
  crlfWriter chain(codePage);
  std::string joined;
  return writeEntries(images, depth::texts, false, false, seen,
                      [&](std::size_t, const std::string& path, bool found, const imageReading& got) {
                        return writeEntry(chain, joined, path, found ? &got.record : nullptr);
                      });
}

// The JSON report: UTF-8 as it is, every image read with its georeferencing
// and its structure, a BigTIFF's too.
std::string writeJson(const std::vector<std::string>& images, bufferedFileWriter& file, imageTally& seen) {
  std::string entry = jsonOpening(MARVOLAN_LIBRARY_VERSION);
  std::string err = writeEntries(images, depth::worldFile, true, true, seen,
                                 [&](std::size_t i, const std::string& path, bool found, const imageReading& got) {
                                   appendJsonEntry(entry, i == 0, path, found, got);
                                   std::string failed = file.write(entry).err;
                                   entry.clear();
                                   return failed;
                                 });
  if (err.empty()) err = file.write(jsonClosing()).err;
  return err;
}

}  // namespace

reportOutcome runReport(const std::vector<std::string>& images, const platform::reportLocation& where,
                        reportFormat format) {
  // A name the caller gave must not cost them a file: it is checked before anything is read or written.
  if (!where.ownFolder && !where.toStandardOutput)
    if (const std::string unfit = platform::unfitReportName(where.final, images); !unfit.empty())
      return cannotCreate(platform::describe("open", where.final, unfit, platform::cause::notAFile));
  // A report sent to a closed standard output would reach no one, and the run would end as if it had.
  if (where.toStandardOutput && platform::standardOutputClosed())
    return cannotCreate(platform::describe("open", where.final, "standard output is closed"));
  // Runs of the usual report take turns on its temporary file; see reportFile.
  platform::reportFile report;
  if (const platform::failure f = report.open(where, turnPatience)) return cannotCreate(f);
  imageTally seen;
  {
    bufferedFileWriter file(report);
    std::string err = format == reportFormat::json ? writeJson(images, file, seen) : writeText(images, file, seen);
    if (err.empty()) err = file.flush();
    // A short report must not look complete, nor stay where a caller may take it for one.
    if (!err.empty()) {
      report.discard();
      reportOutcome unwritten;
      unwritten.failure = reportFailure::cannotWrite;
      unwritten.detail = err + "; the report was not complete and is removed";
      unwritten.what = err;
      return unwritten;
    }
  }
  // A reader may still hold the old report open: ten attempts, 200 ms apart.
  if (const platform::failure f = report.place(10, std::chrono::milliseconds(200)))
    return failedWith(reportFailure::cannotPlace, f);
  std::string summary = "Metadata for " + std::to_string(images.size()) + " image(s) written to " + where.final;
  platform::writeStdout("\n\xE2\x9C\x85 " + summary + "\n");
  reportOutcome done;
  done.detail = std::move(summary);
  done.images = std::move(seen);
  return done;
}
