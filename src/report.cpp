#include "report.h"

#include <string>

#include "platform/failure.h"
#include "platform/platform.h"
#include "writers.h"

std::vector<std::string_view> entryPieces(const std::string& path, const imageMetadata* record) {
  if (!record) return {path, "\n? File not found\n"};
  // Labels padded to 30 characters, so every value starts in column 33.
  std::vector<std::string_view> pieces = {path,
                                          "\n",
                                          "Model Tie Point               : ",
                                          record->modelTiePoint,
                                          "\n",
                                          "Pixel Scale                   : ",
                                          record->pixelScale,
                                          "\n",
                                          "Image Width                   : ",
                                          record->imageWidth,
                                          "\n",
                                          "Image Height                  : ",
                                          record->imageHeight,
                                          "\n"};
  if (!record->errorText.empty())
    pieces.insert(pieces.end(), {"Error                         : ", record->errorText, "\n"});
  pieces.push_back("\n");
  return pieces;
}

std::string lastElement(std::string_view path) {
  const auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
  std::string_view rest = path;
  while (!rest.empty() && isSeparator(rest.back())) rest.remove_suffix(1);
  // A drive letter is no part of a name.
  if (rest.size() >= 2 && rest[1] == ':' && ((rest[0] | 0x20) >= 'a' && (rest[0] | 0x20) <= 'z')) rest.remove_prefix(2);
  const std::size_t at = rest.find_last_of("\\/");
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty() && !path.empty() && isSeparator(path.back())) return std::string(1, path.back());
  return std::string(rest);
}

reportOutcome runReport(const std::vector<std::string>& images) {
  const std::string directory = platform::reportDirectory();
  const std::string tempPath = platform::joinPath(directory, "marvolanmetadata.tmp");
  const std::string finalPath = platform::joinPath(directory, "marvolanmetadata.txt");
  const auto cannotCreate = [](const std::string& err) { return reportOutcome{5, "Failed to create temp file: " + err}; };
  const auto cannotFinalize = [](const std::string& err) {
    return reportOutcome{6, "Failed to finalize output file: " + err};
  };

  if (std::string why = platform::prepareReportDirectory(directory); !why.empty())
    return cannotCreate(platform::describe("open", tempPath, why));
  // Runs side by side take turns: the temporary file stays this run's from
  // here until its report is in place, so no other run can empty or refill it.
  platform::outputFile temp;
  if (std::string err = platform::claimInTurn(temp, tempPath, turnPatience); !err.empty()) return cannotCreate(err);
  bufferedFileWriter file(temp);
  windows1253Writer codePage(file);
  crlfWriter report(codePage);

  const std::string total = std::to_string(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string& path = images[i];
    const platform::fileStatus status = platform::queryStatus(path);
    const bool found = status.found;
    imageMetadata record;
    if (found) record = extractMetadata(path, status);
    // Lost bytes would make a short report look complete: stop before placing it.
    for (const std::string_view piece : entryPieces(path, found ? &record : nullptr))
      if (const writeResult w = report.write(piece); !w.err.empty()) return cannotFinalize(w.err);
    if (found) {
      std::string progress = "[";
      progress += std::to_string(i + 1) + "/" + total + "] Processed " + lastElement(path) + "\n";
      platform::writeStdout(progress);
    }
  }
  if (std::string err = file.flush(); !err.empty()) return cannotFinalize(err);

  // A reader may still hold the old report open, so remove and rename are
  // retried. The temporary file stays open meanwhile: it is what keeps the
  // next run waiting. Before the old report goes, the temporary name must
  // still be this run's file: someone may have removed it while the run was
  // held, and another run may be filling a new one there.
  std::string err;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (std::string why = temp.stillNamed(); !why.empty())
      return cannotFinalize(platform::describe("rename", tempPath + " " + finalPath, why));
    platform::removeFile(finalPath);
    err = temp.renameTo(finalPath);
    if (err.empty()) break;
    platform::sleepMilliseconds(200);
  }
  if (!err.empty()) return cannotFinalize(err);
  temp.close();

  platform::writeStdout("\n\xE2\x9C\x85 Metadata for " + total + " image(s) written to " + finalPath + "\n");
  return {};
}
