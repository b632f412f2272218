// The end of the report's writer chain in the program: bytes collected into
// large writes to the run's temporary file.
#pragma once

#include <string>
#include <string_view>

#include "program/platform/platform.h"
#include "writers.h"

/// Collects bytes for a file and writes them in large blocks; a piece of a
/// block or more goes to the file directly, uncopied. The first failure
/// sticks: nothing more is written, and every later write and flush answers
/// with it.
class bufferedFileWriter final : public byteWriter {
 public:
  explicit bufferedFileWriter(platform::reportFile& file) : file_(file) {}
  /// Writes what is still held, so a run ended by a fault leaves what it had.
  ~bufferedFileWriter();
  writeResult write(std::string_view bytes) override;
  /// Writes what is held; returns "" or the failure that stuck.
  const std::string& flush();

 private:
  platform::reportFile& file_;
  std::string buffer_;
  std::string err_;
};
