#include "writers.h"

#include <cstdint>

#include "text.h"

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
  if (expanded_.capacity() > writeBlockSize) std::string().swap(expanded_);
  return r;
}

writeResult windows1253Writer::write(std::string_view bytes) {
  const writeResult r = text::asciiEnd(bytes, 0) == bytes.size() ? w.write(bytes) : w.write(text::toWindows1253(bytes));
  return r.err.empty() ? writeResult{bytes.size(), ""} : writeResult{0, r.err};
}
