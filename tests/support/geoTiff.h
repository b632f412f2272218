// GeoTIFF files built in code, for the tests of the readers that take them apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readers/geotiff.h"
#include "support/builders.h"

// What a GeoTIFF holds, laid out by geoTiffOf: the key directory's SHORTs,
// GeoDoubleParams, GeoAsciiParams, and the tie point, scale and matrix; an
// empty list leaves its tag out.
struct geoParts {
  std::vector<unsigned> directory = {};
  std::vector<double> doubles = {};
  std::string ascii = {};
  std::vector<double> tiePoint = {}, pixelScale = {}, matrix = {};
};

// Each value at an offset in the tail, in the order the entries name them.
inline std::vector<std::uint8_t> geoTiffOf(byteOrder order, const geoParts& p) {
  std::vector<tiffEntry> entries;
  bytesOf tail(order);
  const std::size_t count = !p.directory.empty() + !p.doubles.empty() + !p.ascii.empty() + !p.tiePoint.empty() +
                            !p.pixelScale.empty() + !p.matrix.empty();
  const std::uint32_t start = tiffTailOffset(count);
  const auto at = [&] { return valueBytes(order, static_cast<std::uint32_t>(start + tail.size())); };
  const auto floats = [&](unsigned tag, const std::vector<double>& values) {
    if (values.empty()) return;
    entries.push_back({tag, tiffDouble, static_cast<std::uint32_t>(values.size()), at()});
    for (double v : values) tail.f64(v);
  };
  floats(tagModelPixelScale, p.pixelScale);
  floats(tagModelTiepoint, p.tiePoint);
  floats(tagModelTransformation, p.matrix);
  if (!p.directory.empty()) {
    entries.push_back({tagGeoKeyDirectory, tiffShort, static_cast<std::uint32_t>(p.directory.size()), at()});
    for (unsigned v : p.directory) tail.u16(v);
  }
  floats(tagGeoDoubleParams, p.doubles);
  if (!p.ascii.empty()) {
    entries.push_back({tagGeoAsciiParams, tiffAscii, static_cast<std::uint32_t>(p.ascii.size() + 1), at()});
    tail.text(p.ascii).u8(0);
  }
  return tiffOf(order, entries, tail.bytes());
}
