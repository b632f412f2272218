#include "writers.h"

#include <cstdint>

#include "text.h"

namespace {
// How much the writers collect before they write, and the most room a piece
// that was larger keeps after it: the size of one file write worth making.
constexpr std::size_t blockSize = 64 * 1024;
}  // namespace

writeResult crlfWriter::write(std::string_view bytes) {
  if (bytes.find('\n') == std::string_view::npos) return w.write(bytes);
  expanded_.clear();
  expanded_.reserve(bytes.size() + 16);
  for (std::size_t at = 0;;) {
    const std::size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) {
      expanded_.append(bytes.substr(at));
      break;
    }
    expanded_.append(bytes.substr(at, lf - at)).append("\r\n");
    at = lf + 1;
  }
  const writeResult r = w.write(expanded_);
  // A rare large piece with line feeds does not keep its room for the rest of the run.
  if (expanded_.capacity() > blockSize) std::string().swap(expanded_);
  return r;
}

writeResult windows1253Writer::write(std::string_view bytes) {
  const writeResult r = text::asciiEnd(bytes, 0) == bytes.size() ? w.write(bytes) : w.write(text::toWindows1253(bytes));
  return r.err.empty() ? writeResult{bytes.size(), ""} : writeResult{0, r.err};
}

writeResult bufferedFileWriter::write(std::string_view bytes) {
  if (!err_.empty()) return {0, err_};
  if (bytes.size() >= blockSize) {
    if (flush().empty()) err_ = file_.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).text();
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
    err_ = file_.write({reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size()}).text();
    buffer_.clear();
  }
  return err_;
}
