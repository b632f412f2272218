#include "report.h"

#include <algorithm>
#include <string>

#include "cli.h"
#include "text.h"

writeResult crlfWriter::write(std::string_view bytes) {
  if (bytes.find('\n') == std::string_view::npos) return w.write(bytes);
  std::string expanded;
  expanded.reserve(bytes.size() + 16);
  for (std::size_t at = 0;;) {
    const std::size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) {
      expanded.append(bytes.substr(at));
      break;
    }
    expanded.append(bytes.substr(at, lf - at)).append("\r\n");
    at = lf + 1;
  }
  return w.write(expanded);
}

writeResult windows1253Writer::write(std::string_view bytes) {
  const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const writeResult r = ascii ? w.write(bytes) : w.write(text::toWindows1253(bytes));
  return r.err.empty() ? writeResult{bytes.size(), ""} : writeResult{0, r.err};
}

writeResult bufferedFileWriter::write(std::string_view bytes) {
  constexpr std::size_t blockSize = 64 * 1024;
  if (!err_.empty()) return {0, err_};
  if (bytes.size() >= blockSize) {
    if (flush().empty()) err_ = file_.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return err_.empty() ? writeResult{bytes.size(), ""} : writeResult{0, err_};
  }
  buffer_.append(bytes);
  if (buffer_.size() >= blockSize) flush();
  return err_.empty() ? writeResult{bytes.size(), ""} : writeResult{0, err_};
}

bufferedFileWriter::~bufferedFileWriter() {
  // Best effort on the way out of a fault: a failure has nowhere to go.
  try {
    flush();
  } catch (...) {
  }
}

const std::string& bufferedFileWriter::flush() {
  if (err_.empty() && !buffer_.empty()) {
    err_ = file_.write({reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size()});
    buffer_.clear();
  }
  return err_;
}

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

std::string claimInTurn(platform::outputFile& file, const std::string& path, std::chrono::milliseconds patience) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const platform::claimResult got = file.claim(path);
    if (!got.busy) return got.err;
    if (std::chrono::steady_clock::now() >= giveUp)
      return "open " + path + ": another run has held it for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count()) + " s";
    platform::sleepMilliseconds(20);
  }
}

void runReport(const std::vector<std::string>& images) {
  const std::string directory = platform::reportDirectory();
  const std::string tempPath = platform::joinPath(directory, "marvolanmetadata.tmp");
  const std::string finalPath = platform::joinPath(directory, "marvolanmetadata.txt");

  platform::makeDirectories(directory);
  // Runs side by side take turns: the temporary file stays this run's from
  // here until its report is in place, so no other run can empty or refill it.
  platform::outputFile temp;
  if (std::string err = claimInTurn(temp, tempPath, turnPatience); !err.empty())
    fail("Failed to create temp file: " + err, 5);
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
      if (const writeResult w = report.write(piece); !w.err.empty()) fail("Failed to finalize output file: " + w.err, 6);
    if (found) {
      std::string progress = "[";
      progress += std::to_string(i + 1) + "/" + total + "] Processed " + lastElement(path) + "\n";
      platform::writeStdout(progress);
    }
  }
  if (std::string err = file.flush(); !err.empty()) fail("Failed to finalize output file: " + err, 6);

  // A reader may still hold the old report open, so remove and rename are
  // retried. The temporary file stays open meanwhile: it is what keeps the
  // next run waiting.
  std::string err;
  for (int attempt = 0; attempt < 10; ++attempt) {
    platform::removeFile(finalPath);
    err = platform::renameOver(tempPath, finalPath);
    if (err.empty()) break;
    platform::sleepMilliseconds(200);
  }
  if (!err.empty()) fail("Failed to finalize output file: " + err, 6);
  temp.close();

  platform::writeStdout("\n\xE2\x9C\x85 Metadata for " + total + " image(s) written to " + finalPath + "\n");
}
