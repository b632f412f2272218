// The record every image reader returns: the report's five texts, and for
// callers that want them, the numbers behind two of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

/// The tie point's and pixel scale's numbers as the file holds them, for
/// callers that want them at full precision rather than as report text.
struct imageNumbers {
  std::vector<double> tiePoint, pixelScale;
};
