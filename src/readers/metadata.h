// The record every image reader returns, and the one entry point that picks
// the reader and keeps a fault in one image from ending the run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "readers/source.h"

struct imageMetadata {
  std::string modelTiePoint;
  std::string pixelScale;
  std::string imageWidth;
  std::string imageHeight;
  std::string errorText;

  bool operator==(const imageMetadata&) const = default;
};

inline constexpr std::string_view notAvailable = "N/A";

/// "N/A" for every value, and why.
inline imageMetadata failureRecord(std::string errorText) {
  const std::string na(notAvailable);
  return {na, na, na, na, std::move(errorText)};
}

/// A size and nothing else: what JPEG and PNG files give.
inline imageMetadata sizeRecord(std::uint32_t width, std::uint32_t height) {
  const std::string na(notAvailable);
  return {na, na, std::to_string(width), std::to_string(height), ""};
}

/// The extension a path's reader is chosen by: from its last "." to the end,
/// lower-cased, or "" when a "\" or "/" comes first.
std::string fileExtension(std::string_view path);

/// The tie point's and pixel scale's numbers as the file holds them, for
/// callers that want them at full precision rather than as report text.
struct imageNumbers {
  std::vector<double> tiePoint, pixelScale;
};

/// What reading one image gave: its record, its numbers when they were asked
/// for, and the description of a fault in the reader, which was contained
/// (the record is then five empty texts).
struct imageReading {
  imageMetadata record;
  imageNumbers numbers;
  std::string fault;
};

/// Whether the name's extension names a reader (other files are not opened).
bool hasReader(std::string_view path);

/// Reads the image with the reader its name's extension names. Never throws
/// and writes nothing: a fault in a reader is handed back in fault.
imageReading readImage(const imageSource& source, bool withNumbers);

imageMetadata readTIFF(const imageSource& source, imageNumbers* numbers = nullptr);
imageMetadata readJPEG(const imageSource& source);
imageMetadata readPNG(const imageSource& source);
