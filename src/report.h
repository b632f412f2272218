// The report file: the writer chain that turns UTF-8 pieces with line feeds
// into Windows-1253 bytes with CR LF, the entry layout, and the run that
// fills a temporary file and puts it in place.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "readers/metadata.h"

/// How many bytes a writer took and why it stopped, if it did. Each writer
/// here takes a piece whole or not at all: count is the piece's size, or 0
/// with err set.
struct writeResult {
  std::size_t count = 0;
  std::string err;
};

class byteWriter {
 public:
  virtual ~byteWriter() = default;
  virtual writeResult write(std::string_view bytes) = 0;
};

/// Turns every line feed into CR LF, a CR already before it included, and
/// hands the whole piece on in one call; the count is the expanded one. A
/// piece without a line feed goes on as it is, uncopied.
class crlfWriter final : public byteWriter {
 public:
  explicit crlfWriter(byteWriter& next) : w(next) {}
  writeResult write(std::string_view bytes) override;

  byteWriter& w;
};

/// Turns UTF-8 into Windows-1253; a character the code page lacks becomes "?",
/// so no line end is ever lost. The count is of the UTF-8 bytes taken. ASCII,
/// the same in both, goes on uncopied.
class windows1253Writer final : public byteWriter {
 public:
  explicit windows1253Writer(byteWriter& next) : w(next) {}
  writeResult write(std::string_view bytes) override;

  byteWriter& w;
};

/// Collects bytes for a file and writes them in large blocks; a piece of a
/// block or more goes to the file directly, uncopied. The first failure
/// sticks: nothing more is written, and every later write and flush answers
/// with it.
class bufferedFileWriter final : public byteWriter {
 public:
  explicit bufferedFileWriter(platform::outputFile& file) : file_(file) {}
  /// Writes what is still held, so a run ended by a fault leaves what it had.
  ~bufferedFileWriter();
  writeResult write(std::string_view bytes) override;
  /// Writes what is held; returns "" or the failure that stuck.
  const std::string& flush();

 private:
  platform::outputFile& file_;
  std::string buffer_;
  std::string err_;
};

/// The pieces of one report entry, in order, each written through the chain as
/// a whole; a null record is a file whose status query failed. The pieces are
/// views of path, the record and fixed texts: a value of any size is never copied.
std::vector<std::string_view> entryPieces(const std::string& path, const imageMetadata* record);

/// The last element of a path, as the progress line names it.
std::string lastElement(std::string_view path);

/// How long a run waits for another run to finish with the temporary file.
inline constexpr std::chrono::seconds turnPatience{120};

/// Takes path for this run once no other run holds it, waiting up to patience;
/// returns "" or "open <path>: <reason>".
std::string claimInTurn(platform::outputFile& file, const std::string& path, std::chrono::milliseconds patience);

/// Writes the report for the images and puts it in place; ends the process
/// through fail() when the report cannot be created or placed.
void runReport(const std::vector<std::string>& images);

