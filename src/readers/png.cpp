#include <algorithm>
#include <array>
#include <stdexcept>

#include "readers/bytes.h"
#include "readers/imageFile.h"
#include "readers/formats.h"

namespace {

constexpr std::array<std::uint8_t, 8> pngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<std::uint8_t, 4> chunkIhdr = {'I', 'H', 'D', 'R'};

}  // namespace

imageMetadata readPNG(const imageSource& source) {
  imageFile f(pngFirstRead);
  if (readFailure failed = f.open(source)) return failureRecord(std::move(failed));

  std::array<std::uint8_t, 8> signature;
  if (readResult r = f.read(signature); !r.ok()) return failureRecord(r.failure());
  if (signature != pngSignature) return failureRecord({readError::notAnImage, "Invalid PNG signature"});

  std::array<std::uint8_t, 8> chunkHeader;
  if (readResult r = f.read(chunkHeader); !r.ok()) return failureRecord(r.failure());
  const std::uint32_t length = load32(chunkHeader, 0, byteOrder::big);
  if (!std::equal(chunkIhdr.begin(), chunkIhdr.end(), chunkHeader.begin() + 4) || length < 8)
    return failureRecord({readError::damaged, "IHDR not found"});
  if (length >= maxDeclaredBytes) throw std::length_error("PNG chunk of " + std::to_string(length) + " bytes");

  // The whole declared chunk must be there, but only width and height are needed; the CRC is not checked.
  if (const shortfall missing = f.wouldRead(f.position(), length); missing != shortfall::none)
    return failureRecord(endOfFileFailure(missing));
  std::array<std::uint8_t, 8> size;
  if (readResult r = f.read(size); !r.ok()) return failureRecord(r.failure());
  return sizeRecord(load32(size, 0, byteOrder::big), load32(size, 4, byteOrder::big));
}
