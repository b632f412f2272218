/*
 * Reads a PNG's width and height from its IHDR chunk and, when the caller passes a structure, its
 * bands, colour type and palette size too. readPNG checks the signature and the first chunk
 * header, then hands the header's bytes to readHeaderStructure, which goes on to readPalette only
 * for palette images. A structure that can't be read is noted in its own states and leaves the
 * returned size as it is.
 */
#include <algorithm>
#include <array>
#include <stdexcept>

#include "readers/bytes.h"
#include "readers/imageFile.h"
#include "readers/formats.h"
#include "readers/structure.h"

namespace {

constexpr std::array<std::uint8_t, 8> pngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<std::uint8_t, 4> chunkIhdr = {'I', 'H', 'D', 'R'};

constexpr std::array<std::uint8_t, 4> chunkPlte = {'P', 'L', 'T', 'E'}, chunkIdat = {'I', 'D', 'A', 'T'};

// The bands a colour type makes, as GDAL reads them: a palette's index is one band.
unsigned bandsOf(std::uint8_t colourType) {
  // 0 stands for an unknown colour type, which readHeaderStructure reports as unreadable.
  switch (colourType) {
    case pngGrey:
    case pngPalette: return 1;
    case pngGreyAlpha: return 2;
    case pngRgb: return 3;
    case pngRgba: return 4;
    default: return 0;
  }
}

// The last line takes any other colour type as a known one, so bandsOf must have ruled out unknown
// types first.
bool depthFits(std::uint8_t colourType, std::uint8_t depth) {
  if (colourType == pngGrey) return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
  if (colourType == pngPalette) return depth == 1 || depth == 2 || depth == 4 || depth == 8;
  return depth == 8 || depth == 16;
}

// The palette's entries: the PLTE chunk, before the first IDAT, among the chunks held.
fieldReading readPalette(imageFile& f, std::uint64_t at, imageStructure& out) {
  // The limit ends the search in a file with a long run of small chunks before its palette.
  for (int chunks = 0; chunks < 64; ++chunks) {
    std::array<std::uint8_t, 8> header;
    if (!f.holds(at, header.size()) || !f.readAt(at, header).ok())
      return {fieldState::unreadable, "the chunks before the palette lie past the bytes read"};
    const std::uint32_t length = load32(header, 0, byteOrder::big);
    if (std::equal(chunkPlte.begin(), chunkPlte.end(), header.begin() + 4)) {
      // Each entry is three bytes and an index has at most 8 bits, so 768 bytes (256 entries) is
      // the most; 48 bytes give 16 entries.
      if (length == 0 || length % 3 != 0 || length > 768)
        return {fieldState::unreadable, "a PLTE chunk of " + std::to_string(length) + " bytes"};
      out.paletteEntries = length / 3;
      return {fieldState::read, ""};
    }
    if (std::equal(chunkIdat.begin(), chunkIdat.end(), header.begin() + 4))
      return {fieldState::unreadable, "no PLTE chunk before the image data"};
    // Steps over length, type and CRC (4 bytes each) and the data; the 64-bit sum keeps a length
    // near 2^32 from wrapping.
    at += 12 + std::uint64_t{length};
  }
  return {fieldState::unreadable, "no PLTE chunk among the first 64"};
}

void readHeaderStructure(imageFile& f, std::span<const std::uint8_t> ihdr, imageStructure& out) {
  out.asked = true;
  const std::uint8_t depth = ihdr[8], colourType = ihdr[9];
  const unsigned bands = bandsOf(colourType);
  if (bands == 0 || !depthFits(colourType, depth)) {
    out.colourState = out.bandsState = {fieldState::unreadable, "colour type " + std::to_string(colourType) +
                                                                   " with a bit depth of " + std::to_string(depth)};
    return;
  }
  out.colourType = colourType;
  out.colourState = {fieldState::read, ""};
  bandInfo band;
  // Depths of 1, 2 and 4 are typed uint8 as well; bits keeps the real depth.
  band.type = depth == 16 ? dataType::uint16 : dataType::uint8;
  band.bits = depth;
  out.bands.assign(bands, band);
  out.bandsState = {fieldState::read, ""};
  // Offset 33 follows the signature, the IHDR chunk's length and type, its 13 data bytes and its
  // CRC.
  if (colourType == pngPalette) out.paletteState = readPalette(f, 8 + 8 + 13 + 4, out);
}

}  // namespace

imageMetadata readPNG(const imageSource& source, imageStructure* structure) {
  imageFile f(pngFirstRead);
  if (readFailure failed = f.open(source)) return failureRecord(std::move(failed));

  std::array<std::uint8_t, 8> signature;
  if (readResult r = f.read(signature); !r.ok()) return failureRecord(r.failure());
  if (signature != pngSignature) return failureRecord({readError::notAnImage, "Invalid PNG signature"});

  std::array<std::uint8_t, 8> chunkHeader;
  if (readResult r = f.read(chunkHeader); !r.ok()) return failureRecord(r.failure());
  const std::uint32_t length = load32(chunkHeader, 0, byteOrder::big);
  // Width and height take 8 bytes, so a shorter IHDR can't give a size.
  if (!std::equal(chunkIhdr.begin(), chunkIhdr.end(), chunkHeader.begin() + 4) || length < 8)
    return failureRecord({readError::damaged, "IHDR not found"});
  // readAs catches this and turns it into a readError::fault record.
  if (length >= maxDeclaredBytes) throw std::length_error("PNG chunk of " + std::to_string(length) + " bytes");

  // The whole declared chunk must be there, but only width and height are needed; the CRC is not checked.
  if (const shortfall missing = f.wouldRead(f.position(), length); missing != shortfall::none)
    return failureRecord(endOfFileFailure(missing));
  std::array<std::uint8_t, 10> size;
  // Bytes 8 and 9 are the bit depth and colour type, read only when a structure is wanted and the
  // chunk has them.
  const std::span<std::uint8_t> wanted = std::span(size).first(structure && length >= 10 ? 10 : 8);
  if (readResult r = f.read(wanted); !r.ok()) return failureRecord(r.failure());
  if (structure) {
    if (length >= 13) readHeaderStructure(f, size, *structure);
    else structure->bandsState = {fieldState::unreadable, "an IHDR chunk of " + std::to_string(length) + " bytes"};
  }
  return sizeRecord(load32(size, 0, byteOrder::big), load32(size, 4, byteOrder::big));
}
