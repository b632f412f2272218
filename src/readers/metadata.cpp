#include "readers/metadata.h"

#include <array>
#include <exception>
#include <new>

#include "text.h"

std::string fileExtension(std::string_view path) {
  const std::size_t at = path.find_last_of(".\\/");
  if (at == std::string_view::npos || path[at] != '.') return "";
  return text::lowerUtf8(path.substr(at));
}

namespace {

enum class format { none, tiff, jpeg, png };

format formatOf(std::string_view path) {
  // Short ASCII extensions, as nearly all are, lowered in place; others in full,
  // since a character outside ASCII may lower to one inside it.
  std::size_t at = path.size();
  while (at > 0 && path[at - 1] != '.' && path[at - 1] != '/' && path[at - 1] != '\\') --at;
  if (at == 0 || path[at - 1] != '.') return format::none;
  const std::string_view raw = path.substr(at - 1);
  std::array<char, 8> lowered;
  bool ascii = raw.size() <= lowered.size();
  for (std::size_t k = 0; ascii && k < raw.size(); ++k) {
    const char c = raw[k];
    ascii = static_cast<unsigned char>(c) < 0x80;
    lowered[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  std::string full;
  if (!ascii) full = fileExtension(path);
  const std::string_view ext = ascii ? std::string_view(lowered.data(), raw.size()) : std::string_view(full);
  if (ext == ".tif" || ext == ".tiff") return format::tiff;
  if (ext == ".jpg" || ext == ".jpeg") return format::jpeg;
  if (ext == ".png") return format::png;
  return format::none;
}

imageMetadata dispatch(const imageSource& source, imageNumbers* numbers) {
  switch (formatOf(source.path)) {
    case format::tiff: return readTIFF(source, numbers);
    case format::jpeg: return readJPEG(source);
    case format::png: return readPNG(source);
    case format::none: break;
  }
  return failureRecord("Unsupported file type");
}

}  // namespace

bool hasReader(std::string_view path) { return formatOf(path) != format::none; }

imageReading readImage(const imageSource& source, bool withNumbers) {
  // The reader's own destructors have closed its file by the time we get here.
  imageReading got;
  try {
    got.record = dispatch(source, withNumbers ? &got.numbers : nullptr);
    return got;
  } catch (const std::bad_alloc&) {
    got.fault = "out of memory";
  } catch (const std::exception& e) {
    got.fault = e.what();
  } catch (...) {
    got.fault = "unknown fault";
  }
  return {{}, {}, std::move(got.fault)};
}
