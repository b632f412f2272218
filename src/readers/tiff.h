// TIFF directory values: one entry's value as the report's text, or as the
// numbers themselves, at full precision (for callers that ask readTIFF for them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "readers/bytes.h"
#include "readers/imageFile.h"

inline constexpr std::uint16_t tiffAscii = 2, tiffShort = 3, tiffLong = 4, tiffRational = 5, tiffDouble = 12,
                               tiffLong8 = 16;
inline constexpr std::uint16_t tagImageWidth = 256, tagImageLength = 257;
inline constexpr std::uint16_t tagModelPixelScale = 33550, tagModelTiepoint = 33922;
inline constexpr std::uint16_t tagNewSubfileType = 254, tagBitsPerSample = 258, tagCompression = 259,
                               tagPhotometric = 262, tagStripOffsets = 273, tagSamplesPerPixel = 277,
                               tagRowsPerStrip = 278, tagPlanarConfiguration = 284, tagPredictor = 317,
                               tagTileWidth = 322, tagTileLength = 323, tagTileOffsets = 324, tagSampleFormat = 339,
                               tagGdalMetadata = 42112, tagGdalNodata = 42113;

/// One entry of a directory: tag, type, count, and the value or its offset.
/// A classic TIFF's entry holds a value of up to 4 bytes in place of the
/// offset, a BigTIFF's one of up to 8; value is those bytes as the file's
/// byte order reads them.
struct directoryEntry {
  std::uint16_t tag, type;
  std::uint64_t count, value;
  std::uint8_t inPlace = 4;  // 4, or 8 in a BigTIFF
};

/// The entry at byte at of a directory's entry table: 12 bytes in a classic
/// TIFF, 20 in a BigTIFF.
directoryEntry entryFrom(std::span<const std::uint8_t> table, std::size_t at, byteOrder order, bool big);

/// What a value is read as, which says the types an entry of it may have and
/// where its value lies: a size (SHORT, LONG, or a BigTIFF's LONG8; its first
/// element), numbers (RATIONAL or DOUBLE), SHORTs, or a text (ASCII).
enum class valueKind { size, numbers, shorts, text };

/// The bytes of one element of a type the readers read (SHORT, LONG, LONG8,
/// RATIONAL, DOUBLE, ASCII); 0 for any other.
std::uint64_t elementSize(std::uint16_t type);

/// What a value reader gives: the value, empty when none was produced, and
/// err, set only when a read failed (as the record carries it).
template <class value_t>
struct tiffValue {
  value_t value;
  std::string err;
};
/// A value as report text: decimal digits for a size, numbers for an array.
using tiffText = tiffValue<std::string>;
using tiffFloats = tiffValue<std::vector<double>>;

/// The first element of a SHORT or LONG entry (or, in a BigTIFF, LONG8, when
/// it fits in 32 bits); none for another type. The position of f is kept.
tiffValue<std::optional<std::uint32_t>> tiffReadScalar(imageFile& f, byteOrder order, const directoryEntry& e);

/// Every element of a RATIONAL or DOUBLE entry; other types give nothing. The position of f is kept.
tiffFloats tiffReadFloatArray(imageFile& f, byteOrder order, const directoryEntry& e);

/// The numbers as "%.6f" writes them, one blank between each two.
std::string joinFloats(const std::vector<double>& values);

/// joinFloats of what tiffReadFloatArray gives, made straight from the file: the
/// text allocated once at its exact size, and no list of numbers, so an array
/// costs the memory of its text and no more; but one larger than a prefetch
/// is decoded into its numbers first, so that its bytes come in once. The
/// position of f is left after the value: readTIFF seeks to each entry it decodes.
tiffText tiffReadFloatText(imageFile& f, byteOrder order, const directoryEntry& e);

/// Every element of a SHORT entry. An entry that gives none says why in err
/// (tiffWhyNoValue's words, or the read's failure), a value of 2 GiB or more
/// included: no fault. The position of f is kept.
tiffValue<std::vector<std::uint16_t>> tiffReadShorts(imageFile& f, byteOrder order, const directoryEntry& e);

/// An ASCII entry's bytes up to its first 0 byte; one that gives none says
/// why in err, as tiffReadShorts does. The position of f is kept.
tiffText tiffReadAscii(imageFile& f, byteOrder order, const directoryEntry& e);

/// Why an entry gives no value read as kind: its type, no elements, a size
/// no real value has, or a value past the end of the file. Empty when
/// nothing stands in the way.
std::string tiffWhyNoValue(const imageFile& f, const directoryEntry& e, valueKind kind);

/// Why the entry's value cannot be read from the bytes f holds already,
/// without asking the source again: tiffWhyNoValue's words, or where it lies
/// past what was read. Empty when it can.
std::string tiffWhyNotHeld(const imageFile& f, const directoryEntry& e, valueKind kind);
