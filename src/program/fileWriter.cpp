/*
 * Gathers small pieces in a buffer and passes them to the file in large blocks; the first failure
 * is kept in err_ and stops later writing.
 */
#include "program/fileWriter.h"

#include <cstdint>

writeResult bufferedFileWriter::write(std::string_view bytes) {
  if (!err_.empty()) return {0, err_};
  if (bytes.size() >= writeBlockSize) {
    // Held bytes go out first to keep the order; if that fails, this piece is not written.
    if (flush().empty()) err_ = file_.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).text();
    return err_.empty() ? writeResult{bytes.size(), ""} : writeResult{0, err_};
  }
  buffer_.append(bytes);
  if (buffer_.size() >= writeBlockSize) flush();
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
    err_ = file_.write({reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size()}).text();
    buffer_.clear();
  }
  return err_;
}
