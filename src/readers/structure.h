// What an image holds beside where it lies: its bands and their data types,
// how its pixels are stored (compression, blocks, predictor), its nodata
// value, GDAL's per-band metadata, its overviews and masks, and whether its
// layout is cloud-optimised. Read from the bytes the georeferencing's reads
// bring in and no others: a value that lies past them is unreadable, with
// where it lies, never fetched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "readers/imageFile.h"
#include "readers/record.h"
#include "readers/tiff.h"

/// A band's data type, as GDAL and numpy name the container its samples fit
/// in (a 12-bit sample is uint16, its bits 12); other for a depth no
/// container of its kind holds.
enum class dataType {
  unknown, uint8, int8, uint16, int16, uint32, int32, uint64, int64, float16, float32, float64,
  cint16, cint32, cfloat32, cfloat64, other
};

/// One band: its type and bits as the file gives them, and GDAL's metadata for it.
struct bandInfo {
  dataType type = dataType::unknown;
  std::uint16_t bits = 0;
  std::optional<double> scale, offset;
  std::string unit, description;

  bool operator==(const bandInfo&) const = default;
};

/// What a directory after the first holds, by its NewSubfileType.
enum class directoryKind { overview, mask, maskOverview, page };

struct subDirectory {
  directoryKind kind = directoryKind::page;
  std::uint32_t width = 0, height = 0;

  bool operator==(const subDirectory&) const = default;
};

/// How the pixels are cut: in strips or tiles.
enum class blockKind { strips, tiles };

/// PNG's colour types, by their number in IHDR.
inline constexpr std::uint8_t pngGrey = 0, pngRgb = 2, pngPalette = 3, pngGreyAlpha = 4, pngRgba = 6;

struct imageStructure {
  bool asked = false;  // read with the structure; a record read without has none to give
  fieldReading bandsState, compressionState, photometricState, planarState, predictorState, blocksState, nodataState,
      metadataState, overviewsState, layoutState, colourState, paletteState;
  std::vector<bandInfo> bands;
  std::uint16_t compression = 0, photometric = 0, planar = 0, predictor = 0;
  blockKind blocks = blockKind::strips;
  std::vector<double> blockSize;  // width and height, as numbers for marvolan_numbers
  std::string nodataText;
  double nodata = 0;
  std::vector<subDirectory> directories;
  bool cloudOptimised = false;
  std::string layoutBlock;  // GDAL's structural metadata, as written, where there is one
  std::uint8_t colourType = 0;
  std::uint32_t paletteEntries = 0;

  bool operator==(const imageStructure&) const = default;
};

/// The usual names: the compression's as GDAL and rasterio spell it
/// ("deflate", "lzw", "none"), the photometric interpretation's, the
/// predictor's, the PNG colour type's; empty for a code without one.
std::string_view compressionName(std::uint16_t code);
std::string_view photometricName(std::uint16_t code);
std::string_view predictorName(std::uint16_t code);
std::string_view colourTypeName(std::uint8_t code);
/// numpy's name of a data type ("uint16", "cfloat32"; "other"); empty for unknown.
std::string_view dataTypeName(dataType t);

/// The data type of a sample of bits in SampleFormat format (1 unsigned,
/// 2 signed, 3 floating point, 4 undefined, read as unsigned; 5 and 6
/// complex), or why it has none.
dataType sampleType(std::uint16_t format, std::uint16_t bits, std::string& why);

/// The first directory of a TIFF as readTIFF found it, for the structure reader.
struct firstDirectory {
  byteOrder order = byteOrder::little;
  bool big = false;
  std::uint64_t header = 0;  // the header's size: 8, or 16 for a BigTIFF
  std::uint64_t offset = 0;  // where its count of entries is
  std::uint64_t end = 0;     // where the offset of the next directory is
  std::span<const directoryEntry> entries;
  std::optional<std::uint32_t> width, height;  // as the record has them
};

/// A TIFF's structure, from its first directory and the directories that
/// follow it, each only as far as the bytes held reach.
void readTiffStructure(imageFile& f, const firstDirectory& first, imageStructure& out);

/// A nodata text as a number, NaN and the infinities included; none for a
/// text that is no number.
std::optional<double> nodataNumber(std::string_view text);

/// GDAL_METADATA's per-band items (scale, offset, unit, description) into
/// bands; "" or why the text is not the XML GDAL writes.
std::string readGdalMetadata(std::string_view xml, std::vector<bandInfo>& bands);
