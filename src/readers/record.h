// The record every image reader returns: the report's five texts, and for
// callers that want them, the numbers behind the tie point and pixel scale
// and the rest of the georeferencing.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// Why an image could not be read, the same on every system; the record's
/// error text says it in the reader's or the system's words. bigTiff is a
/// TIFF of the large-file version met by a read that did not ask for one
/// (the usual report, a library caller without MARVOLAN_FLAG_BIGTIFF), which
/// keeps the entry it has always had: the C codes and a JSON entry count
/// it as notAnImage, a person is told what it is.
enum class readError { none, missing, denied, notAnImage, cutShort, damaged, unsupported, system, fault, bigTiff };

/// A read that failed: what kind of failure, and its words for the report.
struct readFailure {
  readError kind = readError::none;
  std::string text;

  explicit operator bool() const { return kind != readError::none; }
};

/// What a reader gives of an image: the tie point's and pixel scale's texts
/// as the report shows them, the size as numbers, and why values are missing.
struct imageMetadata {
  std::string modelTiePoint;
  std::string pixelScale;
  std::optional<std::uint32_t> width, height;  // none when the file gives none
  std::string errorText;
  readError error = readError::none;  // what errorText says, as a kind to decide by

  bool operator==(const imageMetadata&) const = default;
};

inline constexpr std::string_view notAvailable = "N/A";

/// "N/A" for every value, and why.
inline imageMetadata failureRecord(readFailure failed) {
  const std::string na(notAvailable);
  return {na, na, std::nullopt, std::nullopt, std::move(failed.text), failed.kind};
}

/// Room for a size's digits, which sizeWords may point into.
using sizeRoom = std::array<char, 12>;

/// A size as the report shows it: its decimal digits (made in room, nothing
/// allocated), or "N/A". The empty record a contained fault leaves shows
/// nothing at all.
inline std::string_view sizeWords(const imageMetadata& record, const std::optional<std::uint32_t>& size,
                                  sizeRoom& room) {
  if (!size) return record.error == readError::fault ? std::string_view() : notAvailable;
  return {room.data(), static_cast<std::size_t>(std::to_chars(room.data(), room.data() + room.size(), *size).ptr -
                                                room.data())};
}

/// sizeWords as a string of its own.
inline std::string sizeText(const imageMetadata& record, const std::optional<std::uint32_t>& size) {
  sizeRoom room;
  return std::string(sizeWords(record, size, room));
}

/// A size and nothing else: what JPEG and PNG files give.
inline imageMetadata sizeRecord(std::uint32_t width, std::uint32_t height) {
  const std::string na(notAvailable);
  return {na, na, width, height, ""};
}

/// Whether a georeferencing field was in the file, and whether it could be read.
enum class fieldState { absent, read, unreadable };

struct fieldReading {
  fieldState state = fieldState::absent;
  std::string reason;  // why an unreadable field could not be read

  bool operator==(const fieldReading&) const = default;
};

/// Where a GeoKey's value is kept, by the tag that holds it (0: in the key
/// directory entry itself).
inline constexpr std::uint16_t tagModelTransformation = 34264, tagGeoKeyDirectory = 34735,
                               tagGeoDoubleParams = 34736, tagGeoAsciiParams = 34737;

/// One key of the GeoKey directory as the file lists it. Its value lies in
/// the record (imageNumbers::numbersOf, textOf), so that reading a directory
/// of many keys makes a few allocations, not one for each key.
struct geoKey {
  std::uint16_t id = 0;
  std::uint16_t location = 0;  // 0, tagGeoKeyDirectory, tagGeoDoubleParams or tagGeoAsciiParams
  std::uint16_t count = 0;
  std::uint32_t first = 0, size = 0;  // its numbers in keyNumbers, or its text in keyTexts
  std::string unreadable;             // why the value could not be taken; empty when it was

  bool operator==(const geoKey&) const = default;
};

/// Where an image's affine transform came from.
enum class transformSource { none, tiePointAndScale, transformation, worldFile };

/// The tie point's and pixel scale's numbers as the file holds them, for
/// callers that want them at full precision rather than as report text; and,
/// when asked for, the rest of the image's georeferencing.
struct imageNumbers {
  std::vector<double> tiePoint, pixelScale;

  std::vector<double> transformation;  // ModelTransformationTag's 16 numbers
  fieldReading tiePointState, pixelScaleState, transformationState, keysState, worldFileState;
  std::uint16_t keyVersion[3] = {};  // the directory's version, key revision and minor revision
  std::vector<geoKey> keys;
  std::vector<double> keyNumbers;  // every SHORT or DOUBLE key's numbers, one key after another (SHORTs are exact)
  std::string keyTexts;            // every ASCII key's text, without its closing "|", each with a 0 byte after it
  transformSource source = transformSource::none;
  double transform[6] = {};  // x0, dx/dcol, dx/drow, y0, dy/dcol, dy/drow: the corner of the first pixel
  std::string worldFile;     // the world file's path, when one was found

  /// A SHORT or DOUBLE key's numbers; none for an ASCII key or one that could not be read.
  std::span<const double> numbersOf(const geoKey& k) const {
    if (k.location == tagGeoAsciiParams || k.size == 0) return {};
    return {keyNumbers.data() + k.first, k.size};
  }
  /// An ASCII key's text, with a 0 byte after it.
  std::string_view textOf(const geoKey& k) const {
    if (k.location != tagGeoAsciiParams || !k.unreadable.empty()) return {};
    return {keyTexts.data() + k.first, k.size};
  }
};
