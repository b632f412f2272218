#include "readers/metadata.h"

#include <exception>
#include <new>

#include "text.h"

std::string fileExtension(std::string_view path) {
  const std::size_t at = path.find_last_of(".\\/");
  if (at == std::string_view::npos || path[at] != '.') return "";
  return text::lowerUtf8(path.substr(at));
}

namespace {

imageMetadata dispatch(const imageSource& source, imageNumbers* numbers) {
  const std::string ext = fileExtension(source.path);
  if (ext == ".tif" || ext == ".tiff") return readTIFF(source, numbers);
  if (ext == ".jpg" || ext == ".jpeg") return readJPEG(source);
  if (ext == ".png") return readPNG(source);
  return failureRecord("Unsupported file type");
}

}  // namespace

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
