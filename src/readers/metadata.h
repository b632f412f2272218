// The record every image reader returns, and the one entry point that picks
// the reader and keeps a fault in one image from ending the run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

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

/// Reads path with the reader its extension names. Never throws: a fault in a
/// reader is reported on standard error and gives five empty texts. known is
/// what the caller's status query learned, handed on to the reader's open.
imageMetadata extractMetadata(const std::string& path, const platform::fileStatus& known = {});

imageMetadata readTIFF(const std::string& path, const platform::fileStatus& known = {});
imageMetadata readJPEG(const std::string& path, const platform::fileStatus& known = {});
imageMetadata readPNG(const std::string& path, const platform::fileStatus& known = {});
