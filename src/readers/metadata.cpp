#include "readers/metadata.h"

#include <exception>
#include <new>

#include "platform/platform.h"
#include "text.h"

std::string fileExtension(std::string_view path) {
  const std::size_t at = path.find_last_of(".\\/");
  if (at == std::string_view::npos || path[at] != '.') return "";
  return text::lowerUtf8(path.substr(at));
}

namespace {

imageMetadata dispatch(const std::string& path, const platform::fileStatus& known) {
  const std::string ext = fileExtension(path);
  if (ext == ".tif" || ext == ".tiff") return readTIFF(path, known);
  if (ext == ".jpg" || ext == ".jpeg") return readJPEG(path, known);
  if (ext == ".png") return readPNG(path, known);
  return failureRecord("Unsupported file type");
}

imageMetadata recovered(const char* what) {
  platform::writeStderr(std::string("Recovering from panic in extractMetadata: ") + what + "\n");
  return {};
}

}  // namespace

imageMetadata extractMetadata(const std::string& path, const platform::fileStatus& known) {
  // The reader's own destructors have closed its file by the time we get here.
  try {
    return dispatch(path, known);
  } catch (const std::bad_alloc&) {
    return recovered("out of memory");
  } catch (const std::exception& e) {
    return recovered(e.what());
  } catch (...) {
    return recovered("unknown fault");
  }
}
