#include "readers/metadata.h"

#include <algorithm>
#include <exception>
#include <new>

#include "readers/formats.h"
#include "readers/worldFile.h"
#include "text.h"

namespace {

// The extension as the name spells it: from its last "." to the end, or
// empty when a "\\" or "/" comes first. Readers are chosen by it in any case.
std::string_view spelledExtension(std::string_view path) {
  std::size_t at = path.size();
  while (at > 0 && path[at - 1] != '.' && path[at - 1] != '/' && path[at - 1] != '\\') --at;
  return at > 0 && path[at - 1] == '.' ? path.substr(at - 1) : std::string_view();
}

enum class format { none, tiff, jpeg, png };

format formatOf(std::string_view path) {
  // An ASCII extension, as nearly all are, is compared as it stands, in any
  // case; any other is lowered first, since some characters lower to ASCII.
  const std::string_view spelled = spelledExtension(path);
  std::string lowered;
  if (text::asciiEnd(spelled, 0) != spelled.size()) lowered = text::lowerUtf8(spelled);
  const std::string_view ext = lowered.empty() ? spelled : lowered;
  const auto is = [ext](std::string_view name) {
    return ext.size() == name.size() && std::equal(ext.begin(), ext.end(), name.begin(), [](char c, char lower) {
             return text::lowerAscii(c) == lower;
           });
  };
  if (is(".tif") || is(".tiff")) return format::tiff;
  if (is(".jpg") || is(".jpeg")) return format::jpeg;
  if (is(".png")) return format::png;
  return format::none;
}

imageMetadata dispatch(format kind, const imageSource& source, imageNumbers* numbers, bool georeferencing,
                       bool bigTiff, imageStructure* structure) {
  switch (kind) {
    case format::tiff: return readTIFF(source, numbers, georeferencing, bigTiff, structure);
    case format::jpeg: return readJPEG(source, structure);
    case format::png: return readPNG(source, structure);
    case format::none: break;
  }
  return failureRecord({readError::unsupported, "Unsupported file type"});
}

// The reader kind names, into got, with its fault contained. The reader's
// own destructors have closed its file by the time a fault gets here. got is
// filled in place: a run reuses one for every image, and only a caller that
// wants the numbers has them cleared (the rest never holds any).
void readAs(format kind, const imageSource& source, depth wanted, bool bigTiff, bool structure, imageReading& got) {
  got.fault.clear();
  if (wanted >= depth::numbers) got.numbers = {};
  // A structure asked for says so even where the reader had none to give.
  got.structure = structure ? std::make_unique<imageStructure>() : nullptr;
  try {
    got.record = dispatch(kind, source, wanted >= depth::numbers ? &got.numbers : nullptr,
                          wanted >= depth::georeferencing, bigTiff, got.structure.get());
    if (structure) got.structure->asked = true;
    if (wanted >= depth::worldFile && got.numbers.source == transformSource::none && !source.inMemory &&
        got.record.error == readError::none)
      readWorldFile(source.path, spelledExtension(source.path), got.numbers);
  } catch (...) {
    got.record = {};
    got.record.error = readError::fault;
    got.numbers = {};
    if (structure) {
      *got.structure = {};
      got.structure->asked = true;
    }
    got.fault = currentFault();
  }
}

}  // namespace

std::string currentFault() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

bool hasReader(std::string_view path) { return formatOf(path) != format::none; }

imageReading readImage(const imageSource& source, depth wanted, bool bigTiff, bool structure) {
  imageReading got;
  readAs(formatOf(source.path), source, wanted, bigTiff, structure, got);
  return got;
}

bool extractMetadata(const std::string& path, depth wanted, imageReading& got, bool bigTiff, bool structure) {
  const format kind = formatOf(path);
  platform::inputFile file;
  platform::failure opened;
  const platform::fileStatus status = kind != format::none ? file.openQuerying(path, opened) : platform::queryStatus(path);
  if (!status.found) {
    got = {};
    got.record.error = readError::missing;
    if (structure) {
      got.structure = std::make_unique<imageStructure>();
      got.structure->asked = true;
    }
    return false;
  }
  readAs(kind, kind != format::none ? imageSource::fromOpened(path, status, file, opened) : imageSource(path, status),
         wanted, bigTiff, structure, got);
  return true;
}
